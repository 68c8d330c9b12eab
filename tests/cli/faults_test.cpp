// SPDX-License-Identifier: Apache-2.0
// Every command that writes files, run under the faults a build machine meets: the disk fills up
// at each of its outputs, an input cannot be read or is a directory, the output directory is
// missing, the output is a directory. Each run must fail with a failure line and a nonzero exit
// status, leave its inputs as they were, and leave no temporary file and no half-written output.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "support/test_support.h"

namespace {

using zt::bytes;
using zt::fixture;

// One command: the files it reads (names in the stock directory) and its words, where "@name"
// stands for an output file "name" in the output directory of the run.
struct command {
    const char* name;
    std::vector<std::string> inputs;
    std::vector<std::string> args;
    bool names_output = true;  // false: writes beside or into its input (--sha, --upgsig)
};

const command commands[] = {
    {"rsagen", {}, {"--rsagen", "--keylen", "1024", "--ned", "@k.a", "--nex", "@k.e", "--nxd", "@k.d", "--txt", "@k.txt", "--aes", "@k.aes"}},
    {"keysig", {"rsa2048.k2a", "rsa1024x.k1a"},
     {"--keysig", "--rkey1", "rsa2048.k2a", "--ukey1", "rsa1024x.k1a", "--skey", "rsa2048.k2a", "--output", "@kmx.bin"}},
    {"keybnd", {"rsa1024.k1a", "keymax.bin", "aes.key"},
     {"--keybnd", "--ukey", "rsa1024.k1a", "--rootkeymax", "keymax.bin", "--aeskey", "aes.key", "--output", "@u.pkg"}},
    {"efsgen", {"user.pkg"}, {"--efsgen", "--zetuserkey", "user.pkg", "--output", "@p.efuse"}},
    {"efsproc", {"p512.bin"}, {"--efsproc", "--input", "p512.bin", "--output", "@p.efuse"}},
    {"bl2sig", {"bl2.bin", "user.pkg"}, {"--bl2sig", "--input", "bl2.bin", "--zetuserkey", "user.pkg", "--output", "@o.bin"}},
    {"bl30sig", {"bl30.bin", "user.pkg"},
     {"--bl30sig", "--input", "bl30.bin", "--zetuserkey", "user.pkg", "--output", "@o.bin"}},
    {"bl3enc", {"bl33.bin"}, {"--bl3enc", "--input", "bl33.bin", "--output", "@o.enc"}},
    {"bl3sig", {"bl33.bin", "user.pkg"},
     {"--bl3sig", "--input", "bl33.bin", "--zetuserkey", "user.pkg", "--type", "bl33", "--output", "@o.sig"}},
    {"bootmk", {"bl2.pkg", "bl31.pkg", "bl33.pkg"},
     {"--bootmk", "--bl2", "bl2.pkg", "--bl31", "bl31.pkg", "--bl33", "bl33.pkg", "--output", "@o.img"}},
    {"bootsig", {"boot.bin", "user.pkg"}, {"--bootsig", "--input", "boot.bin", "--zetuserkey", "user.pkg", "--output", "@o.img"}},
    {"imgsig", {"android.img", "user.pkg"},
     {"--imgsig", "--input", "android.img", "--zetuserkey", "user.pkg", "--output", "@o.img"}},
    {"binsig", {"bl33.bin", "user.pkg"}, {"--binsig", "--input", "bl33.bin", "--zetuserkey", "user.pkg", "--output", "@o.bin"}},
    {"mksd", {"bl33.bin"}, {"--mksd", "--input", "bl33.bin", "--output", "@o.sd"}},
    {"sha", {"android.img"}, {"--sha", "android.img"}, false},
    {"upgsig", {"bl33.bin", "user.pkg"}, {"--upgsig", "--input", "bl33.bin", "--zetuserkey", "user.pkg"}, false},
};

std::string command_line_of(const std::vector<std::string>& w)
{
    std::string cmd = zt::shell_quote(zt::program());
    for (const auto& a : w) cmd.append(" ").append(zt::shell_quote(a));
    return cmd;
}

std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

class faults : public zt::scratch_test {
protected:
    // The inputs every command reads, made once per test process by the program itself.
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/zet-faults-stock-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        stock_ = tmpl;
        auto put = [](const std::string& name, const bytes& b) { zt::write_file(stock_ + "/" + name, b); };
        auto copy = [&](const std::string& from, const std::string& name) { put(name, zt::read_file(fixture(from))); };
        copy("packages/rsa1024.pkg", "user.pkg");
        copy("keys/rsa2048.k2a", "rsa2048.k2a");
        copy("keys/rsa1024.k1a", "rsa1024.k1a");
        copy("keymax/rsa1024x.k1a", "rsa1024x.k1a");
        copy("packages/keymax.bin", "keymax.bin");
        copy("packages/aes.key", "aes.key");
        put("p512.bin", zt::pattern_bytes(512, 1));
        put("bl2.bin", zt::pattern_bytes(20000, 2));
        put("bl30.bin", zt::pattern_bytes(3000, 3));
        put("bl31.bin", zt::pattern_bytes(7000, 4));
        put("bl33.bin", zt::pattern_bytes(9008, 5));  // whole 16-byte blocks, as --upgsig wants
        put("big.bin", zt::pattern_bytes(40000, 6));   // a stage binary larger than the small disk
        for (const auto& args : std::vector<std::vector<std::string>>{
                 {"--bl2sig", "--input", "bl2.bin", "--output", "bl2.pkg"},
                 {"--bl3sig", "--input", "bl31.bin", "--output", "bl31.pkg"},
                 {"--bl3sig", "--input", "bl33.bin", "--output", "bl33.pkg"},
                 {"--bootmk", "--bl2", "bl2.pkg", "--bl31", "bl31.pkg", "--bl33", "bl33.pkg", "--output", "boot.bin"}}) {
            auto r = zt::run_program(args, stock_, zt::build_env());
            ASSERT_EQ(r.status, 0) << args[0] << ": " << r.out;
        }
        auto r = zt::run_shell("mkbootimg --pagesize 2048 --kernel bl33.bin --ramdisk bl30.bin -o android.img", stock_);
        ASSERT_EQ(r.status, 0) << r.err;
        // For the everyday failures: a pattern, a boot loader cut short and a package cut short.
        r = zt::run_program({"--efsgen", "--zetuserkey", "user.pkg", "--output", "p.efuse"}, stock_, zt::build_env());
        ASSERT_EQ(r.status, 0) << r.out;
        put("short.bin", zt::slice(zt::read_file(stock_ + "/boot.bin"), 0, 1000));
        put("cut.pkg", zt::slice(zt::read_file(stock_ + "/user.pkg"), 0, 3000));
        bytes noise = zt::read_file(stock_ + "/user.pkg");
        const bytes junk = zt::pattern_bytes(3000, 99);
        std::copy(junk.begin(), junk.end(), noise.begin());
        put("noise.pkg", noise);
    }

    static void TearDownTestSuite() { zt::run_shell("rm -rf " + zt::shell_quote(stock_)); }

    static std::string stock_;

    // Copies the command's inputs into `to` and returns their contents by name.
    static std::map<std::string, bytes> place_inputs(const command& c, const std::string& to)
    {
        std::map<std::string, bytes> in;
        for (const auto& name : c.inputs) {
            in[name] = zt::read_file(stock_ + "/" + name);
            zt::write_file(to + "/" + name, in[name]);
            EXPECT_EQ(zt::read_file(to + "/" + name), in[name]) << "no room for input " << name;
        }
        return in;
    }

    // The words with every "@name" put in `out_dir` ("" = the run's own directory); `main_output`
    // (when not empty) replaces the first of them.
    static std::vector<std::string> words(const command& c, const std::string& out_dir,
                                          const std::string& main_output = "")
    {
        std::vector<std::string> w;
        bool first = true;
        for (const auto& a : c.args) {
            if (a.empty() || a[0] != '@') {
                w.push_back(a);
            } else {
                w.push_back(first && !main_output.empty() ? main_output : out_dir + a.substr(1));
                first = false;
            }
        }
        return w;
    }

    static std::string command_line(const std::vector<std::string>& w) { return command_line_of(w); }

    // A failed run: a failure line, a nonzero status, the directory holding exactly `left` and
    // every input as it was.
    static void expect_clean_failure(const zt::run_result& r, const std::string& dir,
                                     const std::map<std::string, bytes>& inputs, std::vector<std::string> left)
    {
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_NE(r.out.find(" fail["), std::string::npos) << r.out;
        for (const auto& [name, content] : inputs) left.push_back(name);
        EXPECT_EQ(zt::list_dir(dir), sorted(left)) << r.out;
        for (const auto& [name, content] : inputs) {
            struct stat st;
            if (stat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                EXPECT_EQ(zt::read_file(dir + "/" + name), content) << name << " changed";
            }
        }
    }
};

std::string faults::stock_;

TEST_F(faults, a_full_disk_at_any_point_of_the_outputs_leaves_only_the_inputs)
{
    for (const auto& c : commands) {
        SCOPED_TRACE(c.name);
        // What a run writes when there is room: the sizes of its outputs.
        const std::string ref = path(std::string("ref-") + c.name);
        mkdir(ref.c_str(), 0755);
        const auto inputs = place_inputs(c, ref);
        auto r = zt::run_program(words(c, ""), ref, zt::build_env());
        ASSERT_EQ(r.status, 0) << r.out;
        // In tmpfs pages (what its size limit counts) and in bytes of the largest file (what
        // the file-size limit counts).
        auto pages = [](long long bytes) { return (bytes + 4095) / 4096; };
        long long out_pages = 0, largest = 0, in_pages = 0;
        for (const auto& [name, content] : inputs) in_pages += pages((long long)content.size());
        for (const auto& name : zt::list_dir(ref)) {
            const long long size = zt::file_size(ref + "/" + name);
            auto it = inputs.find(name);
            const long long before = it == inputs.end() ? -1 : (long long)it->second.size();
            if (size == before) continue;
            // An input written in place (--upgsig) counts with the pages it gains.
            out_pages += pages(size) - (before < 0 ? 0 : pages(before));
            largest = std::max(largest, size);
        }
        if (largest == 0) continue;  // --sha: an empty marker file, nothing to run out of room for

        // The disk fills before the first output byte, half-way and just before the end.
        for (double at : {0.0, 0.5, 0.95}) {
            SCOPED_TRACE(at);
            const std::string small = path(std::string("small-") + c.name + "-" + std::to_string(int(at * 100)));
            std::unique_ptr<zt::small_disk> disk;
            if (geteuid() == 0 && out_pages > 0) {
                // A tmpfs holding the inputs and part of the outputs: the run works inside it, so
                // its temporary files fill it too.
                const long long room = in_pages + (long long)(at * double(out_pages));
                if (room > 0 && room - in_pages < out_pages)
                    disk = std::make_unique<zt::small_disk>(small, size_t(room) * 4096);
            }
            std::string line = command_line(words(c, ""));
            if (!disk || !disk->mounted()) {
                // The file-size limit (for root too, where a page-counted tmpfs cannot fill:
                // --upgsig gains 512 bytes inside its last page): no file may grow past that part
                // of the largest output. dash counts it in 512-byte blocks.
                disk.reset();
                mkdir(small.c_str(), 0755);
                // The test reads the program's messages through a pipe, which the limit does not
                // touch, and its exit status from the last line there.
                line = "(trap '' XFSZ; ulimit -f " + std::to_string(size_t(at * double(largest)) / 512) + "; " +
                       line + "; echo \"exit=$?\") | cat";
            }
            const auto placed = place_inputs(c, small);
            r = zt::run_shell(line, small, zt::build_env());
            if (!disk) {
                const size_t at_exit = r.out.rfind("exit=");
                ASSERT_NE(at_exit, std::string::npos) << r.out;
                r.status = std::stoi(r.out.substr(at_exit + 5));
                r.out.erase(at_exit);
            }
            expect_clean_failure(r, small, placed, {});
        }
    }
}

TEST_F(faults, an_unreadable_input_fails_before_anything_is_written)
{
    // File modes do not hold back root, and a FIFO would block the run: as root this case is
    // covered by the directory in place of an input below.
    if (geteuid() == 0) GTEST_SKIP() << "root reads files of any mode";
    for (const auto& c : commands) {
        for (const auto& victim : c.inputs) {
            SCOPED_TRACE(std::string(c.name) + " " + victim);
            const std::string run = path(std::string("run-") + c.name + "-" + victim);
            mkdir(run.c_str(), 0755);
            const auto inputs = place_inputs(c, run);
            ASSERT_EQ(chmod((run + "/" + victim).c_str(), 0), 0);
            auto r = zt::run_program(words(c, ""), run, zt::build_env());
            chmod((run + "/" + victim).c_str(), 0644);
            expect_clean_failure(r, run, inputs, {});
        }
    }
}

TEST_F(faults, a_directory_in_place_of_an_input_fails_and_is_left_alone)
{
    for (const auto& c : commands) {
        for (const auto& victim : c.inputs) {
            SCOPED_TRACE(std::string(c.name) + " " + victim);
            const std::string run = path(std::string("run-") + c.name + "-" + victim);
            mkdir(run.c_str(), 0755);
            auto inputs = place_inputs(c, run);
            const std::string d = run + "/" + victim;
            ASSERT_EQ(unlink(d.c_str()), 0);
            ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
            auto r = zt::run_program(words(c, ""), run, zt::build_env());
            expect_clean_failure(r, run, inputs, {});
            EXPECT_TRUE(zt::list_dir(d).empty());
        }
    }
}

TEST_F(faults, a_missing_output_directory_or_an_output_that_is_a_directory_fails)
{
    for (const auto& c : commands) {
        if (!c.names_output) continue;
        SCOPED_TRACE(c.name);
        {
            const std::string run = path(std::string("nodir-") + c.name);
            mkdir(run.c_str(), 0755);
            const auto inputs = place_inputs(c, run);
            auto r = zt::run_program(words(c, "missing/"), run, zt::build_env());
            expect_clean_failure(r, run, inputs, {});
        }
        {
            const std::string run = path(std::string("isdir-") + c.name);
            mkdir(run.c_str(), 0755);
            const auto inputs = place_inputs(c, run);
            ASSERT_EQ(mkdir((run + "/out").c_str(), 0755), 0);
            auto r = zt::run_program(words(c, "", "out"), run, zt::build_env());
            expect_clean_failure(r, run, inputs, {"out"});
            EXPECT_TRUE(zt::list_dir(run + "/out").empty());
        }
    }
}

// A failure a user meets every day, and what its reason line on standard error must name.
struct everyday {
    const char* what;
    std::vector<std::string> inputs;  // from the stock
    std::vector<std::string> args;    // run in the case's own directory
    std::vector<std::string> reason;  // every part appears in one reason line of the command
    enum place { plain, output_dir, small_disk, read_only } setup = plain;
};

// Each case fails with exit status 1, its fail line on stdout and a reason line on stderr of the
// form "zet_encrypt_tqv: <command>: <what>: <path>[: <system error>]" naming the path and the
// system's error, and leaves nothing but its inputs (and the directory the case made).
// An input named "ro/<name>" is put in the read-only directory before it is sealed.
void expect_everyday_failures(const std::string& base, const std::string& stock, const std::vector<everyday>& cases)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string word = c.args[0].substr(2);
        const std::string run = base + "/everyday-" + std::to_string(&c - cases.data());
        mkdir(run.c_str(), 0755);
        std::map<std::string, bytes> inputs;
        std::vector<std::string> sealed;  // the inputs in the read-only directory
        auto place = [&] {
            for (const auto& name : c.inputs) {
                const std::string stock_name = name.rfind("ro/", 0) == 0 ? name.substr(3) : name;
                inputs[name] = zt::read_file(stock + "/" + stock_name);
                zt::write_file(run + "/" + name, inputs[name]);
                if (stock_name != name) sealed.push_back(stock_name);
            }
        };
        std::vector<std::string> reason = c.reason;
        std::unique_ptr<zt::small_disk> disk;
        std::unique_ptr<zt::read_only_dir> ro;
        std::vector<std::string> left;
        if (c.setup != everyday::read_only) place();
        switch (c.setup) {
        case everyday::plain: break;
        case everyday::output_dir:
            ASSERT_EQ(mkdir((run + "/out").c_str(), 0755), 0);
            left.push_back("out");
            break;
        case everyday::small_disk:
            disk = std::make_unique<zt::small_disk>(run + "/small", 16 * 1024);
            reason.push_back(disk->mounted() ? "No space left on device" : "File too large");
            left.push_back("small");
            break;
        case everyday::read_only:
            ro = std::make_unique<zt::read_only_dir>(run + "/ro");
            place();
            ASSERT_TRUE(ro->seal());
            reason.push_back(ro->error_text());
            left.push_back("ro");
            break;
        }
        zt::run_result r;
        if (disk) {
            r = zt::run_shell(disk->wrap(command_line_of(c.args)), run, zt::build_env());
        } else {
            r = zt::run_program(c.args, run, zt::build_env());
        }
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find(" " + word + " fail["), std::string::npos) << r.out;
        EXPECT_TRUE(zt::has_reason_line(r.err, word, reason)) << r.err;
        for (const auto& [name, content] : inputs) {
            if (name.find('/') == std::string::npos) left.push_back(name);
            EXPECT_EQ(zt::read_file(run + "/" + name), content) << name << " changed";
        }
        EXPECT_EQ(zt::list_dir(run), sorted(left));
        for (const char* sub : {"out", "small", "ro"}) {
            if (!zt::exists(run + "/" + sub)) continue;
            EXPECT_EQ(zt::list_dir(run + "/" + sub), sorted(std::string(sub) == "ro" ? sealed : std::vector<std::string>{}))
                << sub;
        }
    }
}

TEST_F(faults, everyday_failures_print_a_reason_naming_the_path_and_the_system_error)
{
    const std::vector<everyday> cases = {
        {"missing input", {}, {"--mksd", "--input", "none.bin", "--output", "o.sd"}, {"none.bin", "No such file or directory"}},
        {"missing pattern", {"boot.bin"}, {"--sigchk", "--efuse", "none.efuse", "--uboot", "boot.bin"},
         {"none.efuse", "No such file or directory"}},
        {"missing output directory", {"bl33.bin"}, {"--mksd", "--input", "bl33.bin", "--output", "missing/o.sd"},
         {"missing/o.sd", "No such file or directory"}},
        {"output is a directory", {"bl33.bin"}, {"--mksd", "--input", "bl33.bin", "--output", "out"},
         {"out", "Is a directory"}, everyday::output_dir},
        {"output is a directory (text)", {"bl33.bin"}, {"--bin2hex", "--input", "bl33.bin", "--output", "out"},
         {"out", "Is a directory"}, everyday::output_dir},
        {"full disk", {"bl33.bin"}, {"--bin2hex", "--input", "bl33.bin", "--output", "small/o.txt"}, {"small/o.txt"},
         everyday::small_disk},
        {"read-only output directory", {"bl33.bin"}, {"--mksd", "--input", "bl33.bin", "--output", "ro/o.sd"},
         {"ro/o.sd"}, everyday::read_only},
        {"read-only image directory", {"ro/android.img"}, {"--sha", "ro/android.img"}, {"ro/android.img.sha"}, everyday::read_only},
        {"truncated boot loader", {"p.efuse", "short.bin"}, {"--sigchk", "--efuse", "p.efuse", "--uboot", "short.bin"},
         {"short.bin", "shorter"}},
        {"missing input (BL3x)", {}, {"--bl3enc", "--input", "none.bin", "--output", "o.enc"},
         {"none.bin", "No such file or directory"}},
        {"missing package", {"bl33.bin"},
         {"--binsig", "--input", "bl33.bin", "--zetuserkey", "none.pkg", "--output", "o.bin"},
         {"none.pkg", "No such file or directory"}},
        {"missing output directory (BL3x)", {"bl33.bin"}, {"--bl3enc", "--input", "bl33.bin", "--output", "missing/o.enc"},
         {"missing/o.enc", "No such file or directory"}},
        {"output is a directory (BL3x)", {"bl33.bin"}, {"--bl3enc", "--input", "bl33.bin", "--output", "out"},
         {"out", "Is a directory"}, everyday::output_dir},
        {"full disk (BL3x)", {"big.bin"}, {"--bl3enc", "--input", "big.bin", "--output", "small/o.enc"}, {"small/o.enc"},
         everyday::small_disk},
        {"read-only output directory (signing)", {"bl33.bin", "user.pkg"},
         {"--binsig", "--input", "bl33.bin", "--zetuserkey", "user.pkg", "--output", "ro/o.bin"}, {"ro/o.bin"},
         everyday::read_only},
        {"damaged package (cut short)", {"bl33.bin", "cut.pkg"},
         {"--binsig", "--input", "bl33.bin", "--zetuserkey", "cut.pkg", "--output", "o.bin"}, {"cut.pkg", "not a key package"}},
        {"missing package (pattern)", {}, {"--efsgen", "--zetuserkey", "none.pkg", "--output", "o.efuse"},
         {"none.pkg", "No such file or directory"}},
        {"damaged package (pattern)", {"cut.pkg"}, {"--efsgen", "--zetuserkey", "cut.pkg", "--output", "o.efuse"},
         {"cut.pkg", "not a key package"}},
        {"damaged package (BL3x)", {"bl33.bin", "cut.pkg"},
         {"--bl3sig", "--input", "bl33.bin", "--zetuserkey", "cut.pkg", "--type", "bl33", "--output", "o.sig"}, {"cut.pkg"}},
        {"damaged package (its key is noise)", {"android.img", "noise.pkg"},
         {"--imgsig", "--input", "android.img", "--zetuserkey", "noise.pkg", "--output", "o.img"}, {"noise.pkg"}},
        {"missing package (stage)", {"bl2.bin"}, {"--bl2sig", "--input", "bl2.bin", "--zetuserkey", "none.pkg", "--output", "o.bin"},
         {"none.pkg", "No such file or directory"}},
        {"truncated boot loader (signing)", {"short.bin", "user.pkg"},
         {"--bootsig", "--input", "short.bin", "--zetuserkey", "user.pkg", "--output", "o.img"}, {"short.bin"}},
        {"missing required option", {"bl33.bin"}, {"--mksd", "--input", "bl33.bin"}, {"missing required option: --output"}},
        {"missing required option (check)", {"p.efuse"}, {"--sigchk", "--efuse", "p.efuse"},
         {"missing required option: --uboot"}},
    };
    expect_everyday_failures(dir(), stock_, cases);
}

}  // namespace
