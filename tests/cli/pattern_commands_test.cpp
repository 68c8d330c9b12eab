// SPDX-License-Identifier: Apache-2.0
// --mkpsd, --mkcusid and --pxpproc run as a user would; the password digest is recomputed with
// Python's hashlib from the salt the program prints.
#include <cstdlib>
#include <regex>
#include <sys/stat.h>

#include "support/test_support.h"

namespace {

using zt::bytes;
using zt::run_program;
using zt::run_shell;
using zt::shell_quote;

// Runs the pattern commands as a user would and compares exit status, printed text, file bytes and
// file mode with values worked out here. The salt is not known beforehand, so the password test
// reads it from the printout, has Python compute the digest from it, and places the result in an
// expected 512-byte image. Later tests cover what the two writing commands share: refusals that
// leave no file, replacing an existing file, a full disk and device outputs.
constexpr size_t pattern_size = 512;

// The salted digest as an outside implementation computes it: 32 rounds of SHA-224 over
// chain (28 bytes) || password (16) || salt (4), the chain starting at zero.
const char* const digest_script = R"(import hashlib, sys
pw = sys.argv[1].encode()
salt = bytes.fromhex(sys.argv[2])
c = bytes(28)
for _ in range(32):
    c = hashlib.sha224(c + pw + salt).digest()
print(c.hex())
)";

// Parses "%02X " * 4 (the salt), then the 32-byte digest field as two lines of 16.
bool parse_print_out(const std::string& out, bytes& salt, bytes& field)
{
    // The salt and the first 16 digest bytes share one line, so the salt group keeps its trailing
    // space.
    static const std::regex shape("((?:[0-9A-F]{2} ){4})((?:[0-9A-F]{2} ){15}[0-9A-F]{2})\n"
                                  "((?:[0-9A-F]{2} ){15}[0-9A-F]{2})\n");
    std::smatch m;
    // regex_match must consume the whole string, so extra text before or after the printout
    // returns false and leaves salt and field untouched; a failure line has to be cut off first.
    if (!std::regex_match(out, m, shape)) return false;
    auto hex = [](std::string s) {
        std::erase(s, ' ');
        return zt::from_hex(s);
    };
    salt = hex(m[1]);
    field = hex(m[2].str() + m[3].str());
    return true;
}

// A file that cannot be examined gives 0, which cannot pass for the 0600 that the tests expect.
mode_t file_mode(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Starts with a space because the tests put the program's name in front, as in " mkpsd
// fail[5302]!".
std::string fail_line(const char* command, int code)
{
    return std::string(" ") + command + " fail[" + std::to_string(code) + "]!\n";
}

class mkpsd_command : public zt::scratch_test {
protected:
    // Returns 56 hex digits, the 28 bytes of SHA-224, without the newline Python prints. The
    // status check is an EXPECT because gtest's ASSERT macros need a void function.
    std::string python_digest(const std::string& password, const bytes& salt)
    {
        zt::write_text(path("digest.py"), digest_script);
        auto r = run_shell("python3 digest.py " + shell_quote(password) + " " + zt::to_hex(salt), dir());
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out.substr(0, 56);
    }
};

TEST_F(mkpsd_command, digest_matches_hashlib_and_lands_where_the_port_says)
{
    const std::string password = "Pa$$ w0rd-16chr!";
    // The jtagusb row combines byte 6 of jtag with byte 8 of usb. The masks fit one bit per
    // 16-byte block: a 32-byte field at 128 covers blocks 8 and 9, giving 0x300, and one at 160
    // covers blocks 10 and 11, giving 0xC00.
    const struct {
        const char* option;
        uint8_t byte6, byte8;
        uint32_t mask;
        size_t digest_at;
    } ports[] = {
        {"jtag", 0x10, 0x00, 0x00000300, 128},
        {"usb", 0x00, 0x02, 0x00000300, 128},
        {"scan", 0x08, 0x00, 0x00000C00, 160},
        {"jtagusb", 0x10, 0x02, 0x00000300, 128},
    };
    for (const auto& p : ports) {
        SCOPED_TRACE(p.option);
        auto r = run_program({"--mkpsd", "--password", password, "--output", "psd.bin", "--option", p.option}, dir());
        ASSERT_EQ(r.status, 0) << r.out;
        bytes salt, field;
        ASSERT_TRUE(parse_print_out(r.out, salt, field)) << r.out;
        std::string digest = python_digest(password, salt);
        // The digest has 28 bytes and the field 32, so the last four must be zero.
        EXPECT_EQ(zt::to_hex(field), digest + "00000000");

        bytes expect(pattern_size, 0);
        expect[6] = p.byte6;
        expect[8] = p.byte8;
        // Little-endian: 0x00000300 puts 00 03 00 00 at bytes 12 to 15.
        for (int i = 0; i < 4; ++i) expect[12 + i] = uint8_t(p.mask >> (8 * i));
        std::copy(field.begin(), field.end(), expect.begin() + long(p.digest_at));
        EXPECT_EQ(zt::to_hex(zt::read_file(path("psd.bin"))), zt::to_hex(expect));
        EXPECT_EQ(file_mode(path("psd.bin")), 0600u);
    }
}

// Runs with one epoch must agree in printout and file, and a run with the next second must differ
// in both. The last step then predicts the salt itself, not just its repeatability.
TEST_F(mkpsd_command, salt_is_one_rand_value_of_the_seeded_generator)
{
    auto run = [&](const char* epoch, const char* out) {
        auto r = run_program({"--mkpsd", "--password", "0123456789abcdef", "--output", out, "--option", "usb"}, dir(),
                             {std::string("SOURCE_DATE_EPOCH=") + epoch});
        EXPECT_EQ(r.status, 0) << r.out;
        return r.out;
    };
    std::string a = run("1600000000", "a.bin"), b = run("1600000000", "b.bin"), c = run("1600000001", "c.bin");
    EXPECT_EQ(a, b);
    EXPECT_EQ(zt::read_file(path("a.bin")), zt::read_file(path("b.bin")));
    bytes salt_a, field_a, salt_c, field_c;
    ASSERT_TRUE(parse_print_out(a, salt_a, field_a));
    ASSERT_TRUE(parse_print_out(c, salt_c, field_c));
    EXPECT_NE(salt_a, salt_c);
    EXPECT_NE(field_a, field_c);
    EXPECT_NE(zt::read_file(path("a.bin")), zt::read_file(path("c.bin")));

    // The program seeds with the epoch and draws the salt first, little-endian.
    srandom(1600000000u);
    // In glibc, rand() and srandom() share one generator state, so this is the first value after
    // the seed. It matches only while the test and the program use the same generator.
    uint32_t v = uint32_t(rand());
    EXPECT_EQ(salt_a, (bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}));
}

TEST_F(mkpsd_command, refusals_write_nothing)
{
    const std::string message = "zet log : Invalid password ! [16 chars]\n";
    // Lengths 15, 17 and 0 surround the one accepted length, 16. A missing --password has its own
    // code and no message, unlike an empty one. Option names are matched by case and as a whole.
    const struct {
        std::vector<std::string> args;
        int code;
        bool has_message;
    } cases[] = {
        {{"--password", std::string(15, 'p'), "--output", "psd.bin", "--option", "jtag"}, 5302, true},
        {{"--password", std::string(17, 'p'), "--output", "psd.bin", "--option", "jtag"}, 5302, true},
        {{"--password", "", "--output", "psd.bin", "--option", "jtag"}, 5302, true},
        {{"--output", "psd.bin", "--option", "jtag"}, 5301, false},
        {{"--password", std::string(16, 'p'), "--output", "psd.bin", "--option", "JTAG"}, 5304, false},
        {{"--password", std::string(16, 'p'), "--output", "psd.bin", "--option", "jtag usb"}, 5304, false},
        {{"--password", std::string(16, 'p'), "--output", "psd.bin"}, 5303, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " " + c.args[1]);
        std::vector<std::string> args = {"--mkpsd"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run_program(args, dir());
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.out, (c.has_message ? message : "") + zt::program() + fail_line("mkpsd", c.code));
        EXPECT_EQ(zt::list_dir(dir()), std::vector<std::string>{});
    }
    // The output is looked at only after the salt and digest are printed.
    for (const auto& [out, code] : {std::pair<std::string, int>{"", 5305}, {"no/such/dir/psd.bin", 5306}}) {
        // An empty out stands for leaving --output off, which gives 5305; a path in a missing
        // directory gives 5306.
        std::vector<std::string> args = {"--mkpsd", "--password", std::string(16, 'p'), "--option", "scan"};
        if (!out.empty()) args.insert(args.end(), {"--output", out});
        auto r = run_program(args, dir());
        EXPECT_NE(r.status, 0);
        bytes salt, field;
        // Removes the failure line by its length, since parse_print_out accepts nothing after the
        // digest. Were the output shorter, the unsigned subtraction would wrap and substr would
        // return the whole text rather than throw.
        std::string printed = r.out.substr(0, r.out.size() - (zt::program() + fail_line("mkpsd", code)).size());
        EXPECT_TRUE(parse_print_out(printed, salt, field)) << r.out;
        EXPECT_NE(r.out.find(fail_line("mkpsd", code)), std::string::npos) << r.out;
        EXPECT_EQ(zt::list_dir(dir()), std::vector<std::string>{});
    }
}

class mkcusid_command : public zt::scratch_test {};

TEST_F(mkcusid_command, number_or_text_at_264)
{
    // A nonzero hex number is stored as 64 bits, little-endian, and is not held to the 5 to 8
    // characters required of text, so 0x1 and 16 digits both pass. Other IDs are stored as their
    // characters, padded with zeros to 8 bytes.
    const struct {
        std::string id;
        bytes stored;  // bytes 264..271
    } cases[] = {
        {"0x1234", {0x34, 0x12, 0, 0, 0, 0, 0, 0}},
        {"0X" + std::string(16, 'F'), bytes(8, 0xFF)},
        {"0x0123456789abcdef", {0xef, 0xcd, 0xab, 0x89, 0x67, 0x45, 0x23, 0x01}},
        {"0x12zz", {0x12, 0, 0, 0, 0, 0, 0, 0}},  // the number ends at the first non-digit
        {"0x1", {0x01, 0, 0, 0, 0, 0, 0, 0}},
        {"abcde", {'a', 'b', 'c', 'd', 'e', 0, 0, 0}},
        {"CUST-007", {'C', 'U', 'S', 'T', '-', '0', '0', '7'}},
        {"0x000", {'0', 'x', '0', '0', '0', 0, 0, 0}},     // reads as zero: taken as text
        {"0xhello", {'0', 'x', 'h', 'e', 'l', 'l', 'o', 0}},  // no digit after the prefix
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto r = run_program({"--mkcusid", "--customerid", c.id, "--output", "cus.bin"}, dir());
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "");
        bytes expect(pattern_size, 0);
        // Byte 14 is the third byte of the little-endian mask, so this sets bit 16; offset 264
        // lies in 16-byte block 16, bytes 256 to 271.
        expect[14] = 0x01;  // block mask 0x00010000 at 12
        std::copy(c.stored.begin(), c.stored.end(), expect.begin() + 264);
        EXPECT_EQ(zt::to_hex(zt::read_file(path("cus.bin"))), zt::to_hex(expect));
        EXPECT_EQ(file_mode(path("cus.bin")), 0600u);
    }
}

TEST_F(mkcusid_command, refusals_write_nothing)
{
    const std::string message = "zet log : Invalid customer ID  ! [5-8 chars]\n";
    // An ID that gives no usable number must pass the text length rule, where 0x (2 characters)
    // and 0x00000000 (10) fail. The 19-character one has 17 hex digits, one more than 64 bits can
    // hold. The last three rows expect no message because their ID is absent or valid.
    const struct {
        std::vector<std::string> args;
        int code;
        bool has_message;
    } cases[] = {
        {{"--customerid", "abcd", "--output", "cus.bin"}, 5312, true},
        {{"--customerid", "abcdefghi", "--output", "cus.bin"}, 5312, true},
        {{"--customerid", "", "--output", "cus.bin"}, 5312, true},
        {{"--customerid", "0x", "--output", "cus.bin"}, 5312, true},
        {{"--customerid", "0x00000000", "--output", "cus.bin"}, 5312, true},  // zero, and too long as text
        {{"--customerid", "0x1" + std::string(16, '0'), "--output", "cus.bin"}, 5312, true},  // 19 characters
        {{"--output", "cus.bin"}, 5311, false},
        {{"--customerid", "0x1234"}, 5313, false},
        {{"--customerid", "0x1234", "--output", "no/such/dir/cus.bin"}, 5314, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " " + c.args[1]);
        std::vector<std::string> args = {"--mkcusid"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run_program(args, dir());
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.out, (c.has_message ? message : "") + zt::program() + fail_line("mkcusid", c.code));
        EXPECT_EQ(zt::list_dir(dir()), std::vector<std::string>{});
    }
}

class pattern_outputs : public zt::scratch_test {};

// No input, an existing input and a missing one all give the same code, so the result does not
// depend on the file.
TEST_F(pattern_outputs, pxpproc_always_fails)
{
    zt::write_file(path("in.bin"), zt::pattern_bytes(512));
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--pxpproc"}, {"--pxpproc", "--input", "in.bin"}, {"--pxpproc", "--input", "missing.bin"}}) {
        auto r = run_program(args, dir());
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.out, zt::program() + fail_line("pxpproc", 5321));
    }
    EXPECT_EQ(zt::list_dir(dir()), std::vector<std::string>{"in.bin"});
}

TEST_F(pattern_outputs, an_existing_readable_file_is_rewritten_private)
{
    const std::vector<std::string> commands[] = {
        {"--mkpsd", "--password", std::string(16, 'x'), "--output", "out.bin", "--option", "jtag"},
        {"--mkcusid", "--customerid", "abcdef", "--output", "out.bin"},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0]);
        // At 2000 bytes the old file is longer than a pattern, so a rewrite that kept its tail
        // would show in the size. The mode is then set explicitly, as the one from creation
        // depends on the umask.
        zt::write_file(path("out.bin"), zt::pattern_bytes(2000));
        chmod(path("out.bin").c_str(), 0644);
        ASSERT_EQ(run_program(args, dir()).status, 0);
        EXPECT_EQ(file_mode(path("out.bin")), 0600u);
        EXPECT_EQ(zt::file_size(path("out.bin")), long(pattern_size));
    }
}

TEST_F(pattern_outputs, full_disk_fails_and_leaves_no_pattern)
{
    // Smaller than one pattern: no room once mounted and filled, or a file-size limit of 0.
    zt::small_disk disk(path("small"), 256);
    if (disk.mounted()) run_shell("cat /dev/zero > small/fill 2>/dev/null", dir());
    // Listed after the filling, so the fill file counts as already there and only something the
    // command leaves makes a difference.
    std::vector<std::string> left = zt::list_dir(path("small"));
    // These codes report a failed write and differ from 5306 and 5314, which a missing directory
    // gives.
    const struct {
        std::vector<std::string> args;
        std::string fail;
    } cases[] = {
        {{"--mkpsd", "--password", std::string(16, 'x'), "--output", "small/psd.bin", "--option", "scan"},
         fail_line("mkpsd", 5307)},
        {{"--mkcusid", "--customerid", "0x1234", "--output", "small/cus.bin"}, fail_line("mkcusid", 5315)},
    };
    for (const auto& c : cases) {
        auto r = zt::run_program_on(disk, c.args, dir());
        EXPECT_NE(r.status, 0) << c.args[0];
        EXPECT_NE(r.out.find(c.fail), std::string::npos) << r.out;
        EXPECT_EQ(zt::list_dir(path("small")), left) << c.args[0];
    }
}

TEST_F(pattern_outputs, a_device_output_is_written_in_place_and_kept)
{
    // Keeps the device's identity for the comparison at the end, where another node recreated
    // under the same name would show a different device number.
    struct stat before;
    ASSERT_EQ(stat("/dev/full", &before), 0);
    const struct {
        std::vector<std::string> args;
        std::string command;
        int write_code;
    } cases[] = {
        {{"--mkpsd", "--password", std::string(16, 'x'), "--option", "usb", "--output"}, "mkpsd", 5307},
        {{"--mkcusid", "--customerid", "abcdef", "--output"}, "mkcusid", 5315},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // /dev/null accepts writes, while /dev/full can be opened but fails each write for lack of
        // space, so it reaches the write code and not the open one.
        for (const char* device : {"/dev/null", "/dev/full"}) {
            auto args = c.args;
            args.push_back(device);
            auto r = run_program(args, dir());
            if (std::string(device) == "/dev/null") {
                EXPECT_EQ(r.status, 0) << r.out;
            } else {
                EXPECT_NE(r.out.find(fail_line(c.command.c_str(), c.write_code)), std::string::npos) << r.out;
            }
            struct stat st;
            ASSERT_EQ(stat(device, &st), 0) << device << " must never be removed";
            // A program that renamed a temporary file over its output would leave a regular file
            // here.
            EXPECT_TRUE(S_ISCHR(st.st_mode)) << device;
        }
        EXPECT_EQ(zt::list_dir(dir()), std::vector<std::string>{});
    }
    struct stat after;
    ASSERT_EQ(stat("/dev/full", &after), 0);
    EXPECT_EQ(after.st_rdev, before.st_rdev);
}

}  // namespace
