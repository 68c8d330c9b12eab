// SPDX-License-Identifier: Apache-2.0
// BL3x containers: control block check, sealing (undone by the openssl command line), key record,
// image types, BL3X header block, the LZ4 step, encryption / decryption and second-generation
// signing as called by the kernel, binary and eFuse code.
#include <cstdlib>
#include <cstring>
#include <string>

#include <lz4.h>

#include "commands/bl3_commands.h"
#include "commands/key_sources.h"
#include "format/bl3x_image.h"
#include "format/bl3x_encrypted.h"
#include "format/image_errors.h"
#include "format/key_file.h"
#include "keys/rsa_key.h"
#include "keys/signer.h"
#include "main/legacy_draws.h"
#include "support/test_support.h"
#include "crypto/crypto.h"
#include "util/le_bytes.h"
#include "util/util_errors.h"

namespace {

using zt::slice;

using zt::bytes;
using zt::fixture;

// Gives the digest as a vector, so that it compares directly with a slice of an image.
bytes sha256(const uint8_t* p, size_t n)
{
    bytes d(32);
    zet_sha256_digest(p, n, d.data());
    return d;
}

// One key in two forms, so that what the code under test seals can be undone by openssl; `len` is
// the modulus length in bytes and so also the size of a sealed chunk.
struct test_key {
    const char* file;  // complete key file
    const char* pem;   // the same key for openssl
    size_t len;
};
const test_key keys[] = {{"keys/rsa1024.k1a", "keys/rsa1024.k1a.pem", 128},
                         {"keys/rsa2048.k2a", "keys/rsa2048.k2a.pem", 256},
                         {"keys/rsa4096.k4a", "keys/rsa4096.k4a.pem", 512}};

// A plain control block as the encryptor writes it, with recognisable lengths, digest, key and IV.
bytes plain_ctrl_blk()
{
    // Starting from zeros keeps the fields not set below at a known value, and the fill area too,
    // which lets a test see that sealing has drawn bytes into it.
    bytes b(ctrl_blk::size, 0);
    put_le16(&b[ctrl_blk::block_size], 512);
    put_le16(&b[ctrl_blk::block_size_copy], 512);
    put_le16(&b[ctrl_blk::encrypted_flag], 1);
    put_le16(&b[ctrl_blk::second_flag], 1);
    put_le32(&b[ctrl_blk::magic], ctrl_blk::magic_value);
    put_le32(&b[ctrl_blk::magic_copy], ctrl_blk::magic_value);
    put_le32(&b[ctrl_blk::payload_len], 4096);
    put_le32(&b[ctrl_blk::block_size_word], 512);
    put_le32(&b[ctrl_blk::digest_len], 4096);
    put_le32(&b[ctrl_blk::encrypted_len], 4096);
    bytes fill = zt::pattern_bytes(80, 7);  // digest, key, IV
    std::copy(fill.begin(), fill.end(), b.begin() + ctrl_blk::digest);
    bytes header = zt::pattern_bytes(80, 8);  // a header copy, which sealing must clear
    std::copy(header.begin(), header.end(), b.begin() + ctrl_blk::header_copy);
    return b;
}

// The second flag may be 0 or 1 in a plain block; the table below shows that 2 is refused, with
// the same code as a wrong magic.
TEST(ctrl_blk_check, accepts_plain_blocks_and_names_each_broken_field)
{
    bytes good = plain_ctrl_blk();
    EXPECT_EQ(zet_ctrl_blk_check(good.data()), 0);
    put_le16(&good[ctrl_blk::second_flag], 0);
    EXPECT_EQ(zet_ctrl_blk_check(good.data()), 0);
    EXPECT_EQ(zet_ctrl_blk_check(nullptr), ZET_E_CTRL_NULL);

    // `width` picks the 16-bit or 32-bit writer. The value 0x10200 has 512 in its low half, so a
    // check that looked at only 16 bits of the size word would let it pass.
    const struct {
        size_t at;
        int width;
        uint32_t value;
        int code;
    } cases[] = {
        {ctrl_blk::magic, 4, 0x4354455B, ZET_E_CTRL_MAGIC},
        {ctrl_blk::magic_copy, 4, 0, ZET_E_CTRL_MAGIC},
        {ctrl_blk::second_flag, 2, 2, ZET_E_CTRL_MAGIC},
        {ctrl_blk::block_size, 2, 511, ZET_E_CTRL_BLOCK_SIZE},
        {ctrl_blk::block_size_copy, 2, 1024, ZET_E_CTRL_BLOCK_SIZE},
        {ctrl_blk::block_size_word, 4, 0x10200, ZET_E_CTRL_SIZE_WORD},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        // A fresh block for each case, so that one field alone is wrong and the code returned can
        // only come from that field.
        bytes b = plain_ctrl_blk();
        if (c.width == 2)
            put_le16(&b[c.at], uint16_t(c.value));
        else
            put_le32(&b[c.at], c.value);
        EXPECT_EQ(zet_ctrl_blk_check(b.data()), c.code);
    }
}

class sealing : public zt::scratch_test {
protected:
    // The raw public-key operation of openssl on each key-length chunk.
    bytes openssl_unseal(const bytes& sealed, const std::string& pem, size_t len)
    {
        auto pub = zt::run_shell("openssl rsa -in " + zt::shell_quote(fixture(pem)) + " -pubout -out pub.pem", dir());
        EXPECT_EQ(pub.status, 0) << pub.err;
        bytes plain;
        for (size_t at = 0; at < sealed.size(); at += len) {
            zt::write_file(path("chunk"), slice(sealed, at, len));
            // Without padding the operation gives back the whole number at full key length,
            // leading zeros included, which is why the size check below expects exactly `len`
            // bytes.
            auto r = zt::run_shell("openssl pkeyutl -verifyrecover -pubin -inkey pub.pem -pkeyopt "
                                   "rsa_padding_mode:none -in chunk -out plain",
                                   dir());
            EXPECT_EQ(r.status, 0) << r.err;
            bytes p = zt::read_file(path("plain"));
            EXPECT_EQ(p.size(), len);
            plain.insert(plain.end(), p.begin(), p.end());
        }
        return plain;
    }
};

// Seals a block and has openssl undo it, so that an error made alike in our sealing and unsealing
// cannot hide; our own unsealing is compared with openssl's result at the end.
TEST_F(sealing, openssl_recovers_the_block_with_zeros_and_fill_where_they_belong)
{
    for (const auto& k : keys) {
        SCOPED_TRACE(k.file);
        zet_key_file key;
        ASSERT_EQ(zet_key_file_load_path(key, fixture(k.file), 1), 0);
        ASSERT_EQ(key.length(), k.len);
        const bytes plain = plain_ctrl_blk();
        bytes blk = plain;
        // Works in place, so `plain` stays behind as the copy to compare with.
        ASSERT_EQ(zet_ctrl_blk_seal_with(blk.data(), key.signer(), zt::fill()), 0);
        EXPECT_NE(zet_ctrl_blk_check(blk.data()), 0) << "a sealed block must not pass as plain";

        bytes back = openssl_unseal(blk, k.pem, k.len);
        ASSERT_EQ(back.size(), ctrl_blk::size);
        EXPECT_EQ(zet_ctrl_blk_check(back.data()), 0);
        // Bytes 8 to 11 are left out of the comparison; those before them and those from 12 up to
        // 256 must come back unchanged.
        EXPECT_EQ(slice(back, 0, 8), slice(plain, 0, 8));
        EXPECT_EQ(slice(back, 12, 244), slice(plain, 12, 244)) << "lengths, digest, key, IV and copies survive";
        // The pattern placed here by plain_ctrl_blk must be gone, not merely sealed.
        EXPECT_EQ(slice(back, ctrl_blk::header_copy, 80), bytes(80, 0));
        for (size_t i = 0; i < ctrl_blk::fill_size; ++i) {
            size_t at = ctrl_blk::fill + i;
            // A zero is expected where a fill position is a multiple of the key length, counted
            // from the start of the fill or from the start of the block. Chunks are read as
            // big-endian numbers, so a zero first byte keeps a chunk below a modulus of full
            // length.
            if (i % k.len == 0 || at % k.len == 0) {
                EXPECT_EQ(back[at], 0) << at;
            }
        }
        // The rest of the fill is drawn: 176 - a few bytes that are all zero would be a fault.
        EXPECT_NE(slice(back, ctrl_blk::fill + 1, 47), bytes(47, 0));

        // Our own public-key operation agrees.
        ASSERT_EQ(zet_ctrl_blk_unseal(blk.data(), key.key()), 0);
        EXPECT_EQ(blk, back);
    }
}

// A first chunk byte drawn at random would make sealing fail only now and then, when the chunk
// came out too large for the modulus. Many runs with different fill would bring that to light.
TEST(sealing_rsa1024, succeeds_on_every_run_because_every_chunk_starts_with_zero)
{
    zet_key_file key;
    ASSERT_EQ(zet_key_file_load_path(key, fixture("keys/rsa1024.k1a"), 1), 0);
    // Seeded once, outside the loop: the test repeats exactly from one start to the next, while
    // its 300 runs still draw different fill. Seeding inside the loop would test one block 300
    // times.
    zt::fill().reseed(12345);
    for (int run = 0; run < 300; ++run) {
        bytes blk = plain_ctrl_blk();
        ASSERT_EQ(zet_ctrl_blk_seal_with(blk.data(), key.signer(), zt::fill()), 0) << "run " << run;
        ASSERT_EQ(zet_ctrl_blk_unseal(blk.data(), key.key()), 0);
        // With 128-byte chunks the fourth begins at 3 * 128 = 384, inside the fill, so its zero
        // has to be put there by the sealing itself.
        ASSERT_EQ(blk[384], 0);
        ASSERT_EQ(zet_ctrl_blk_check(blk.data()), 0);
    }
}

TEST(sealing_rsa1024, chunks_not_below_the_modulus_fail_and_leave_the_block_alone)
{
    zet_key_file key;
    ASSERT_EQ(zet_key_file_load_path(key, fixture("keys/rsa1024.k1a"), 1), 0);
    // A chunk of 128 bytes of 0xFF is the number 2^1024 - 1, which no 1024-bit modulus exceeds, so
    // the private-key operation cannot take it.
    bytes blk(512, 0xFF);
    EXPECT_EQ(zet_signer_seal_chunks(key.signer(), blk.data(), blk.size()), ZET_E_SEAL_PRIVATE);
    EXPECT_EQ(blk, bytes(512, 0xFF));
    // 100 bytes are not a whole number of 128-byte chunks, and this has a code of its own, apart
    // from the failure of the key operation.
    EXPECT_EQ(zet_signer_seal_chunks(key.signer(), blk.data(), 100), ZET_E_SEAL_KEY_LENGTH);
    // A missing block and a signer without a key are both argument errors, reported before the
    // contents of the block matter.
    EXPECT_EQ(zet_ctrl_blk_seal_with(nullptr, key.signer(), zt::fill()), ZET_E_SEAL_ARG);
    EXPECT_EQ(zet_ctrl_blk_seal_with(blk.data(), zet_signer{}, zt::fill()), ZET_E_SEAL_ARG);
}

// Sealing the block at the front of a file: the file's length is known, so a file shorter than a
// control block is refused whole instead of having bytes past its end drawn and sealed; a longer
// one has its first 512 bytes sealed and the rest left as it was.
TEST(sealing_rsa1024, the_block_of_a_file_is_sealed_only_when_the_file_holds_it)
{
    zet_key_file key;
    ASSERT_EQ(zet_key_file_load_path(key, fixture("keys/rsa1024.k1a"), 1), 0);
    // 256 is a whole number of chunks for this key and 511 is one byte short of a block, so
    // neither a chunk-wise nor a rounded length test would be enough.
    for (size_t size : {0u, 1u, 256u, 511u}) {
        SCOPED_TRACE(size);
        bytes file = slice(plain_ctrl_blk(), 0, size);
        const bytes before = file;
        EXPECT_EQ(zet_ctrl_blk_seal_file(file, key.signer(), zt::fill()), ZET_E_SEAL_SHORT);
        EXPECT_EQ(file, before);
    }
    bytes file = plain_ctrl_blk();
    const bytes tail = zt::pattern_bytes(700, 3);
    file.insert(file.end(), tail.begin(), tail.end());
    // Receives the block as it stood just before the key operation, with its zeros and drawn fill.
    // Since the fill is random, this is the only way to know what unsealing must give back.
    bytes meant(512);
    ASSERT_EQ(zet_ctrl_blk_seal_file(file, key.signer(), zt::fill(), meant.data()), 0);
    EXPECT_EQ(zt::tail(file, 512), tail);
    ASSERT_EQ(zet_ctrl_blk_unseal(file.data(), key.key()), 0);
    EXPECT_EQ(slice(file, 0, 512), meant);
    EXPECT_EQ(zet_ctrl_blk_check(file.data()), 0);
}

// The record has the same size and layout for the three key lengths: key data from 88, and a
// digest in the last 32 bytes, 1136 + 32 = 1168.
TEST(bl3_key_record, full_record_of_1168_bytes_with_the_key_data_digest_at_1136)
{
    for (const auto& k : keys) {
        SCOPED_TRACE(k.file);
        bytes buf(bl3_key_record::buffer_size, 0);
        size_t len = 0;
        ASSERT_EQ(zet_bl3_key_record(zt::read_file(fixture(k.file)), buf.data(), &len, zt::fill()), 0);
        EXPECT_EQ(len, 1168u);
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + 4), "@KEY");
        EXPECT_EQ(get_le32(&buf[4]), 1168u);
        EXPECT_EQ(get_le16(&buf[16 + 8]), 88u) << "data offset";
        // The digest covers the 516 bytes of key data from 88 up to 604 whatever the key length,
        // so a shorter modulus does not shorten the digested range.
        EXPECT_EQ(slice(buf, 1136, 32), sha256(&buf[88], 516));
        // The key data starts with the modulus, least significant byte first.
        zet_key_file key;
        ASSERT_EQ(zet_key_file_load_path(key, fixture(k.file), 1), 0);
        bytes n(k.len);
        // The number is written out in the record's byte order, little-endian, from a key loaded
        // separately, so the comparison does not depend on the record builder.
        ASSERT_EQ(zet_mpi_write_le(&key.key()->N, n.data(), n.size()), 0);
        EXPECT_EQ(slice(buf, 88, k.len), n);
    }
}

// Being able to sign is not enough for a record: the text key file refused here does seal an image
// in second_generation_refusals_hand_nothing_back, where a binary file supplies the record.
TEST(bl3_key_record, refuses_key_files_no_record_can_be_built_from)
{
    for (const char* f : {"keys/rsa2048.txt", "keys/rsa2048.3num", "keys/rsa2048.k2a.pem"}) {
        SCOPED_TRACE(f);
        bytes buf(bl3_key_record::buffer_size, 0);
        EXPECT_EQ(zet_bl3_key_record(zt::read_file(fixture(f)), buf.data(), nullptr, zt::fill()), ZET_E_BL3_RECORD_SOURCE);
    }
    bytes buf(bl3_key_record::buffer_size, 0);
    EXPECT_EQ(zet_bl3_key_record({}, buf.data(), nullptr, zt::fill()), ZET_E_BL3_RECORD_SOURCE) << "no bytes at all";
}

// The usual hyphenated text of a UUID stored as a u32, two u16 (little-endian) and eight bytes.
std::string uuid_text(const uint8_t* u)
{
    char s[40];
    // The first three groups are read as little-endian numbers, so the stored bytes 97 66 fd 3d
    // print as 3dfd6697; the last eight bytes print in stored order. The text is 36 characters and
    // its end mark, which fit in 40.
    snprintf(s, sizeof s, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", get_le32(u), get_le16(u + 4),
             get_le16(u + 6), u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
    return s;
}

TEST(bl3_image_types, table_order_uuids_and_exact_names)
{
    const std::pair<const char*, const char*> expected[] = {{"bl30", "3dfd6697-be89-49e8-ae5d-78a140608213"},
                                                            {"bl301", "aabbccdd-abcd-efef-abcd-12345678abcd"},
                                                            {"bl31", "6d08d447-fe4c-4698-9b95-2950cbbd5a00"},
                                                            {"bl32", "89e1d005-dc53-4713-8d2b-500a4b7a3e38"},
                                                            {"bl33", "a7eed0d6-eafc-4bd5-9782-9934f234b6e4"}};
    auto table = zet_bl3_image_types();
    ASSERT_EQ(table.size(), std::size(expected));
    for (size_t i = 0; i < table.size(); ++i) {
        EXPECT_STREQ(table[i].name, expected[i].first);
        EXPECT_EQ(uuid_text(table[i].uuid), expected[i].second);
        // Compares addresses, so the lookup must return the entry of the one shared table and not
        // a copy of it. Callers may therefore hold on to the pointer as the type's identity.
        EXPECT_EQ(zet_bl3_image_type(expected[i].first), &table[i]);
    }
    // The name must match whole and in lower case: a prefix, a longer name or a trailing space
    // finds nothing.
    for (const char* bad : {"BL31", "bl3", "bl310", "", "bl31 "}) EXPECT_EQ(zet_bl3_image_type(bad), nullptr) << bad;
    EXPECT_EQ(zet_bl3_image_type(nullptr), nullptr);
}

TEST(bl3x_hdr, copies_the_load_information_and_the_whole_header)
{
    bytes h = zt::pattern_bytes(80, 3);
    // The buffer starts as 0xEE so that bytes the builder failed to write would show; the zeros
    // expected at 8 to 11 and from 128 on must be written by it.
    bytes b(256, 0xEE);
    zet_bl3x_hdr_build(h.data(), b.data());
    EXPECT_EQ(std::string(b.begin(), b.begin() + 8), "BL3X-HDR");
    EXPECT_EQ(slice(b, 8, 4), bytes(4, 0));
    EXPECT_EQ(get_le32(&b[12]), 256u);
    EXPECT_EQ(slice(b, 16, 8), slice(h, 8, 8));
    EXPECT_EQ(slice(b, 24, 8), slice(h, 16, 8));
    // The fields do not keep the header's order: bytes 32 to 39 come before bytes 24 to 27, which
    // land at 40. The untouched header follows at 48 and ends at 48 + 80 = 128.
    EXPECT_EQ(slice(b, 32, 8), slice(h, 32, 8));
    EXPECT_EQ(slice(b, 40, 4), slice(h, 24, 4));
    EXPECT_EQ(slice(b, 44, 4), slice(h, 40, 4));
    EXPECT_EQ(slice(b, 48, 80), h);
    EXPECT_EQ(slice(b, 128, 128), bytes(128, 0));
}

class lz4_step : public zt::scratch_test {};

TEST_F(lz4_step, header_fields_and_a_block_that_decompresses_back)
{
    // Two of the inputs are multiples of 16 and two are not, which decides the digest field below.
    // For the 307200 random bytes LZ4's worst case is 307200 + 1204 + 16, which is 1220 more than
    // the input.
    const struct {
        const char* what;
        bytes data;
    } inputs[] = {
        {"compressible, multiple of 16", bytes(4096, 'a')},
        {"text, not a multiple of 16", [] {
             // Adds up to 80 + 810 + 1000 = 1890 bytes, two more than a multiple of 16.
             std::string s;
             for (int i = 0; i < 200; ++i) s += "stage " + std::to_string(i) + " ";
             return bytes(s.begin(), s.end());
         }()},
        // Beyond 256 KiB of random bytes, input + 1024 is less than LZ4's worst case.
        {"incompressible 300 KiB", zt::pattern_bytes(300 * 1024, 9)},
        {"one byte", bytes(1, 0x42)},
    };
    for (const auto& in : inputs) {
        SCOPED_TRACE(in.what);
        bytes z;
        ASSERT_EQ(zet_lz4c_form(in.data, zt::fill(), z), 0);
        ASSERT_GE(z.size(), 128u);
        EXPECT_EQ(std::string(z.begin(), z.begin() + 4), "LZ4C");
        EXPECT_EQ(std::string(z.begin() + 92, z.begin() + 96), "LZ4C");
        EXPECT_EQ(get_le16(&z[6]), 128u);
        EXPECT_EQ(get_le32(&z[8]), in.data.size());
        const uint32_t m = get_le32(&z[12]);
        // The compressed block follows the 128-byte header directly and nothing is padded after
        // it, so header and length field together give the exact size.
        EXPECT_EQ(z.size(), 128u + m);
        // The digest of the plain data is stored only when its length is a multiple of 16. For
        // other lengths the field stays zero, and a reader must not take that for a mismatch.
        EXPECT_EQ(slice(z, 16, 32), in.data.size() % 16 ? bytes(32, 0) : sha256(in.data.data(), in.data.size()));
        // A zero at offset 64 bounds the string read on the next line, which then shows that the
        // 16 bytes before it hold no zero.
        EXPECT_EQ(z[48 + 16], 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&z[48])).size(), 16u);
        // The last header field digests the 96 bytes before it, both magics and the lengths
        // included, so it has to be filled in after them. The compressed block is not covered.
        EXPECT_EQ(slice(z, 96, 32), sha256(z.data(), 96));

        // Debian's decoder directly, then our bounds-checked reader.
        bytes plain(in.data.size());
        EXPECT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(&z[128]), reinterpret_cast<char*>(plain.data()),
                                      int(m), int(plain.size())),
                  int(in.data.size()));
        EXPECT_EQ(plain, in.data);
        bytes back;
        ASSERT_EQ(zet_lz4c_decompress(z.data(), z.size(), back), 0);
        EXPECT_EQ(back, in.data);
    }
}

// Builds a good form by hand, with the LZ4 library instead of our writer, and then damages one
// thing at a time in a copy of it.
TEST(lz4c_reader, refuses_short_foreign_overlong_and_damaged_forms)
{
    bytes data = zt::pattern_bytes(3000, 4);
    data.resize(6000, 0);  // half compressible
    // Both digest fields stay zero and the form is still accepted below, so the reader relies on
    // magics, lengths and the decoder, not on the digests.
    bytes z(128, 0);
    put_le32(&z[0], lz4c::magic_value);
    put_le32(&z[92], lz4c::magic_value);
    put_le16(&z[6], 128);
    // Room for LZ4's worst case, so compression cannot fail for want of space; it would return 0
    // if it did.
    bytes packed(size_t(LZ4_compressBound(int(data.size()))));
    int m = LZ4_compress_default(reinterpret_cast<const char*>(data.data()), reinterpret_cast<char*>(packed.data()),
                                 int(data.size()), int(packed.size()));
    ASSERT_GT(m, 0);
    put_le32(&z[8], uint32_t(data.size()));
    put_le32(&z[12], uint32_t(m));
    z.insert(z.end(), packed.begin(), packed.begin() + m);
    bytes out;
    ASSERT_EQ(zet_lz4c_decompress(z.data(), z.size(), out), 0);
    EXPECT_EQ(out, data);

    // 127 bytes are one less than the header, so there is no complete header to look at.
    EXPECT_EQ(zet_lz4c_decompress(z.data(), 127, out), ZET_E_LZ4C_SHORT);
    bytes foreign = z;
    // Only the second magic is broken, which shows that the first one alone does not make a form.
    foreign[92] = 'X';
    EXPECT_EQ(zet_lz4c_decompress(foreign.data(), foreign.size(), out), ZET_E_LZ4C_MAGIC);
    EXPECT_EQ(zet_lz4c_decompress(z.data(), z.size() - 1, out), ZET_E_LZ4C_LENGTH) << "block cut short";
    bytes longer = z;
    // The block decodes without error but gives 6000 bytes where 6001 are claimed, so the
    // decoder's count must be compared with the field.
    put_le32(&longer[8], uint32_t(data.size() + 1));
    EXPECT_EQ(zet_lz4c_decompress(longer.data(), longer.size(), out), ZET_E_LZ4C_DECOMPRESS);
    bytes huge = z;  // a length no block of this size can decompress to is refused before any allocation
    // The block is at most 6039 bytes, LZ4's bound for 6000, and LZ4 yields about 255 bytes for
    // one at best, so some 1.5 MB is the limit against the 2113929216 bytes claimed.
    put_le32(&huge[8], 0x7E000000);
    EXPECT_EQ(zet_lz4c_decompress(huge.data(), huge.size(), out), ZET_E_LZ4C_DECOMPRESS);
    bytes shorter = z;
    put_le32(&shorter[8], uint32_t(data.size() - 1));
    EXPECT_EQ(zet_lz4c_decompress(shorter.data(), shorter.size(), out), ZET_E_LZ4C_DECOMPRESS)
        << "the decoder must not write past the length it was given";
    bytes cut = z;  // a block that ends in the middle of a sequence, with a length field to match
    // The length field is lowered along with the data so that the length test passes and the
    // decoder itself has to notice the damage.
    put_le32(&cut[12], uint32_t(m - 5));
    cut.resize(cut.size() - 5);
    EXPECT_EQ(zet_lz4c_decompress(cut.data(), cut.size(), out), ZET_E_LZ4C_DECOMPRESS);
    // The good decode left 6000 bytes in `out`, so finding it empty shows that a refusal also
    // clears an earlier result.
    EXPECT_TRUE(out.empty());
}

class bl3_workers : public zt::scratch_test {
protected:
    // The encrypted BL3x file of `payload` with a random key.
    static bytes enc(const bytes& payload)
    {
        bytes out;
        // Starts as true, so the false checked below must have been written by the call.
        bool already = true;
        EXPECT_EQ(zet_bl3_encrypt(payload, {}, zt::fill(), out, &already), 0);
        EXPECT_FALSE(already);
        return out;
    }

    // Second-generation sealing with the key file `seal_key`, the key record built from the file
    // `record_key`.
    static int seal(const bytes& encrypted, const std::string& seal_key, const std::string& record_key, bytes& out)
    {
        zet_key_file k;
        // A key that does not load gives its own code back, so a test sees loading and sealing
        // errors through the same return value.
        if (int ret = zet_key_file_load_path(k, seal_key, 1)) return ret;
        const zet_signer signer = k.signer();
        const bytes record = zt::read_file(record_key);
        // The request holds the address of `signer`, which like `k` and `record` lives until the
        // call has returned.
        return zet_bl3_seal(encrypted, {&signer, record}, zt::fill(), out);
    }
};

TEST_F(bl3_workers, decryption_gives_the_padded_payload)
{
    bytes payload = zt::pattern_bytes(1000, 5);
    const bytes e = enc(payload);
    // 1000 bytes are padded to 1024, the next multiple of 512, and the control block adds 512.
    EXPECT_EQ(e.size(), 1536u);
    bytes plain;
    ASSERT_EQ(zet_bl3_decrypt(e, plain), 0);
    // The padding zeros come back with the payload: decryption does not cut the result to the 1000
    // bytes that went in.
    payload.resize(1024, 0);
    EXPECT_EQ(plain, payload);
}

TEST_F(bl3_workers, decryption_refuses_sizes_and_damage)
{
    const bytes e = enc(zt::pattern_bytes(2000, 6));
    const struct {
        const char* what;
        bytes data;
        int code;
    } cases[] = {
        {"not a multiple of 512", bytes(1000, 0), ZET_E_BL3DEC_SIZE},
        {"one sector only", bytes(512, 0), ZET_E_BL3DEC_SIZE},
        {"encrypted length past the end", [&] {
             bytes b = e;
             // 1048576 bytes are claimed, while the file holds 2048 after its control block.
             put_le32(&b[ctrl_blk::encrypted_len], 1u << 20);
             return b;
         }(), ZET_E_BL3DEC_AES},
        {"encrypted length not a multiple of 16", [&] {
             bytes b = e;
             // 1000 fits within the file but is 62 * 16 + 8, half an AES block too many.
             put_le32(&b[ctrl_blk::encrypted_len], 1000);
             return b;
         }(), ZET_E_BL3DEC_AES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bytes out;
        EXPECT_EQ(zet_bl3_decrypt(c.data, out), c.code);
        EXPECT_TRUE(out.empty());
    }
}

// What the kernel and binary signing do: encrypt, then seal with one key that also gives the record.
TEST_F(bl3_workers, second_generation_image_layout_and_openssl_unsealing)
{
    for (const auto& k : keys) {
        SCOPED_TRACE(k.file);
        const bytes plain_file = enc(zt::pattern_bytes(4096, 11));
        const std::string key = fixture(k.file);
        bytes s;
        ASSERT_EQ(seal(plain_file, key, key, s), 0);
        // The payload file is 512 + 4096 = 4608 bytes, so the image has 5776: the record up to
        // 1168, the sealed control block up to 1680, then the payload.
        ASSERT_EQ(s.size(), 1168 + plain_file.size());
        EXPECT_EQ(std::string(s.begin(), s.begin() + 4), "@KEY");
        EXPECT_EQ(get_le32(&s[4]), 1168u);
        EXPECT_EQ(slice(s, 1136, 32), sha256(&s[88], 516));
        EXPECT_EQ(slice(s, 1168 + 512, plain_file.size() - 512), slice(plain_file, 512, plain_file.size() - 512))
            << "the encrypted payload is carried unchanged";

        bytes sealed = slice(s, 1168, 512);
        zet_key_file rsa;
        ASSERT_EQ(zet_key_file_load_path(rsa, key, 1), 0);
        ASSERT_EQ(zet_ctrl_blk_unseal(sealed.data(), rsa.key()), 0);
        EXPECT_EQ(zet_ctrl_blk_check(sealed.data()), 0);
        EXPECT_EQ(slice(sealed, 12, 244), slice(plain_file, 12, 244));

        // Sealing a sealed file fails at the control block check and hands nothing back.
        bytes again;
        // The image begins with its key record, so what stands where a control block is expected
        // has no valid magic.
        EXPECT_EQ(seal(s, key, key, again), ZET_E_CTRL_MAGIC);
        EXPECT_TRUE(again.empty());
    }
}

TEST_F(bl3_workers, second_generation_carries_the_leading_header_in_front)
{
    bytes payload = zt::pattern_bytes(1536, 12);
    // The magic alone makes the first sector count as a leading header; the other bytes remain
    // pattern.
    put_le32(payload.data(), image_header::magic);
    const bytes ef = enc(payload);
    EXPECT_EQ(ef.size(), 1536u) << "the leading sector is not payload";
    // The header's first 80 bytes are kept in the control block. Sealing clears that copy, so it
    // must put them in front of the image or they would be lost.
    EXPECT_EQ(slice(ef, ctrl_blk::header_copy, 80), slice(payload, 0, 80));

    const std::string key = fixture("packages/rsa2048.pkg");
    bytes s;
    ASSERT_EQ(seal(ef, key, key, s), 0);
    // 80 + 1168 + 1536 = 2784 bytes; the key record and what follows it move back by the 80 bytes.
    ASSERT_EQ(s.size(), 80 + 1168 + ef.size());
    EXPECT_EQ(slice(s, 0, 80), slice(payload, 0, 80));
    EXPECT_EQ(std::string(s.begin() + 80, s.begin() + 84), "@KEY");
}

TEST_F(bl3_workers, second_generation_refusals_hand_nothing_back)
{
    const bytes e = enc(zt::pattern_bytes(600, 13));
    const std::string k2048 = fixture("keys/rsa2048.k2a"), txt = fixture("keys/rsa2048.txt"),
                      pub = fixture("keys/rsa2048.k2e");
    const bytes k2048_bytes = zt::read_file(k2048);
    // The seal key is good in both cases, so the refusal comes from the record source or from the
    // input.
    const struct {
        const char* what;
        const bytes& input;
        const char* record;
        int code;
    } cases[] = {
        {"record from a text key file", e, txt.c_str(), ZET_E_BL3_RECORD_SOURCE},
        {"not an encrypted file", k2048_bytes, k2048.c_str(), ZET_E_CTRL_MAGIC},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bytes out;
        EXPECT_EQ(seal(c.input, k2048, c.record, out), c.code);
        EXPECT_TRUE(out.empty());
    }
    bytes out;
    // Calls the sealing directly, because the helper always supplies a signer.
    EXPECT_EQ(zet_bl3_seal(e, {nullptr, k2048_bytes}, zt::fill(), out), ZET_E_BL3SIG2_NO_KEY);
    // A text key may seal while a binary key file gives the record.
    EXPECT_EQ(seal(e, txt, pub, out), 0);
}

}  // namespace

namespace {

// Runs `make` twice under one seed and one pinned time, for a buffer form and a file form that
// must give the same bytes.
template <class Make>
bytes pinned(Make make)
{
    // Build times taken from the clock could differ between the two runs; the variable holds them
    // at one value until the function returns.
    zt::scoped_env epoch("SOURCE_DATE_EPOCH", zt::epoch_seconds);
    // The file form draws from the run's source, as the program does (with its legacy draws); the
    // buffer form from the one it is handed.
    zet_run_fill_source().reseed(4711);
    zet_run_fill_source().set_hook(zet_legacy_draws);
    // Both sources restart from one seed, so whichever of them a form draws from, the same
    // sequence comes out.
    zt::fill().reseed(4711);
    bytes out = make();
    // The hook belongs to the shared source and would otherwise go on acting on the draws of later
    // tests.
    zet_run_fill_source().set_hook(nullptr);
    return out;
}

}  // namespace

// What the boot loader signing calls: the buffer forms give the bytes of the file drivers behind
// the commands (which draw the number a temporary name once drew before they start).
TEST_F(bl3_workers, buffer_forms_give_the_bytes_of_the_file_drivers)
{
    // Runs the same inputs through the file driver and through the request structure, each inside
    // pinned(), and compares the images byte for byte. That holds only while both make the same
    // draws in the same order.
    const std::string pkg = fixture("packages/rsa2048.pkg");
    zet_key_file key;
    ASSERT_EQ(zet_key_file_load_path(key, pkg, 1), 0);
    const zet_signer signer = key.signer();
    const bytes pkg_bytes = zt::read_file(pkg);

    bytes with_header = zt::pattern_bytes(300 * 1024 + 7, 14);
    put_le32(with_header.data(), image_header::magic);
    const struct {
        const char* what;
        bytes payload;
        bool signing, lz4;
    } cases[] = {
        {"signed, leading header, LZ4", with_header, true, true},
        {"signed, more than one piece", zt::pattern_bytes(2 * 1024 * 1024 + 100, 15), true, false},
        {"unsigned", zt::pattern_bytes(5000, 16), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string in = path("in.bin"), out = path("out.sig");
        zt::write_file(in, c.payload);
        const bytes from_file = pinned([&] {
            // Slots not set below stay null, which means the option was not given; a null key slot
            // asks for the unsigned form.
            const char* p[bl3sig_slot::count] = {};
            p[bl3sig_slot::input] = in.c_str();
            p[bl3sig_slot::zetuserkey] = c.signing ? pkg.c_str() : nullptr;
            p[bl3sig_slot::output] = out.c_str();
            p[bl3sig_slot::type] = "bl31";
            p[bl3sig_slot::compress] = c.lz4 ? "lz4" : nullptr;
            EXPECT_EQ(zet_bl3_sign_files(p), 0);
            return zt::read_file(out);
        });
        const bytes from_buffer = pinned([&] {
            // Makes by hand the draw the file driver makes at its start. Without it the buffer
            // form would be one step behind in the sequence and the drawn bytes would differ.
            zet_legacy_before_bl3_image(zt::fill());
            zet_bl3_sign_request r;
            r.payload = c.payload;
            if (c.signing) {
                r.signer = &signer;
                r.key_record_source = pkg_bytes;
                // The AES key is the last 32 bytes of the package; the span only refers to
                // pkg_bytes, which must outlive the request.
                r.aes_key = std::span<const uint8_t>(pkg_bytes).last(32);
                r.type = zet_bl3_image_type("bl31");
            }
            r.compress_lz4 = c.lz4;
            bytes image;
            EXPECT_EQ(zet_bl3_sign(r, zt::fill(), image), 0);
            return image;
        });
        EXPECT_EQ(from_buffer, from_file);
    }

    // Signed mode needs its parts; nothing is handed back without them.
    zet_bl3_sign_request r;
    // Each of the three requests that follow lacks exactly one part, first the AES key, then the
    // type, then the record source, so each code points to one omission.
    r.payload = cases[1].payload;
    r.signer = &signer;
    r.key_record_source = pkg_bytes;
    r.type = zet_bl3_image_type("bl33");
    bytes image;
    EXPECT_EQ(zet_bl3_sign(r, zt::fill(), image), ZET_E_BL3SIG3_KEY_AES);
    r.aes_key = std::span<const uint8_t>(pkg_bytes).last(32);
    r.type = nullptr;
    EXPECT_EQ(zet_bl3_sign(r, zt::fill(), image), ZET_E_BL3SIG3_NO_TYPE);
    r.type = zet_bl3_image_type("bl33");
    r.key_record_source = {};
    EXPECT_EQ(zet_bl3_sign(r, zt::fill(), image), ZET_E_BL3_RECORD_SOURCE);
    EXPECT_TRUE(image.empty());
}

// A payload the sealed form cannot hold is refused before anything is written, and the refusal's
// line goes to the reporter the caller gives: a quiet one keeps stdout empty.
TEST_F(bl3_workers, sealed_payload_refusals_speak_only_through_the_reporter)
{
    bytes with_header = zt::pattern_bytes(3000, 7);
    put_le32(with_header.data(), image_header::magic);
    const struct {
        const char* what;
        bytes payload;
        int code;
        const char* line;
    } cases[] = {
        {"leading image header", with_header, ZET_E_PAYLOAD_SEAL_HEADER,
         "zet log : [in.bin] begins with a leading image header, which cannot be stored here!\n"},
        {"encrypted BL3x file", enc(zt::pattern_bytes(3000, 8)), ZET_E_PAYLOAD_SEAL_ENCRYPTED,
         "zet log : [in.bin] is an encrypted BL3x file already!\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        zet_bl3_seal_request request;
        request.name = "in.bin";
        // Runs a refusal once with each reporter: the code must be the same, and only the printed
        // line may differ.
        for (const bool quiet : {false, true}) {
            bytes out;
            zet_bulk_sink sink(out);
            uint8_t key_digest[sealed_payload::key_digest_size];
            testing::internal::CaptureStdout();
            const int ret = zet_seal_payload_stream(zet_bulk_source(c.payload), request, zt::fill(), sink, key_digest,
                                                    nullptr, quiet ? zet_reporter::quiet() : zet_reporter());
            const std::string printed = testing::internal::GetCapturedStdout();
            EXPECT_EQ(ret, c.code);
            // The line names the payload by the request's `name`, as no file is opened here.
            EXPECT_EQ(printed, quiet ? "" : c.line);
            EXPECT_TRUE(out.empty());
        }
    }
}

// The one reading of how a BL3x image begins, which --sigchk, --info, the check and the description
// all start from: a leading image header counts only when a key record follows it.
TEST(bl3_image_front, finds_the_key_record_behind_each_front_and_nothing_else)
{
    // Builds a zeroed file with 32-bit little-endian words at given offsets; `size` must reach
    // four bytes past the last offset, as 84 does for a word at 80.
    auto with = [](std::initializer_list<std::pair<size_t, uint32_t>> words, size_t size) {
        bytes b(size, 0);
        for (const auto& [at, w] : words) put_le32(b.data() + at, w);
        return b;
    };
    // Only zeros follow the mark, yet the front is found: the BL3X block counts by its mark alone,
    // and the offset behind it is reported without a key record there. A leading image header is
    // held to more.
    bytes bl3x_front(300, 0);
    memcpy(bl3x_front.data(), "BL3X-HDR", 8);
    const struct {
        const char* what;
        bytes file;
        bool found;
        size_t at;
    } cases[] = {
        {"key record first", with({{0, key_record_magic}}, 4), true, 0},
        {"BL3X header block", bl3x_front, true, bl3x_hdr::size},
        {"image header, then a key record", with({{0, image_header::magic}, {80, key_record_magic}}, 84), true, 80},
        {"image header alone", with({{0, image_header::magic}}, 2000), false, 0},
        {"image header, the record cut off", with({{0, image_header::magic}}, 83), false, 0},
        {"a raw binary", zt::pattern_bytes(2000, 9), false, 0},
        {"empty", {}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A value that is none of the expected offsets, so a write on a failed search would show.
        size_t at = 12345;
        EXPECT_EQ(zet_bl3_image_front(c.file, &at), c.found);
        EXPECT_EQ(at, c.found ? c.at : size_t(12345)) << "the offset is set only when found";
    }
}
