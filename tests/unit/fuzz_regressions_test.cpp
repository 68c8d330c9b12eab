// SPDX-License-Identifier: Apache-2.0
// Inputs the fuzz targets of fuzz/ once found faults with (tests/fixtures/fuzz-regressions/<target>/),
// each fed to the code it broke the way its target feeds it. Under the sanitizer build a relapse
// is a crash here.
#include <cstdlib>

#include "format/boot_loader.h"
#include "commands/boot_loader_output.h"
#include "commands/efuse_commands.h"
#include "format/efuse_pattern.h"
#include "format/efuse_errors.h"
#include "format/bl3x_encrypted.h"
#include "format/key_file.h"
#include "support/test_support.h"
#include "crypto/crypto.h"
#include "util/failure.h"

namespace {

using zt::bytes;

class fuzz_regressions : public zt::scratch_test {};

// ddr_fw: a DDR firmware file of digest and descriptor alone (no data): its empty area was copied
// from a vector without storage. It is taken as an entry with an area of 0 bytes.
TEST_F(fuzz_regressions, ddr_file_without_data_is_assembled)
{
    const bytes input = zt::read_file(zt::fixture("fuzz-regressions/ddr_fw/descriptor-only"));
    ASSERT_FALSE(input.empty());
    bytes file(input.begin() + 1, input.end());  // the target's first byte: bit 0 = make the digest match
    ASSERT_EQ(file.size(), 96u);
    if (input[0] & 1) zet_sha256_digest(file.data() + 32, file.size() - 32, file.data());
    zt::write_file(path("ddr.fw"), file);
    zt::write_file(path("bl2.bin"), zt::pattern_bytes(20000, 1));
    auto r = zt::run_program({"--bl2sig", "--input", "bl2.bin", "--output", "bl2.pkg"}, dir());
    ASSERT_EQ(r.status, 0) << r.out;

    const std::string bl2 = path("bl2.pkg"), ddr = path("ddr.fw"), out = path("boot.img");
    const char* rec[bootmk_slot::count] = {};
    rec[bootmk_slot::bl2] = bl2.c_str();
    rec[bootmk_slot::ddrfw0] = ddr.c_str();
    rec[bootmk_slot::output] = out.c_str();
    ASSERT_EQ(zet_boot_make_files(rec), 0);
    // The DDR table of the header: one entry (count at 65536 + 6036), behind the header, of 0 bytes.
    const bytes img = zt::read_file(out);
    ASSERT_EQ(img.size(), 65536u + 16384u);  // no stage, and the DDR area takes no room
    EXPECT_EQ(img[65536 + 6036], 1);
    EXPECT_EQ(img[65536 + 6048 + 8] | img[65536 + 6048 + 9] << 8, 16384);
    EXPECT_EQ(zt::slice(img, 65536 + 6048 + 12, 4), bytes(4, 0));
}

// efsgen: a ready encrypted BL3x file cut to 419 bytes, whose control block still passes its
// check: sealing that block wrote past the end of the data. It is refused, naming the input.
TEST_F(fuzz_regressions, ready_eFuse_file_cut_short_is_refused)
{
    const bytes input = zt::read_file(zt::fixture("fuzz-regressions/efsgen/ready-file-cut-short"));
    ASSERT_FALSE(input.empty());
    ASSERT_EQ(input[0] & 7, 7) << "the target's first byte: the rest as it is, for --efsgen --input";
    const bytes pattern(input.begin() + 1, input.end());
    ASSERT_LT(pattern.size(), ctrl_blk::size);
    ASSERT_EQ(zet_ctrl_blk_check(zt::cat(pattern, bytes(ctrl_blk::size - pattern.size(), 0)).data()), 0);

    setenv(zet_device_key_env, zt::fixture(zt::device_key_fixture).c_str(), 1);
    zet_key_file key;
    ASSERT_EQ(zet_device_key_load(key, zt::fill(), zet_reporter::quiet()), 0);
    unsetenv(zet_device_key_env);
    std::vector<uint8_t> encrypted;
    EXPECT_EQ(zet_efsgen_encrypt(pattern, key, zt::fill(), encrypted, "input.efuse", "input"), ZET_E_EFENC_NOT_WHOLE);
    EXPECT_TRUE(encrypted.empty());
    EXPECT_EQ(zet_failure().path, "input");
}

// key_file: an eight-number key file whose information block names a token that cannot be opened.
// The load failed, yet the key stayed marked as a binary form, ready for its fast computation.
TEST_F(fuzz_regressions, key_file_naming_a_token_that_does_not_open_loads_nothing)
{
    const bytes input = zt::read_file(zt::fixture("fuzz-regressions/key_file/eight-numbers-naming-a-token"));
    ASSERT_FALSE(input.empty());
    ASSERT_EQ(input[0] & 7, 2) << "the target's first byte: the rest cut to an eight-number file";
    bytes file(input.begin() + 1, input.end());
    file.resize(4680, 0);
    ASSERT_EQ(zt::slice(file, 4416, 7), bytes({'p', 'k', 'c', 's', '1', '1', ':'}));

    zet_key_file key;
    EXPECT_NE(key.load(file), 0);
    EXPECT_FALSE(key.binary_form());
    // Without the token, the same bytes load as the key file they are.
    zet_key_file plain;
    ASSERT_EQ(plain.load(file, false), 0);
    EXPECT_TRUE(plain.binary_form());
}

}  // namespace
