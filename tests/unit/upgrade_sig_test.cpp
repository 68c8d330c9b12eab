// SPDX-License-Identifier: Apache-2.0
// The upgrade signature worker as the boot loader, kernel and binary signers call it: edge cases of
// the signed length and the verify checks the command-line tests cannot reach.
#include <string>

#include "format/bl3x_encrypted.h"
#include "commands/key_sources.h"
#include "format/image_errors.h"
#include "commands/upgrade_sig_files.h"
#include "format/key_file.h"
#include "keys/signer.h"
#include "support/test_support.h"

namespace {

using zt::bytes;
using zt::fixture;

class upgrade_sig : public zt::scratch_test {
protected:
    const std::string pkg = fixture("packages/rsa2048.pkg");

    int run(const std::string& file, const char* option, const std::string& package)
    {
        const char* path[upgsig_slot::count] = {file.c_str(), package.c_str(), option};
        return zet_upgrade_sig_file(path);
    }
};

TEST_F(upgrade_sig, empty_content_signs_to_one_block_that_verifies)
{
    // The digest of no bytes, not of the stored block behind them.
    const std::string f = path("empty.bin");
    zt::write_file(f, {});
    ASSERT_EQ(run(f, "sig", pkg), 0);  // the boot loader processing passes "sig"
    EXPECT_EQ(zt::file_size(f), 512);
    EXPECT_EQ(run(f, zet_upgrade_verify_word, pkg), 0);
}

TEST_F(upgrade_sig, failures_leave_the_file_as_it_was)
{
    const std::string f = path("f.bin");
    const bytes odd = zt::pattern_bytes(1000, 71);
    zt::write_file(f, odd);
    const struct {
        std::string file, package;
        const char* option;
        int code;
    } cases[] = {
        {f, pkg, nullptr, ZET_E_UPG_DIGEST},  // 1000 bytes: no whole 16-byte blocks
        {f, fixture("keys/rsa2048.k2a"), nullptr, ZET_E_UPG_PACKAGE_SIZE},
        {f, path("none.pkg"), nullptr, ZET_E_UPG_PACKAGE},
        {path("none.bin"), pkg, nullptr, ZET_E_UPG_FILE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        testing::internal::CaptureStdout();
        EXPECT_EQ(run(c.file, c.option, c.package), c.code);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(zt::read_file(f), odd);
    }
}

TEST_F(upgrade_sig, a_block_with_its_front_changed_is_a_corrupt_control_block)
{
    const std::string f = path("f.bin");
    zt::write_file(f, zt::pattern_bytes(2048, 72));
    ASSERT_EQ(run(f, nullptr, pkg), 0);

    // Re-seal the block with one byte of its zero front set: every other part still matches.
    bytes file = zt::read_file(f);
    zet_key_file key;
    ASSERT_EQ(zet_key_file_load_path(key, pkg, 1), 0);
    uint8_t* blk = file.data() + 2048;
    ASSERT_EQ(zet_rsa_unseal_chunks(key.key(), blk, upgrade_sig_blk::size), 0);
    blk[5] = 1;
    ASSERT_EQ(zet_signer_seal_chunks(key.signer(), blk, upgrade_sig_blk::size), 0);
    zt::write_file(f, file);

    testing::internal::CaptureStdout();
    EXPECT_EQ(run(f, "chk", pkg), ZET_E_UPG_CTRL_CORRUPT);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "zet log: control block corrupt!\n");
}

}  // namespace
