// SPDX-License-Identifier: Apache-2.0
// The stage signers and encryptors over buffers: where their random bytes come from in the rand
// sequence, the kinds they accept, and what BL2 encryption leaves alone.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "format/signed_stage.h"
#include "format/boot_errors.h"
#include "format/key_file.h"
#include "format/key_package.h"
#include "util/util_errors.h"
#include "support/test_support.h"

namespace {

using zt::bytes;

class boot_stage : public zt::scratch_test {};

// The 16 front bytes are the first 16 draws of the fill source and the key record's stamp takes the
// 17th, so a build seeded with SOURCE_DATE_EPOCH gives the same file every time. The C library's
// rand() after srandom() of the same seed is the reference sequence.
TEST_F(boot_stage, front_bytes_then_the_stamp_in_rand_order)
{
    const std::string pkg = zt::fixture("packages/rsa2048.pkg");
    const bytes package = zt::read_file(pkg), input = zt::pattern_bytes(1000, 1);
    zet_key_file key;
    ASSERT_EQ(key.load(package), 0);
    zet_stage_sign_request req;
    req.input = input;
    req.key = &key;
    req.key_name = pkg.c_str();
    req.keymax = std::span<const uint8_t>(package).subspan(key_package::keymax_offset, 2264);

    bytes f;
    zt::fill().reseed(4711);
    ASSERT_EQ(zet_stage_sign(req, zt::fill(), f, zet_reporter()), 0);
    srandom(4711);
    bytes front(16);
    for (auto& b : front) b = uint8_t(rand() & 0xFF);
    char stamp_rand[32];
    snprintf(stamp_rand, sizeof stamp_rand, "%04d", rand());

    ASSERT_EQ(f.size(), 65536u);
    EXPECT_EQ(bytes(f.begin(), f.begin() + 16), front);
    // The stamp (record body offset 16) is 14 digits of date and time, then the draw's first digits.
    const size_t stamp = 2264 + 576 + 16 + 16;
    EXPECT_EQ(std::string(f.begin() + long(stamp) + 14, f.begin() + long(stamp) + 16), std::string(stamp_rand, 2));

    // The same seed and time, the same file.
    bytes runs[2];
    {
        zt::scoped_env epoch("SOURCE_DATE_EPOCH", zt::epoch_seconds);
        for (auto& run : runs) {
            zt::fill().reseed(4711);
            ASSERT_EQ(zet_stage_sign(req, zt::fill(), run, zet_reporter()), 0);
        }
    }
    EXPECT_EQ(runs[0], runs[1]);
    EXPECT_EQ(std::string(runs[0].begin() + long(stamp), runs[0].begin() + long(stamp) + 14), "20260101000000");
}

TEST_F(boot_stage, only_bl2_bl30_and_bl40_kinds)
{
    const bytes input(4096, 1);
    const uint8_t key[32] = {7};
    zet_stage_sign_request req;
    req.input = input;
    for (int kind : {0x2F, 0x31, 0x41, 1}) {
        SCOPED_TRACE(kind);
        bytes out = {9};
        req.kind = kind;
        EXPECT_EQ(zet_stage_sign(req, zt::fill(), out, zet_reporter()), ZET_E_STAGE_KIND);
        EXPECT_EQ(zet_stage_encrypt(out, kind, key), ZET_E_ENC_KIND);
        EXPECT_EQ(out, bytes{9});
    }
    bytes out;
    req.kind = 0x30;
    ASSERT_EQ(zet_stage_sign(req, zt::fill(), out, zet_reporter()), 0);
    EXPECT_EQ(out.size(), 4096u + 4096u);
}

// BL2 is one chain over the signed file's 65536 bytes: what lies behind stays plain, and a shorter
// file is no signed BL2 file. BL30 and BL40 take whole AES blocks only.
TEST_F(boot_stage, encryption_regions)
{
    const uint8_t key[32] = {1, 2, 3};
    bytes file = zt::pattern_bytes(65536 + 100, 3);
    const bytes plain = file;
    ASSERT_EQ(zet_stage_encrypt(file, 0, key), 0);
    EXPECT_EQ(zt::slice(file, 65536, 100), zt::slice(plain, 65536, 100));
    EXPECT_NE(zt::slice(file, 0, 16), zt::slice(plain, 0, 16));

    bytes short_bl2(65520, 1), odd(4100, 1);
    EXPECT_EQ(zet_stage_encrypt(short_bl2, 0, key), ZET_E_AES_LENGTH);
    EXPECT_EQ(zet_stage_encrypt(odd, 0x30, key), ZET_E_AES_UNIT_ALIGN);
    EXPECT_EQ(zet_stage_encrypt(odd, 0x40, key), ZET_E_AES_DERIVED_UNIT_ALIGN);
    EXPECT_EQ(short_bl2, bytes(65520, 1));
}

// The view of a signed file: the stage's own header is the one at 16 in a digest-only file and the
// one behind the signed keymax in a key-mode file; a file cut before the header it needs does not
// parse and says how long it must be.
TEST_F(boot_stage, view_finds_the_stage_header_of_either_mode)
{
    const bytes package = zt::read_file(zt::fixture("packages/rsa2048.pkg")), input = zt::pattern_bytes(1000, 5);
    zet_key_file key;
    ASSERT_EQ(key.load(package), 0);
    zet_stage_sign_request req;
    req.input = input;
    req.kind = 0x30;
    bytes digest_only, key_mode;
    ASSERT_EQ(zet_stage_sign(req, zt::fill(), digest_only, zet_reporter()), 0);
    req.kind = 0;
    req.key = &key;
    req.keymax = std::span<const uint8_t>(package).subspan(key_package::keymax_offset, 2264);
    ASSERT_EQ(zet_stage_sign(req, zt::fill(), key_mode, zet_reporter()), 0);

    const struct {
        const char* name;
        const bytes& file;
        size_t size;
        bool whole, key_mode;
        size_t image_at, need;
        uint64_t end, payload_at;
    } cases[] = {
        {"digest-only", digest_only, digest_only.size(), true, false, 16, 0, 4096 + 1024, 4096},
        {"key mode", key_mode, key_mode.size(), true, true, 2264, 0, 65536, 4096},
        {"key mode, cut in its own header", key_mode, 2264 + 63, false, true, 2264, 2264 + 64, 0, 0},
        {"digest-only, cut in the header", digest_only, 79, false, false, 16, 80, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zet_stage_view view;
        EXPECT_EQ(zet_stage_parse(std::span<const uint8_t>(c.file).first(c.size), view), c.whole);
        EXPECT_EQ(view.key_mode, c.key_mode);
        EXPECT_EQ(view.image_at, c.image_at);
        EXPECT_EQ(view.need, c.need);
        EXPECT_EQ(view.end, c.end);
        EXPECT_EQ(view.payload_at, c.payload_at);
    }
    EXPECT_EQ(digest_only.size(), 4096u + 1024u);
}

// --info's description of a stage file hands the size check to the caller's function with the
// end the header gives, and leaves a file that is no stage file to the next kind.
TEST_F(boot_stage, description_ends_through_the_callers_size_check)
{
    const bytes input = zt::pattern_bytes(3000, 6);
    zet_stage_sign_request req;
    req.input = input;
    req.kind = 0x40;
    bytes file;
    ASSERT_EQ(zet_stage_sign(req, zt::fill(), file, zet_reporter()), 0);
    static uint64_t seen_end;
    seen_end = 0;
    const zet_stage_file_end record_end = [](std::span<const uint8_t>, uint64_t end, const zet_info_keys&,
                                             zet_info_report& r, const char* what) {
        seen_end = end;
        r.check(what, 0);
    };
    zet_info_report report;
    ASSERT_TRUE(zet_stage_describe(file, zet_info_keys(), report, record_end));
    EXPECT_EQ(report.kind, "bl30");  // in the clear BL40 has BL30's layout
    EXPECT_EQ(seen_end, file.size());
    EXPECT_TRUE(report.ok());

    zet_info_report other;
    EXPECT_FALSE(zet_stage_describe(zt::pattern_bytes(5000, 7), zet_info_keys(), other, record_end));
    EXPECT_EQ(other.kind, "unknown");
    EXPECT_TRUE(other.parts.empty());
}

}  // namespace
