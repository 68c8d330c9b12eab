// SPDX-License-Identifier: Apache-2.0
// The eFuse pattern kind: the proof an encrypted pattern passes before it is kept, the view that
// reads a plain pattern, and where the device-data key's refusal is said.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "commands/efuse_commands.h"
#include "format/bl3x_encrypted.h"
#include "format/boot_loader_check.h"
#include "format/efuse_errors.h"
#include "format/efuse_pattern.h"
#include "format/key_file.h"
#include "support/device_key_test.h"
#include "support/test_support.h"
#include "util/le_bytes.h"

namespace {

using zt::bytes;

class efuse_pattern_kind : public zt::device_key_test {};

// The proof compares what opens with what was meant: a pattern that opens, but to other bytes or
// only under another key, is never kept.
TEST_F(efuse_pattern_kind, proof_takes_only_what_opens_to_the_pattern_under_the_device_key)
{
    zet_key_file key, other;
    load(key);
    use_key("keymax/rsa2048e3.k2a");
    load(other);

    const bytes pattern = zt::pattern_bytes(efuse_pattern::size, 31);
    bytes made, foreign, ready, ready_sealed;
    ASSERT_EQ(zet_efuse_encrypt_buffer(pattern, key.signer(), zt::fill(), made), 0);
    ASSERT_EQ(zet_efuse_encrypt_buffer(pattern, other.signer(), zt::fill(), foreign), 0);
    // A ready encrypted file with its control block in the clear is only sealed: the proof
    // compares with its payload.
    ASSERT_EQ(zet_bl3_encrypt(pattern, zet_bl3_enc_request{}, zt::fill(), ready, nullptr), 0);
    ASSERT_EQ(zet_efuse_encrypt_buffer(ready, key.signer(), zt::fill(), ready_sealed), 0);
    bytes flipped = made;
    flipped.back() ^= 1;

    const struct {
        const char* what;
        const bytes& made;
        bytes meant;
        int code;
    } cases[] = {
        {"the pattern made", made, pattern, 0},
        {"a ready file only sealed", ready_sealed, ready, 0},
        {"another pattern", made, zt::pattern_bytes(efuse_pattern::size, 32), ZET_E_EFSGEN_UNPROVEN},
        {"sealed under another key", foreign, pattern, ZET_E_EFSGEN_UNPROVEN},
        {"never sealed", ready, pattern, ZET_E_EFSGEN_UNPROVEN},
        {"a flipped byte", flipped, pattern, ZET_E_EFSGEN_UNPROVEN},
        {"nothing meant", made, bytes{}, ZET_E_EFSGEN_UNPROVEN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(zet_efuse_pattern_check(c.made, c.meant, key.key()), c.code);
    }
}

// The view and the boot loader check read the same pattern: the keys --sigchk takes are the ones
// the view shows, and only a whole 512-byte pattern is read.
TEST_F(efuse_pattern_kind, view_reads_the_keys_the_boot_check_takes)
{
    const bytes pattern = zt::pattern_bytes(efuse_pattern::size, 33);
    zet_efuse_pattern_view view;
    ASSERT_TRUE(zet_efuse_pattern_parse(pattern, view));
    zet_sigchk_keys keys;
    ASSERT_EQ(zet_sigchk_keys_from_pattern(pattern.data(), pattern.size(), keys), 0);
    EXPECT_EQ(bytes(view.aes_key.begin(), view.aes_key.end()),
              bytes(keys.aes, keys.aes + efuse_key_pattern::aes_key_size));
    EXPECT_EQ(bytes(view.root_hash.begin(), view.root_hash.end()), bytes(keys.root_hash, keys.root_hash + 32));
    EXPECT_EQ(view.block_mask, get_le32(pattern.data() + efuse_pattern::block_mask));

    for (size_t size : {size_t(0), efuse_pattern::size - 1, efuse_pattern::size + 1, efuse_pattern::sealed_size}) {
        SCOPED_TRACE(size);
        zet_efuse_pattern_view untouched;
        EXPECT_FALSE(zet_efuse_pattern_parse(zt::pattern_bytes(size, 34), untouched));
        EXPECT_TRUE(untouched.aes_key.empty());
    }
}

// A key that does not load says why through the reporter it is given: a proof or a fuzz run that
// loads it quietly prints nothing, a command prints its one line.
TEST_F(efuse_pattern_kind, device_key_refusal_is_said_through_the_reporter)
{
    unsetenv(zet_device_key_env);
    for (bool quiet : {true, false}) {
        SCOPED_TRACE(quiet);
        zet_key_file key;
        testing::internal::CaptureStdout();
        const int ret = zet_device_key_load(key, zt::fill(), zet_reporter().quiet_if(quiet));
        fflush(stdout);
        const std::string said = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ret, ZET_E_DEVKEY_NOT_SET);
        EXPECT_EQ(said, quiet ? "" : "zet log : device-data key not set (ZET_DEVICE_KEY)\n");
    }
}

}  // namespace
