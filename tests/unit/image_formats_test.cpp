// SPDX-License-Identifier: Apache-2.0
// The signed binary and the secure kernel image as their modules build, cut and check them in
// memory: the parts each view gives, the part each check names for a damaged byte, and the messages
// the builds and the upgrade signature's verify mode leave to the reporter they are handed.
#include <cstring>
#include <string>
#include <vector>

#include "commands/upgrade_sig_files.h"
#include "format/key_package.h"
#include "format/image_errors.h"
#include "format/secure_kernel_image.h"
#include "format/signed_binary.h"
#include "keys/signer.h"
#include "support/test_support.h"
#include "util/le_bytes.h"
#include "verify/verify_errors.h"

namespace {

using zt::bytes;
using zt::fixture;

// Builds a signed kernel image and a signed binary in memory from one key package, then parses
// them, checks them, flips single bytes and cuts them short to see which part the check blames.
// The package fixture supplies both the package that signs and the keys that check. failed_part
// reduces a check to one string, which the damage tables compare. The two reporter tests capture
// standard output: the message must appear only when the reporter prints, while the return code
// stays the same.
struct package_fixture {
    zet_key_package pkg;
    zet_package_artefact_keys keys;

    // The load must come first, since the check keys are made from the package's bytes. These are
    // EXPECTs because gtest's fatal assertions cannot be used in a constructor, so a failed load
    // is recorded and the test still runs on.
    package_fixture()
    {
        EXPECT_EQ(zet_upgrade_package_load(fixture("packages/rsa1024.pkg").c_str(), pkg, 1), 0);
        EXPECT_EQ(zet_package_artefact_keys_make(pkg.bytes, keys), 0);
    }
};

// A header-version-0 boot image on 2048-byte pages: a kernel, no ramdisk, a second stage.
bytes boot_image(uint32_t kernel, uint32_t second, uint32_t page_size = android_hdr::page)
{
    // The whole header page starts as zeros, so every field not written below, such as the ramdisk
    // size between the two set here, reads as 0.
    bytes img(android_hdr::page, 0);
    std::memcpy(img.data(), "ANDROID!", android_hdr::magic_size);
    put_le32(&img[android_hdr::size_field[0]], kernel);
    put_le32(&img[android_hdr::size_field[2]], second);
    // Only the header field follows the argument. The pieces below are still padded to
    // android_hdr::page, so a 4096 here gives a header that disagrees with the real layout, which
    // is enough for the refusal test.
    put_le32(&img[android_hdr::page_size], page_size);
    auto piece = [&](uint32_t n, uint32_t seed) {
        const bytes b = zt::pattern_bytes(n, seed);
        img.insert(img.end(), b.begin(), b.end());
        // Rounds the end of each piece up to a full page. With a kernel of 3000 bytes the image
        // grows from 2048 to 5048 and is padded to 6144, so the second stage starts there. An
        // empty piece adds nothing, as the image is already aligned.
        img.resize((img.size() + android_hdr::page - 1) / android_hdr::page * android_hdr::page, 0);
    };
    piece(kernel, 31);
    piece(second, 32);
    return img;
}

// The first part a check failed, or "" when it passed.
std::string failed_part(int (*check)(std::span<const uint8_t>, const zet_artefact_keys&, zet_artefact_result&),
                        const bytes& file, const zet_artefact_keys& keys)
{
    // The return code is dropped on purpose: the result object carries the part's name, and that
    // is what the tables compare.
    zet_artefact_result result;
    check(file, keys, result);
    return result.failed_part();
}

TEST(secure_kernel_image, the_view_gives_the_pieces_the_check_opens_and_names_each_damaged_part)
{
    package_fixture k;
    bytes image;
    ASSERT_EQ(zet_kernel_image_sign(boot_image(3000, 100), "boot.img", k.pkg, zet_run_fill_source(), image,
                                    zet_reporter::quiet()),
              0);

    zet_secure_kernel_view v;
    ASSERT_EQ(zet_secure_kernel_parse(image, v), 0);
    EXPECT_EQ(v.header_page.size(), android_hdr::page);
    // piece_count counts the pieces present, while the pieces array keeps a fixed slot for each
    // role. The second stage therefore stays at index 2 even when slot 1 is empty.
    EXPECT_EQ(v.piece_count, 2u);  // the ramdisk is absent
    EXPECT_EQ(v.pieces_end, image.size() - upgrade_sig_blk::size);
    EXPECT_EQ(v.pieces[0].offset, android_hdr::page);
    EXPECT_EQ(v.pieces[0].plain_size, 3000u);
    EXPECT_EQ(v.pieces[1].plain_size, 0u);
    EXPECT_EQ(v.pieces[2].plain_size, 100u);
    // The second stage is the last piece, so its stored end must meet pieces_end with no gap.
    // Widening before the addition keeps the sum from wrapping at 32 bits.
    EXPECT_EQ(uint64_t(v.pieces[2].offset) + v.pieces[2].stored, v.pieces_end);
    EXPECT_TRUE(zet_secure_kernel_page_signed(k.keys.keys.user_key, v.header_page));
    // The undamaged image has to pass first, otherwise a part named in the table below would prove
    // nothing about the flipped byte.
    EXPECT_EQ(failed_part(zet_kernel_image_check, image, k.keys.keys), "");

    const struct {
        size_t at;  // the byte flipped
        const char* part;
    } cases[] = {
        {100, "header page"},                          // a byte the page signature covers
        {secure_kernel_hdr::signature_at + 5, "header page"},  // the signature itself
        {v.pieces[0].offset + 700, "kernel"},
        {v.pieces[2].offset + 3, "second stage"},
        {image.size() - 1, "upgrade signature"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        // Each row damages a fresh copy, so exactly one bit differs from the good image and the
        // named part can only come from that bit.
        bytes bad = image;
        bad[c.at] ^= 0x10;
        EXPECT_EQ(failed_part(zet_kernel_image_check, bad, k.keys.keys), c.part);
    }

    // One byte short of a header page and an upgrade signature: nothing is read past the end.
    const bytes cut(image.begin(), image.begin() + long(android_hdr::page + upgrade_sig_blk::size - 1));
    // This parse may overwrite v, so it comes after the table above has taken its offsets from it.
    EXPECT_EQ(zet_secure_kernel_parse(cut, v), ZET_E_ART_SHORT);
    EXPECT_EQ(failed_part(zet_kernel_image_check, cut, k.keys.keys), "layout");
}

TEST(secure_kernel_image, a_refusal_is_told_on_the_reporter_it_is_handed_only)
{
    package_fixture k;
    // The header claims 4096-byte pages, which the signer must refuse before it writes any output.
    const bytes img = boot_image(3000, 0, 4096);
    const std::string message = "zet log : [boot.img] has a page size of 4096, only 2048 is supported!\n";
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet);
        bytes out;
        testing::internal::CaptureStdout();
        // The return code is kept and compared after the capture ends, because a failing EXPECT
        // prints to standard output and would be swallowed by the capture.
        const int ret = zet_kernel_image_sign(img, "boot.img", k.pkg, zet_run_fill_source(), out,
                                              zet_reporter().quiet_if(quiet));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), quiet ? "" : message);
        EXPECT_EQ(ret, ZET_E_IMGSIG_PAGE_SIZE);
        EXPECT_TRUE(out.empty());
    }
}

TEST(signed_binary, the_view_cuts_the_three_parts_and_the_check_names_each_damaged_one)
{
    package_fixture k;
    const bytes payload = zt::pattern_bytes(5000, 41);
    bytes file;
    // The sink writes into file, so the finished binary is read from there once the build returns.
    zet_bulk_sink sink(file);
    ASSERT_EQ(zet_signed_binary_build_stream(zet_bulk_source(payload), "payload.bin", k.pkg, zet_run_fill_source(), sink),
              0);
    uint8_t block[upgrade_sig_blk::size];
    // The block is computed over the file as it stands and appended afterwards. Appending first
    // would make the signed content include the block itself.
    ASSERT_EQ(zet_upgrade_sig_block(k.pkg, zet_bulk_source(file), zet_run_fill_source(), block), 0);
    file.insert(file.end(), block, block + sizeof block);

    zet_signed_binary_view v;
    ASSERT_EQ(zet_signed_binary_parse(file, v), 0);
    // Addresses are compared, not contents: the view points into file and owns no copy. Resizing
    // file while v is in use would leave these spans dangling.
    EXPECT_EQ(v.key_digest.data(), file.data());
    EXPECT_EQ(v.sealed.data(), file.data() + signed_binary::sealed);
    EXPECT_EQ(v.upgrade.data() + v.upgrade.size(), file.data() + file.size());
    // The offset of the sealed part plus the two sizes add up to the whole file, so no byte lies
    // outside the three parts.
    EXPECT_EQ(signed_binary::sealed + v.sealed.size() + v.upgrade.size(), file.size());
    // The key digest the build patched in is the package's.
    uint8_t digest[32];
    zet_sealed_key_digest(k.keys.keys.user_key, digest);
    EXPECT_EQ(std::memcmp(digest, v.key_digest.data(), sizeof digest), 0);
    EXPECT_EQ(failed_part(zet_binsig_check, file, k.keys.keys), "");

    const struct {
        size_t at;
        const char* part;
    } cases[] = {
        {3, "key digest"},
        {signed_binary::sealed + 10, "control block"},
        {signed_binary::sealed + ctrl_blk::size + 100, "control block"},  // the payload's digest
        {file.size() - upgrade_sig_blk::size + 1, "upgrade signature"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        bytes bad = file;
        bad[c.at] ^= 0x01;
        EXPECT_EQ(failed_part(zet_binsig_check, bad, k.keys.keys), c.part);
    }

    // Parsing asks only for min_size bytes, while the check also asks that the sealed part reach
    // min_sealed. The last row leaves the sealed part at min_sealed - 1 bytes, so it parses with 0
    // and still fails as layout.
    const struct {
        size_t size;
        int parse;
        const char* part;
    } sizes[] = {
        {signed_binary::min_size - 1, ZET_E_ART_SHORT, "layout"},
        {signed_binary::min_size, 0, "layout"},  // a control block without a payload sector
        {signed_binary::sealed + signed_binary::min_sealed + upgrade_sig_blk::size - 1, 0, "layout"},
    };
    for (const auto& c : sizes) {
        SCOPED_TRACE(c.size);
        const bytes cut(file.begin(), file.begin() + long(c.size));
        EXPECT_EQ(zet_signed_binary_parse(cut, v), c.parse);
        EXPECT_EQ(failed_part(zet_binsig_check, cut, k.keys.keys), c.part);
    }
}

class upgrade_sig_reporter : public zt::scratch_test {};

TEST_F(upgrade_sig_reporter, verify_mode_says_the_part_that_differs_only_on_a_reporter_that_prints)
{
    const std::string pkg = fixture("packages/rsa1024.pkg");
    const std::string f = path("f.bin");
    zt::write_file(f, zt::pattern_bytes(4096, 43));
    // Arguments are placed by slot. A null third slot makes the call sign the file, and the verify
    // word in the same slot, used further down, makes it compare instead.
    const char* sign[upgsig_slot::count] = {f.c_str(), pkg.c_str(), nullptr};
    ASSERT_EQ(zet_upgrade_sig_file(sign, zet_reporter::quiet()), 0);
    // The content changed behind the block: the digest it binds no longer holds.
    bytes file = zt::read_file(f);
    // Byte 7 lies in the 4096 bytes of content, so the block itself stays intact and only its
    // match with the content is broken.
    file[7] ^= 1;
    zt::write_file(f, file);

    const char* verify[upgsig_slot::count] = {f.c_str(), pkg.c_str(), zet_upgrade_verify_word};
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet);
        testing::internal::CaptureStdout();
        // The code must be the same in both rounds: a quiet reporter drops the line but not the
        // refusal.
        EXPECT_EQ(zet_upgrade_sig_file(verify, zet_reporter().quiet_if(quiet)), ZET_E_UPG_IMG_CORRUPT);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), quiet ? "" : "zet log: IMG corrupt!\n");
    }
}

}  // namespace
