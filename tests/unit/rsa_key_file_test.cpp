// SPDX-License-Identifier: Apache-2.0
// The RSA key container: every key-file form loads the numbers OpenSSL reads from the PEM file,
// the form that decides the private operation is reported with it, and signatures from N and D alone match CRT signatures
// and verify with openssl.
#include <map>

#include "keys/keys_errors.h"
#include "commands/key_sources.h"
#include "format/key_file.h"
#include "keys/rsa_key.h"
#include "support/test_support.h"
#include "crypto/crypto.h"
#include "util/file_handle.h"
#include "util/le_bytes.h"

namespace {

using zt::bytes;

// The order is shared by number(), by the bits of `carried` below and by the lines of a text key
// file. Changing it in one place only would compare the wrong numbers.
const char* const number_names[8] = {"N", "E", "D", "P", "Q", "DP", "DQ", "QP"};

// The digit in a binary fixture's extension is the key size in units of 1024 bits: 2048 / 1024 = 2
// gives rsa2048.k2a, .k2e and .k2d. The PEM file adds .pem to the complete key's full name.
struct key_set {
    int bits;
    std::string stem;  // fixture name without extension: rsa2048 -> rsa2048.k2a, rsa2048.txt, ...
    std::string all() const { return zt::fixture("keys/" + stem + ".k" + std::to_string(bits / 1024) + "a"); }
    std::string pub() const { return zt::fixture("keys/" + stem + ".k" + std::to_string(bits / 1024) + "e"); }
    std::string prv() const { return zt::fixture("keys/" + stem + ".k" + std::to_string(bits / 1024) + "d"); }
    std::string txt() const { return zt::fixture("keys/" + stem + ".txt"); }
    std::string pem() const { return all() + ".pem"; }
    std::string three() const { return zt::fixture("keys/" + stem + ".3num"); }
};
// Tests pick entries by index and rely on the sizes: key_sets[1] must stay the 2048-bit key, as
// its 256-byte N and D are written into the expectations.
const key_set key_sets[] = {{1024, "rsa1024"}, {2048, "rsa2048"}, {4096, "rsa4096"}};

// The index must be 0 to 7, in the order of number_names. The pointer leads into the context, so
// it is good only as long as the key is.
mbedtls_mpi* number(mbedtls_rsa_context* k, int i)
{
    mbedtls_mpi* n[8] = {&k->N, &k->E, &k->D, &k->P, &k->Q, &k->DP, &k->DQ, &k->QP};
    return n[i];
}

// Big-endian hex without leading zeros ("" for zero).
std::string hex_of(const mbedtls_mpi* x)
{
    // The buffer is exactly as long as the value, so zero gives an empty string and 1 gives "01",
    // two digits for each byte.
    bytes b(zet_mpi_size(x));
    EXPECT_EQ(zet_mpi_write_be(x, b.data(), b.size()), 0);
    return zt::to_hex(b);
}

// Reads the key file at `path` and loads it into `key`; `binary` receives the form it loaded as.
int load_file(mbedtls_rsa_context* key, const std::string& path, bool* binary = nullptr)
{
    bytes file;
    // A file that can't be read returns here, before `binary` is written; the caller's value then
    // stays as it was.
    if (int ret = zet_key_file_read(path, file, ZET_E_KEY_OPEN)) return ret;
    return zet_rsa_load_key_bytes(key, file.data(), file.size(), binary);
}

class key_file : public zt::scratch_test {};

TEST_F(key_file, every_form_loads_the_numbers_openssl_reads_from_the_pem_file)
{
    for (const auto& set : key_sets) {
        SCOPED_TRACE(set.stem);
        auto want = zt::openssl_rsa_numbers(set.pem());
        ASSERT_EQ(want.size(), 8u);
        const size_t len = size_t(set.bits) / 8;
        // Examples of the mask: 0x07 is N, E and D, 0x03 is N and E, and 0xFD is everything but
        // bit 1, which is E.
        const struct {
            std::string path;
            unsigned carried;  // bit i: the form carries number i of N, E, D, P, Q, DP, DQ, QP
            bool binary;
            bool pem;
        } forms[] = {{set.all(), 0xFF, true, false}, {set.txt(), 0xFF, false, false}, {set.three(), 0x07, true, false},
                     {set.pem(), 0xFF, false, true}, {set.pub(), 0x03, true, false},  {set.prv(), 0xFD, true, false}};
        for (const auto& f : forms) {
            SCOPED_TRACE(f.path);
            zet_rsa_holder key;
            bool binary = false;
            // The PEM reader reports no form, so `binary` keeps its initial false, which is what
            // the PEM row expects.
            int ret = f.pem ? zet_pem_load_key_bytes(key.get(), zt::read_file(f.path)) : load_file(key.get(), f.path, &binary);
            ASSERT_EQ(ret, 0);
            EXPECT_EQ(binary, f.binary);
            EXPECT_EQ(key->len, len);
            const bool three = f.carried == 0x07;
            for (int i = 0; i < 8; ++i) {
                // The shift binds before the &: for the private-key file and i = 1, 0xFD >> 1 is
                // 0x7E, whose low bit is 0, so E must differ from OpenSSL's value. A three-number
                // file has no room for the CRT values, whereas the public and private files hold
                // filler in the places of what they leave out.
                if (f.carried >> i & 1)
                    EXPECT_EQ(hex_of(number(key.get(), i)), want[number_names[i]]) << number_names[i];
                else if (three)  // left as they were: empty
                    EXPECT_EQ(hex_of(number(key.get(), i)), "") << number_names[i];
                else  // filler
                    EXPECT_NE(hex_of(number(key.get(), i)), want[number_names[i]]) << number_names[i];
            }
            // Word counts as the key checks see them: N and D len/8, E one, the CRT numbers len/16.
            EXPECT_EQ(zet_mpi_words(&key->N), len / 8);
            // These are 64-bit words: a 2048-bit key has len 256, so N and D take 32 words and
            // each CRT number 16. Filler is held to the same widths as real numbers.
            EXPECT_EQ(zet_mpi_words(&key->E), 1u);
            EXPECT_EQ(zet_mpi_words(&key->D), len / 8);
            if (!three) {
                for (int i = 3; i < 8; ++i) EXPECT_EQ(zet_mpi_words(number(key.get(), i)), len / 16) << number_names[i];
            }
        }
    }
}

// A copy of a binary key file with some bytes changed.
std::string patched(const std::string& dir, const std::string& from, size_t size,
                    const std::vector<std::pair<size_t, bytes>>& patches)
{
    bytes b = zt::read_file(from);
    // The copy is cut to `size` or extended with zero bytes. The loader tells binary forms apart
    // by file size, so this is also how a test picks the form. Patches are copied without a bounds
    // check and must end within `size`.
    b.resize(size);
    for (const auto& [offset, data] : patches) std::copy(data.begin(), data.end(), b.begin() + long(offset));
    // The name is the same on every call, so a second patched file replaces the first. Load one
    // before making the next.
    std::string path = dir + "/patched.key";
    zt::write_file(path, b);
    return path;
}

// Word counts are stored in key files as 32-bit little-endian values.
bytes le32(uint32_t v)
{
    bytes b(4);
    put_le32(b.data(), v);
    return b;
}

TEST_F(key_file, binary_forms_take_numbers_as_stored)
{
    const std::string all = key_sets[1].all();
    // The slots follow each other as N, E, D, so D starts two slot sizes into the file, in the
    // three-number and the eight-number form alike.
    const size_t d_slot = 2 * key_slot::size;
    // Sizes 1696 and 1920 load as three numbers, 4680 and 6976 as eight. The E rows tell the two
    // readers apart: the three-number one takes 4B 37 01 and ignores the 7F behind it, giving
    // 0x01374B, while the eight-number one takes the whole word, so its fourth byte has to be 0
    // for the same value.
    struct {
        const char* what;
        size_t size;
        std::vector<std::pair<size_t, bytes>> patches;
        std::string e_hex;    // E as loaded
        bool d_low_zero;      // D's least significant byte is zero and D keeps its full length
    } cases[] = {
        {"1696-byte three-number file", 1696, {}, "010001", false},
        {"6976-byte key package head", 6976, {}, "010001", false},
        {"three-number E from exactly 3 bytes", 1920, {{key_slot::size, {0x4B, 0x37, 0x01, 0x7F}}}, "01374b", false},
        {"eight-number E from one word", 4680, {{key_slot::size, {0x4B, 0x37, 0x01, 0x00}}}, "01374b", false},
        {"D with a zero low byte", 4680, {{d_slot, {0x00}}}, "010001", true},
        {"three-number D with a zero low byte", 1920, {{d_slot, {0x00}}}, "010001", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = patched(dir(), all, c.size, c.patches);
        zet_rsa_holder key;
        bool binary = false;
        ASSERT_EQ(load_file(key.get(), path, &binary), 0);
        EXPECT_TRUE(binary);
        EXPECT_EQ(key->len, 256u);
        EXPECT_EQ(hex_of(&key->E), c.e_hex);
        // 32 words of 64 bits are the full 256 bytes; a zero low byte must not shorten D or shift
        // it.
        EXPECT_EQ(zet_mpi_words(&key->D), 32u);
        bytes d(256);
        // D is written back in the file's own little-endian order, so it can be compared with the
        // stored bytes directly and d[0] is its least significant byte.
        ASSERT_EQ(zet_mpi_write_le(&key->D, d.data(), d.size()), 0);
        bytes stored = zt::read_file(path);
        EXPECT_EQ(zt::to_hex(d), zt::to_hex(bytes(stored.begin() + long(d_slot), stored.begin() + long(d_slot) + 256)));
        if (c.d_low_zero) {
            EXPECT_EQ(d[0], 0);
        }
    }
}

TEST_F(key_file, word_counts_beyond_a_slot_are_refused_and_report_no_binary_form)
{
    const std::string all = key_sets[1].all();
    // The count is a field inside each number's slot, so D's count lies two slots after N's.
    const size_t n_words = key_slot::words, d_words = 2 * key_slot::size + key_slot::words;
    // A slot holds 136 words of 32 bits, so 137 is the first count too large. Counts of -1 and -8
    // would pass a signed comparison with 136, and 0x40000000 words times 4 bytes is 2^32, which
    // wraps to 0 in 32 bits; the limit has to be applied to the unsigned count before any
    // multiplication.
    struct {
        const char* what;
        size_t size;
        size_t offset;
        uint32_t words;
        int code;
    } cases[] = {
        {"eight-number N of 137 words", 4680, n_words, 137, ZET_E_KEY_N_WORDS},
        {"eight-number N of -1 words", 4680, n_words, 0xFFFFFFFF, ZET_E_KEY_N_WORDS},
        {"key package N of 0x40000000 words", 6976, n_words, 0x40000000, ZET_E_KEY_N_WORDS},
        {"three-number N of 137 words", 1920, n_words, 137, ZET_E_KEY_N_WORDS},
        {"three-number D of 137 words", 1920, d_words, 137, ZET_E_KEY_D_WORDS},
        {"three-number D of -8 words", 1696, d_words, uint32_t(-8), ZET_E_KEY_D_WORDS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = patched(dir(), all, c.size, {{c.offset, le32(c.words)}});
        zet_rsa_holder key;
        // Starting from true shows that a refused load itself writes false, so a caller never goes
        // on with a stale form.
        bool binary = true;
        EXPECT_EQ(load_file(key.get(), path, &binary), c.code);
        EXPECT_FALSE(binary);
    }
    // 136 words is a whole slot: the reader takes all 544 bytes and nothing beyond.
    std::string path = patched(dir(), all, 4680, {{n_words, le32(136)}});
    zet_rsa_holder key;
    ASSERT_EQ(load_file(key.get(), path), 0);
    // 136 words of 32 bits make 68 of 64 bits. Only N's count was changed, yet P now has 34 words:
    // the CRT numbers take half of N's width.
    EXPECT_EQ(zet_mpi_words(&key->N), 68u);
    EXPECT_EQ(zet_mpi_words(&key->P), 34u);
}

TEST_F(key_file, text_lines_read_as_the_last_run_of_hex_digits)
{
    // 1246 digits are the longest line accepted. At 16 digits a word they need 77.875, so 78
    // words.
    const std::string ok_line(1246, 'A'), long_line(1247, 'A');
    // The word count follows the digits read and not the value: twenty digits take two words even
    // though the number is 1, and zero still has one word. The run of digits must reach the end of
    // the line, a carriage return aside, so "1234 ;" leaves an empty run and reads as 0.
    struct {
        const char* what;
        std::string text;
        int ret;
        std::string n_hex;
        size_t n_words;
    } cases[] = {
        {"labels in front are ignored", "N = 0123456789abcdefABCDEF\n", 0, "0123456789abcdefabcdef", 2},
        {"carriage return before the line end", "N = C1\r\n", 0, "c1", 1},
        {"last run only", "N = 12 G 34\n", 0, "34", 1},
        {"non-hex at the end reads as 0", "N = 1234 ;\n", 0, "", 1},
        {"empty line reads as 0", "\n", 0, "", 1},
        {"leading zero digits count as words", "N = 00000000000000000001\n", 0, "01", 2},
        {"line of 1246 characters", ok_line + "\n", 0, std::string(1246, 'a'), 78},
        {"last line without a line end", ok_line, 0, std::string(1246, 'a'), 78},
        {"line of 1247 characters", long_line + "\n", ZET_E_KEY_TEXT_LINE, "", 0},
        {"no line at all", "", ZET_E_KEY_TEXT_SHORT, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::span<const uint8_t> text(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size());
        size_t at = 0;
        mbedtls_mpi x;
        mbedtls_mpi_init(&x);
        EXPECT_EQ(zet_mpi_read_hex_line(&x, text, at), c.ret);
        // After a refused line only the return code is checked; the number has no promised value.
        if (c.ret == 0) {
            EXPECT_EQ(hex_of(&x), c.n_hex);
            EXPECT_EQ(zet_mpi_words(&x), c.n_words);
        }
        mbedtls_mpi_free(&x);
    }
}

TEST_F(key_file, text_files_with_fewer_than_eight_lines_fail_with_len_from_n)
{
    zet_rsa_holder key;
    bool binary = false;
    // A complete binary key is loaded first, so that len 128 and the form true are there to be
    // replaced. The failing load below must overwrite both, with len 2 coming from the two bytes
    // FF EE.
    ASSERT_EQ(load_file(key.get(), key_sets[0].all(), &binary), 0);
    ASSERT_TRUE(binary);
    // Seven lines: the eighth read fails; N, read from the first line, sets len.
    zt::write_text(path("short.txt"), "N = FFEE\nE = 3\nD = 1\nP = 1\nQ = 1\nDP = 1\nDQ = 1\n");
    EXPECT_EQ(load_file(key.get(), path("short.txt"), &binary), ZET_E_KEY_TEXT_SHORT);
    EXPECT_FALSE(binary);
    EXPECT_EQ(key->len, 2u);
    // A truncated binary key file is not a binary size: it is read as text and does not crash.
    bytes cut = zt::read_file(key_sets[1].all());
    // 4000 matches none of the binary sizes, so the loader falls back to reading lines of text.
    cut.resize(4000);
    zt::write_file(path("cut.key"), cut);
    binary = true;
    // The return code is left open, since it depends on which bytes happen to look like line ends.
    // What counts is that the form is false and that the key fails its self-check.
    load_file(key.get(), path("cut.key"), &binary);
    EXPECT_FALSE(binary);
    EXPECT_NE(zet_rsa_key_check(key.get(), binary, 0, zt::fill()), 0);
    // No file: ZET_E_KEY_OPEN.
    EXPECT_EQ(load_file(key.get(), path("missing")), ZET_E_KEY_OPEN);
}

TEST(mpi_read_binary_x, takes_every_byte_little_endian_and_sizes_to_whole_words)
{
    // The word count is the input length divided by 8 and rounded up, at least 1: nine bytes take
    // two words although the value is 1, and no bytes at all still give one word.
    const struct {
        bytes in;
        std::string hex;
        size_t words;
    } cases[] = {
        {{0x00, 0x01}, "0100", 1},
        {{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "01", 2},
        {bytes(16, 0), "", 2},
        {{}, "", 1},
        {{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99}, "998877665544332211", 2},
    };
    for (const auto& c : cases) {
        mbedtls_mpi x;
        mbedtls_mpi_init(&x);
        ASSERT_EQ(mpi_read_binary_x(&x, c.in.data(), c.in.size()), 0);
        EXPECT_EQ(hex_of(&x), c.hex == "" ? "" : zt::strip_zeros(c.hex));
        EXPECT_EQ(zet_mpi_words(&x), c.words);
        // The big-endian reader sizes after the leading zero bytes instead.
        bytes be(c.in.rbegin(), c.in.rend());
        // Reversed bytes hold the same value in big-endian order. The read goes into the x already
        // in use, so it must also shrink it: the nine-byte 1 drops from two words to (1 + 7) / 8 =
        // 1.
        ASSERT_EQ(zet_mpi_read_be(&x, be.data(), be.size()), 0);
        EXPECT_EQ(hex_of(&x), c.hex == "" ? "" : zt::strip_zeros(c.hex));
        EXPECT_EQ(zet_mpi_words(&x), std::max<size_t>(1, (zet_mpi_size(&x) + 7) / 8));
        mbedtls_mpi_free(&x);
    }
}

// Signs a digest with the key file at `path`; `binary` receives the form it loaded as.
bytes sign_with(const std::string& path, const uint8_t hash[32], bool* binary = nullptr)
{
    zet_rsa_holder key;
    // The form goes from the loader straight to the signer, where it chooses between N and D alone
    // and the CRT numbers. Callers therefore pick the computation by the file they name.
    bool form = false;
    EXPECT_EQ(load_file(key.get(), path, &form), 0);
    if (binary) *binary = form;
    bytes sig(key->len);
    EXPECT_EQ(zet_rsa_pkcs1_sign_sha256(key.get(), form, hash, sig.data()), 0);
    return sig;
}

TEST_F(key_file, three_number_signatures_equal_crt_signatures_and_verify_with_openssl)
{
    bytes msg = zt::pattern_bytes(1000, 3);
    zt::write_file(path("msg"), msg);
    uint8_t hash[32];
    zet_sha256_digest(msg.data(), msg.size(), hash);
    // The digest is saved beside the message because pkeyutl verifies a ready digest, while dgst
    // hashes the message itself.
    zt::write_file(path("hash"), bytes(hash, hash + 32));
    for (const auto& set : key_sets) {
        SCOPED_TRACE(set.stem);
        // Each flag starts as the opposite of what is expected, so an unwritten one fails the
        // test.
        bool binary_three = false, binary_text = true;
        // The three-number file signs with N and D, the text file with the CRT numbers. PKCS#1
        // v1.5 signatures have no random part, so the two must agree byte for byte.
        bytes s3 = sign_with(set.three(), hash, &binary_three);
        bytes st = sign_with(set.txt(), hash, &binary_text);
        EXPECT_TRUE(binary_three);
        EXPECT_FALSE(binary_text);
        EXPECT_EQ(zt::to_hex(s3), zt::to_hex(st));
        zt::write_file(path("sig"), s3);
        // The public key is taken from the PEM file by openssl, so that the verification doesn't
        // lean on the loader under test.
        auto pub = zt::run_shell("openssl rsa -in " + zt::shell_quote(set.pem()) + " -pubout -out pub.pem", dir());
        ASSERT_EQ(pub.status, 0) << pub.err;
        auto v = zt::run_shell("openssl pkeyutl -verify -pubin -inkey pub.pem -in hash -sigfile sig -pkeyopt digest:sha256",
                               dir());
        EXPECT_EQ(v.status, 0) << v.out << v.err;
        // The same signature as OpenSSL's own PKCS#1 v1.5 signature (deterministic).
        auto o = zt::run_shell("openssl dgst -sha256 -sign " + zt::shell_quote(set.pem()) + " -out osig msg", dir());
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(zt::to_hex(zt::read_file(path("osig"))), zt::to_hex(s3));
    }
}

TEST_F(key_file, private_operation_follows_the_form_it_is_given)
{
    zet_rsa_holder key;
    uint8_t hash[32] = {1, 2, 3};
    // A key loaded over another one must not compute with the first key's cached values.
    ASSERT_EQ(load_file(key.get(), key_sets[1].three()), 0);
    bytes first(256);
    ASSERT_EQ(zet_rsa_pkcs1_sign_sha256(key.get(), true, hash, first.data()), 0);
    // With no patches this is the same key in its eight-number form. It still signs through N and
    // D, because the form passed is true.
    ASSERT_EQ(load_file(key.get(), patched(dir(), key_sets[1].all(), 4680, {})), 0);
    bytes again(256);
    ASSERT_EQ(zet_rsa_pkcs1_sign_sha256(key.get(), true, hash, again.data()), 0);
    EXPECT_EQ(zt::to_hex(first), zt::to_hex(again));
    // The next key has another modulus and length, so anything cached for the 2048-bit key would
    // spoil the result. It is compared with a CRT signature from a fresh holder.
    ASSERT_EQ(load_file(key.get(), key_sets[2].three()), 0);
    bytes other(512);
    ASSERT_EQ(zet_rsa_pkcs1_sign_sha256(key.get(), true, hash, other.data()), 0);
    EXPECT_EQ(zt::to_hex(other), zt::to_hex(sign_with(key_sets[2].txt(), hash)));

    // The binary form needs N and D only; the CRT computation refuses a key without P and Q.
    ASSERT_EQ(load_file(key.get(), key_sets[0].three()), 0);
    // The output starts as 0xAA so that the refused CRT call below can be seen to leave its buffer
    // alone.
    bytes in(128, 0), out(128, 0xAA);
    in[127] = 5;
    EXPECT_EQ(zet_rsa_private(key.get(), true, in.data(), out.data()), 0);
    bytes untouched(128, 0xAA);
    EXPECT_NE(zet_rsa_private(key.get(), false, in.data(), untouched.data()), 0);
    EXPECT_EQ(untouched, bytes(128, 0xAA));
    // Input not below N is refused.
    bytes big(128, 0xFF);
    // 128 bytes of 0xFF are 2^1024 - 1, the largest value of that length, so no 1024-bit N is
    // above it.
    EXPECT_EQ(zet_rsa_private(key.get(), true, big.data(), out.data()), ZET_E_RSA_INPUT);
    // The input is too large here as well, so this also fixes the order: a missing key is reported
    // first.
    EXPECT_EQ(zet_rsa_private(nullptr, true, big.data(), out.data()), ZET_E_RSA_NO_KEY);
}

TEST(rsa_montgomery, values_match_python_big_integers)
{
    for (const auto& set : key_sets) {
        SCOPED_TRACE(set.stem);
        bytes file = zt::read_file(set.all());
        // N's count is in 32-bit words, so 64 words give the 256 bytes of a 2048-bit modulus.
        const size_t len = 4 * get_le32(&file[key_slot::words]);
        bytes rr(len);
        uint32_t n0inv = 0;
        ASSERT_EQ(zet_rsa_montgomery(file.data(), len, rr.data(), &n0inv), 0);
        // N fills the first `len` bytes in little-endian order. Skipping size - len from the back
        // and walking to the front gives those bytes reversed, as the big-endian hex that Python's
        // int() reads.
        std::string n_hex = zt::to_hex(bytes(file.rbegin() + long(file.size() - len), file.rend()));
        // With R = 2^(8 * len), the first value is R squared mod N, hence the exponent 16 * len,
        // printed in little-endian bytes like rr. The second is the negated inverse of N modulo
        // 2^32.
        auto r = zt::run_shell("python3 -c 'n=int(\"" + n_hex + "\",16); l=" + std::to_string(len) +
                               "; print((pow(2,16*l,n)).to_bytes(l,\"little\").hex()); print(-pow(n,-1,2**32)%2**32)'");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, zt::to_hex(rr) + "\n" + std::to_string(n0inv) + "\n");
    }
    // The lowest byte comes first, so this number is even. An even modulus has no inverse modulo
    // 2^32 and must be refused.
    uint8_t even[4] = {2, 0, 0, 1}, rr[4];
    uint32_t n0inv;
    EXPECT_EQ(zet_rsa_montgomery(even, 4, rr, &n0inv), ZET_E_MONT_ARG);
    uint8_t small[1] = {0x0B};  // shorter than one 32-bit word
    ASSERT_EQ(zet_rsa_montgomery(small, 1, rr, &n0inv), 0);
    // N is 11 here, and n0inv times N must be -1 modulo 2^32, which is 0xFFFFFFFF.
    EXPECT_EQ(uint32_t(n0inv * 11u), 0xFFFFFFFFu);
    // For one byte R is 256, which is 3 mod 11, so R squared leaves 9.
    EXPECT_EQ(rr[0], (256u * 256u) % 11u);
}

}  // namespace
