// The stage signers and encryptors called directly: where their random bytes come from in the
// rand sequence, and the kinds they accept.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "boot/bl2_sig.h"
#include "boot/bl_enc.h"
#include "boot/boot_errors.h"
#include "support/test_support.h"

namespace {

using zt::bytes;

class boot_stage : public zt::scratch_test {};

// The 16 front bytes are the first 16 rand draws of the run and the key record's stamp takes the
// 17th, so a build seeded with SOURCE_DATE_EPOCH gives the same file every time.
TEST_F(boot_stage, front_bytes_then_the_stamp_in_rand_order)
{
    const std::string in = path("bl2.bin"), out = path("s.bin"), pkg = zt::fixture("packages/rsa2048.pkg");
    zt::write_file(in, zt::pattern_bytes(1000, 1));
    const char* record[bl2sig_slot::count] = {};
    record[bl2sig_slot::input] = in.c_str();
    record[bl2sig_slot::zetuserkey] = pkg.c_str();
    record[bl2sig_slot::output] = out.c_str();

    srandom(4711);
    ASSERT_EQ(zet_bl2_sig_file_v3(record), 0);
    srandom(4711);
    bytes front(16);
    for (auto& b : front) b = uint8_t(rand() & 0xFF);
    char stamp_rand[32];
    snprintf(stamp_rand, sizeof stamp_rand, "%04d", rand());

    bytes f = zt::read_file(out);
    ASSERT_EQ(f.size(), 65536u);
    EXPECT_EQ(bytes(f.begin(), f.begin() + 16), front);
    // The stamp (record body offset 16) is 14 digits of date and time, then the draw's first digits.
    const size_t stamp = 2264 + 576 + 16 + 16;
    EXPECT_EQ(std::string(f.begin() + long(stamp) + 14, f.begin() + long(stamp) + 16), std::string(stamp_rand, 2));

    // The same seed and time, the same file, from either entry point.
    const char* old_epoch = getenv("SOURCE_DATE_EPOCH");
    const std::string saved = old_epoch ? old_epoch : "";
    setenv("SOURCE_DATE_EPOCH", "1767225600", 1);
    bytes runs[2];
    for (int i = 0; i < 2; ++i) {
        srandom(4711);
        ASSERT_EQ(i == 0 ? zet_bl2_sig_file_v3(record) : zet_bl2_sig_file(record), 0);
        runs[i] = zt::read_file(out);
    }
    if (old_epoch)
        setenv("SOURCE_DATE_EPOCH", saved.c_str(), 1);
    else
        unsetenv("SOURCE_DATE_EPOCH");
    EXPECT_EQ(runs[0], runs[1]);
    EXPECT_EQ(std::string(runs[0].begin() + long(stamp), runs[0].begin() + long(stamp) + 14), "20260101000000");
}

TEST_F(boot_stage, only_bl30_and_bl40_kinds)
{
    const std::string in = path("s.bin"), key = zt::fixture("packages/aes.key"), out = path("out.bin");
    zt::write_file(in, bytes(4096, 1));
    const char* sig[bl2sig_slot::count] = {};
    sig[bl2sig_slot::input] = in.c_str();
    sig[bl2sig_slot::output] = out.c_str();
    const char* enc[blenc_slot::count] = {in.c_str(), key.c_str(), out.c_str(), nullptr};
    for (int kind : {0, 0x2F, 0x31, 0x41}) {
        EXPECT_EQ(zet_bl30_bl40_sig_file(sig, kind), ZET_E_STAGE_KIND) << kind;
        EXPECT_EQ(zet_bl30_bl40_enc_file(enc, kind), ZET_E_ENC_KIND) << kind;
        EXPECT_FALSE(zt::exists(out));
    }
    EXPECT_EQ(zet_bl30_bl40_sig_file(sig, 0x30), 0);
    EXPECT_EQ(zt::file_size(out), 4096 + 4096);
}

}  // namespace
