// The command front end as a user meets it: help texts byte for byte, dispatch, the fail line.
#include <regex>

#include "support/test_support.h"

namespace {

using zt::run_program;

// The usage texts exactly as users and scripts have always seen them.
const char* const usage[6][2] = {
    {"--rsagen --keylen len --exp exp --ned rkey --nex puk --nxd prk --txt tkey --aes akey",
     "\t\tkeylen        : RSA key length:1024,2048,4096\n\t\texp           : Exponent of RSA:3,0x10001,0x1374B\n"
     "\t\tned           : RSA key file name\n\t\tnex           : RSA PUK file name\n\t\tnxd           : RSA PRVK "
     "file name\n\t\ttxt           : RSA key file with text format\n\t\taes           : AES key file without "
     "IV,TQ series used only\n\t\toutput        : signatured keymax\n"},
    {"--keysig --rkey1 rsakey [--rkey2 ..][--rkey3 ..][--rkey4 ..] --ukey1 rsakey --skey rsakey --output sig-rsa-key",
     "\t\trkey1[2,3,4]  : root RSA public key for create keymax\n\t\tukey1         : user RSA public key for "
     "create keymax\n\t\tskey          : root RSA private key for signature keymax\n\t\toutput        : "
     "signatured keymax\n"},
    {"--keybnd --ukey file --rootkeymax file [--aeskey file] --output file",
     "\t\tukey       : user RSA key to be used for secure boot\n\t\trootkeymax : signatured keymax for secure "
     "boot\n\t\taeskey     : AES key to be used for secure boot\n\t\toutput     : keys package for secure boot\n"},
    {"--bootsig --input file --zetuserkey file --output file ",
     "\t\tinput       : uboot image to be processed for normal or secure boot\n\t\tzetuserkey  : zetorin key "
     "package for secure boot\n\t\toutput      : signatured and encrypted uboot image\n"},
    {"--imgsig --input file --zetuserkey file --output file",
     "\t\tinput      : image to be processed for secure boot\n\t\tzetuserkey : zetorin key package for secure "
     "boot\n\t\toutput     : signatured and encrypted kernel image\n"},
    {"--binsig --input file --zetuserkey file --output file",
     "\t\tinput\t   : binary file to be processed for secure boot\n\t\tzetuserkey : zetorin key package for "
     "secure boot\n\t\toutput\t   : signatured and encrypted binary file\n"},
};

// Banner with whatever build date ("Mmm dd yyyy") and time the program was built with.
const std::string banner_re = "\n\tZETORIN-R57B-SIG-module : Ver-0\\.06 Built on [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} "
                              "[0-9]{2}:[0-9]{2}:[0-9]{2}\n";

std::string full_help(const std::string& prog)
{
    std::string s;
    for (const auto& u : usage) s += "\n\t" + prog + " " + u[0] + "\n" + u[1];
    return s;
}

// Splits the output into banner and the rest, checking the banner's form.
std::string after_banner(const std::string& out)
{
    std::smatch m;
    EXPECT_TRUE(std::regex_search(out, m, std::regex("^" + banner_re))) << out;
    return m.empty() ? out : out.substr(size_t(m.length(0)));
}

class dispatch : public zt::scratch_test {};

TEST_F(dispatch, full_help_for_no_argument_non_option_and_unknown_words)
{
    const std::string prog = zt::program();
    struct {
        std::vector<std::string> args;
        bool diagnostic;
    } cases[] = {
        {{}, false},
        {{"rsagen"}, false},          // not written as an option
        {{"--"}, false},              // end of options
        {{"--nosuchcmd"}, true},      // unknown word
        {{"--bl2"}, true},            // fits bl2sig, bl2enc, bl2sig3, bl2enc3
        {{"--key"}, true},            // fits the four key commands
        {{"-x"}, true},               // short options are no commands
        {{"--help", "--sha"}, true},  // sha has no help topic
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        auto r = run_program(c.args, dir());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(after_banner(r.out), full_help(prog));
        EXPECT_EQ(!r.err.empty(), c.diagnostic) << r.err;
        EXPECT_EQ(r.out.find("fail["), std::string::npos);
    }
}

TEST_F(dispatch, help_topic_prints_only_that_topic)
{
    const std::string prog = zt::program();
    const char* words[] = {"--rsagen", "--keysig", "--keybnd", "--bootsig", "--imgsig", "--binsig"};
    for (int i = 0; i < 6; ++i) {
        auto r = run_program({"--help", words[i]}, dir());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(after_banner(r.out), "\n\t" + prog + " " + usage[i][0] + "\n" + usage[i][1] + "\n") << words[i];
        EXPECT_EQ(r.err, "");
    }
    // Abbreviations work for topics as for commands.
    auto r = run_program({"--he", "--bin"}, dir());
    EXPECT_EQ(after_banner(r.out), "\n\t" + prog + " " + usage[5][0] + "\n" + usage[5][1] + "\n");
}

TEST_F(dispatch, exact_word_wins_and_abbreviations_select_their_command)
{
    // mksd, sha and bin2hex are reached by exact words and by unique abbreviations; each fails
    // here for a missing argument, which shows which handler ran.
    struct {
        std::string word, fail_line_word;
    } cases[] = {
        {"--sha", "sha"},   {"--sh", "sha"},         {"--mksd", "mksd"},
        {"--mk" "s", "mksd"}, {"--bin2hex", "bin2hex"}, {"--bin2", "bin2hex"},
        {"--keysig", "keysig"}, {"--keysig3", "keysig3"}, {"--bl2enc3", "bl2enc3"},
    };
    for (const auto& c : cases) {
        auto r = run_program({c.word}, dir());
        std::regex fail("(^|\n)" + std::regex_replace(zt::program(), std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&") +
                        " " + c.fail_line_word + " fail\\[-?[0-9]+\\]!\n$");
        EXPECT_TRUE(std::regex_search(r.out, fail)) << c.word << ": " << r.out;
        EXPECT_NE(r.status, 0) << c.word;
        // Exactly one fail line.
        EXPECT_EQ(r.out.find("fail["), r.out.rfind("fail[")) << r.out;
    }
}

TEST_F(dispatch, fail_line_code_and_exit_status)
{
    // -1 from sha without a path: the code prints with its sign, the shell sees 255.
    auto r = run_program({"--sha"}, dir());
    EXPECT_NE(r.out.find(" sha fail[-1]!\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 255);

    // A failing handler: one fail line with its word, nonzero status.
    r = run_program({"--bootsig", "--input", "x", "--zetuserkey", "y", "--output", "z"}, dir());
    EXPECT_NE(r.out.find(" bootsig fail["), std::string::npos) << r.out;
    EXPECT_NE(r.status, 0);
}

TEST_F(dispatch, program_name_as_invoked_appears_in_help_and_fail_line)
{
    auto r = zt::run_shell("bash -c " + zt::shell_quote("exec -a my-signer " + zt::shell_quote(zt::program()) + " --sha"), dir());
    EXPECT_EQ(r.out, "my-signer sha fail[-1]!\n");
    r = zt::run_shell("bash -c " + zt::shell_quote("exec -a my-signer " + zt::shell_quote(zt::program()) + " --help --imgsig"), dir());
    EXPECT_NE(r.out.find("\n\tmy-signer --imgsig --input file"), std::string::npos) << r.out;
}

TEST_F(dispatch, bad_source_date_epoch_is_refused)
{
    auto r = run_program({"--mksd", "--input", "a", "--output", "b"}, dir(), {"SOURCE_DATE_EPOCH=yesterday"});
    EXPECT_NE(r.out.find("SOURCE_DATE_EPOCH"), std::string::npos) << r.out;
    EXPECT_NE(r.status, 0);
}

}  // namespace
