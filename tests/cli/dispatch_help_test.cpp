// SPDX-License-Identifier: Apache-2.0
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

TEST_F(dispatch, full_help_for_no_argument_and_end_of_options)
{
    const std::string prog = zt::program();
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"--"}, std::vector<std::string>{"--help"}}) {
        SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
        auto r = run_program(args, dir());
        EXPECT_EQ(r.status, 0);
        // The six long texts open the full help, byte for byte; every other word follows them.
        EXPECT_EQ(after_banner(r.out).substr(0, full_help(prog).size()), full_help(prog));
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(dispatch, words_that_name_no_command_are_usage_errors)
{
    // Each used to print the help and exit 0, so a script took the command for done.
    struct {
        std::vector<std::string> args;
        std::string named;  // what the message must name
    } cases[] = {
        {{"rsagen"}, "--rsagen"},         // a command word without its dashes
        {{"nonsense"}, "nonsense"},
        {{"--nosuchcmd"}, "--nosuchcmd"},  // unknown word
        {{"--bl2"}, "--bl2sig, --bl2enc, --bl2sig3, --bl2enc3"},  // fits four words
        {{"--key"}, "ambiguous"},          // fits the four key commands
        {{"-x"}, "-x"},                    // short options are no commands
        {{"--sha=x"}, "--sha=x"},          // command words take no value
        {{"--", "--sha"}, "--sha"},        // nothing may follow the end of options
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        auto r = run_program(c.args, dir());
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("zet_encrypt_tqv: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("\nusage: "), std::string::npos) << r.err;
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
    // Abbreviations work for topics as for commands, and fit the same words.
    auto r = run_program({"--he", "--bins"}, dir());
    EXPECT_EQ(after_banner(r.out), "\n\t" + prog + " " + usage[5][0] + "\n" + usage[5][1] + "\n");
    r = run_program({"--help", "--bin"}, dir());  // binsig or bin2hex
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--binsig, --bin2hex"), std::string::npos) << r.err;
}

TEST_F(dispatch, every_command_word_has_a_usage_of_its_own)
{
    const std::string prog = zt::program();
    const char* const words[] = {"sigchk", "rsacheck", "keysig3", "keybnd3", "bootsig3", "mksd", "sha",
                                 "upgsig", "mkpsd", "mkcusid", "bl2sig", "bl2enc", "bl2sig3", "bl2enc3",
                                 "bl3enc", "bl3sig", "bl3sig3", "bootmk", "bootmk3", "efsgen", "efsgen3",
                                 "bin2hex", "efsproc", "bl30sig", "bl30enc", "bl40sig", "bl40enc", "pxpproc"};
    for (const char* w : words) {
        auto r = run_program({"--help", std::string("--") + w}, dir());
        EXPECT_EQ(r.status, 0) << w;
        EXPECT_EQ(r.err, "");
        std::string body = after_banner(r.out);
        EXPECT_EQ(body.rfind("\n\t" + prog + " --" + w + " ", 0), 0u) << body;
        EXPECT_EQ(body.find("\n\t" + prog, 1), std::string::npos) << "one usage only: " << body;
        EXPECT_EQ(body.substr(body.size() - 2), "\n\n") << body;
    }
    // The help's own topic is the whole help; a second topic or a stray word is a mistake.
    EXPECT_EQ(after_banner(run_program({"--help", "--help"}, dir()).out), after_banner(run_program({"--help"}, dir()).out));
    for (const auto& args : {std::vector<std::string>{"--help", "--sha", "--mksd"},
                             std::vector<std::string>{"--help", "sha"}, std::vector<std::string>{"--help", "--nosuch"}}) {
        auto r = run_program(args, dir());
        EXPECT_EQ(r.status, 2) << args[1];
        EXPECT_EQ(r.out.find("Built on"), std::string::npos) << r.out;
        EXPECT_NE(r.err.find("zet_encrypt_tqv: help: "), std::string::npos) << r.err;
    }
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
    // sha without a path: the code prints on the fail line, the shell sees a failure, and the
    // reason line gives the code's description.
    auto r = run_program({"--sha"}, dir());
    EXPECT_NE(r.out.find(" sha fail[2305]!\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("zet_encrypt_tqv: sha: no boot image was named"), std::string::npos) << r.err;

    // A failing handler: one fail line with its word, nonzero status.
    r = run_program({"--bootsig", "--input", "x", "--zetuserkey", "y", "--output", "z"}, dir());
    EXPECT_NE(r.out.find(" bootsig fail["), std::string::npos) << r.out;
    EXPECT_NE(r.status, 0);
}

TEST_F(dispatch, program_name_as_invoked_appears_in_help_and_fail_line)
{
    auto r = zt::run_shell("bash -c " + zt::shell_quote("exec -a my-signer " + zt::shell_quote(zt::program()) + " --sha"), dir());
    EXPECT_EQ(r.out, "my-signer sha fail[2305]!\n");
    r = zt::run_shell("bash -c " + zt::shell_quote("exec -a my-signer " + zt::shell_quote(zt::program()) + " --help --imgsig"), dir());
    EXPECT_NE(r.out.find("\n\tmy-signer --imgsig --input file"), std::string::npos) << r.out;
}

TEST_F(dispatch, bad_source_date_epoch_is_refused)
{
    auto r = run_program({"--mksd", "--input", "a", "--output", "b"}, dir(), {"SOURCE_DATE_EPOCH=yesterday"});
    EXPECT_NE(r.out.find("SOURCE_DATE_EPOCH"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zet_encrypt_tqv: SOURCE_DATE_EPOCH is set but is not a decimal number of seconds: "
                     "SOURCE_DATE_EPOCH=yesterday\n");
}

}  // namespace
