// SPDX-License-Identifier: Apache-2.0
// --sha, --bin2hex and --mksd run as a user would, against independent tools where there are any.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>

#include "support/test_support.h"

namespace {

using zt::bytes;
using zt::run_program;
using zt::run_shell;
using zt::shell_quote;

// The program's two-line rendering of a digest, made from sha256sum's text.
std::string digest_lines(const std::string& file)
{
    // The expected digests come from sha256sum, not from the project's own hashing code, so a
    // shared mistake cannot hide.
    auto r = run_shell("sha256sum " + shell_quote(file));
    // sha256sum prints 64 hex digits and then the file name; just the digits are kept.
    std::string hex = r.out.substr(0, 64);
    std::string lines;
    for (size_t i = 0; i < 32; ++i) {
        lines += char(toupper(hex[2 * i]));
        lines += char(toupper(hex[2 * i + 1]));
        // The separator depends on the position: bytes 16 and 32 end a line, the others are
        // followed by a space. The text therefore has no space at a line end and closes with a
        // newline.
        lines += (i + 1) % 16 == 0 ? "\n" : " ";
    }
    return lines;
}

// Lower-case hex without leading zeros, so 5000 gives 0x1388 and 0 gives 0x0. The digests, in
// contrast, are expected in upper case.
std::string hexlen(size_t n)
{
    char buf[32];
    snprintf(buf, sizeof buf, "0x%zx", n);
    return buf;
}

// make_image leaves the piece files in the scratch directory, and payload_text hashes those same
// files afterwards. It must therefore be called after make_image and before the pieces are
// removed.
class sha_command : public zt::scratch_test {
protected:
    // A boot image made by mkbootimg from the given pieces (size 0: piece left out).
    std::string make_image(size_t kernel, size_t ramdisk, size_t second)
    {
        // The page size is fixed here because the padding sums and the cut positions in the tests
        // below are worked out for 2048-byte pages.
        std::string cmd = "mkbootimg --pagesize 2048 -o boot.img";
        const struct {
            const char* name;
            size_t size;
        } pieces[] = {{"kernel", kernel}, {"ramdisk", ramdisk}, {"second", second}};
        // The seed moves on with each piece written, so kernel, ramdisk and second stage are made
        // from different seeds.
        uint32_t seed = 7;
        for (const auto& p : pieces) {
            if (!p.size) continue;
            zt::write_file(path(p.name), zt::pattern_bytes(p.size, seed++));
            // The bare name serves as option and as relative file name, which works because the
            // command runs in the scratch directory.
            cmd += std::string(" --") + p.name + " " + p.name;
        }
        auto r = run_shell(cmd, dir());
        // A fatal ASSERT cannot be used in a function that returns a value, so a failed mkbootimg
        // is recorded with its error text and the test goes on.
        EXPECT_EQ(r.status, 0) << r.err;
        return path("boot.img");
    }

    // What --sha prints for one payload, with the digest computed by sha256sum.
    std::string payload_text(const char* name, size_t size)
    {
        std::string file = path(name);
        // A piece that was left out has no file of its own. An empty file stands in for it,
        // because --sha is expected to report such a payload too, with len=0x0 and the digest of
        // zero bytes.
        if (!size) zt::write_file(file = path("empty"), {});
        return "\nzet log : sha len=" + hexlen(size) + " ...\n" + digest_lines(file);
    }
};

// The expected output is put together in the order kernel, ramdisk, second and compared as a
// whole, so a missing, extra or reordered line fails the test.
TEST_F(sha_command, digests_of_mkbootimg_images_match_sha256sum)
{
    struct {
        size_t kernel, ramdisk, second;
    } cases[] = {
        {4096, 0, 0},      // kernel of exactly two pages: no padding skipped after it
        {5000, 3000, 0},   // both payloads end inside a page
        {6000, 0, 2100},   // second stage without a ramdisk
        {2048, 2048 + 904, 0},  // ramdisk ends 904 bytes into a page: 0x478 bytes of padding
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.kernel) + "/" + std::to_string(c.ramdisk) + "/" + std::to_string(c.second));
        std::string img = make_image(c.kernel, c.ramdisk, c.second);
        std::string expect = payload_text("kernel", c.kernel);
        // The padding is what remains of the last page: 5000 % 2048 is 904, so 1144 bytes, printed
        // as 0x478. A size that is a multiple of 2048, zero included, expects no such line.
        if (c.kernel % 2048) expect += "zet log : dummy read " + hexlen(2048 - c.kernel % 2048) + "\n";
        expect += payload_text("ramdisk", c.ramdisk);
        if (c.ramdisk % 2048) expect += "zet log : dummy read " + hexlen(2048 - c.ramdisk % 2048) + "\n";
        // No padding line is expected after the second stage, even when its 2100 bytes end inside
        // a page, since no payload follows it.
        expect += payload_text("second", c.second);

        auto r = run_program({"--sha", img}, dir());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, expect);
        EXPECT_EQ(zt::file_size(img + ".sha"), 0);  // created, left empty
        // Without this, a piece that the next case leaves out would still lie in the directory
        // under its name.
        for (const char* p : {"kernel", "ramdisk", "second"}) std::remove(path(p).c_str());
    }
}

TEST_F(sha_command, short_or_broken_images_fail_without_digesting_unread_bytes)
{
    // With these sizes the kernel takes bytes 2048 to 7047 and is padded up to 8192, where the
    // ramdisk's 3000 bytes begin. The cuts below rest on this: 6048 bytes end inside the kernel,
    // and 8292 bytes keep 100 bytes of the ramdisk.
    std::string img = make_image(5000, 3000, 0);
    bytes full = zt::read_file(img);
    bytes no_page = full;
    // Bytes 36 to 39 hold the page size word of the boot image header. The same zero word must
    // give 2302 here but 2500 once byte 40 names version 3 or 4, so the version has to be judged
    // before the page size.
    no_page[36] = no_page[37] = no_page[38] = no_page[39] = 0;
    // Header versions 3 and 4 have no page size: their word at 36 is reserved and zero.
    bytes v3 = no_page, v4 = no_page;
    v3[40] = 3;
    v4[40] = 4;
    const struct {
        const char* name;
        bytes data;
        int code;
    } cases[] = {
        {"header version 3", v3, 2500},
        {"header version 4", v4, 2500},
        {"header only half there", bytes(full.begin(), full.begin() + 1000), 2301},
        {"kernel cut short", bytes(full.begin(), full.begin() + 2048 + 4000), 2303},
        {"ramdisk cut short", bytes(full.begin(), full.begin() + 2048 + 6144 + 100), 2303},
        {"page size 0", no_page, 2302},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zt::write_file(path("bad.img"), c.data);
        auto r = run_program({"--sha", "bad.img"}, dir());
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.out.find("zet log : "), std::string::npos);
        EXPECT_NE(r.out.find(" sha fail[" + std::to_string(c.code) + "]!\n"), std::string::npos) << r.out;
        if (c.code == 2500) {
            // Byte 40 is promoted to int by std::to_string, so the expected text reads "header
            // version 3" or "header version 4" and not a raw character.
            EXPECT_TRUE(zt::has_reason_line(r.err, "sha", {"header version " + std::to_string(c.data[40]), "bad.img"}))
                << r.err;
        }
        // All cases share one image name, so a marker file left by any of them fails the test from
        // that case on.
        EXPECT_FALSE(zt::exists(path("bad.img.sha")));
    }
    // A missing file and a missing argument are told apart by code: 2306 with the system's error
    // text on stderr, 2305 when no image is named.
    auto r = run_program({"--sha", "missing.img"}, dir());
    EXPECT_NE(r.out.find(" sha fail[2306]!"), std::string::npos) << r.out;
    EXPECT_TRUE(zt::has_reason_line(r.err, "sha", {"missing.img", "No such file or directory"})) << r.err;
    EXPECT_FALSE(zt::exists(path("missing.img.sha")));
    r = run_program({"--sha"}, dir());
    EXPECT_NE(r.out.find(" sha fail[2305]!"), std::string::npos) << r.out;
}

TEST_F(sha_command, read_only_image_directory_fails_on_the_marker_and_creates_nothing)
{
    const std::string img = make_image(5000, 0, 0);
    zt::read_only_dir ro(path("ro"));
    zt::write_file(path("ro/boot.img"), zt::read_file(img));
    // The image has to be copied in before the directory is sealed. If sealing fails, the marker
    // could be created and the checks below would mean nothing, so the test stops here.
    ASSERT_TRUE(ro.seal());
    auto r = run_program({"--sha", "ro/boot.img"}, dir());
    EXPECT_NE(r.out.find(" sha fail[2304]!"), std::string::npos) << r.out;
    // The reason must name the marker file, not the image, because the image itself can be read
    // and creating the marker is what fails.
    EXPECT_TRUE(zt::has_reason_line(r.err, "sha", {"ro/boot.img.sha", ro.error_text()})) << r.err;
    EXPECT_EQ(zt::list_dir(path("ro")), std::vector<std::string>{"boot.img"});
}

class bin2hex_command : public zt::scratch_test {};

// --size counts input bytes, not characters: 4 gives lines of eight digits, and without the option
// a line holds one byte. The expected texts are 24, 18, 19 and 17 characters long and go to the
// same out.txt, so a run that did not cut off the older, longer text would be noticed.
TEST_F(bin2hex_command, lines_of_size_bytes)
{
    zt::write_file(path("in.bin"), {0x00, 0x1f, 0xa0, 0xff, 0x10, 0x20, 0x30, 0x4e});
    struct {
        std::vector<std::string> size;
        std::string text;
    } cases[] = {
        {{}, "00\n1f\na0\nff\n10\n20\n30\n4e\n"},
        {{"--size", "4"}, "001fa0ff\n1020304e\n"},
        {{"--size", "3"}, "001fa0\nff1020\n304e\n"},  // last run shorter
        {{"--size", "64"}, "001fa0ff1020304e\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--bin2hex", "--input", "in.bin", "--output", "out.txt"};
        args.insert(args.end(), c.size.begin(), c.size.end());
        auto r = run_program(args, dir());
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(zt::read_text(path("out.txt")), c.text);
    }
    zt::write_file(path("empty.bin"), {});
    // Empty input is a success with an empty output, without even a newline.
    EXPECT_EQ(run_program({"--bin2hex", "--input", "empty.bin", "--output", "e.txt"}, dir()).status, 0);
    EXPECT_EQ(zt::file_size(path("e.txt")), 0);
}

TEST_F(bin2hex_command, refusals_leave_no_output)
{
    zt::write_file(path("in.bin"), {1, 2, 3});
    const struct {
        std::vector<std::string> args;
        int code;
    } cases[] = {
        {{"--size", "0"}, 2312},
        {{"--size", "-2"}, 2312},
        {{"--size", "4x"}, 2312},
        {{"--size", ""}, 2312},
        {{"--input", "missing.bin"}, 2311},
        {{"--output", std::string(5000, 'o')}, 2001},  // longer than a path can be
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--bin2hex", "--input", "in.bin", "--output", "out.txt"};
        // The case's options come after the defaults, so --input or --output may appear twice.
        // Those cases count on the later value taking effect: in.bin exists, and 2311 can only
        // come from missing.bin.
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run_program(args, dir());
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.out.find(" bin2hex fail[" + std::to_string(c.code) + "]!"), std::string::npos) << r.out;
        EXPECT_FALSE(zt::exists(path("out.txt")));
    }
    EXPECT_NE(run_program({"--bin2hex", "--output", "out.txt"}, dir()).status, 0);  // no input
    EXPECT_NE(run_program({"--bin2hex", "--input", "in.bin"}, dir()).status, 0);    // no output
    // Writing over the input would destroy it.
    auto r = run_program({"--bin2hex", "--input", "in.bin", "--output", "./in.bin"}, dir());
    // The output is spelled ./in.bin while the input is in.bin, so comparing the two names as text
    // would not reveal that they are one file.
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(zt::read_file(path("in.bin")), (bytes{1, 2, 3}));
}

TEST_F(bin2hex_command, a_pipe_or_a_fifo_gives_the_text_of_the_file_and_a_device_is_refused)
{
    const bytes in = zt::pattern_bytes(200003, 9);  // several reads, and a short last line
    zt::write_file(path("in.bin"), in);
    const std::string prog = shell_quote(zt::program());
    // The text made from the regular file is the reference for the pipe and the FIFO, hence the
    // fatal check.
    ASSERT_EQ(run_program({"--bin2hex", "--input", "in.bin", "--output", "file.txt", "--size", "16"}, dir()).status, 0);
    const std::string text = zt::read_text(path("file.txt"));
    // Two digits a byte, a newline for each of the 12500 full lines, and one more for the last
    // line of 3 bytes: 400006 + 12500 + 1 = 412507. The final 1 is right only because 200003 is
    // not a multiple of 16.
    ASSERT_EQ(text.size(), 200003 * 2 + 200003 / 16 + 1);

    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    // Opening a FIFO for writing blocks until a reader opens it, so that cat runs in the
    // background while the program starts. The timeout keeps a reader that gets no end of file
    // from hanging the test. In both commands the status seen is that of the program's side, not
    // of cat.
    const struct {
        const char* how;
        std::string cmd;
    } cases[] = {
        {"pipe", "cat in.bin | " + prog + " --bin2hex --input /dev/stdin --output out.txt --size 16"},
        {"FIFO", "(cat in.bin > fifo &) ; timeout 20 " + prog + " --bin2hex --input fifo --output out.txt --size 16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        auto r = run_shell(c.cmd, dir());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(zt::read_text(path("out.txt")), text);
        // Removed so that the next case cannot pass on an old file, and so that the check after
        // the device run starts without an out.txt.
        std::remove(path("out.txt").c_str());
    }

    // A device never ends (or says nothing): refused before anything is written.
    auto r = run_shell("timeout 20 " + prog + " --bin2hex --input /dev/zero --output out.txt", dir());
    EXPECT_NE(r.out.find(" bin2hex fail[2311]!"), std::string::npos) << r.out;
    EXPECT_TRUE(zt::has_reason_line(r.err, "bin2hex", {"/dev/zero", "not a regular file"})) << r.err;
    EXPECT_FALSE(zt::exists(path("out.txt")));
}

class stream_inputs : public zt::scratch_test {};

// A FIFO nobody writes to: --mksd and --sha need a file they can size and seek, so they refuse it
// at once instead of waiting for a writer, and create nothing.
TEST_F(stream_inputs, a_fifo_is_refused_at_once_where_a_file_is_needed)
{
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    const std::string prog = shell_quote(zt::program());
    const struct {
        std::string cmd, word;
        int code;
    } cases[] = {
        {prog + " --mksd --input fifo --output o.sd", "mksd", 2322},
        {prog + " --sha fifo", "sha", 2306},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        auto r = run_shell("timeout 20 " + c.cmd, dir());
        // 124 is the status timeout returns when it had to stop the command, which tells a hang
        // from an ordinary refusal.
        EXPECT_NE(r.status, 124) << "the run waited for the FIFO";
        EXPECT_NE(r.out.find(" " + c.word + " fail[" + std::to_string(c.code) + "]!"), std::string::npos) << r.out;
        EXPECT_TRUE(zt::has_reason_line(r.err, c.word, {"fifo", "not a regular file"})) << r.err;
        // The FIFO must be the sole entry, which rules out o.sd, fifo.sha and any temporary file
        // at once.
        EXPECT_EQ(zt::list_dir(dir()), std::vector<std::string>{"fifo"});
    }
}

class mksd_command : public zt::scratch_test {};

TEST_F(mksd_command, one_random_sector_then_the_input)
{
    // Size 0 must still give the 512-byte sector, and 1000 shows that the end is not padded to a
    // sector: the output is 1512 bytes.
    for (size_t size : {0, 1000, 25000}) {
        bytes in = zt::pattern_bytes(size, 3);
        zt::write_file(path("in.bin"), in);
        auto r = run_program({"--mksd", "--input", "in.bin", "--output", "sd.bin"}, dir());
        ASSERT_EQ(r.status, 0) << r.out;
        bytes out = zt::read_file(path("sd.bin"));
        // Fatal, because the next line steps 512 bytes into the output and needs them to be there.
        ASSERT_EQ(out.size(), size + 512);
        EXPECT_EQ(bytes(out.begin() + 512, out.end()), in);
    }
    auto r = run_program({"--mksd", "--input", "missing", "--output", "x.bin"}, dir());
    EXPECT_NE(r.out.find(" mksd fail[2322]!"), std::string::npos) << r.out;
    EXPECT_TRUE(zt::has_reason_line(r.err, "mksd", {"missing", "No such file or directory"})) << r.err;
    EXPECT_FALSE(zt::exists(path("x.bin")));
    // One required option is left out at a time. Both cases share code 2323, so the reason line is
    // what shows which option was missing.
    for (const char* missing : {"--input", "--output"}) {
        std::vector<std::string> args = {"--mksd"};
        if (std::string(missing) != "--input") args.insert(args.end(), {"--input", "in.bin"});
        if (std::string(missing) != "--output") args.insert(args.end(), {"--output", "x.bin"});
        r = run_program(args, dir());
        EXPECT_NE(r.out.find(" mksd fail[2323]!"), std::string::npos) << r.out;
        EXPECT_TRUE(zt::has_reason_line(r.err, "mksd", {missing})) << r.err;
        EXPECT_FALSE(zt::exists(path("x.bin")));
    }
}

// A character device as the output (an SD card, or here the kernel's null and full devices made
// again with mknod): written in place, and still there after a write that failed.
TEST_F(mksd_command, a_device_output_is_written_in_place_and_never_removed)
{
    if (geteuid() != 0) GTEST_SKIP() << "mknod needs root";
    // On Linux, major 1 with minor 3 is the null device, which accepts all writes; minor 7 is the
    // full device, where a write fails with "No space left on device".
    ASSERT_EQ(mknod(path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(mknod(path("full").c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
    {
        // Creating a node does not mean it can be used: on a file system mounted without device
        // support the open fails even for root, and the test is skipped.
        const int fd = open(path("null").c_str(), O_WRONLY);
        if (fd < 0) GTEST_SKIP() << "devices cannot be opened on this file system";
        close(fd);
    }
    zt::write_file(path("in.bin"), zt::pattern_bytes(30000, 4));
    // Taken after the input and both nodes exist, so that any later difference comes from the
    // program.
    const std::vector<std::string> before = zt::list_dir(dir());
    const struct {
        std::vector<std::string> args;
        const char* device;
        int code;  // 0: succeeds
    } cases[] = {
        {{"--mksd", "--input", "in.bin"}, "null", 0},
        {{"--mksd", "--input", "in.bin"}, "full", 2321},
        {{"--bin2hex", "--input", "in.bin"}, "null", 0},
        {{"--bin2hex", "--input", "in.bin"}, "full", 2313},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--output", c.device});
        SCOPED_TRACE(args[0] + " " + c.device);
        auto r = run_program(args, dir());
        if (c.code == 0) {
            EXPECT_EQ(r.status, 0) << r.out << r.err;
        } else {
            EXPECT_NE(r.out.find(" fail[" + std::to_string(c.code) + "]!"), std::string::npos) << r.out;
            // substr(2) drops the leading dashes, turning --mksd into the command name used in the
            // reason line.
            EXPECT_TRUE(zt::has_reason_line(r.err, args[0].substr(2), {c.device, "No space left on device"})) << r.err;
        }
        struct stat st;
        // lstat does not follow links, so a node replaced by a symbolic link to a device would be
        // caught as well.
        ASSERT_EQ(lstat(path(c.device).c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
        // Being a character device is not enough: the numbers must still be those given to mknod.
        EXPECT_EQ(st.st_rdev, makedev(1, std::string(c.device) == "null" ? 3 : 7));
        EXPECT_EQ(zt::list_dir(dir()), before);
    }
}

TEST_F(mksd_command, source_date_epoch_makes_the_random_sector_reproducible)
{
    zt::write_file(path("in.bin"), zt::pattern_bytes(100));
    // Runs --mksd on the same input with the given epoch in the environment and returns the first
    // 512 bytes, the part that does not come from the input.
    auto sector = [&](const char* epoch, const char* out) {
        auto r = run_program({"--mksd", "--input", "in.bin", "--output", out}, dir(),
                             {std::string("SOURCE_DATE_EPOCH=") + epoch});
        EXPECT_EQ(r.status, 0);
        bytes b = zt::read_file(path(out));
        return bytes(b.begin(), b.begin() + 512);
    };
    // The two runs differ in output name and moment, so neither may influence the sector; the line
    // after it shows that one second more in the epoch does.
    EXPECT_EQ(sector("1600000000", "a.bin"), sector("1600000000", "b.bin"));
    EXPECT_NE(sector("1600000000", "a.bin"), sector("1600000001", "c.bin"));
}

class full_disk : public zt::scratch_test {};

TEST_F(full_disk, outputs_that_do_not_fit_fail_and_are_removed)
{
    zt::small_disk disk(path("small"), 64 * 1024);
    // The input lies outside the small disk and exceeds its 65536 bytes. --mksd would need 205312
    // bytes and --bin2hex, at three characters a byte, 614400, so both run out of space while
    // writing.
    bytes in = zt::pattern_bytes(200 * 1024, 5);
    zt::write_file(path("in.bin"), in);
    const struct {
        std::vector<std::string> args;
        std::string fail;
    } cases[] = {
        {{"--mksd", "--input", "in.bin", "--output", "small/out.bin"}, " mksd fail[2321]!"},
        {{"--bin2hex", "--input", "in.bin", "--output", "small/out.bin"}, " bin2hex fail[2313]!"},
    };
    for (const auto& c : cases) {
        auto r = zt::run_program_on(disk, c.args, dir());
        EXPECT_NE(r.status, 0) << c.args[0];
        EXPECT_NE(r.out.find(c.fail), std::string::npos) << r.out;
        // A partly written regular file has to be gone after the failure, unlike a device node,
        // which must stay.
        EXPECT_EQ(zt::list_dir(path("small")), std::vector<std::string>{}) << c.args[0];
        EXPECT_EQ(zt::read_file(path("in.bin")), in);
    }
}

}  // namespace
