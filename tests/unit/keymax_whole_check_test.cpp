// SPDX-License-Identifier: Apache-2.0
// The whole checks of keys on the way in: a signed keymax, a key package and a private key file.
// Keymaxes are changed and then signed again with their own root key, so each change reaches the
// check that is meant to catch it instead of the signature check in front of it.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "format/key_record.h"
#include "format/key_file.h"
#include "keys/keys_errors.h"
#include "support/test_support.h"
#include "crypto/crypto.h"
#include "crypto/rsa_verify.h"
#include "format/key_package.h"
#include "util/failure.h"
#include "util/le_bytes.h"

namespace {

using zt::bytes;
using zt::fixture;

// Puts the keymax, key package and private key checks to work on fixtures with one thing wrong at
// a time. A keymax edit goes through changed(), which alters a copy, writes the header back and
// calls resign, so the file still carries a valid root signature; zet_keymax_check then returns a
// code and leaves the details in zet_failure(). Image offsets are counted from front: the
// 2248-byte image in a 2264-byte file starts at 16. Other tests show that the checks leave rand()
// alone.
constexpr size_t front = signed_image::front_size;

sig_image_hdr header_of(const bytes& kmx)
{
    sig_image_hdr h;
    memcpy(&h, kmx.data() + front, sizeof h);
    return h;
}

// Signs the keymax file again over its header and second range, as its signer does.
void resign(bytes& kmx, zet_key_file& root_key)
{
    uint8_t* image = kmx.data() + front;
    // The range is read from the header as changed, so a length cut by 16 is signed as cut, from
    // 320 up to 2232. The signature slot after the header stays out of the digest, as a signature
    // cannot cover itself. Nothing here checks bounds: a change must keep the second range inside
    // the image.
    const sig_image_hdr h = header_of(kmx);
    uint8_t digest[32];
    zet_sha256 sha;
    sha.update(image, signed_image::header_size);
    sha.update(image + h.range2_start, h.range2_length);
    sha.finish(digest);
    ASSERT_EQ(root_key.signer().sign(digest, image + signed_image::header_size), 0);
}

// The signed keymax fixture: root key 1 (records 0, 2 and 3) is keymax/rsa2048e3.k2a, record 1
// another key; its header names record 0.
class keymax_whole_check : public ::testing::Test {
protected:
    void SetUp() override
    {
        kmx = zt::read_file(fixture("packages/keymax.bin"));
        ASSERT_EQ(root_key.load(zt::read_file(fixture("keymax/rsa2048e3.k2a"))), 0);
    }

    // Header edits have to go through h, which is written back after the change and replaces
    // anything the change put into the header bytes of image. Signing comes last because it reads
    // that header. The member kmx stays as loaded, so cases do not add up.
    bytes changed(const std::function<void(sig_image_hdr&, uint8_t* image)>& change)
    {
        bytes b = kmx;
        sig_image_hdr h = header_of(b);
        change(h, b.data() + front);
        memcpy(b.data() + front, &h, sizeof h);
        resign(b, root_key);
        return b;
    }

    bytes kmx;
    zet_key_file root_key;
};

// The pair starts at 2248 - 416 = 1832 in the image, 1848 in the file. The pointer aims into the
// caller's buffer, so writes change the keymax itself, and index [1] is the user matrix.
keymax_block* root_matrix(uint8_t* image) { return reinterpret_cast<keymax_block*>(image + 2248 - keymax::pair_size); }

TEST_F(keymax_whole_check, each_fault_has_its_own_code_and_the_signed_fixture_passes)
{
    ASSERT_EQ(zet_keymax_check(kmx, "k.kmx"), 0);
    // key_index counts from 0 and the messages from 1, so index 4 is reported as root key 5. The
    // key record at 2240 begins inside the 2248-byte image but has only 8 bytes left there.
    const struct {
        const char* name;
        std::function<void(sig_image_hdr&, uint8_t*)> change;
        int code;
        const char* words;
    } cases[] = {
        {"key index names the other root key", [](sig_image_hdr& h, uint8_t*) { h.key_index = 1; }, ZET_E_KMX_KEY_INDEX,
         "names root key 2, but the keymax is signed by root key 1"},
        {"key index past the matrix", [](sig_image_hdr& h, uint8_t*) { h.key_index = 4; }, ZET_E_KMX_KEY_INDEX,
         "names root key 5"},
        {"signing key not in the root matrix",
         [](sig_image_hdr&, uint8_t* image) {
             // Root key 1 stands in three records, so its digest has to be spoiled in all of them;
             // one left intact would keep the signing key listed.
             for (int i : {0, 2, 3}) root_matrix(image)->records[i].body[0] ^= 1;
         },
         ZET_E_KMX_NOT_ROOT_KEY, "root matrix does not list"},
        {"digest-only image", [](sig_image_hdr& h, uint8_t*) { h.sig_type = 0; }, ZET_E_KMX_IMAGE_HEADER,
         "signature type (RSA): expected 1, found 0"},
        {"image length", [](sig_image_hdr& h, uint8_t*) { h.total_length -= 16; }, ZET_E_KMX_IMAGE_HEADER,
         "signed image length: expected 2248, found 2232"},
        {"signed range short of the end", [](sig_image_hdr& h, uint8_t*) { h.range2_length -= 16; },
         ZET_E_KMX_IMAGE_HEADER, "the signed range ends at 2232"},
        {"signed range starts late", [](sig_image_hdr& h, uint8_t*) { h.range2_start += 16, h.range2_length -= 16; },
         ZET_E_KMX_IMAGE_HEADER, "signed range start: expected 320, found 336"},
        {"matrix pair not at the end", [](sig_image_hdr& h, uint8_t*) { h.payload_offset -= 16; }, ZET_E_KMX_IMAGE_HEADER,
         "the matrix pair is not the last 416 bytes"},
        {"key record past the image", [](sig_image_hdr& h, uint8_t*) { h.key_offset = 2240; }, ZET_E_KMX_IMAGE_HEADER,
         "the key record lies past the image"},
        {"user matrix header", [](sig_image_hdr&, uint8_t* image) { root_matrix(image)[1].hdr.record_count = 3; },
         ZET_E_KMX_RECORD_COUNT, "the user matrix is malformed"},
        {"root matrix record type", [](sig_image_hdr&, uint8_t* image) { root_matrix(image)->records[1].key_type = 2; },
         ZET_E_KMX_RECORD_TYPE, "the root matrix is malformed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bytes b = changed(c.change);
        EXPECT_EQ(zet_keymax_check(b, "k.kmx"), c.code);
        EXPECT_EQ(zet_failure().code, c.code);
        EXPECT_EQ(zet_failure().path, "k.kmx");
        EXPECT_NE(zet_failure().what.find(c.words), std::string::npos) << zet_failure().what;
    }

    bytes flipped = kmx;
    // This hits byte 100 of the signature, and the file is not signed again, so the signature
    // check is the one to refuse it.
    flipped[front + signed_image::header_size + 100] ^= 0x40;
    EXPECT_EQ(zet_keymax_check(flipped, "k.kmx"), ZET_E_KMX_SIGNATURE);
    // 2263 and 2265 lie one byte either side of the right size, so the match must be exact. An
    // empty buffer has no header to read, so the size must be checked first.
    for (size_t size : {size_t(0), size_t(416), size_t(2263), size_t(2265)}) {
        bytes b = kmx;
        b.resize(size);
        EXPECT_EQ(zet_keymax_check(b, "k.kmx"), ZET_E_KMX_FILE_SIZE) << size;
    }
}

// The checks run where drawn numbers decide output bytes: they must draw neither from the run's fill
// source nor from the C library's generator.
// The view of a signed keymax finds the signing key's data where the record the header points at
// places it, and only when the record and the whole key data lie inside the image, up to its last
// byte. Nothing else is checked: the fields are changed without signing again.
TEST_F(keymax_whole_check, the_view_finds_the_key_data_only_inside_the_image)
{
    constexpr uint32_t image_size = 2248, record = 48, key_size = verifier_key::size;
    constexpr size_t data_field = offsetof(key_record_hdr, body) + offsetof(key_record_body, data_offset);
    const uint32_t signed_record = header_of(kmx).key_offset;
    const struct {
        const char* name;
        uint32_t key_offset;
        int data_at;  // -1: as the record holds it
        bool record_inside;
        int key_at;   // -1: no key data
    } cases[] = {
        {"as signed", signed_record, -1, true,
         int(signed_image::key_data_offset + key_data::desc_block_third_generation)},
        {"record ends at the image end", image_size - record, 1000, true, 1000},
        {"record one byte past the end", image_size - record + 1, -1, false, -1},
        {"record far past the end", 0xFFFFFFF0u, -1, false, -1},
        {"key data ends at the image end", signed_record, int(image_size - key_size), true, int(image_size - key_size)},
        {"key data one byte past the end", signed_record, int(image_size - key_size + 1), true, -1},
        {"key data offset at its largest", signed_record, 0xFFFF, true, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bytes b = kmx;
        uint8_t* image = b.data() + front;
        put_le32(image + offsetof(sig_image_hdr, key_offset), c.key_offset);
        if (c.data_at >= 0) put_le16(image + c.key_offset + data_field, uint16_t(c.data_at));
        zet_keymax_view view;
        ASSERT_TRUE(zet_keymax_parse(b, view));
        EXPECT_EQ(view.image, image);
        EXPECT_EQ(view.hdr.key_offset, c.key_offset);
        EXPECT_EQ(view.record_inside, c.record_inside);
        if (c.key_at < 0) {
            EXPECT_EQ(view.key, nullptr);
        } else {
            EXPECT_EQ(view.key, image + c.key_at);
        }
    }
    for (size_t size : {size_t(0), size_t(416), size_t(2263), size_t(2265)}) {
        SCOPED_TRACE(size);
        bytes b = kmx;
        b.resize(size);
        zet_keymax_view view;
        view.key_data_at = 77;
        EXPECT_FALSE(zet_keymax_parse(b, view));
        EXPECT_EQ(view.key_data_at, 77);  // untouched
    }
}

TEST_F(keymax_whole_check, no_check_draws_from_rand)
{
    zet_key_package pkg;
    pkg.bytes = zt::read_file(fixture("packages/rsa4096.pkg"));
    ASSERT_EQ(pkg.user_key.load(pkg.bytes), 0);
    zet_key_file pub;
    ASSERT_EQ(pub.load(zt::read_file(fixture("keys/rsa2048.k2e"))), 0);
    const std::function<int()> checks[] = {
        [&] { return zet_keymax_check(kmx, "k"); },
        [&] { return zet_key_package_verify(pkg, "p"); },
        [&] { return zet_key_private_check(root_key, "k"); },
        [&] { return zet_key_private_check(pub, "k") == ZET_E_KEY_NOT_PRIVATE ? 0 : 1; },
    };
    for (const auto& check : checks) {
        srand(7);
        const int expected = rand();
        srand(7);
        zet_run_fill_source().reseed(7);
        EXPECT_EQ(check(), 0);
        EXPECT_EQ(rand(), expected);
        EXPECT_EQ(zet_run_fill_source().next_int(), zet_fill_source(7).next_int());
    }
}

TEST(private_key_check, every_private_key_form_passes_and_a_public_key_or_mixed_numbers_do_not)
{
    for (const char* name : {"keys/rsa1024.k1a", "keys/rsa2048.3num", "keys/rsa4096.txt",
                             "keymax/rsa1024x.k1a", "packages/rsa2048.pkg"}) {
        zet_key_file key;
        ASSERT_EQ(key.load(zt::read_file(fixture(name))), 0) << name;
        EXPECT_EQ(zet_key_private_check(key, name), 0) << name;
    }
    bytes mixed = zt::read_file(fixture("keys/rsa2048.k2a"));
    const bytes other = zt::read_file(fixture("keymax/rsa2048e3.k2a"));
    // E of another key: the private numbers no longer undo the public operation.
    std::copy(other.begin() + 552, other.begin() + 2 * 552, mixed.begin() + 552);
    for (const bytes& b : {zt::read_file(fixture("keys/rsa2048.k2e")), zt::read_file(fixture("keys/rsa4096.k4e")), mixed}) {
        zet_key_file key;
        ASSERT_EQ(key.load(b), 0);
        EXPECT_EQ(zet_key_private_check(key, "k"), ZET_E_KEY_NOT_PRIVATE);
        EXPECT_EQ(zet_failure().path, "k");
    }
}

TEST(key_package_verify, a_package_must_carry_a_keymax_that_lists_its_user_key)
{
    zet_key_package pkg;
    pkg.bytes = zt::read_file(fixture("packages/rsa2048.pkg"));
    const bytes other = zt::read_file(fixture("keymax/rsa2048e3.k2a"));
    std::copy(other.begin(), other.end(), pkg.bytes.begin());  // a user key the keymax does not list
    // The user key is parsed from the front of the package, so it is loaded only after the swap.
    ASSERT_EQ(pkg.user_key.load(pkg.bytes), 0);
    EXPECT_EQ(zet_key_package_verify(pkg, "p.pkg"), ZET_E_KMX_USER_NOT_LISTED);
    EXPECT_EQ(zet_failure().path, "p.pkg");

    // The user key is still not listed, yet the code expected is the one for size: the length is
    // checked before the lookup.
    pkg.bytes.resize(6000);
    EXPECT_EQ(zet_key_package_verify(pkg, "p.pkg"), ZET_E_MEMBER_KMX_SIZE);
}

}  // namespace
