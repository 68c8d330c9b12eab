// SPDX-License-Identifier: Apache-2.0
// --bl2sig(3), --bl30sig, --bl40sig, --bl2enc(3), --bl30enc and --bl40enc as a user runs them.
// Signatures are checked with openssl, digests with sha256sum, encryption with openssl enc.
#include <algorithm>

#include "support/test_support.h"
#include "util/le_bytes.h"

namespace {

using zt::fail_line;

using zt::bytes;
using zt::fixture;
using zt::run_program;

// These fixtures form one matched set. Signing with a package must put the same keymax in front as
// keymax.bin, the 2048-bit package must sign as rsa2048.k2a does, and its AES key must encrypt as
// aes.key does. Replacing one of them alone breaks the comparisons between the two ways of passing
// a key.
const std::string pkg1024 = fixture("packages/rsa1024.pkg"), pkg2048 = fixture("packages/rsa2048.pkg"),
                  pkg4096 = fixture("packages/rsa4096.pkg"), keymax_file = fixture("packages/keymax.bin"),
                  aes_file = fixture("packages/aes.key"), k2048 = fixture("keys/rsa2048.k2a");

// Both front sizes lead to the same payload offset in the file: 2264 + 1832 = 4096 in key mode and
// 16 + 4080 = 4096 in digest-only mode. That is why the tests look for the payload at 4096
// whichever way a file was signed.
constexpr size_t key_front = 2264;  // the signed keymax in front of a key-mode image
constexpr size_t digest_front = 16;

// Half-open range [from, to). Nothing is checked here, so from <= to <= b.size() must hold;
// callers first assert the file size with ASSERT_EQ or work on a size they have already
// established.
bytes slice(const bytes& b, size_t from, size_t to) { return bytes(b.begin() + long(from), b.begin() + long(to)); }

// The first argument is taken by value, so the append changes a copy and the caller's bytes stay
// as they were.
bytes cat(bytes a, const bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// True for an empty range as well. The callers count on that: a 512-byte signature leaves no
// padding before offset 576, and a 61440-byte input leaves no fill behind the payload.
bool all_zero(const bytes& b) { return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; }); }

// An expected 32-bit little-endian header value and its byte offset, counted from the start of the
// image and not from the start of the file.
struct header_field {
    size_t at;
    uint32_t value;
};

class boot_stages : public zt::scratch_test {
protected:
    // The part of an image the digest covers: [0, 64) and [64 + skip, end).
    static bytes digested(const bytes& image, size_t skip) { return cat(slice(image, 0, 64), slice(image, 64 + skip, image.size())); }

    // openssl verifies the PKCS#1 v1.5 SHA-256 signature at image offset 64 with the PEM key's public part.
    void expect_openssl_verifies(const bytes& image, const std::string& pem, size_t modulus)
    {
        // The signature cannot cover itself, so the signed bytes are the header and everything
        // behind the signature. For a 2048-bit key these are [0, 64) and [320, end), and the
        // signature is the 256 bytes between them.
        zt::write_file(path("signed.bin"), digested(image, modulus));
        zt::write_file(path("sig.bin"), slice(image, 64, 64 + modulus));
        // The commands are chained with &&, so a failure in any step gives a nonzero status.
        // pkeyutl checks a ready digest rather than a message, so dgst first writes the raw 32
        // bytes; digest:sha256 tells it which hash identifier the padded signature must contain.
        auto r = zt::run_shell("openssl rsa -in " + zt::shell_quote(pem) +
                                   " -pubout -out pub.pem 2>/dev/null && openssl dgst -sha256 -binary signed.bin > "
                                   "digest.bin && openssl pkeyutl -verify -pubin -inkey pub.pem -pkeyopt digest:sha256 "
                                   "-in digest.bin -sigfile sig.bin",
                               dir());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Signature Verified Successfully"), std::string::npos) << r.out;
    }

    // sha256sum of the bytes, as raw digest bytes.
    bytes sha256sum(const bytes& data)
    {
        zt::write_file(path("sum.in"), data);
        auto r = zt::run_shell("sha256sum sum.in", dir());
        EXPECT_EQ(r.status, 0);
        // sha256sum prints 64 hex digits, then the file name; only the digits are converted. The
        // status check above is an EXPECT because the fatal ASSERT macros can only be used in
        // functions returning void.
        return zt::from_hex(r.out.substr(0, 64));
    }

    // openssl's AES-256-CBC decryption with a zero IV and no padding.
    bytes openssl_decrypt(const bytes& data, const bytes& key)
    {
        zt::write_file(path("enc.in"), data);
        // The 32 zero digits are the 16-byte IV in hex. With -nopad openssl neither checks nor
        // strips padding, so the output is as long as the input, which has to be a multiple of 16
        // bytes.
        auto r = zt::run_shell("openssl enc -d -aes-256-cbc -nopad -K " + zt::to_hex(key) + " -iv " +
                                   std::string(32, '0') + " -in enc.in -out enc.out",
                               dir());
        EXPECT_EQ(r.status, 0) << r.err;
        return zt::read_file(path("enc.out"));
    }

    // Checks the part of the header that is alike in both modes, then the listed fields. The
    // checks do not stop at the first mismatch, and each field reports its offset, so one run
    // shows every wrong field.
    static void expect_header(const bytes& image, const std::vector<header_field>& fields)
    {
        EXPECT_EQ(std::string(image.begin(), image.begin() + 4), "@ZET");
        EXPECT_EQ(image[8], 64);
        EXPECT_EQ(image[9], 0);
        EXPECT_EQ(image[10], 1);
        EXPECT_EQ(image[11], 1);
        for (const auto& f : fields) EXPECT_EQ(get_le32(image.data() + f.at), f.value) << "header offset " << f.at;
    }

    // Header and key area of a key-mode image with a payload of `payload` bytes.
    void expect_key_mode_image(const bytes& image, size_t modulus, int type, uint32_t payload, const std::string& key_file)
    {
        const uint32_t total = 1832 + payload;
        ASSERT_EQ(image.size(), total);
        expect_header(image, {{4, total}, {12, 0}, {16, 1}, {20, 64}, {24, 512}, {28, uint32_t(64 + modulus)},
                              {32, uint32_t(type)}, {36, 576}, {40, 1256}, {44, uint32_t(total - 64 - modulus)},
                              {48, 0}, {52, 1832}, {56, payload}, {60, 0}});
        EXPECT_TRUE(all_zero(slice(image, 64 + modulus, 576)));
        EXPECT_EQ(std::string(image.begin() + 576, image.begin() + 580), "@KEY");
        EXPECT_EQ(image[576 + 9], type);
        EXPECT_EQ(get_le16(image.data() + 600), 664);  // the key data offset
        // The record carries the user key's modulus as the first item, behind its 40-byte descriptors.
        EXPECT_EQ(slice(image, 664, 664 + modulus), slice(zt::read_file(key_file), 0, modulus));
        EXPECT_TRUE(all_zero(slice(image, 624 + 1088, 1832)));  // 1076 data bytes, rounded to 1088
    }
};

// ---- BL2 signing ----------------------------------------------------------------------------

TEST_F(boot_stages, bl2_key_mode_layout_and_openssl_signature)
{
    // The last row signs with a separate key and keymax instead of a package and must give the
    // same layout as the 2048-bit package row. The modulus is in bytes, and the type is the number
    // expected in the header and in the key record.
    const struct {
        std::vector<std::string> keys;
        std::string key_file;
        size_t modulus;
        int type;
    } signers[] = {
        {{"--zetuserkey", pkg1024}, fixture("keys/rsa1024.k1a"), 128, 1},
        {{"--zetuserkey", pkg2048}, k2048, 256, 2},
        {{"--zetuserkey", pkg4096}, fixture("keys/rsa4096.k4a"), 512, 3},
        {{"--userkey", k2048, "--keymax", keymax_file}, k2048, 256, 2},
    };
    bytes in = zt::pattern_bytes(50000, 3);
    zt::write_file(path("bl2.bin"), in);
    const bytes keymax = zt::read_file(keymax_file);
    for (const auto& s : signers) {
        SCOPED_TRACE(s.key_file);
        for (const char* word : {"--bl2sig", "--bl2sig3"}) {
            // Both words write to the same named output, so the differing default names play no
            // part here and each round replaces the previous file.
            std::vector<std::string> args = {word, "--input", "bl2.bin", "--output", "s.bin"};
            args.insert(args.end(), s.keys.begin(), s.keys.end());
            auto r = run_program(args, dir());
            ASSERT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(r.out, "");
            bytes f = zt::read_file(path("s.bin"));
            ASSERT_EQ(f.size(), 65536u);
            // The keymax is copied in unchanged from byte 16 on; the first 16 bytes of the output
            // are left out of this comparison.
            EXPECT_EQ(slice(f, 16, key_front), slice(keymax, 16, key_front));
            bytes image = slice(f, key_front, f.size());
            expect_key_mode_image(image, s.modulus, s.type, 61440, s.key_file);
            EXPECT_EQ(slice(f, 4096, 4096 + in.size()), in);
            EXPECT_TRUE(all_zero(slice(f, 4096 + in.size(), f.size())));
            expect_openssl_verifies(image, s.key_file + ".pem", s.modulus);
        }
    }
}

TEST_F(boot_stages, bl2_digest_only_skip_sectors_against_sha256sum)
{
    zt::write_file(path("bl2.bin"), zt::pattern_bytes(30000, 4));
    const struct {
        std::vector<std::string> extra;
        size_t skip;
    } cases[] = {
        {{}, 32},
        {{"--skipsector", "0"}, 32},
        {{"--skipsector", "1"}, 432},
        {{"--skipsector", "3"}, 1456},  // second range from file offset 1536
        {{"--skipsector", "9"}, 1968},  // counts as 4
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.skip);
        std::vector<std::string> args = {"--bl2sig", "--input", "bl2.bin"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        auto r = run_program(args, dir());
        ASSERT_EQ(r.status, 0) << r.out;
        bytes f = zt::read_file(path("bl2.bin.pkg"));
        ASSERT_EQ(f.size(), 65536u);
        bytes image = slice(f, digest_front, f.size());
        expect_header(image, {{4, 65520}, {16, 0}, {28, uint32_t(64 + c.skip)}, {32, 0}, {36, 576}, {40, 3504},
                              {44, uint32_t(65520 - 64 - c.skip)}, {52, 4080}, {56, 61440}});
        // The check values, also where a key-mode file has them (file offsets 2300 and 2864).
        EXPECT_EQ(get_le32(image.data() + 2284), 576u);
        EXPECT_EQ(get_le16(image.data() + 600), 664);
        EXPECT_EQ(get_le16(image.data() + 2848), 664);
        EXPECT_EQ(slice(image, 64, 96), sha256sum(digested(image, c.skip)));
        EXPECT_TRUE(all_zero(slice(image, 96, 576)));
        EXPECT_EQ(slice(f, 4096, 4096 + 30000), zt::read_file(path("bl2.bin")));
        std::remove(path("bl2.bin.pkg").c_str());
    }
}

TEST_F(boot_stages, bl2_payload_is_zero_filled_to_61440_and_a_longer_binary_is_refused_not_cut)
{
    // The smallest and the largest accepted payload. At 61440 there is nothing left to fill, and
    // the zero check runs on an empty range.
    for (size_t len : {size_t(1), size_t(61440)}) {
        SCOPED_TRACE(len);
        bytes in = zt::pattern_bytes(len, 5);
        zt::write_file(path("in.bin"), in);
        auto r = run_program({"--bl2sig", "--input", "in.bin", "--output", "out.bin"}, dir());
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "");
        bytes f = zt::read_file(path("out.bin"));
        ASSERT_EQ(f.size(), 65536u);
        EXPECT_EQ(slice(f, 4096, 4096 + len), in);
        EXPECT_TRUE(all_zero(slice(f, 4096 + len, f.size())));
        std::remove(path("out.bin").c_str());
    }
    // 61441 is the first length over the limit, and 70000 is longer than the whole signed file.
    // The fail line is expected on stdout, while the reason with file name, limit and actual
    // length is expected on stderr.
    for (size_t len : {size_t(61441), size_t(70000)}) {
        SCOPED_TRACE(len);
        zt::write_file(path("in.bin"), zt::pattern_bytes(len, 5));
        auto r = run_program({"--bl2sig", "--input", "in.bin", "--output", "out.bin"}, dir());
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(" bl2sig fail[6031]!"), std::string::npos) << r.out;
        EXPECT_TRUE(zt::has_reason_line(r.err, "bl2sig", {"in.bin", "61440", "found " + std::to_string(len)})) << r.err;
        EXPECT_FALSE(zt::exists(path("out.bin")));
    }
}

TEST_F(boot_stages, resigning_a_signed_file_reuses_its_payload)
{
    bytes in = zt::pattern_bytes(20000, 6);
    zt::write_file(path("bl2.bin"), in);
    // digest-only -> key mode -> digest-only: the payload stays the original, never a nested front area.
    ASSERT_EQ(run_program({"--bl2sig", "--input", "bl2.bin", "--output", "a.bin"}, dir()).status, 0);
    // Each step takes the previous output as its input. If the signer treated a.bin as a raw
    // binary, its 65536 bytes would exceed the 61440 limit, so success already shows that the
    // signed form was recognised.
    ASSERT_EQ(run_program({"--bl2sig", "--input", "a.bin", "--zetuserkey", pkg2048, "--output", "b.bin"}, dir()).status, 0);
    ASSERT_EQ(run_program({"--bl2sig3", "--input", "b.bin", "--output", "c.bin"}, dir()).status, 0);
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
        bytes f = zt::read_file(path(name));
        ASSERT_EQ(f.size(), 65536u) << name;
        EXPECT_EQ(slice(f, 4096, 4096 + in.size()), in) << name;
        EXPECT_TRUE(all_zero(slice(f, 4096 + in.size(), f.size()))) << name;
    }
    expect_openssl_verifies(slice(zt::read_file(path("b.bin")), key_front, 65536), k2048 + ".pem", 256);

    // A signed BL30 of 4096 + 1024 bytes: its payload from 4096, followed by zeros up to the whole length.
    bytes bl30 = zt::pattern_bytes(1024, 7);
    zt::write_file(path("bl30.bin"), bl30);
    ASSERT_EQ(run_program({"--bl30sig", "--input", "bl30.bin", "--output", "s30.bin"}, dir()).status, 0);
    ASSERT_EQ(zt::file_size(path("s30.bin")), 5120);
    // The new payload is as long as the whole signed input, 5120 bytes, not the 1024 bytes it
    // carried. The result is thus 4096 + 5120 = 9216 bytes, with the old payload first and 4096
    // zeros behind it.
    ASSERT_EQ(run_program({"--bl30sig", "--input", "s30.bin", "--zetuserkey", pkg2048, "--output", "r30.bin"}, dir()).status, 0);
    bytes f = zt::read_file(path("r30.bin"));
    ASSERT_EQ(f.size(), 4096u + 5120u);
    EXPECT_EQ(slice(f, 4096, 5120), bl30);
    EXPECT_TRUE(all_zero(slice(f, 5120, f.size())));
    expect_key_mode_image(slice(f, key_front, f.size()), 256, 2, 5120, k2048);
}

TEST_F(boot_stages, bl2sig_and_bl2sig3_checks_and_default_names)
{
    zt::write_file(path("bl2.bin"), zt::pattern_bytes(100, 8));
    // Default names: .encrypt / .pkg for --bl2sig, .sig for --bl2sig3.
    ASSERT_EQ(run_program({"--bl2sig", "--input", "bl2.bin", "--zetuserkey", pkg2048}, dir()).status, 0);
    ASSERT_EQ(run_program({"--bl2sig3", "--input", "bl2.bin", "--zetuserkey", pkg2048}, dir()).status, 0);
    // Comparing the full listing catches leftover temporary files as well as wrong names.
    EXPECT_EQ(zt::list_dir(dir()), (std::vector<std::string>{"bl2.bin", "bl2.bin.encrypt", "bl2.bin.sig"}));

    // Output is compared in full, so the exact wording and line breaks count: the "Please set
    // input first!" text has no newline before the fail line. The same mistake can give a
    // different code for each word, such as 6004 and 6011 for a missing input.
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"--bl2sig", "--input"}, fail_line("bl2sig", 6001)},
        {{"--bl2sig3", "--input=bl2.bin"}, fail_line("bl2sig3", 6001)},
        {{"--bl2sig", "--zetuserkey", pkg2048}, fail_line("bl2sig", 6002)},
        {{"--bl2sig3", "--input", "bl2.bin", "--zetuserkey", "nope.pkg"},
         "zet log: error! Illegal [zetuserkey] nope.pkg\n" + fail_line("bl2sig3", 6003)},
        {{"--bl2sig3", "--input", "bl2.bin", "--keymax", "nope.kmx", "--output", "x"},
         "zet log: error! Illegal [keymax] nope.kmx\n" + fail_line("bl2sig3", 6003)},
        {{"--bl2sig3", "--output", "x", "--level", "1"}, "zet log: error! Please set input first!" + fail_line("bl2sig3", 6004)},
        {{"--bl2sig", "--output", "x", "--level", "1"}, fail_line("bl2sig", 6011)},
        // --bl2sig checks no files: the signer finds the input missing.
        {{"--bl2sig", "--input", "nope.bin", "--output", "x"}, fail_line("bl2sig", 6017)},
    };
    for (const auto& c : cases) {
        // The second argument labels the case, so each row needs at least two arguments.
        SCOPED_TRACE(c.args[1]);
        auto r = run_program(c.args, dir());
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_FALSE(zt::exists(path("x")));
    }
}

TEST_F(boot_stages, refused_keys_and_options_leave_no_output)
{
    zt::write_file(path("bl2.bin"), zt::pattern_bytes(4000, 9));
    bytes kmx = zt::read_file(keymax_file);
    kmx[1712] = 0x41;  // not the word count of a 1024-, 2048- or 4096-bit signing key
    zt::write_file(path("odd.kmx"), kmx);
    // A key whose exponent claims 100 words: its record data (1472 bytes) does not fit the key area.
    bytes big = zt::read_file(k2048);
    // The larger word count makes the record 99 words longer: 1076 + 99 * 4 = 1472 bytes. The key
    // area has room for 1832 - 624 = 1208 bytes of data.
    put_le32(big.data() + 552 + 544, 100);
    zt::write_file(path("big.k2a"), big);
    // Under a keymax that lists it, so the key check passes it on to the signer's key area check.
    ASSERT_EQ(run_program({"--keysig", "--rkey1", fixture("keymax/rsa2048e3.k2a"), "--ukey1", "big.k2a", "--skey",
                           fixture("keymax/rsa2048e3.k2a"), "--output", "big.kmx"},
                          dir())
                  .status,
              0);

    // The arguments here are added to a valid digest-only command, so the refusal comes from the
    // added options alone. In the skip rows, 80000000 is read as hex: as a decimal number it would
    // be below 0x7FFFFFFF and legal.
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {"key with skip sectors", {"--zetuserkey", pkg2048, "--skipsector", "1"}, fail_line("bl2sig", 6013)},
        {"negative skip", {"--skipsector", "-1"},
         "zet log : error! Illegal skipsector [-1], the sector count must be 0 to 0x7FFFFFFF!\n" + fail_line("bl2sig", 6012)},
        {"skip negative as 32 bits", {"--skipsector", "80000000"},
         "zet log : error! Illegal skipsector [80000000], the sector count must be 0 to 0x7FFFFFFF!\n" +
             fail_line("bl2sig", 6012)},
        {"keymax as package", {"--zetuserkey", keymax_file}, fail_line("bl2sig", 6019)},
        {"package as keymax", {"--userkey", k2048, "--keymax", pkg2048}, fail_line("bl2sig", 6020)},
        {"missing keymax", {"--userkey", k2048, "--keymax", "nope.kmx"}, fail_line("bl2sig", 6020)},
        // The keymax check refuses it whole, before the signer looks at the byte.
        {"keymax key length byte", {"--userkey", k2048, "--keymax", "odd.kmx"}, fail_line("bl2sig", 4082)},
        {"missing user key", {"--userkey", "nope.k2a", "--keymax", keymax_file}, fail_line("bl2sig", 6024)},
        {"text key", {"--userkey", fixture("keys/rsa2048.txt"), "--keymax", keymax_file},
         "zet log : error! Illegal key [" + fixture("keys/rsa2048.txt") + "], no key record can be made of it!\n" +
             fail_line("bl2sig", 6025)},
        {"three-number key", {"--userkey", fixture("keys/rsa2048.3num"), "--keymax", keymax_file},
         "zet log : error! Illegal key [" + fixture("keys/rsa2048.3num") + "], no key record can be made of it!\n" +
             fail_line("bl2sig", 6025)},
        {"key data over 1208 bytes", {"--userkey", "big.k2a", "--keymax", "big.kmx"},
         "zet log : error! Illegal key [big.k2a], it does not fit the key area!\n" + fail_line("bl2sig", 6026)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The output is committed only once it is whole: a refusal leaves an old file as it was.
        zt::write_text(path("out.bin"), "old");
        std::vector<std::string> args = {"--bl2sig", "--input", "bl2.bin", "--output", "out.bin"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run_program(args, dir());
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(zt::read_text(path("out.bin")), "old");
        // The listing names the four prepared files and the old output, so a temporary file left
        // by a refused run fails the case too.
        EXPECT_EQ(zt::list_dir(dir()), (std::vector<std::string>{"big.k2a", "big.kmx", "bl2.bin", "odd.kmx", "out.bin"}));
    }

    // The output named as one of the inputs is refused before anything is removed.
    zt::write_file(path("pkg"), zt::read_file(pkg2048));
    // The package is used through its copy in the scratch directory, so a run that did overwrite
    // it would not damage the fixture other tests read.
    for (const char* victim : {"bl2.bin", "pkg"}) {
        bytes before = zt::read_file(path(victim));
        auto r = run_program({"--bl2sig", "--input", "bl2.bin", "--zetuserkey", "pkg", "--output", victim}, dir());
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.out.find(" bl2sig fail[2004]!"), std::string::npos) << r.out;
        EXPECT_EQ(zt::read_file(path(victim)), before);
    }
}

TEST_F(boot_stages, full_disk_leaves_no_output)
{
    // 16384 bytes are too few for any of the outputs: the BL2 files need 65536, and the BL30 file
    // needs 4096 + 40448, its 40000 bytes being rounded up to 79 sectors.
    zt::small_disk disk(path("small"), 16 * 1024);
    zt::write_file(path("bl2.bin"), zt::pattern_bytes(40000, 10));
    // Made on the normal disk, because --bl2enc needs a complete signed file as input; only its
    // output goes to the small one.
    ASSERT_EQ(run_program({"--bl2sig", "--input", "bl2.bin", "--output", "s.bin"}, dir()).status, 0);
    const struct {
        std::vector<std::string> args;
        std::string fail;
    } cases[] = {
        {{"--bl2sig", "--input", "bl2.bin", "--zetuserkey", pkg2048, "--output", "small/out.bin"}, " bl2sig fail[6030]!"},
        {{"--bl30sig", "--input", "bl2.bin", "--output", "small/out.bin"}, " bl30sig fail[6030]!"},
        {{"--bl2enc", "--input", "s.bin", "--aeskey", aes_file, "--output", "small/out.bin"}, " bl2enc fail[6107]!"},
    };
    for (const auto& c : cases) {
        auto r = zt::run_program_on(disk, c.args, dir());
        EXPECT_NE(r.status, 0) << c.args[0];
        EXPECT_NE(r.out.find(c.fail), std::string::npos) << r.out;
        // An empty directory means that neither a partial output nor a temporary file stayed
        // behind after the failed write.
        EXPECT_EQ(zt::list_dir(path("small")), std::vector<std::string>{}) << c.args[0];
    }
}

// ---- BL30 / BL40 signing -------------------------------------------------------------------

TEST_F(boot_stages, bl30_bl40_payload_rounded_to_sectors_and_signed)
{
    // Unlike BL2, which is always filled to 61440, these payloads only grow to the next 512-byte
    // sector: 1 becomes 512, 1000 becomes 1024, and 61440 is already whole and also the maximum.
    const struct {
        const char* word;
        size_t len;
        uint32_t payload;
    } cases[] = {
        {"--bl30sig", 1, 512},
        {"--bl30sig", 1000, 1024},
        {"--bl40sig", 61440, 61440},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.word) + " " + std::to_string(c.len));
        bytes in = zt::pattern_bytes(c.len, 11);
        zt::write_file(path("in.bin"), in);
        auto r = run_program({c.word, "--input", "in.bin", "--zetuserkey", pkg2048}, dir());
        ASSERT_EQ(r.status, 0) << r.out;
        bytes f = zt::read_file(path("in.bin.encrypt"));
        ASSERT_EQ(f.size(), 4096u + c.payload);
        EXPECT_EQ(slice(f, 16, key_front), slice(zt::read_file(keymax_file), 16, key_front));
        bytes image = slice(f, key_front, f.size());
        expect_key_mode_image(image, 256, 2, c.payload, k2048);
        EXPECT_EQ(slice(f, 4096, 4096 + c.len), in);
        EXPECT_TRUE(all_zero(slice(f, 4096 + c.len, f.size())));
        expect_openssl_verifies(image, k2048 + ".pem", 256);

        // Digest-only: the image from 16, the digest covers all but its own 32 bytes.
        r = run_program({c.word, "--input", "in.bin", "--skipsector", "2"}, dir());
        ASSERT_EQ(r.status, 0) << r.out;
        f = zt::read_file(path("in.bin.pkg"));
        ASSERT_EQ(f.size(), 4096u + c.payload);
        image = slice(f, digest_front, f.size());
        // Only 16 bytes are in front, so 4096 - 16 = 4080 bytes of the image come before the
        // payload. Two skipped sectors put the second range at file offset 1024, which is 944
        // bytes behind image offset 64.
        const uint32_t total = 4080 + c.payload;
        expect_header(image, {{4, total}, {16, 0}, {28, 64 + 944}, {32, 0}, {40, 3504}, {44, total - 64 - 944},
                              {52, 4080}, {56, c.payload}});
        EXPECT_EQ(slice(image, 64, 96), sha256sum(digested(image, 944)));
        EXPECT_EQ(slice(f, 4096, 4096 + c.len), in);
        // Both default outputs go before the next case, which reads the same names.
        for (auto n : {"in.bin.encrypt", "in.bin.pkg"}) std::remove(path(n).c_str());
    }
}

TEST_F(boot_stages, bl30_bl40_length_limit_and_missing_input)
{
    // The messages below report lengths rounded up to a sector: 61441 bytes appear as 0xf200
    // (61952) and 70000 as 0x11200 (70144). One byte over 0xf000 therefore already shows as a
    // whole sector too many.
    zt::write_file(path("big.bin"), bytes(61441, 1));
    zt::write_file(path("huge.bin"), bytes(70000, 1));
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"--bl30sig", "--input", "big.bin", "--output", "x"},
         "zet log: error! Illegal BL30 file length [big.bin] len=0xf200, max is 0xf000\n" + fail_line("bl30sig", 6016)},
        {{"--bl40sig", "--input", "huge.bin", "--zetuserkey", pkg2048, "--output", "x"},
         "zet log: error! Illegal BL40 file length [huge.bin] len=0x11200, max is 0xf000\n" + fail_line("bl40sig", 6016)},
        // The key with a skip count is refused before the input is looked at.
        {{"--bl30sig", "--input", "huge.bin", "--zetuserkey", pkg2048, "--skipsector", "1", "--output", "x"},
         fail_line("bl30sig", 6013)},
        {{"--bl40sig", "--input", "nope.bin", "--output", "x"},
         "zet log: error! Illegal input [nope.bin]\n" + fail_line("bl40sig", 6015)},
        {{"--bl30sig", "--input"}, fail_line("bl30sig", 6005)},
        {{"--bl40sig", "--zetuserkey", pkg2048}, fail_line("bl40sig", 6006)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        auto r = run_program(c.args, dir());
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_FALSE(zt::exists(path("x")));
    }
}

// ---- encryption ----------------------------------------------------------------------------

TEST_F(boot_stages, bl2enc_is_one_aes_chain_over_the_signed_file)
{
    zt::write_file(path("bl2.bin"), zt::pattern_bytes(30000, 12));
    ASSERT_EQ(run_program({"--bl2sig3", "--input", "bl2.bin", "--zetuserkey", pkg2048}, dir()).status, 0);
    const bytes plain = zt::read_file(path("bl2.bin.sig"));
    const bytes key = zt::read_file(aes_file);

    // The package and the bare key give the same file; --bl2enc3 is --bl2enc; the default name
    // appends ".enc" to the whole input name.
    auto r = run_program({"--bl2enc", "--input", "bl2.bin.sig", "--aeskey", pkg2048}, dir());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    r = run_program({"--bl2enc3", "--input", "bl2.bin.sig", "--aeskey", aes_file, "--output", "b.enc"}, dir());
    ASSERT_EQ(r.status, 0) << r.out;
    bytes enc = zt::read_file(path("bl2.bin.sig.enc"));
    EXPECT_EQ(zt::read_file(path("b.enc")), enc);
    ASSERT_EQ(enc.size(), 65536u);
    EXPECT_NE(slice(enc, 0, 16), slice(plain, 0, 16));
    // Decrypting all 65536 bytes in one call proves a single chain. If the cipher had restarted
    // with a zero IV somewhere, the first block after that point would come out wrong.
    EXPECT_EQ(openssl_decrypt(enc, key), plain);
    EXPECT_EQ(zt::read_file(path("bl2.bin.sig")), plain);  // the input stays as it was

    // A longer file: only the first 65536 bytes are encrypted.
    bytes tail = zt::pattern_bytes(1000, 13);
    // The first 65536 bytes are the same plaintext as before, so with the same key and IV they
    // must encrypt to the same bytes. The 1000 extra bytes are no multiple of 16 and have to be
    // copied through unencrypted.
    zt::write_file(path("long.bin"), cat(plain, tail));
    ASSERT_EQ(run_program({"--bl2enc", "--input", "long.bin", "--aeskey", aes_file, "--output", "long.enc"}, dir()).status, 0);
    bytes long_enc = zt::read_file(path("long.enc"));
    ASSERT_EQ(long_enc.size(), 65536u + 1000u);
    EXPECT_EQ(slice(long_enc, 0, 65536), enc);
    EXPECT_EQ(slice(long_enc, 65536, long_enc.size()), tail);
}

TEST_F(boot_stages, bl30enc_units_and_bl40enc_derived_key)
{
    // Two equal 2048-byte pieces: independent units with zero IVs encrypt them alike.
    bytes piece = zt::pattern_bytes(2048, 14);
    // The signed file has its payload at 4096, a multiple of 2048, so the two equal pieces fill
    // exactly the units at 4096 and 6144. A payload offset off that grid would make the later
    // equality check meaningless.
    zt::write_file(path("bl30.bin"), cat(piece, piece));
    ASSERT_EQ(run_program({"--bl30sig", "--input", "bl30.bin", "--zetuserkey", pkg2048, "--output", "s30.bin"}, dir()).status, 0);
    const bytes plain = zt::read_file(path("s30.bin"));
    ASSERT_EQ(plain.size(), 8192u);
    const bytes key = zt::read_file(aes_file);
    // --bl40enc uses the SHA-256 of the first 16 key bytes as its AES-256 key; the 32-byte digest
    // has just the length needed.
    const bytes derived = sha256sum(slice(key, 0, 16));

    const struct {
        const char* word;
        bytes unit_key;
    } cases[] = {{"--bl30enc", key}, {"--bl40enc", derived}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        auto r = run_program({c.word, "--input", "s30.bin", "--aeskey", aes_file}, dir());
        ASSERT_EQ(r.status, 0) << r.out;
        bytes enc = zt::read_file(path("s30.bin.enc"));
        ASSERT_EQ(enc.size(), plain.size());
        // Every unit is decrypted separately with a zero IV, which works only if the program also
        // starts a new chain every 2048 bytes.
        for (size_t at = 0; at < enc.size(); at += 2048)
            EXPECT_EQ(openssl_decrypt(slice(enc, at, at + 2048), c.unit_key), slice(plain, at, at + 2048)) << at;
        EXPECT_EQ(slice(enc, 4096, 6144), slice(enc, 6144, 8192));
        // The package's AES key gives the same file.
        r = run_program({c.word, "--input", "s30.bin", "--aeskey", pkg2048, "--output", "p.enc"}, dir());
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(zt::read_file(path("p.enc")), enc);
        for (auto n : {"s30.bin.enc", "p.enc"}) std::remove(path(n).c_str());
    }
}

TEST_F(boot_stages, encryption_refusals_leave_no_output)
{
    // 65520 is a multiple of 16 but one block short of the 65536 bytes --bl2enc encrypts. 4100 is
    // not a whole number of 2048-byte units. ok.bin has a length all three words can take, so its
    // refusals come from the key.
    zt::write_file(path("short.bin"), bytes(65520, 2));
    zt::write_file(path("odd.bin"), bytes(4100, 2));
    zt::write_file(path("ok.bin"), bytes(65536, 2));
    // One byte longer than a 32-byte AES-256 key, and not a package either.
    zt::write_file(path("33.key"), bytes(33, 0x40));
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"--bl2enc", "--input", "ok.bin", "--aeskey", "33.key"}, fail_line("bl2enc", 6104)},
        {{"--bl30enc", "--input", "ok.bin", "--aeskey", keymax_file}, fail_line("bl30enc", 6104)},
        {{"--bl2enc", "--input", "nope.bin", "--aeskey", aes_file}, fail_line("bl2enc", 6101)},
        {{"--bl2enc3", "--aeskey", aes_file}, fail_line("bl2enc3", 6101)},
        {{"--bl40enc", "--input", "ok.bin", "--aeskey", "nope.key"}, fail_line("bl40enc", 6102)},
        {{"--bl2enc", "--input", "short.bin", "--aeskey", aes_file}, fail_line("bl2enc", 2222)},
        {{"--bl30enc", "--input", "odd.bin", "--aeskey", aes_file}, fail_line("bl30enc", 2232)},
        {{"--bl40enc", "--input", "odd.bin", "--aeskey", aes_file}, fail_line("bl40enc", 2242)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.out);
        std::vector<std::string> args = c.args;
        // Each case gets the same explicit output name, so a single check on x.enc covers them
        // all.
        args.insert(args.end(), {"--output", "x.enc"});
        auto r = run_program(args, dir());
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_FALSE(zt::exists(path("x.enc")));
    }

    // The output named as the input or the key is refused; neither is touched.
    zt::write_file(path("k.aes"), zt::read_file(aes_file));
    // The key is a scratch copy for the same reason as the input: both may be named as the output
    // here, and comparing their bytes before and after shows that the refusal came before any
    // write.
    for (const char* victim : {"ok.bin", "k.aes"}) {
        bytes before = zt::read_file(path(victim));
        auto r = run_program({"--bl2enc", "--input", "ok.bin", "--aeskey", "k.aes", "--output", victim}, dir());
        EXPECT_NE(r.out.find(" bl2enc fail[2004]!"), std::string::npos) << r.out;
        EXPECT_EQ(zt::read_file(path(victim)), before);
    }
}

}  // namespace
