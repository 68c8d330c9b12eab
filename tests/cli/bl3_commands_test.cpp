// SPDX-License-Identifier: Apache-2.0
// --bl3enc, --bl3sig and --bl3sig3 as a user runs them. Encrypted regions are decrypted with the
// openssl command, signatures verified with openssl, LZ4 blocks decompressed with the lz4 command.
#include <sys/stat.h>

#include <string>

#include "support/test_support.h"
#include "util/le_bytes.h"

namespace {

using zt::fail_line;
using zt::slice;
using zt::tail;
using zt::cat;

using zt::bytes;
using zt::fixture;
using zt::run_program;


// Builds an input that starts with an image header sector: the marker word at 0, 76 pattern bytes
// at 4 to 79, zeros up to 511, then `payload` bytes drawn from seed + 1 so they differ from the
// header's. Only the first 80 bytes carry header data, which is why the tests compare exactly 80.
// With payload 0 the result is the bare 512-byte sector.
bytes leading_header_input(size_t payload, uint32_t seed)
{
    bytes sector(512, 0);
    put_le32(sector.data(), 0x12348765);
    bytes h = zt::pattern_bytes(76, seed);
    std::copy(h.begin(), h.end(), sector.begin() + 4);
    return cat(sector, zt::pattern_bytes(payload, seed + 1));
}

// Each test writes its inputs into the scratch directory, runs the program there with relative
// names, reads the output back and takes it apart by fixed offsets. Hashing, decryption, signature
// checks and decompression go through the outside tools, so an error the program makes
// symmetrically in both directions cannot hide. The helpers leave their own files (signed.bin,
// pub.pem, block.frame and so on) in the same directory, so their names must not collide with a
// test's inputs or with the marks expect_no_temporaries looks for.
class bl3 : public zt::scratch_test {
protected:
    std::string make(const std::string& name, const bytes& data)
    {
        zt::write_file(path(name), data);
        return path(name);
    }

    bytes sha256(const bytes& data) { return zt::openssl_sha256(data, dir()); }

    // The zero padding stays in the result, so callers either pad the expected bytes to the stored
    // length or slice the result down to the input size.
    bytes openssl_decrypt(const bytes& data, const bytes& key, const bytes& iv)
    {
        return zt::openssl_aes_decrypt(data, key, iv, dir());
    }

    // PKCS#1 v1.5 SHA-256 signature check of openssl against the public part of a PEM key.
    void expect_openssl_verifies(const bytes& signed_bytes, const bytes& sig, const std::string& pem)
    {
        make("signed.bin", signed_bytes);
        make("sig.bin", sig);
        // Takes the public half out of the private PEM, hashes the signed bytes to a file and has
        // pkeyutl check the signature over that digest. The steps are joined with &&, so a failure
        // in any of them shows up in the exit status.
        auto r = zt::run_shell("openssl rsa -in " + zt::shell_quote(fixture(pem)) +
                                   " -pubout -out pub.pem 2>/dev/null && openssl dgst -sha256 -binary signed.bin > "
                                   "digest.bin && openssl pkeyutl -verify -pubin -inkey pub.pem -pkeyopt "
                                   "digest:sha256 -in digest.bin -sigfile sig.bin",
                               dir());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Signature Verified Successfully"), std::string::npos) << r.out;
    }

    // The LZ4C form decompressed by the lz4 command: the block framed as a legacy lz4 stream.
    bytes lz4_cli_decompress(const bytes& lz4c_form)
    {
        EXPECT_GE(lz4c_form.size(), 128u);
        EXPECT_EQ(std::string(lz4c_form.begin(), lz4c_form.begin() + 4), "LZ4C");
        // Offset 12 of the 128-byte LZ4C header holds the length of the compressed block, which
        // starts right behind the header.
        uint32_t m = get_le32(&lz4c_form[12]);
        bytes framed;
        framed.reserve(8 + m);
        framed.resize(8);
        // A legacy stream is the magic, a 4-byte block length and the block, hence the 8 bytes in
        // front.
        put_le32(framed.data(), 0x184C2102);
        put_le32(framed.data() + 4, m);
        // Copies exactly m bytes. The form may be followed by zero padding up to the stored size,
        // and the lz4 command would take that for a further block.
        framed.insert(framed.end(), lz4c_form.begin() + 128, lz4c_form.begin() + 128 + m);
        make("block.frame", framed);
        auto r = zt::run_shell("lz4 -d -f -q block.frame block.out", dir());
        EXPECT_EQ(r.status, 0) << r.err;
        return zt::read_file(path("block.out"));
    }

    // Payload of an encrypted BL3x file in payload order: the last sector moved back to the front.
    static bytes payload_order(const bytes& f)
    {
        // Offset 16 holds the padded payload length p, and the file is the 512-byte control block
        // plus p bytes, so its last sector starts at p. With p = 1024 the result is bytes 1024 to
        // 1535 followed by 512 to 1023. CBC chains every block to the one before it, so decrypting
        // in file order would garble the sector starts. p must be at least 512, or p - 512 wraps
        // around.
        uint32_t p = get_le32(&f[16]);
        return cat(slice(f, p, 512), slice(f, 512, p - 512));
    }

    // Looks at every name in the directory, including those the test made itself. Call it before a
    // test creates a file with one of these marks in its name, as the c.enc.lz4 case does.
    void expect_no_temporaries()
    {
        for (const auto& name : zt::list_dir(dir())) {
            EXPECT_EQ(name.find(".tp"), std::string::npos) << name;
            EXPECT_EQ(name.find(".lz4"), std::string::npos) << name;
        }
    }
};

// Checks the control block field by field for an input that needs padding: 1000 bytes are stored
// as 1024, so the file is 512 + 1024 = 1536 bytes long.
TEST_F(bl3, bl3enc_1000_bytes_control_block_layout_and_openssl_decryption)
{
    const bytes input = zt::pattern_bytes(1000, 21);
    make("in.bin", input);
    // The fixed epoch makes the time stamp in the control block predictable; without it the
    // comparison at offset 136 would change with the clock.
    auto r = run_program({"--bl3enc", "--input", "in.bin"}, dir(), zt::epoch_env());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    bytes f = zt::read_file(path("in.bin.enc"));
    ASSERT_EQ(f.size(), 1536u);
    struct stat st;
    ASSERT_EQ(stat(path("in.bin.enc").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the control block holds the AES key in plain";

    // Offset, width in bytes and expected value of the little-endian fields. Offsets 16, 24 and 28
    // all hold the padded length 1024, not the input's 1000. A mismatch prints the offset.
    const struct {
        size_t at;
        int width;
        uint32_t value;
    } fields[] = {{0, 2, 0},     {2, 2, 512},  {4, 2, 1},   {6, 2, 1},      {8, 4, 0},
                  {16, 4, 1024}, {20, 4, 512}, {24, 4, 1024}, {28, 4, 1024}, {250, 2, 512}};
    for (const auto& fl : fields)
        EXPECT_EQ(fl.width == 2 ? get_le16(&f[fl.at]) : get_le32(&f[fl.at]), fl.value) << fl.at;
    EXPECT_EQ(std::string(f.begin() + 12, f.begin() + 16), "ZETC");
    EXPECT_EQ(std::string(f.begin() + 252, f.begin() + 256), "ZETC");
    // Read as a C string: the cipher name and the time stamp adjoin without a separator, and the
    // terminating zero behind them ends the comparison.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&f[136])), "AES-CBC2026/01/01 00:00:00");
    EXPECT_EQ(slice(f, 176, 74), bytes(74, 0)) << "signature stamp and reserved bytes";
    EXPECT_EQ(slice(f, 256, 256), bytes(256, 0)) << "no header copy, no fill";

    const bytes stored = payload_order(f);
    EXPECT_EQ(slice(f, 32, 32), sha256(stored)) << "digest of the encrypted payload in payload order";
    // The input is filled with zeros to the next multiple of 512 before encryption, so the
    // decrypted payload is compared with the padded input.
    bytes expected = input;
    expected.resize(1024, 0);
    // The key at 64 and the IV at 96 come from the control block itself, so this also proves that
    // the file can be decrypted from its own contents.
    EXPECT_EQ(openssl_decrypt(stored, slice(f, 64, 32), slice(f, 96, 16)), expected);

    // An encrypted file is refused: encrypted twice, its payload would be the first encryption.
    r = run_program({"--bl3enc", "--input", "in.bin.enc"}, dir());
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(fail_line("bl3enc", 7109)), std::string::npos) << r.out;
    EXPECT_FALSE(zt::exists(path("in.bin.enc.enc")));
    // The refused run must leave its input byte for byte as it was.
    EXPECT_EQ(zt::read_file(path("in.bin.enc")), f);
}

// Covers four sources for --aeskey: a raw 32-byte file, a key package, a file of unusable length
// and a name that does not exist. Only the unusable length is an error.
TEST_F(bl3, bl3enc_aes_key_sources)
{
    make("in.bin", zt::pattern_bytes(3000, 22));
    const bytes k32 = zt::pattern_bytes(32, 23);
    make("k32.aes", k32);
    make("k48.aes", zt::pattern_bytes(48, 24));
    const bytes pkg_aes = zt::read_file(fixture("packages/aes.key"));

    bytes iv_first;
    for (int run = 0; run < 2; ++run) {
        // Both runs write the same output name, so the second also shows that an existing output
        // is replaced.
        auto r = run_program({"--bl3enc", "--input", "in.bin", "--aeskey", "k32.aes", "--output", "o.enc"}, dir());
        ASSERT_EQ(r.status, 0) << r.out;
        bytes f = zt::read_file(path("o.enc"));
        EXPECT_EQ(slice(f, 64, 32), k32);
        if (run == 0) iv_first = slice(f, 96, 16);
        else EXPECT_NE(slice(f, 96, 16), iv_first) << "the IV is random even with a key file";
    }

    auto r = run_program({"--bl3enc", "--input", "in.bin", "--aeskey", fixture("packages/rsa2048.pkg"), "--output",
                          "p.enc"},
                         dir());
    ASSERT_EQ(r.status, 0) << r.out;
    bytes f = zt::read_file(path("p.enc"));
    EXPECT_EQ(slice(f, 64, 32), pkg_aes) << "a key package gives its last 32 bytes";
    bytes expected = zt::read_file(path("in.bin"));
    // 3000 bytes are stored as 3072. The length is taken from the control block, so the comparison
    // also fails if that field is wrong.
    expected.resize(get_le32(&f[16]), 0);
    EXPECT_EQ(openssl_decrypt(payload_order(f), pkg_aes, slice(f, 96, 16)), expected);

    r = run_program({"--bl3enc", "--input", "in.bin", "--aeskey", "k48.aes", "--output", "x.enc"}, dir());
    EXPECT_EQ(r.out, fail_line("bl3enc", 7104));
    EXPECT_FALSE(zt::exists(path("x.enc")));

    r = run_program({"--bl3enc", "--input", "in.bin", "--aeskey", "absent.aes", "--output", "y.enc"}, dir());
    EXPECT_EQ(r.status, 0) << "a key file that does not exist is no key file";
    // 512 + 3072 bytes: the file is complete although no key was read. --bl3sig behaves
    // differently and fails on a missing key file.
    EXPECT_EQ(zt::file_size(path("y.enc")), 3584);
}

// The leading sector is taken off the payload and its first 80 bytes are kept at offset 256 of the
// control block, which stays zero for inputs without such a header. Of 1212 input bytes, 700 are
// payload, stored as 1024.
TEST_F(bl3, bl3enc_leading_header_moves_into_the_control_block)
{
    const bytes input = leading_header_input(700, 25);
    make("h.bin", input);
    auto r = run_program({"--bl3enc", "--input", "h.bin", "--output", "h.enc"}, dir());
    ASSERT_EQ(r.status, 0) << r.out;
    bytes f = zt::read_file(path("h.enc"));
    ASSERT_EQ(f.size(), 1024u + 512u);
    EXPECT_EQ(get_le32(&f[16]), 1024u);
    EXPECT_EQ(slice(f, 256, 80), slice(input, 0, 80));
    // Only what follows the leading sector is encrypted, so the expected plaintext starts at input
    // offset 512.
    bytes expected = tail(input, 512);
    expected.resize(1024, 0);
    EXPECT_EQ(openssl_decrypt(payload_order(f), slice(f, 64, 32), slice(f, 96, 16)), expected);

    // Nothing is left once the leading sector is gone.
    make("only.bin", slice(input, 0, 512));
    r = run_program({"--bl3enc", "--input", "only.bin"}, dir());
    EXPECT_EQ(r.out, fail_line("bl3enc", 7107));
    EXPECT_FALSE(zt::exists(path("only.bin.enc")));
}

TEST_F(bl3, bl3enc_lz4_payload_decompresses_back_and_refusals_leave_nothing)
{
    std::string text;
    // Nearly identical lines compress well, so the check that the stored form is smaller than the
    // input holds in spite of the 128-byte header and the padding.
    for (int i = 0; i < 400; ++i) text += "bl33 line " + std::to_string(i) + "\n";
    const bytes input(text.begin(), text.end());
    make("t.bin", input);
    auto r = run_program({"--bl3enc", "--input", "t.bin", "--compress", "lz4"}, dir());
    ASSERT_EQ(r.status, 0) << r.out;
    bytes f = zt::read_file(path("t.bin.enc"));
    bytes plain = openssl_decrypt(payload_order(f), slice(f, 64, 32), slice(f, 96, 16));
    EXPECT_LT(plain.size(), input.size());
    // Offset 8 of the LZ4C header records the size before compression.
    EXPECT_EQ(get_le32(&plain[8]), input.size());
    EXPECT_EQ(lz4_cli_decompress(plain), input);
    // Has to run here, before c.enc.lz4 is created further down, because that name contains one of
    // the marks searched for.
    expect_no_temporaries();

    // Another value of --compress stores the payload as it is.
    r = run_program({"--bl3enc", "--input", "t.bin", "--compress", "LZ4", "--output", "plain.enc"}, dir());
    ASSERT_EQ(r.status, 0);
    f = zt::read_file(path("plain.enc"));
    // The value is case-sensitive: "LZ4" does not compress. The slice drops the zero padding
    // behind the input.
    EXPECT_EQ(slice(openssl_decrypt(payload_order(f), slice(f, 64, 32), slice(f, 96, 16)), 0, input.size()), input);

    // Compression works in memory: a file at the name it once worked through is no concern of it.
    make("c.enc.lz4", bytes(5, 9));
    r = run_program({"--bl3enc", "--input", "t.bin", "--compress", "lz4", "--output", "c.enc"}, dir());
    ASSERT_EQ(r.status, 0);
    f = zt::read_file(path("c.enc"));
    EXPECT_EQ(lz4_cli_decompress(openssl_decrypt(payload_order(f), slice(f, 64, 32), slice(f, 96, 16))), input);
    EXPECT_EQ(zt::read_file(path("c.enc.lz4")), bytes(5, 9));

    r = run_program({"--bl3enc", "--input", "t.bin", "--output", "t.bin"}, dir());
    EXPECT_NE(r.status, 0);
    // Naming the input as the output must be refused before anything is written, or the input
    // would be lost.
    EXPECT_EQ(zt::read_file(path("t.bin")), input);
    r = run_program({"--bl3enc", "--input", "nothing.bin"}, dir());
    EXPECT_EQ(r.out, fail_line("bl3enc", 7101));
}

// One way of passing keys and what the image must then verify against. len is the signature length
// in bytes, equal to the modulus size: 1024 bits give 128.
struct signer {
    std::vector<std::string> key_args;
    std::string pem;
    size_t len;
    std::string aes_from;  // the file whose last 32 bytes are the AES key
};

// For each key combination the image is a 1168-byte key record in the clear, then a 656-byte
// signature block and the padded payload, encrypted together. Each pass overwrites in.bin.sig.
TEST_F(bl3, bl3sig_signed_images_decrypt_and_verify_with_openssl)
{
    const std::string p1024 = fixture("packages/rsa1024.pkg"), p2048 = fixture("packages/rsa2048.pkg"),
                      p4096 = fixture("packages/rsa4096.pkg"), k2048 = fixture("keys/rsa2048.k2a");
    const signer signers[] = {
        {{"--zetuserkey", p1024}, "keys/rsa1024.k1a.pem", 128, p1024},
        {{"--zetuserkey", p2048}, "keys/rsa2048.k2a.pem", 256, p2048},
        {{"--zetuserkey", p4096}, "keys/rsa4096.k4a.pem", 512, p4096},
        // The AES key is the package's whichever file signs.
        {{"--userkey", p2048}, "keys/rsa2048.k2a.pem", 256, p2048},
        {{"--zetuserkey", p2048, "--userkey", k2048}, "keys/rsa2048.k2a.pem", 256, p2048},
    };
    const bytes input = zt::pattern_bytes(5000, 26);
    make("in.bin", input);
    for (const auto& s : signers) {
        SCOPED_TRACE(s.key_args.back());
        std::vector<std::string> args = {"--bl3sig", "--input", "in.bin", "--type", "bl301"};
        args.insert(args.end(), s.key_args.begin(), s.key_args.end());
        auto r = run_program(args, dir());
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "");
        bytes f = zt::read_file(path("in.bin.sig"));
        // The smallest q of at least 5000 for which block and payload together fill whole 512-byte
        // sectors. 5000 + 1167 = 6167, rounded down to 6144, less 656 gives 5488. 1167 is 656 +
        // 511, which turns the rounding down into a rounding up.
        const size_t q = 5000 + 1167 - (5000 + 1167) % 512 - 656;
        ASSERT_EQ(f.size(), 1168 + 656 + q);
        EXPECT_EQ((656 + q) % 512, 0u);

        // The key record stays plain.
        EXPECT_EQ(std::string(f.begin(), f.begin() + 4), "@KEY");
        EXPECT_EQ(get_le32(&f[4]), 1168u);
        // The last 32 bytes of the key record are the digest of the 516 bytes from offset 88.
        EXPECT_EQ(slice(f, 1136, 32), sha256(slice(f, 88, 516)));

        const bytes aes = tail(zt::read_file(s.aes_from), zt::read_file(s.aes_from).size() - 32);
        // Signature block and payload form one CBC chain with a zero IV, so they are decrypted in
        // one go from the end of the key record.
        const bytes plain = openssl_decrypt(tail(f, 1168), aes, bytes(16, 0));
        const bytes blk = slice(plain, 0, 656);
        EXPECT_EQ(slice(blk, 0, 16), bytes(16, 0));
        EXPECT_EQ(std::string(blk.begin() + 16, blk.begin() + 20), "@ZET");
        EXPECT_EQ(get_le32(&blk[20]), 1u);
        EXPECT_EQ(get_le64(&blk[32]), q);
        EXPECT_EQ(get_le64(&blk[40]), 656u);
        bytes payload = input;
        payload.resize(q, 0);
        EXPECT_EQ(tail(plain, 656), payload);
        EXPECT_EQ(slice(blk, 48, 32), sha256(payload));
        // These 16 bytes follow from --type. bl31 gives others, and an unsigned image has zeros
        // here.
        EXPECT_EQ(zt::to_hex(slice(blk, 80, 16)), "ddccbbaacdabefefabcd12345678abcd");
        EXPECT_EQ(slice(blk, 96, 32), aes);
        // The signature sits at the very end of the block, and the space from 144 up to it is
        // zero. A 256-byte signature leaves 256 zero bytes and starts at 400; a 512-byte one
        // starts at 144 and leaves none.
        EXPECT_EQ(slice(blk, 144, 512 - s.len), bytes(512 - s.len, 0));
        // The signature covers the block from offset 16 up to the signature itself, zero filling
        // included: 384 bytes for a 256-byte signature. The payload is covered only through its
        // digest at offset 48.
        expect_openssl_verifies(slice(blk, 16, 640 - s.len), tail(blk, 656 - s.len), s.pem);
    }
    expect_no_temporaries();
}

// Without a key the layout stays the same, but nothing is encrypted, the type is not checked and a
// plain digest takes the place of the signature.
TEST_F(bl3, unsigned_images_padding_and_default_names)
{
    // Input size and padded size around a boundary: 656 + 368 is exactly 1024, so 368 bytes need
    // no padding, while 369 spill into the next sector and give 880.
    const struct {
        size_t n;
        size_t q;
    } sizes[] = {{16, 368}, {368, 368}, {369, 880}, {1000, 1392}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(s.n);
        const bytes input = zt::pattern_bytes(s.n, 27);
        make("u.bin", input);
        auto r = run_program({"--bl3sig", "--input", "u.bin", "--type", "no-such-type"}, dir());
        ASSERT_EQ(r.status, 0) << r.out;
        bytes f = zt::read_file(path("u.bin.pkg"));
        ASSERT_EQ(f.size(), 1168 + 656 + s.q);
        EXPECT_EQ(std::string(f.begin(), f.begin() + 4), "@KEY");
        // An unsigned key record gives its length as 48 instead of 1168, yet still takes up 1168
        // bytes, the rest being zero.
        EXPECT_EQ(get_le32(&f[4]), 48u);
        EXPECT_EQ(f[8], 1);
        EXPECT_EQ(f[10], 48);
        EXPECT_EQ(slice(f, 48, 1120), bytes(1120, 0));
        const bytes blk = slice(f, 1168, 656);
        EXPECT_EQ(std::string(blk.begin() + 16, blk.begin() + 20), "@ZET");
        EXPECT_EQ(get_le64(&blk[32]), s.q);
        bytes payload = input;
        payload.resize(s.q, 0);
        EXPECT_EQ(tail(f, 1168 + 656), payload) << "nothing is encrypted";
        EXPECT_EQ(slice(blk, 48, 32), sha256(payload));
        EXPECT_EQ(slice(blk, 80, 48), bytes(48, 0)) << "no type, no AES key";
        EXPECT_EQ(slice(blk, 144, 480), bytes(480, 0));
        // The last 32 bytes of the block hold the SHA-256 of the 608 bytes from 16 to 623, where a
        // signed image ends its signature.
        EXPECT_EQ(slice(blk, 624, 32), sha256(slice(blk, 16, 608)));
    }
    auto r = run_program({"--bl3sig3", "--input", "u.bin", "--level", "1"}, dir());
    ASSERT_EQ(r.status, 0) << r.out;
    // u.bin still holds the 1000 bytes of the last pass. The contents are equal though the default
    // names differ: --bl3sig ends an unsigned image in .pkg, --bl3sig3 in .sig.
    EXPECT_EQ(zt::read_file(path("u.bin.sig")), zt::read_file(path("u.bin.pkg")));
    expect_no_temporaries();
}

// A leading image header puts a 256-byte block in front of the key record, which shifts everything
// behind it: encryption starts at 256 + 1168 = 1424 instead of 1168.
TEST_F(bl3, leading_header_block_and_encryption_from_1424)
{
    const bytes input = leading_header_input(900, 28);
    make("h.bin", input);
    auto r = run_program({"--bl3sig3", "--input", "h.bin", "--zetuserkey", fixture("packages/rsa2048.pkg"), "--type",
                          "bl31", "--output", "h.sig"},
                         dir());
    ASSERT_EQ(r.status, 0) << r.out;
    bytes f = zt::read_file(path("h.sig"));
    const size_t q = 1392;  // 900 payload bytes
    ASSERT_EQ(f.size(), 256 + 1168 + 656 + q);
    EXPECT_EQ(std::string(f.begin(), f.begin() + 8), "BL3X-HDR");
    EXPECT_EQ(get_le32(&f[12]), 256u);
    // The block gathers selected header fields without gaps at 16 to 47, the three 8-byte ones
    // first and then the two 4-byte ones, so their order differs from the input's. The full 80
    // header bytes follow at 48.
    EXPECT_EQ(slice(f, 16, 8), slice(input, 8, 8));
    EXPECT_EQ(slice(f, 24, 8), slice(input, 16, 8));
    EXPECT_EQ(slice(f, 32, 8), slice(input, 32, 8));
    EXPECT_EQ(slice(f, 40, 4), slice(input, 24, 4));
    EXPECT_EQ(slice(f, 44, 4), slice(input, 40, 4));
    EXPECT_EQ(slice(f, 48, 80), slice(input, 0, 80));
    EXPECT_EQ(std::string(f.begin() + 256, f.begin() + 260), "@KEY");

    const bytes plain = openssl_decrypt(tail(f, 1424), zt::read_file(fixture("packages/aes.key")), bytes(16, 0));
    EXPECT_EQ(std::string(plain.begin() + 16, plain.begin() + 20), "@ZET");
    EXPECT_EQ(zt::to_hex(slice(plain, 80, 16)), "47d4086d4cfe98469b952950cbbd5a00");
    bytes payload = tail(input, 512);
    payload.resize(q, 0);
    EXPECT_EQ(tail(plain, 656), payload);
    // Offsets inside the signature block do not move with the header block: 16 to 399 is signed
    // and the 256-byte signature starts at 400.
    expect_openssl_verifies(slice(plain, 16, 384), slice(plain, 400, 256), "keys/rsa2048.k2a.pem");
}

TEST_F(bl3, bl3sig_lz4_payload_decompresses_back_bl3sig3_never_compresses)
{
    std::string text;
    for (int i = 0; i < 600; ++i) text += "uboot " + std::to_string(i % 37) + " ";
    const bytes input(text.begin(), text.end());
    make("z.bin", input);
    auto r = run_program({"--bl3sig", "--input", "z.bin", "--zetuserkey", fixture("packages/rsa2048.pkg"), "--type",
                          "bl33", "--compress", "lz4"},
                         dir());
    ASSERT_EQ(r.status, 0) << r.out;
    bytes f = zt::read_file(path("z.bin.sig"));
    bytes plain = openssl_decrypt(tail(f, 1168), zt::read_file(fixture("packages/aes.key")), bytes(16, 0));
    // What follows the signature block is the LZ4C form including its padding, and the digest is
    // taken over all of it.
    const bytes form = tail(plain, 656);
    EXPECT_EQ(get_le32(&form[8]), input.size());
    EXPECT_EQ(lz4_cli_decompress(form), input);
    EXPECT_EQ(slice(plain, 48, 32), sha256(form)) << "the digest covers the stored (compressed, padded) payload";

    // --bl3sig3 has no --compress: a usage error, and without it the payload is stored as it is.
    r = run_program({"--bl3sig3", "--input", "z.bin", "--compress", "lz4", "--output", "z3.sig"}, dir());
    // Status 2 marks a wrong command line, with the message on stderr; the refusals of the
    // commands themselves give 1 and a fail line on stdout.
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.err.find("unknown option: --compress"), std::string::npos) << r.err;
    EXPECT_FALSE(zt::exists(path("z3.sig")));
    r = run_program({"--bl3sig3", "--input", "z.bin", "--output", "z3.sig"}, dir());
    ASSERT_EQ(r.status, 0) << r.out;
    f = zt::read_file(path("z3.sig"));
    // No key was given, so the payload lies in the clear behind the key record and the signature
    // block, at 1824.
    EXPECT_EQ(slice(f, 1168 + 656, input.size()), input);
    expect_no_temporaries();
}

// Each case must print exactly its fail line and nothing else on stdout, since the output is
// compared whole.
TEST_F(bl3, bl3sig_refusals_print_one_fail_line_and_leave_nothing)
{
    make("in.bin", zt::pattern_bytes(800, 29));
    make("empty.bin", {});
    make("only.bin", slice(leading_header_input(0, 30), 0, 512));
    const std::string pkg = fixture("packages/rsa2048.pkg");
    // A type becomes mandatory and case-sensitive once a key is given: none gives 7239 and "BL31"
    // gives 7240. An empty file and a bare header sector share 7234, as both leave no payload.
    const struct {
        std::vector<std::string> args;
        int code;
    } cases[] = {
        {{"--bl3sig", "--input"}, 7301},
        {{"--bl3sig", "--input", "missing.bin"}, 7302},
        {{"--bl3sig", "--input", "in.bin", "--zetuserkey", pkg, "--output", "o.sig"}, 7239},
        {{"--bl3sig", "--input", "in.bin", "--zetuserkey", pkg, "--type", "BL31", "--output", "o.sig"}, 7240},
        {{"--bl3sig3", "--input", "empty.bin", "--output", "o.sig"}, 7234},
        {{"--bl3sig3", "--input", "only.bin", "--zetuserkey", pkg, "--type", "bl31", "--output", "o.sig"}, 7234},
        {{"--bl3sig", "--input", "in.bin", "--zetuserkey", fixture("keys/rsa2048.txt"), "--userkey",
          fixture("keys/rsa2048.k2a"), "--type", "bl33", "--output", "o.sig"},
         7021},
        // A PEM file reads as a text key file of no usable length.
        {{"--bl3sig", "--input", "in.bin", "--userkey", fixture("keys/rsa2048.k2a.pem"), "--type", "bl33", "--output",
          "o.sig"},
         7023},
    };
    for (const auto& c : cases) {
        // The first case has only two arguments, so args[2] may be read only after the size check.
        SCOPED_TRACE(c.args.size() > 2 ? c.args[2] + " " + std::to_string(c.code) : c.args[0]);
        auto r = run_program(c.args, dir());
        // Dropping the two dashes turns the option into the command name the fail line carries.
        EXPECT_EQ(r.out, fail_line(c.args[0].substr(2), c.code));
        EXPECT_FALSE(zt::exists(path("o.sig")));
    }
    expect_no_temporaries();
}

TEST_F(bl3, a_named_key_file_that_is_missing_fails_instead_of_giving_an_unsigned_image)
{
    make("in.bin", zt::pattern_bytes(100, 31));
    for (const char* opt : {"--zetuserkey", "--userkey"}) {
        auto r = run_program({"--bl3sig", "--input", "in.bin", opt, "no.pkg"}, dir());
        EXPECT_EQ(r.out, "zet log : key file [no.pkg] does not exist!\n" + fail_line("bl3sig", 7024)) << opt;
        // The input must be the only name left, which rules out an image as well as a temporary.
        EXPECT_EQ(zt::list_dir(dir()), std::vector<std::string>{"in.bin"}) << opt;
    }
}

// The inputs lie outside the 64 KiB disk and only the outputs go onto it, so the failures come
// from writing.
TEST_F(bl3, full_disk_fails_every_command_and_leaves_the_disk_empty)
{
    zt::small_disk disk(path("small"), 64 * 1024);
    const bytes in = zt::pattern_bytes(200 * 1024, 32);
    make("in.bin", in);
    make("mid.bin", zt::pattern_bytes(40 * 1024, 33));  // fits once, not twice over
    const std::string pkg = fixture("packages/rsa2048.pkg");
    const struct {
        std::vector<std::string> args;
        int code;
    } cases[] = {
        {{"--bl3enc", "--input", "in.bin", "--output", "small/o.enc"}, 7106},
        {{"--bl3enc", "--input", "in.bin", "--compress", "lz4", "--output", "small/o.enc"}, 7106},
        {{"--bl3sig", "--input", "in.bin", "--zetuserkey", pkg, "--type", "bl33", "--output", "small/o.sig"}, 7244},
        {{"--bl3sig3", "--input", "in.bin", "--output", "small/o.sig"}, 7244},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        auto r = zt::run_program_on(disk, c.args, dir());
        EXPECT_NE(r.out.find(fail_line(c.args[0].substr(2), c.code)), std::string::npos) << r.out;
        // An empty listing means that neither a partial output nor a temporary stays behind to
        // take up room.
        EXPECT_EQ(zt::list_dir(path("small")), std::vector<std::string>{});
    }
    EXPECT_EQ(zt::read_file(path("in.bin")), in);
    // With no scratch copy an output needs room for itself only.
    for (const char* cmd : {"--bl3sig", "--bl3enc"}) {
        // The 40 KiB input gives an output that fits in 64 KiB, but a second copy beside it would
        // not, so success shows that no scratch copy is written to the output's disk.
        auto r = zt::run_program_on(disk, {cmd, "--input", "mid.bin", "--compress", "lz4", "--output", "small/o"},
                                    dir());
        EXPECT_EQ(r.status, 0) << cmd << r.out;
        EXPECT_EQ(zt::list_dir(path("small")), std::vector<std::string>{"o"}) << cmd;
        // Frees the room again, since the next command's output would not fit beside this one.
        std::remove(path("small/o").c_str());
    }
}

}  // namespace
