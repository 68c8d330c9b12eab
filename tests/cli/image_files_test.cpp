// SPDX-License-Identifier: Apache-2.0
// The image commands as a build sees their files: inputs and keys on a read-only directory, nothing
// created beside them, FIFO inputs refused at once, outputs never partial under their name however
// a run is killed, and a reason line for the failures users meet.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "util/le_bytes.h"

// Runs the built program on files in a per-test scratch directory and judges it by exit status,
// printed lines and what is left on disk. The program runs in that directory too, so the relative
// names given to make() and make_image() also work as its arguments. Three tests let each run
// finish, while the last starts the program with spawn(), kills it and reads what it left. A test
// that needs an unwritable directory must fill it before it creates the read_only_dir.
extern char** environ;

namespace {

using zt::bytes;
using zt::fixture;
using zt::run_program;

using read_only_dir = zt::locked_dir;

class image_files : public zt::scratch_test {
protected:
    void make(const std::string& name, const bytes& data) { zt::write_file(path(name), data); }

    // An Android boot image made by Debian's mkbootimg.
    void make_image(const std::string& name, const bytes& kernel, const bytes& ramdisk)
    {
        // mkbootimg takes its pieces as files, so they are written beside the image and removed
        // once it succeeds. The names go into the shell command unquoted, so they must hold no
        // spaces or shell characters.
        make(name + ".kernel", kernel);
        make(name + ".ramdisk", ramdisk);
        auto r = zt::run_shell("mkbootimg --pagesize 2048 -o " + name + " --kernel " + name + ".kernel --ramdisk " +
                                   name + ".ramdisk && rm " + name + ".kernel " + name + ".ramdisk",
                               dir());
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // Starts the program in the scratch directory with its output thrown away; returns its pid.
    pid_t spawn(const std::vector<std::string>& args)
    {
        std::vector<std::string> words = {zt::program()};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers lead into the strings of words, so words must not change between here and
        // the spawn. The list ends with a null pointer, as posix_spawn requires.
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        // The directory changes in the child alone, so the test's own stays as it is. posix_spawn
        // does not search PATH, and a relative program path would be resolved after this change.
        posix_spawn_file_actions_addchdir_np(&fa, dir().c_str());
        // Starting from -1 lets the caller's check for a positive pid stop the test after a failed
        // spawn. That matters because kill() with -1 signals every process the user may signal.
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        return pid;
    }
};

const std::string pkg_fixture = "packages/rsa2048.pkg";

// Every command of the module with inputs and keys in "in/" and its output in "out/".
std::vector<std::vector<std::string>> reading_runs()
{
    // The first test relies on the shape of these rows: the command comes first, and the last word
    // is the output under "out/", except for --upgsig, which ends in "chk" and names no output.
    // The output names must differ from each other, since the directory listing is compared with
    // them.
    return {
        {"--bl3enc", "--input", "in/payload.bin", "--aeskey", "in/user.pkg", "--output", "out/p.enc"},
        {"--bl3enc", "--input", "in/payload.bin", "--compress", "lz4", "--output", "out/p.lz4.enc"},
        {"--bl3sig", "--input", "in/payload.bin", "--zetuserkey", "in/user.pkg", "--type", "bl33", "--output",
         "out/p.sig"},
        {"--bl3sig", "--input", "in/payload.bin", "--zetuserkey", "in/user.pkg", "--type", "bl31", "--compress",
         "lz4", "--output", "out/p.lz4.sig"},
        {"--bl3sig3", "--input", "in/payload.bin", "--output", "out/p.pkg"},
        {"--binsig", "--input", "in/payload.bin", "--zetuserkey", "in/user.pkg", "--output", "out/p.bin"},
        {"--imgsig", "--input", "in/boot.img", "--zetuserkey", "in/user.pkg", "--output", "out/boot.img"},
        {"--upgsig", "--input", "in/signed.bin", "--zetuserkey", "in/user.pkg", "--option", "chk"},
    };
}

TEST_F(image_files, every_command_reads_read_only_inputs_and_keys_and_creates_nothing_beside_them)
{
    mkdir(path("in").c_str(), 0755);
    mkdir(path("out").c_str(), 0755);
    make("in/payload.bin", zt::pattern_bytes(3 * 1024 * 1024 + 100, 81));
    make("in/user.pkg", zt::read_file(fixture(pkg_fixture)));
    make_image("in/boot.img", zt::pattern_bytes(70000, 82), zt::pattern_bytes(5000, 83));
    make("in/signed.bin", zt::pattern_bytes(4096, 84));
    // Without "chk" this command signs the file in place, so it has to run before the directory is
    // locked. The --upgsig row of reading_runs() then only checks the signature made here.
    auto r = run_program({"--upgsig", "--input", "in/signed.bin", "--zetuserkey", "in/user.pkg"}, dir());
    ASSERT_EQ(r.status, 0) << r.out;

    const std::vector<std::string> before = zt::list_dir(path("in"));
    read_only_dir ro(path("in"));
    // If the lock did not take hold, the runs below would succeed on a writable directory and
    // prove nothing.
    ASSERT_TRUE(ro.holds());
    std::vector<std::string> outputs;
    for (const auto& args : reading_runs()) {
        SCOPED_TRACE(args[0] + " " + args.back());
        r = run_program(args, dir());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(zt::list_dir(path("in")), before);
        // Dropping four characters turns "out/p.enc" into "p.enc". The --upgsig row must be left
        // out: its last word "chk" has only three characters, and substr(4) would throw.
        if (args[0] != "--upgsig") outputs.push_back(args.back().substr(4));
    }
    // The names were collected in the order of the runs, where boot.img comes last. Sorted, it
    // comes first, ready to be compared with the listing.
    std::sort(outputs.begin(), outputs.end());
    EXPECT_EQ(zt::list_dir(path("out")), outputs) << "each output and nothing else";

    // The outputs that hold a plain AES key are the owner's alone.
    struct stat st;
    ASSERT_EQ(stat(path("out/p.enc").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The binary and kernel images signed from read-only inputs carry a valid upgrade signature.
    for (const char* f : {"out/p.bin", "out/boot.img"}) {
        r = run_program({"--upgsig", "--input", f, "--zetuserkey", "in/user.pkg", "--option", "chk"}, dir());
        EXPECT_EQ(r.status, 0) << f << r.out;
    }
}

TEST_F(image_files, a_fifo_input_or_key_is_refused_at_once_with_a_reason_line)
{
    // Nothing here opens the writing end, so an ordinary blocking open for reading would wait
    // forever.
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    make("payload.bin", zt::pattern_bytes(5000, 85));
    const std::string pkg = fixture(pkg_fixture);
    // The code tells which argument was refused: for --bl3enc the FIFO gives 7102 as the input and
    // 7103 as the key.
    const struct {
        std::vector<std::string> args;
        int code;
    } cases[] = {
        {{"--bl3enc", "--input", "fifo", "--output", "o"}, 7102},
        {{"--bl3enc", "--input", "payload.bin", "--aeskey", "fifo", "--output", "o"}, 7103},
        {{"--bl3sig", "--input", "fifo", "--output", "o"}, 7233},
        {{"--bl3sig", "--input", "payload.bin", "--userkey", "fifo", "--type", "bl33", "--output", "o"}, 7246},
        {{"--bl3sig3", "--input", "fifo", "--output", "o"}, 7233},
        {{"--binsig", "--input", "fifo", "--zetuserkey", pkg, "--output", "o"}, 7443},
        {{"--binsig", "--input", "payload.bin", "--zetuserkey", "fifo", "--output", "o"}, 7403},
        {{"--imgsig", "--input", "fifo", "--zetuserkey", pkg, "--output", "o"}, 7505},
        {{"--upgsig", "--input", "fifo", "--zetuserkey", pkg}, 7406},
        {{"--upgsig", "--input", "fifo", "--zetuserkey", pkg, "--option", "chk"}, 7406},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args) line.append(" ").append(zt::shell_quote(a));
        SCOPED_TRACE(line);
        // A regression would block on the FIFO; the timeout turns that into a failure.
        const auto start = std::chrono::steady_clock::now();
        // timeout exits with 124 when it has to stop the program, so a blocked run fails the
        // status check as well as the five-second limit.
        auto r = zt::run_shell("timeout 10 " + zt::shell_quote(zt::program()) + line, dir());
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, std::chrono::seconds(5));
        EXPECT_EQ(r.status, 1);
        // substr(2) drops the dashes, so "--bl3enc" is looked up as "bl3enc". The fail line is
        // expected on standard output and the reason, with the file's name, on standard error.
        EXPECT_NE(r.out.find(zt::fail_line(c.args[0].substr(2), c.code)), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(": fifo"), std::string::npos) << r.err;
        EXPECT_FALSE(zt::exists(path("o")));
    }
}

TEST_F(image_files, failures_print_a_reason_line_naming_the_file_and_the_system_error)
{
    make("payload.bin", zt::pattern_bytes(5000, 86));
    mkdir(path("adir").c_str(), 0755);
    mkdir(path("ro").c_str(), 0755);
    make("odd.bin", zt::pattern_bytes(1000, 87));
    make("ro/f.bin", zt::pattern_bytes(4096, 87));
    const std::string pkg = fixture(pkg_fixture);
    // Root is not held back by permission bits, so for root the cases under "ro" expect the
    // read-only file system error, and for other users the permission error.
    read_only_dir ro(path("ro"));
    ASSERT_TRUE(ro.holds());
    const struct {
        std::vector<std::string> args;
        int code;
        // Searched for as a part of standard error, so a row may give the whole reason or just its
        // end, from the colon before the file name.
        std::string reason;
    } cases[] = {
        {{"--bl3enc", "--input", "payload.bin", "--output", "adir"}, 7106,
         "bl3enc: BL3x encryption: the output cannot be written: adir: Is a directory"},
        {{"--bl3enc", "--input", "payload.bin", "--output", "none/o"}, 7106,
         "bl3enc: BL3x encryption: the output cannot be written: none/o: No such file or directory"},
        {{"--bl3enc", "--input", "payload.bin", "--output", "ro/o"}, 7106,
         "bl3enc: BL3x encryption: the output cannot be written: ro/o: " +
             std::string(strerror(geteuid() == 0 ? EROFS : EACCES))},
        {{"--bl3sig", "--input", "payload.bin", "--zetuserkey", pkg, "--type", "bl33", "--output", "adir"}, 7244,
         ": adir: Is a directory"},
        {{"--binsig", "--input", "missing.bin", "--zetuserkey", pkg}, 7453, ": missing.bin: No such file or directory"},
        {{"--binsig", "--input", "payload.bin", "--zetuserkey", "none.pkg"}, 7452,
         ": none.pkg: No such file or directory"},
        {{"--binsig", "--input", "payload.bin", "--zetuserkey", pkg, "--output", "none/o"}, 7455,
         "binsig: the output cannot be written: none/o: No such file or directory"},
        {{"--imgsig", "--input", "payload.bin", "--zetuserkey", pkg, "--output", "o"}, 7507, ": payload.bin"},
        {{"--imgsig", "--input", "payload.bin"}, 7502, "missing required option: --zetuserkey"},
        {{"--upgsig", "--input", "odd.bin", "--zetuserkey", pkg}, 7432, ": odd.bin"},
        {{"--upgsig", "--input", "ro/f.bin", "--zetuserkey", pkg}, 7406,
         ": ro/f.bin: " + std::string(strerror(geteuid() == 0 ? EROFS : EACCES))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + std::to_string(c.code));
        auto r = run_program(c.args, dir());
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(zt::fail_line(c.args[0].substr(2), c.code)), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    }
    // Refusing a directory as the output must not leave a temporary file inside it either.
    EXPECT_EQ(zt::list_dir(path("adir")), std::vector<std::string>{});
}

// What a complete output of each killed command looks like, from a finished run of it.
struct kill_case {
    // Labels the trace and the recorded property; it is not passed to the program.
    const char* what;
    std::vector<std::string> args;  // the output is "out"
    bool upgrade_signed;            // ends with an upgrade signature that --upgsig chk accepts
};

TEST_F(image_files, sigkill_at_any_moment_never_leaves_a_partial_output_under_its_name)
{
    // Large enough that a kill lands inside the writing; a sanitized build runs each command many
    // times slower, so it gets an eighth of the bytes for the same share of moments.
#ifdef ZT_ADDRESS_SANITIZER
    constexpr size_t mib = 1024 * 1024 / 8;
#else
    constexpr size_t mib = 1024 * 1024;
#endif
    // This comes to 64 MiB, or 8 MiB in a sanitized build.
    make("big.bin", zt::pattern_bytes(64 * mib, 88));
    make_image("boot.img", zt::pattern_bytes(40 * mib, 89), zt::pattern_bytes(8 * mib, 90));
    const std::string pkg = fixture(pkg_fixture);
    const kill_case cases[] = {
        {"bl3enc", {"--bl3enc", "--input", "big.bin", "--output", "out"}, false},
        {"bl3sig", {"--bl3sig", "--input", "big.bin", "--zetuserkey", pkg, "--type", "bl33", "--output", "out"}, false},
        {"binsig", {"--binsig", "--input", "big.bin", "--zetuserkey", pkg, "--output", "out"}, true},
        {"imgsig", {"--imgsig", "--input", "boot.img", "--zetuserkey", pkg, "--output", "out"}, true},
    };
    // The fixed seed repeats the random sequence, but the delays still vary between test runs
    // because they are scaled to the measured time.
    std::mt19937 pick(20261220);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The old output: a finished run, renamed aside and put back before every killed run.
        const auto start = std::chrono::steady_clock::now();
        // This one run supplies both the old content and the duration from which the kill moments
        // are drawn.
        auto r = run_program(c.args, dir());
        const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        ASSERT_EQ(r.status, 0) << r.out;
        const bytes old = zt::read_file(path("out"));
        // The range reaches a tenth past the measured time: for a run of 2,000,000 microseconds
        // the delay lies between 0 and 2,200,000. Some runs can therefore finish before the
        // signal.
        std::uniform_int_distribution<long> moment(0, long(took.count() * 11 / 10));
        int old_seen = 0, new_seen = 0;
        for (int run = 0; run < 10; ++run) {
            // An earlier run may have replaced the file, so each one starts again from the same
            // old bytes.
            zt::write_file(path("out"), old);
            const pid_t pid = spawn(c.args);
            ASSERT_GT(pid, 0);
            std::this_thread::sleep_for(std::chrono::microseconds(moment(pick)));
            // The child may have finished already. Until waitpid() collects it, its pid cannot be
            // reused, so the signal cannot reach another process.
            kill(pid, SIGKILL);
            int status = 0;
            // Waiting also makes sure the process is gone before its output is read. How it ended
            // is not checked, since being killed and finishing are both expected.
            ASSERT_EQ(waitpid(pid, &status, 0), pid);

            const bytes now = zt::read_file(path("out"));
            // Equal bytes count as the old file, even if a finished run wrote the same content;
            // either way the file is whole.
            if (now == old) {
                ++old_seen;
                continue;
            }
            ++new_seen;
            // Not the old file: it must be a whole new one.
            ASSERT_EQ(now.size(), old.size()) << "run " << run;
            if (c.upgrade_signed) {
                auto chk = run_program({"--upgsig", "--input", "out", "--zetuserkey", pkg, "--option", "chk"}, dir());
                EXPECT_EQ(chk.status, 0) << "run " << run << chk.out;
            } else if (c.args[0] == "--bl3enc") {
                // This output has no upgrade signature to check, so beyond its size only the
                // marker word at byte 12 of the control block is tested.
                EXPECT_EQ(get_le32(&now[12]), 0x4354455Au) << "control block in place, run " << run;
            } else {
                // The one case left is bl3sig, recognised by its first four bytes.
                EXPECT_EQ(std::string(now.begin(), now.begin() + 4), "@KEY") << "run " << run;
            }
        }
        // Runs killed early keep the old file; the shape of the loop is only reported.
        RecordProperty(std::string(c.what) + "_old_new", std::to_string(old_seen) + "/" + std::to_string(new_seen));
        // The next command's first, unkilled run then starts without an output left by this one.
        std::remove(path("out").c_str());
    }
}

}  // namespace
