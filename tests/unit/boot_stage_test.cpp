// SPDX-License-Identifier: Apache-2.0
// The stage signers and encryptors over buffers: where their random bytes come from in the rand
// sequence, the kinds they accept, and what BL2 encryption leaves alone.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "format/signed_stage.h"
#include "format/boot_errors.h"
#include "format/key_package.h"
#include "util/util_errors.h"
#include "keys/signer.h"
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
    ASSERT_EQ(zet_stage_sign(req, zt::fill(), f), 0);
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
            ASSERT_EQ(zet_stage_sign(req, zt::fill(), run), 0);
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
        EXPECT_EQ(zet_stage_sign(req, zt::fill(), out), ZET_E_STAGE_KIND);
        EXPECT_EQ(zet_stage_encrypt(out, kind, key), ZET_E_ENC_KIND);
        EXPECT_EQ(out, bytes{9});
    }
    bytes out;
    req.kind = 0x30;
    ASSERT_EQ(zet_stage_sign(req, zt::fill(), out), 0);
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

}  // namespace
