// SPDX-License-Identifier: Apache-2.0
// Key records and keymax checks, with the Montgomery values and digests recomputed independently.
#include <cstring>

#include "format/key_record.h"
#include "keys/keys_errors.h"
#include "support/test_support.h"
#include "util/le_bytes.h"

namespace {

using zt::bytes;

// Builds key records from RSA key files and compares their fields, digests and Montgomery values
// with numbers worked out by sha256sum and python3, then feeds damaged keymax blocks to the header
// check and the digest lookup. build() returns the record, the data block and the builder's result
// together, and the tests read the block by fixed offsets. The keymax tests run the program to
// sign a keymax in the scratch directory and patch copies of it. In that file the root matrix
// starts at 1848 and the user matrix at 2056.
struct built {
    key_record_hdr rec;
    bytes data;
    int result;
};

// A key path that does not exist gives an empty file to the builder instead of stopping the test.
// block_offset is only a number recorded in the body; the block itself is always written at the
// start of data.
built build(bool v3, int hash_only, const std::string& key, int block_offset = 624)
{
    built b;
    zet_place_key_record(&b.rec);
    b.data.assign(key_data::max_block, 0xEE);  // not zero: shows which bytes the builder writes
    const bytes file = zt::exists(key) ? zt::read_file(key) : bytes();
    // The same seed in each build, so a difference between two builds cannot come from the filler.
    zet_fill_source fill(1);
    b.result = zet_build_key_record(v3 ? zet_key_generation::third : zet_key_generation::second, hash_only, file,
                                    b.data.data(), &b.rec, block_offset, &fill);
    return b;
}

std::string sha256_of(const bytes& data, const std::string& dir)
{
    zt::write_file(dir + "/digest.in", data);
    // sha256sum prints the digest as 64 hex digits before the file name, so the rest of the line
    // is cut off. Each call overwrites digest.in.
    return zt::run_shell("sha256sum digest.in", dir).out.substr(0, 64);
}

// python3 big integers as the independent arithmetic: R^2 mod N and -N^-1 mod 2^32.
std::pair<std::string, uint32_t> montgomery(const bytes& n_le, const std::string& dir)
{
    zt::write_file(dir + "/n.bin", n_le);
    // With L the modulus length in bytes, R is 2^(8L), so R^2 is 2^(16L): for 256 bytes that is
    // 2^4096. The result is written little-endian, the order the record uses, to allow a direct
    // hex comparison.
    auto r = zt::run_shell(
        "python3 -c \"import sys; d=open('n.bin','rb').read(); n=int.from_bytes(d,'little'); L=len(d);"
        "print((pow(2,16*L,n)).to_bytes(L,'little').hex(), (-pow(n,-1,2**32))%2**32)\"",
        dir);
    EXPECT_EQ(r.status, 0) << r.err;
    auto space = r.out.find(' ');
    return {r.out.substr(0, space), uint32_t(std::stoul(r.out.substr(space + 1)))};
}

class key_record : public zt::scratch_test {};

TEST_F(key_record, full_third_generation_records_of_all_sizes)
{
    const struct {
        const char* key;
        size_t modulus;
        int type;
        uint32_t tag;
    } cases[] = {
        {"keys/rsa1024.k1a", 128, 1, 0x41533152},
        {"keys/rsa2048.k2a", 256, 2, 0x41533252},
        {"keys/rsa4096.k4a", 512, 3, 0x41533452},
        {"keys/rsa2048.k2e", 256, 2, 0x41533252},  // the public-key file serves as well
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        bytes file = zt::read_file(zt::fixture(c.key));
        built b = build(true, 0, zt::fixture(c.key));
        // The block is 5 descriptors of 8 bytes, 40 in all, then 512 + 4 + 512 + 4 + 4 = 1036
        // bytes of key data, which makes 1076 for each key size.
        ASSERT_EQ(b.result, 1076);
        EXPECT_EQ(b.rec.key_type, c.type);
        EXPECT_EQ(b.rec.type_tag, c.tag);
        EXPECT_EQ(b.rec.record_size, 48u + 1076);

        key_record_body body;
        memcpy(&body, b.rec.body, sizeof body);
        EXPECT_EQ(body.item_count, 5);
        EXPECT_EQ(body.desc_size, 8);
        EXPECT_EQ(body.block_offset, 624);
        EXPECT_EQ(body.block_size, 1076);
        // The data offset counts from the same origin as the block offset: 624 plus 40 bytes of
        // descriptors is 664.
        EXPECT_EQ(body.data_offset, 664);
        EXPECT_EQ(body.data_size, 1036);
        // The stamp changes from build to build, so only its form can be tested.
        for (char ch : body.stamp) EXPECT_TRUE(ch >= '0' && ch <= '9');

        // Descriptors: tag, offset, length of N, E, R^2 mod N, n0inv, word count.
        const uint16_t desc[5][3] = {{1, 40, 512}, {2, 552, 4}, {9, 556, 512}, {13, 1068, 4}, {2, 1072, 4}};
        // The offsets follow from the lengths: N at 40 ends at 552, E at 556, R^2 mod N at 1068,
        // n0inv at 1072 and the word count at 1076, the end of the block.
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(get_le16(&b.data[8 * i]), desc[i][0]);
            EXPECT_EQ(get_le16(&b.data[8 * i + 2]), desc[i][1]);
            EXPECT_EQ(get_le16(&b.data[8 * i + 4]), desc[i][2]);
            EXPECT_EQ(get_le16(&b.data[8 * i + 6]), 0);
        }
        bytes n(file.begin(), file.begin() + long(c.modulus));
        EXPECT_EQ(bytes(b.data.begin() + 40, b.data.begin() + 40 + long(c.modulus)), n);
        // N has 512 bytes of room whatever its size, and the unused part must be zero because the
        // digest covers it. A 128-byte modulus leaves 384 zero bytes here.
        EXPECT_EQ(bytes(b.data.begin() + 40 + long(c.modulus), b.data.begin() + 552), bytes(512 - c.modulus, 0));
        EXPECT_EQ(get_le32(&b.data[552]), 65537u);
        auto [rr, n0inv] = montgomery(n, dir());
        // R follows the real modulus length, not the 512-byte room, so only the first c.modulus
        // bytes are compared and the rest must be zero.
        EXPECT_EQ(zt::to_hex(&b.data[556], c.modulus), rr);
        EXPECT_EQ(bytes(b.data.begin() + 556 + long(c.modulus), b.data.begin() + 1068), bytes(512 - c.modulus, 0));
        EXPECT_EQ(get_le32(&b.data[1068]), n0inv);
        // The count is in 32-bit words of the real modulus, such as 256 / 4 = 64, and tells a
        // reader how much of the padded room is used.
        EXPECT_EQ(get_le32(&b.data[1072]), c.modulus / 4);
        EXPECT_EQ(b.data[1076], 0xEE);  // nothing written past the block
    }
}

TEST_F(key_record, hash_only_records_carry_the_digest_of_the_key_data)
{
    const std::string key = zt::fixture("keys/rsa2048.k2a");
    built full1 = build(true, 0, key), full2 = build(true, 0, key);
    built hash1 = build(true, 1, key), hash2 = build(true, 1, key);

    EXPECT_EQ(hash1.result, 0);
    EXPECT_EQ(hash1.rec.key_type, 6);
    EXPECT_EQ(hash1.rec.type_tag, 0x41483252u);  // "R2HA"
    // A hash-only record stands alone: its size is the 48-byte record with no data block added,
    // and the builder returns 0.
    EXPECT_EQ(hash1.rec.record_size, 48u);
    // Whole records can be compared here, because the body holds a digest in place of the stamp
    // that a full record carries.
    EXPECT_EQ(memcmp(&hash1.rec, &hash2.rec, sizeof hash1.rec), 0);
    // The digest starts at byte 40, after the descriptors, and runs to the end of the block, so it
    // covers the padded key data only.
    EXPECT_EQ(zt::to_hex(hash1.rec.body, 32), sha256_of(bytes(full1.data.begin() + 40, full1.data.begin() + 1076), dir()));

    // Two full builds differ in their stamps only.
    EXPECT_EQ(full1.data, full2.data);
    // Only the first 32 bytes are compared, since the stamp lies after them.
    EXPECT_EQ(memcmp(&full1.rec, &full2.rec, 32), 0);

    // An RSA-1024 record has the same 1036 bytes of key data and a hash-only type 5.
    built small = build(true, 1, zt::fixture("keys/rsa1024.k1a"));
    EXPECT_EQ(small.rec.key_type, 5);
    EXPECT_EQ(small.rec.type_tag, 0x41483152u);  // "R1HA"
}

TEST_F(key_record, second_generation_digest_covers_modulus_and_exponent_only)
{
    const std::string key = zt::fixture("keys/rsa2048.k2a");
    bytes file = zt::read_file(key);
    built v2 = build(false, 1, key), v3 = build(true, 1, key);
    EXPECT_EQ(v2.rec.key_type, 6);
    // In the key file each number has a slot of 552 bytes, so E begins at 552. The digest takes
    // the 256 bytes of N and 4 bytes of E without padding.
    const bytes n_e = zt::cat(bytes(file.begin(), file.begin() + 256), bytes(file.begin() + 552, file.begin() + 556));
    EXPECT_EQ(zt::to_hex(v2.rec.body, 32), sha256_of(n_e, dir()));
    EXPECT_NE(memcmp(v2.rec.body, v3.rec.body, 32), 0);

    built full = build(false, 0, key, 100);
    // Two descriptors of 8 bytes, 256 bytes of N and 4 of E make 276. With the block offset of
    // 100, the data then starts at 116 and is 260 bytes long.
    EXPECT_EQ(full.result, 276);
    key_record_body body;
    memcpy(&body, full.rec.body, sizeof body);
    EXPECT_EQ(body.item_count, 2);
    EXPECT_EQ(body.data_offset, 116);
    EXPECT_EQ(body.data_size, 260);
}

TEST_F(key_record, unusable_key_files_give_type_0_without_overruns)
{
    bytes good = zt::read_file(zt::fixture("keys/rsa2048.k2a"));
    // Overwrites the word count at byte 544 of a number's slot, slot 0 being N and slot 1 E. The
    // 544 bytes before it hold 136 words, so 137 is the first count that runs past them.
    auto with_word = [&](size_t slot, uint32_t w) {
        bytes b = good;
        put_le32(&b[slot * 552 + 544], w);
        return b;
    };
    const struct {
        const char* name;
        bytes data;
    } cases[] = {
        {"1920-byte three-number file", bytes(good.begin(), good.begin() + 1920)},
        {"text-sized file", bytes(good.begin(), good.begin() + 1000)},
        {"modulus word count 0", with_word(0, 0)},
        {"modulus word count 137", with_word(0, 137)},
        {"modulus word count negative", with_word(0, 0x80000000u)},
        {"exponent word count 0", with_word(1, 0)},
        {"exponent word count past the key information", with_word(1, 257)},
        {"items past the record room", [&] { bytes b = with_word(0, 136); put_le32(&b[552 + 544], 256); return b; }()},
        {"modulus not odd", [&] { bytes b = good; b[0] &= 0xFE; return b; }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zt::write_file(path("bad.key"), c.data);
        for (bool v3 : {true, false}) {
            for (int hash_only : {0, 1}) {
                built b = build(v3, hash_only, path("bad.key"));
                // Second-generation records hold no Montgomery values, so an even N goes unnoticed
                // there. The inverse of N modulo 2^32 exists only for an odd N, which is why the
                // third generation must refuse it.
                if (!v3 && std::string(c.name) == "modulus not odd") continue;  // no arithmetic there
                EXPECT_EQ(b.result, 0);
                // The type is what marks a refusal: a hash-only build that succeeds returns 0 as
                // well.
                EXPECT_EQ(b.rec.key_type, 0) << v3 << hash_only;
                EXPECT_EQ(b.rec.type_tag, 0u);
            }
        }
    }
    // The private-key file has no exponent of its own, so no record can be built from it.
    EXPECT_EQ(build(true, 1, zt::fixture("keys/rsa2048.k2d")).rec.key_type, 0);
}

// A signed keymax made from the fixtures, for the header checks.
bytes signed_keymax(const std::string& dir)
{
    const std::string k = zt::fixture("keys/rsa2048.k2a");
    auto r = zt::run_program({"--keysig", "--rkey1", zt::fixture("keys/rsa1024.k1e"), "--rkey2", k, "--ukey1", k,
                              "--skey", k, "--output", "kmx.bin"},
                             dir);
    EXPECT_EQ(r.status, 0) << r.out;
    return zt::read_file(dir + "/kmx.bin");
}

TEST_F(key_record, root_key_hash_and_its_refusals)
{
    bytes kmx = signed_keymax(dir());
    // The offsets used below rely on this size, so a different one ends the test before anything
    // is read.
    ASSERT_EQ(kmx.size(), keymax::signed_file_size);
    uint8_t digest[32];
    ASSERT_EQ(zet_load_sha2_from_keymax(kmx.data(), digest, keymax::root), 0);
    bytes four_digests;
    // Each record has 16 bytes before its 32-byte body. The root key hash is taken over the four
    // bodies joined in order, 128 bytes, without the matrix header or the record headers.
    for (int i = 0; i < 4; ++i) four_digests.insert(four_digests.end(), kmx.begin() + 1848 + 16 + 48 * i + 16,
                                                    kmx.begin() + 1848 + 16 + 48 * i + 48);
    EXPECT_EQ(zt::to_hex(digest, 32), sha256_of(four_digests, dir()));

    // Offsets count from the start of the root matrix, and each call patches a new copy of the
    // signed keymax.
    auto patched = [&](size_t at, std::initializer_list<uint8_t> value) {
        bytes b = kmx;
        std::copy(value.begin(), value.end(), b.begin() + 1848 + long(at));
        return b;
    };
    // The header is 16 bytes and each record 48, with the type at byte 9 of a record. So 16 + 48 +
    // 9 is the type of the second record and 16 + 3 * 48 + 9 that of the fourth. The bytes 1, 0x40
    // are little-endian for 16385.
    const struct {
        const char* name;
        bytes data;
        int code;
    } cases[] = {
        {"magic", patched(0, {'@', 'K', 'M', 'Y'}), ZET_E_KMX_MAGIC},
        {"version", patched(4, {2}), ZET_E_KMX_VERSION},
        {"header size", patched(6, {17, 0}), ZET_E_KMX_HEADER_SIZE},
        {"block size 16", patched(8, {16, 0, 0, 0}), ZET_E_KMX_BLOCK_SMALL},
        {"block size 16385", patched(8, {1, 0x40, 0, 0}), ZET_E_KMX_BLOCK_LARGE},
        {"record count", patched(12, {3}), ZET_E_KMX_RECORD_COUNT},
        {"record size", patched(13, {47}), ZET_E_KMX_RECORD_SIZE},
        {"full record", patched(16 + 48 + 9, {2}), ZET_E_KMX_RECORD_TYPE},
        {"no record", patched(16 + 3 * 48 + 9, {0}), ZET_E_KMX_RECORD_TYPE},
    };
    for (const auto& c : cases) {
        uint8_t out[32];
        // A known pattern shows whether a refused call wrote part of a digest before it failed.
        memset(out, 0xA5, sizeof out);
        EXPECT_EQ(zet_load_sha2_from_keymax(c.data.data(), out, keymax::root), c.code) << c.name;
        EXPECT_EQ(bytes(out, out + 32), bytes(32, 0xA5)) << c.name;  // untouched on failure
        keymax_block block;
        memcpy(&block, c.data.data() + 1848, sizeof block);
        // The plain header check looks at the header only.
        bool header_case = c.code != ZET_E_KMX_RECORD_TYPE;
        // The two record-type rows must pass here with 0, since their headers are intact. A caller
        // that needs hash-only records cannot rely on this check alone.
        EXPECT_EQ(zet_tq_verify_key_matrix(&block), header_case ? -1 : 0) << c.name;
    }
    EXPECT_EQ(zet_load_sha2_from_keymax(nullptr, digest, keymax::root), ZET_E_KMX_NO_BUFFER);
}

TEST_F(key_record, digest_lookup_stays_inside_the_block)
{
    bytes kmx = signed_keymax(dir());
    keymax_block block;
    memcpy(&block, kmx.data() + 2056, sizeof block);  // the user matrix
    uint8_t digest[32];
    // The digest comes from the last of the four records, so a lookup that accepts it must handle
    // the end of the block.
    memcpy(digest, block.records[3].body, 32);
    EXPECT_EQ(zet_key_match_check(&block, digest), 0);
    digest[0] ^= 1;
    EXPECT_EQ(zet_key_match_check(&block, digest), -1);
    // A second flip of the same bit restores the true digest, so the next refusal comes from the
    // record count of 0 alone.
    digest[0] ^= 1;
    block.hdr.record_count = 0;
    EXPECT_EQ(zet_key_match_check(&block, digest), -1);
    // A count byte beyond the four records is held to the block (the sanitizer run shows no overrun).
    auto heap_block = std::make_unique<keymax_block>(block);
    // Taken at its word, a count of 255 would run to 16 + 255 * 48 = 12256 bytes, far past a block
    // of 208. On the heap such a read lands outside its own allocation, where the sanitizer can
    // see it.
    heap_block->hdr.record_count = 255;
    uint8_t other[32] = {};
    // A digest that matches no record makes the search go on to its limit, where a match could end
    // it early.
    EXPECT_EQ(zet_key_match_check(heap_block.get(), other), -1);
    EXPECT_EQ(zet_key_match_check(heap_block.get(), digest), 0);
}

}  // namespace
