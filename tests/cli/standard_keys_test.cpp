// SPDX-License-Identifier: Apache-2.0
// Key files other tools write (PKCS#8, PKCS#1, encrypted PKCS#8, DER and public keys, made with
// openssl) are read wherever a key file is, and sign exactly as the program's own file of the same
// key; forms the images cannot hold are refused with their reason, and a passphrase never shows.
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "support/test_support.h"

namespace {

using zt::bytes;
using zt::fixture;

// Gives the path of a fixture among the key files made with openssl; the program's own files of
// the same keys are reached through fixture() directly.
std::string std_key(const std::string& name) { return fixture("keys/openssl/" + name); }
// Opens the encrypted fixtures when it is handed over in ZET_KEY_PASSPHRASE or typed at the
// prompt, and is also the text searched for in output that must not show it.
const std::string passphrase = "zet test passphrase";
// The published schema of --info --json and its checker, in the tree the fixtures come from.
const std::filesystem::path source_dir = std::filesystem::path(fixture("x")).parent_path().parent_path().parent_path();
// A whole NAME=value entry, ready for a run's environment. It is built during static
// initialisation, so it has to stay below std_key and in this file.
const std::string passphrase_file_env = "ZET_KEY_PASSPHRASE_FILE=" + std_key("rsa2048.pass");

// Holds the comparison the signing tests share: one command is repeated with only the key file
// changed, and the bytes it writes must not change. The first key listed is the reference, so
// callers put the program's own file first.
class standard_keys : public zt::scratch_test {
protected:
    // Runs `args` once per key in `keys` (KEY in an argument is the key) under the pinned clock,
    // each run in a folder of its own, and expects every run's `output` to be the first run's.
    void expect_same_output(const std::vector<std::string>& args, const std::vector<std::string>& keys,
                            const std::string& output = "out", const std::vector<std::string>& env = {})
    {
        // The output of keys[0]. Later runs are compared with it and not with their neighbour, so
        // a mismatch points at the form named in the trace.
        bytes first;
        for (size_t i = 0; i < keys.size(); ++i) {
            SCOPED_TRACE(keys[i]);
            // The folder is named by index, and one test calls this helper several times, so run0
            // may still hold the "out" of an earlier command. Wiping it first keeps a stale file
            // from passing as this run's output.
            const std::string where = path("run" + std::to_string(i));
            ASSERT_EQ(zt::run_shell("rm -rf " + zt::shell_quote(where) + " && mkdir " + zt::shell_quote(where)).status, 0);
            std::vector<std::string> with = args;
            // Only an argument that is exactly KEY is replaced, in every place it stands, so
            // "--rkey1 KEY --ukey1 KEY" gets the same file twice while a path that merely contains
            // the letters is left alone.
            for (std::string& a : with)
                if (a == "KEY") a = keys[i];
            // The passphrase file is named on every run, plain keys included, so encrypted forms
            // can sit in the same list. The pinned clock keeps the time of the run from making two
            // outputs differ.
            std::vector<std::string> run_env = {zt::epoch_setting, passphrase_file_env};
            // An entry that is just KEY turns into ZET_DEVICE_KEY with this run's key, for
            // commands that take the key from the environment and not from an argument.
            for (const std::string& e : env) run_env.push_back(e == "KEY" ? "ZET_DEVICE_KEY=" + keys[i] : e);
            // The program runs inside the fresh folder, so a relative "--output out" lands there.
            // Inputs made by the test therefore have to be given through path() and not by bare
            // name.
            const zt::run_result r = zt::run_program(with, where, run_env);
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            const bytes made = zt::read_file(where + "/" + output);
            // Two empty files would compare equal, so an empty output has to fail here before it
            // can count as a match.
            ASSERT_FALSE(made.empty());
            // The bytes are compared inside EXPECT_TRUE so that a mismatch prints the short
            // message and not two whole binary files.
            if (i == 0)
                first = made;
            else
                EXPECT_TRUE(made == first) << "the output differs from the one the program's own key file gives";
        }
    }
};

TEST_F(standard_keys, rsacheck_passes_every_private_form_and_refuses_what_no_image_holds)
{
    // Each row is one run of --rsacheck. The encrypted key shows the passphrase errors apart: a
    // wrong one gives 4408, none at all 4406, and a passphrase file that cannot be opened 4407.
    // The refused exponent, 4294967297, is 2^32 + 1 and so does not fit in 32 bits.
    const struct {
        const char* option;
        const char* file;
        std::vector<std::string> env;
        int code;             // 0 for a pass
        const char* reason;   // a part of the reason line
    } cases[] = {
        {"--rsakey", "rsa2048.pkcs8.pem", {}, 0, ""},
        {"--rsakey", "rsa2048.pkcs8.der", {}, 0, ""},
        {"--rsakey", "rsa2048.pkcs1.pem", {}, 0, ""},
        {"--rsakey", "genpkey1024.pem", {}, 0, ""},
        {"--pemkey", "rsa2048.pkcs8.pem", {}, 0, ""},
        {"--pemkey", "rsa2048.pkcs8.der", {}, 0, ""},
        {"--rsakey", "rsa2048.encrypted.pem", {passphrase_file_env}, 0, ""},
        {"--rsakey", "rsa2048.encrypted.pem", {"ZET_KEY_PASSPHRASE=" + passphrase}, 0, ""},
        {"--rsakey", "rsa2048.pkcs1-encrypted.pem", {"ZET_KEY_PASSPHRASE=" + passphrase}, 0, ""},
        {"--pemkey", "rsa2048.encrypted.pem", {passphrase_file_env}, 0, ""},
        // The file wins over the variable, as a pin-source does over ZET_PKCS11_PIN.
        {"--rsakey", "rsa2048.encrypted.pem", {passphrase_file_env, "ZET_KEY_PASSPHRASE=wrong"}, 0, ""},
        {"--rsakey", "rsa2048.encrypted.pem", {"ZET_KEY_PASSPHRASE=not the passphrase"}, 4408, "does not decrypt"},
        {"--rsakey", "rsa2048.encrypted.pem", {}, 4406, "ZET_KEY_PASSPHRASE_FILE"},
        {"--rsakey", "rsa2048.encrypted.pem", {"ZET_KEY_PASSPHRASE_FILE=/nonexistent/pass"}, 4407, "/nonexistent/pass"},
        {"--rsakey", "rsa3072.pem", {}, 4403, "3072-bit"},
        {"--pemkey", "rsa3072.pem", {}, 4403, "3072-bit"},
        {"--rsakey", "rsa1024-e2p32.pem", {}, 4404, "4294967297"},
        {"--rsakey", "ec256.pem", {}, 4402, "EC key"},
        // A public key has nothing to check, as the program's own public-key file.
        {"--rsakey", "rsa2048.public.pem", {}, 3026, "self-test"},
        {"--rsakey", "rsa2048.pkcs1-public.pem", {}, 3026, "self-test"},
    };
    for (const auto& c : cases) {
        // The last environment entry is part of the trace because several rows share the same
        // option and file and differ only there.
        SCOPED_TRACE(std::string(c.option) + " " + c.file + (c.env.empty() ? "" : " " + c.env.back()));
        const zt::run_result r = zt::run_program({"--rsacheck", c.option, std_key(c.file)}, dir(), c.env);
        // The exit status tells only pass from fail: a row with code 4408 still exits with 1, and
        // the code itself has to be found in the printed fail line.
        EXPECT_EQ(r.status, c.code ? 1 : 0) << r.out << r.err;
        if (c.code == 0) {
            EXPECT_NE(r.out.find(" pass!"), std::string::npos) << r.out;
            continue;
        }
        // The fail line with the code is looked for on standard output and the reason on standard
        // error, so a change that moves either to the other stream breaks this test.
        EXPECT_NE(r.out.find(zt::fail_line("rsacheck", c.code)), std::string::npos) << r.out;
        EXPECT_TRUE(zt::has_reason_line(r.err, "rsacheck", {c.reason})) << r.err;
        for (const std::string& e : c.env) {
            const std::string value = e.substr(e.find('=') + 1);
            // This is a starts-with test, and the '=' in it matters: it leaves out
            // ZET_KEY_PASSPHRASE_FILE, whose value is a path that the reason may show, as the
            // /nonexistent/pass row requires.
            if (e.rfind("ZET_KEY_PASSPHRASE=", 0) == 0) {
                EXPECT_EQ(r.out.find(value), std::string::npos) << "the passphrase was printed";
                EXPECT_EQ(r.err.find(value), std::string::npos) << "the passphrase was printed";
            }
        }
    }
}

// Takes each signing command in turn and swaps the key file in one role at a time, with all other
// inputs held fixed, so a difference can come only from how that role reads its key.
TEST_F(standard_keys, every_form_signs_as_the_tools_own_key_file_of_the_same_key)
{
    const std::string own = fixture("keys/rsa2048.k2a");
    // The program's own file comes first because expect_same_output takes the first entry as its
    // reference; the two encrypted forms rely on the passphrase file which that helper sets.
    const std::vector<std::string> private_forms = {own,
                                                    fixture("keys/rsa2048.k2a.pem"),
                                                    std_key("rsa2048.pkcs8.pem"),
                                                    std_key("rsa2048.pkcs8.der"),
                                                    std_key("rsa2048.pkcs1.pem"),
                                                    std_key("rsa2048.encrypted.pem"),
                                                    std_key("rsa2048.pkcs1-encrypted.pem")};
    // A separate list for the roles that need only the public numbers. The own file leads again as
    // the reference, although it holds the private key too.
    const std::vector<std::string> public_forms = {own, std_key("rsa2048.public.pem"), std_key("rsa2048.public.der"),
                                                   std_key("rsa2048.pkcs1-public.pem")};
    const std::string keymax = fixture("packages/keymax.bin");
    zt::write_file(path("bl2.bin"), zt::pattern_bytes(8192, 11));
    zt::write_file(path("bl30.bin"), zt::pattern_bytes(20000, 12));
    zt::write_file(path("big.bin"), zt::pattern_bytes(140000, 1));
    {
        SCOPED_TRACE("keysig --skey");
        expect_same_output({"--keysig", "--rkey1", own, "--ukey1", own, "--skey", "KEY", "--output", "out"}, private_forms);
    }
    {
        SCOPED_TRACE("keysig --rkey1 and --ukey1 (public numbers only)");
        // Here the signing key stays the program's own and both public roles change together,
        // since KEY stands twice in the arguments.
        expect_same_output({"--keysig", "--rkey1", "KEY", "--ukey1", "KEY", "--skey", own, "--output", "out"}, public_forms);
    }
    {
        SCOPED_TRACE("bl2sig --userkey");
        expect_same_output({"--bl2sig", "--input", path("bl2.bin"), "--userkey", "KEY", "--keymax", keymax, "--output", "out"},
                           private_forms);
    }
    {
        SCOPED_TRACE("bl30sig --userkey");
        expect_same_output({"--bl30sig", "--input", path("bl30.bin"), "--userkey", "KEY", "--keymax", keymax, "--output",
                            "out"},
                           private_forms);
    }
    {
        SCOPED_TRACE("bl3sig --userkey");
        expect_same_output({"--bl3sig", "--input", path("big.bin"), "--userkey", "KEY", "--zetuserkey",
                            fixture("packages/rsa2048.pkg"), "--type", "bl33", "--output", "out"},
                           private_forms);
    }
    {
        // The package made of a standard key holds its numbers with zero filler; what it signs is the same.
        SCOPED_TRACE("keybnd --ukey, then bl2sig with the package");
        // One package is made from each private form, numbered like the list. The packages are not
        // compared with each other, because their filler may differ; only what they sign is.
        for (size_t i = 0; i < private_forms.size(); ++i) {
            const zt::run_result r = zt::run_program({"--keybnd", "--ukey", private_forms[i], "--rootkeymax", keymax,
                                                      "--aeskey", fixture("packages/aes.key"), "--output",
                                                      path("user" + std::to_string(i) + ".pkg")},
                                                     dir(), {zt::epoch_setting, passphrase_file_env});
            ASSERT_EQ(r.status, 0) << private_forms[i] << ": " << r.out << r.err;
        }
        // Keeps the order of private_forms, so packages[0] is the one made from the program's own
        // key file and serves as the reference below.
        std::vector<std::string> packages;
        for (size_t i = 0; i < private_forms.size(); ++i) packages.push_back(path("user" + std::to_string(i) + ".pkg"));
        expect_same_output({"--bl2sig", "--input", path("bl2.bin"), "--zetuserkey", "KEY", "--output", "out"}, packages);
    }
    {
        // ZET_DEVICE_KEY opens a pattern sealed under the device key file alike.
        SCOPED_TRACE("efsproc decrypt with ZET_DEVICE_KEY");
        // The pattern is sealed once, under the program's own key file, and then opened with each
        // form. Sealing it anew per form would only show that a form agrees with itself.
        const zt::run_result made =
            zt::run_program({"--efsgen", "--zetuserkey", fixture("packages/rsa2048.pkg"), "--output", path("pattern")},
                            dir(), {zt::epoch_setting, "ZET_DEVICE_KEY=" + own});
        ASSERT_EQ(made.status, 0) << made.out << made.err;
        // No argument holds KEY here; the key changes through the environment list {"KEY"}, which
        // the helper turns into ZET_DEVICE_KEY.
        expect_same_output({"--efsproc", "--input", path("pattern"), "--option", "decrypt", "--output", "out"},
                           private_forms, "out", {"KEY"});
    }
}

// Covers the 1024-bit and 4096-bit keys, next to the 2048-bit key the test above uses, with one
// command that signs keys and one that signs an image.
TEST_F(standard_keys, every_key_length_the_formats_hold_signs_alike_from_pkcs8)
{
    const std::string keymax = fixture("packages/keymax.bin");
    zt::write_file(path("bl2.bin"), zt::pattern_bytes(8192, 11));
    for (const char* name : {"rsa1024.k1a", "rsa4096.k4a"}) {
        SCOPED_TRACE(name);
        const std::string own = fixture(std::string("keys/") + name);
        const std::string pkcs8 = path(std::string(name) + ".p8");
        // The PKCS#8 file is made during the test from the PEM file beside the own key, so this
        // test needs the openssl command on the machine. For a private key, "openssl pkey" writes
        // PKCS#8 PEM by default.
        ASSERT_EQ(zt::run_shell("openssl pkey -in " + zt::shell_quote(own + ".pem") + " -out " + zt::shell_quote(pkcs8)).status, 0);
        expect_same_output({"--keysig", "--rkey1", own, "--ukey1", own, "--skey", "KEY", "--output", "out"}, {own, pkcs8});
        expect_same_output({"--bl2sig", "--input", path("bl2.bin"), "--userkey", "KEY", "--keymax", keymax, "--output", "out"},
                           {own, pkcs8});
    }
}

// Checks the refusals inside the signing commands themselves: the run must fail with its code and
// reason and must leave no output file behind.
TEST_F(standard_keys, a_public_key_or_a_refused_key_signs_nothing_and_says_why)
{
    const std::string own = fixture("keys/rsa2048.k2a");
    const std::string keymax = fixture("packages/keymax.bin");
    zt::write_file(path("bl2.bin"), zt::pattern_bytes(8192, 11));
    // The word is the command's name as its fail line prints it. Inputs can be bare names such as
    // bl2.bin because these runs start in dir(), where the file was written.
    const struct {
        std::vector<std::string> args;
        const char* word;
        int code;
        const char* reason;
    } cases[] = {
        {{"--keysig", "--rkey1", own, "--ukey1", own, "--skey", std_key("rsa2048.public.pem"), "--output", "out"},
         "keysig", 3141, "not a private key"},
        {{"--bl2sig", "--input", "bl2.bin", "--userkey", std_key("rsa2048.public.der"), "--keymax", keymax, "--output",
          "out"},
         "bl2sig", 3141, "not a private key"},
        {{"--keysig", "--rkey1", std_key("rsa3072.pem"), "--ukey1", own, "--skey", own, "--output", "out"}, "keysig",
         4403, "3072-bit"},
        {{"--keysig", "--rkey1", own, "--ukey1", own, "--skey", std_key("rsa2048.encrypted.pem"), "--output", "out"},
         "keysig", 4406, "passphrase"},
        {{"--keybnd", "--ukey", std_key("rsa1024-e2p32.pem"), "--rootkeymax", keymax, "--output", "out"}, "keybnd", 4404,
         "exponent"},
        {{"--bl2sig", "--input", "bl2.bin", "--userkey", std_key("ec256.pem"), "--keymax", keymax, "--output", "out"},
         "bl2sig", 4402, "EC key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.reason);
        // No passphrase setting is passed here, unlike in expect_same_output; the encrypted row
        // depends on that to end in 4406.
        const zt::run_result r = zt::run_program(c.args, dir(), {zt::epoch_setting});
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.out.find(zt::fail_line(c.word, c.code)), std::string::npos) << r.out << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        // All rows name the same output path, so a file left by one row would make the rows after
        // it fail as well; look at the first failing row.
        EXPECT_FALSE(zt::exists(path("out")));
    }
}

// Takes the digest line that --info prints for the program's own key file as the reference and
// expects the same text for every standard form of that key that can be read.
TEST_F(standard_keys, info_describes_each_form_with_the_digest_the_keymax_records)
{
    const zt::run_result own = zt::run_program({"--info", "--input", fixture("keys/rsa2048.k2a")}, dir());
    ASSERT_EQ(own.status, 0) << own.out << own.err;
    const size_t at = own.out.find("digest ");
    ASSERT_NE(at, std::string::npos) << own.out;
    // Cuts out 7 characters for "digest " and 64 for the digest itself, so the search below
    // matches the label and the whole value together.
    const std::string digest = own.out.substr(at, 7 + 64);

    const struct {
        const char* file;
        std::vector<std::string> env;
        const char* kind;
        bool described;  // the key's line with its digest is there
    } cases[] = {
        {"rsa2048.pkcs8.pem", {}, "standard-private-key", true},
        {"rsa2048.pkcs8.der", {}, "standard-private-key", true},
        // PKCS#1 is the program's own PEM form too: what its own reader takes stays a key-pem.
        {"rsa2048.pkcs1.pem", {}, "key-pem", true},
        {"rsa2048.public.pem", {}, "standard-public-key", true},
        {"rsa2048.public.der", {}, "standard-public-key", true},
        {"rsa2048.pkcs1-public.pem", {}, "standard-public-key", true},
        {"rsa2048.encrypted.pem", {"ZET_KEY_PASSPHRASE=" + passphrase}, "standard-private-key", true},
        // Never asked for at a terminal: the check is left for want of the passphrase.
        {"rsa2048.encrypted.pem", {}, "standard-private-key", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.env.empty() ? "" : " with the passphrase"));
        const zt::run_result r = zt::run_program({"--info", "--input", std_key(c.file)}, dir(), c.env);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(std::string("kind: ") + c.kind + "\n"), std::string::npos) << r.out;
        // Compares two truth values, so it works both ways: a readable key must show the digest,
        // and the encrypted key without its passphrase must not, though that run still exits with
        // 0.
        EXPECT_EQ(r.out.find(digest) != std::string::npos, c.described) << r.out;
        if (c.described) {
            // 0x10001 is 65537, the public exponent of the 2048-bit key that all the rows share.
            EXPECT_NE(r.out.find("e=0x10001"), std::string::npos) << r.out;
        }
        EXPECT_EQ(r.out.find(passphrase), std::string::npos) << "the passphrase was printed";
        const zt::run_result json = zt::run_program({"--info", "--json", "--input", std_key(c.file)}, dir(), c.env);
        zt::write_text(path("info.json"), json.out);
        // The JSON goes through a file because the checker takes file names: first the schema,
        // then info.json, which is found by its bare name since the shell starts in dir(). The
        // test needs python3.
        const zt::run_result valid =
            zt::run_shell("python3 " + zt::shell_quote((source_dir / "tests/support/check_info_json.py").string()) + " " +
                              zt::shell_quote((source_dir / "docs/info.schema.json").string()) + " info.json",
                          dir());
        EXPECT_EQ(valid.status, 0) << valid.out << valid.err << json.out;
    }
    // A key that is refused is still named by its kind. The reason is looked for on standard
    // output here, while the signing commands give theirs on standard error.
    const zt::run_result refused = zt::run_program({"--info", "--input", std_key("rsa3072.pem")}, dir());
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.out.find("kind: standard-private-key\n"), std::string::npos) << refused.out;
    EXPECT_NE(refused.out.find("3072-bit"), std::string::npos) << refused.out;
}

// What a run with a pseudo-terminal as its controlling terminal and its three streams showed, after
// `type` was typed at the passphrase prompt.
struct terminal_run {
    // Stays -1 when no child could be started or when it ended by a signal, which matches neither
    // a pass (0) nor a refusal (1).
    int status = -1;
    std::string screen;
    bool prompted = false;
    // Starts as true, so a run in which the prompt never came cannot pass the check that echo was
    // off.
    bool echo_at_prompt = true;
};

// Starts the program on a new pseudo-terminal, gathers all it prints, types the answer once when
// the prompt appears, and collects the exit status. The parent holds the master side, which plays
// the part of screen and keyboard.
terminal_run run_at_terminal(const std::vector<std::string>& args, const std::string& type)
{
    terminal_run run;
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) return run;
    if (pid == 0) {
        // The child inherits the environment of the test run, so both settings are removed to make
        // the prompt the only source of the passphrase.
        unsetenv("ZET_KEY_PASSPHRASE");
        unsetenv("ZET_KEY_PASSPHRASE_FILE");
        // execv wants writable char pointers, hence the copies. They need no freeing: a successful
        // execv replaces the process and a failed one ends it at once.
        std::vector<char*> argv{strdup(zt::program().c_str())};
        for (const std::string& a : args) argv.push_back(strdup(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only if execv fails. _exit skips the exit handlers and buffered output copied
        // from the test process, which would otherwise run or be printed twice.
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        struct pollfd p = {master, POLLIN, 0};
        // Waits at most 100 ms at a time, so a silent program still brings the loop back to the
        // deadline check.
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        const ssize_t got = read(master, buf, sizeof buf);
        // On Linux, reading the master fails with an error, and does not return 0, once the other
        // side is closed; both count as the end.
        if (got <= 0) break;
        run.screen.append(buf, size_t(got));
        // The search covers everything gathered so far, because the prompt may arrive split over
        // two reads. The flag keeps the answer from being typed again while the prompt stays in
        // that text.
        if (!run.prompted && run.screen.find("Passphrase for ") != std::string::npos) {
            run.prompted = true;
            struct termios t;
            // The settings are read as soon as the prompt is seen and before anything is typed, so
            // the program must turn echo off before it prints the prompt. If they cannot be read,
            // that counts as echo on and fails the test.
            run.echo_at_prompt = tcgetattr(master, &t) != 0 || (t.c_lflag & ECHO);
            if (write(master, type.data(), type.size()) != ssize_t(type.size())) break;
        }
    }
    // The terminal reads as ended once the program has closed it; past the deadline it is stopped.
    if (std::chrono::steady_clock::now() >= deadline) kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    // The master stays open until the child has been reaped, since closing it earlier would hang
    // up the child's terminal and could end the child by a signal.
    close(master);
    return run;
}

TEST_F(standard_keys, at_a_terminal_the_passphrase_is_asked_for_with_echo_off)
{
    int m = -1, sl = -1;
    // Tries whether a pseudo-terminal can be had at all, so a machine without one skips the test
    // and does not fail it.
    if (openpty(&m, &sl, nullptr, nullptr, nullptr) != 0) GTEST_SKIP() << "no pseudo-terminal here";
    close(m);
    close(sl);
    // The newline is the Enter key that ends the answer. The last row presses Enter alone, and an
    // empty answer is reported as a missing passphrase (4406), not as a wrong one (4408).
    const struct {
        std::string type;
        int code;
    } cases[] = {{passphrase + "\n", 0}, {"typed wrongly\n", 4408}, {"\n", 4406}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const terminal_run r = run_at_terminal({"--rsacheck", "--rsakey", std_key("rsa2048.encrypted.pem")}, c.type);
        EXPECT_TRUE(r.prompted) << r.screen;
        EXPECT_FALSE(r.echo_at_prompt);
        EXPECT_EQ(r.status, c.code ? 1 : 0) << r.screen;
        if (c.code == 0) {
            EXPECT_NE(r.screen.find(" pass!"), std::string::npos) << r.screen;
        } else {
            // Only the code in its brackets is looked for, such as fail[4408], because both output
            // streams are mixed on the one screen.
            EXPECT_NE(r.screen.find("fail[" + std::to_string(c.code) + "]"), std::string::npos) << r.screen;
        }
        const std::string typed = c.type.substr(0, c.type.size() - 1);
        // An empty string is found at position 0 of any text, so the row that types only Enter has
        // to be left out of this search.
        if (!typed.empty()) {
            EXPECT_EQ(r.screen.find(typed), std::string::npos) << "the passphrase showed: " << r.screen;
        }
    }
}

}  // namespace
