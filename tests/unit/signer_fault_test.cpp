// SPDX-License-Identifier: Apache-2.0
// A private-key operation that returns a wrong block (one bit flipped, as a glitch in one CRT half
// does) must be caught before anything is written: every signature and seal is opened again with
// the public key, and the command fails with the unproven-result code and commits nothing.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include "keys/keys_errors.h"
#include "format/key_file.h"
#include "keys/signer.h"
#include "main/dispatch.h"
#include "support/test_support.h"
#include "util/failure.h"
#include "util/le_bytes.h"
#include "util/test_hooks.h"

namespace {

using zt::bytes;

// Disarms the fault whatever way a test ends, so no other test meets it.
struct fault_guard {
    ~fault_guard() { zet_signer_fault::disarm(); }
};

// The signer of every key form at every length proves its own results, and a flipped bit in any
// of them is refused with the result buffer left as it was.
TEST(signer_proof, every_key_form_proves_its_results_and_a_flipped_bit_is_refused)
{
    fault_guard guard;
    const char* keys[] = {"keys/rsa1024.k1a", "keys/rsa2048.k2a", "keys/rsa4096.k4a", "keys/rsa2048.3num",
                          "keys/rsa1024.txt", "keymax/rsa2048e3.k2a", "packages/rsa2048.pkg"};
    uint8_t hash[32];
    for (int i = 0; i < 32; ++i) hash[i] = uint8_t(i * 7 + 1);
    for (const char* name : keys) {
        SCOPED_TRACE(name);
        zet_key_file key;
        ASSERT_EQ(key.load(zt::read_file(zt::fixture(name))), 0);
        const zet_signer signer = key.signer();
        ASSERT_NE(signer.verifier_key, nullptr);
        const size_t len = signer.length;
        bytes block = zt::pattern_bytes(len, 3);
        block[0] = 0;  // below N

        bytes sig(len, 0xAA), sealed(len, 0xAA);
        zet_signer_fault::disarm();
        EXPECT_EQ(signer.sign(hash, sig.data()), 0);
        EXPECT_EQ(signer.seal_block(block.data(), sealed.data()), 0);
        EXPECT_EQ(zet_signer_fault::operations(), 2);

        // The lowest bit, a middle one and the top bit of the result.
        for (size_t bit : {size_t(0), 4 * len + 3, 8 * len - 1}) {
            SCOPED_TRACE(bit);
            bytes sig2(len, 0x55), sealed2(len, 0x55);
            zet_signer_fault::arm(0, bit);
            EXPECT_EQ(signer.sign(hash, sig2.data()), ZET_E_RSA_UNPROVEN);
            EXPECT_EQ(sig2, bytes(len, 0x55)) << "a signature that does not verify was handed out";
            EXPECT_NE(zet_failure().what.find("does not verify under its public key"), std::string::npos);
            zet_signer_fault::arm(0, bit);
            EXPECT_EQ(signer.seal_block(block.data(), sealed2.data()), ZET_E_RSA_UNPROVEN);
            EXPECT_EQ(sealed2, bytes(len, 0x55)) << "a seal that does not open was handed out";
            EXPECT_NE(zet_failure().what.find("does not open back to its input"), std::string::npos);
        }
        // The fault hits the one operation it was armed for.
        zet_signer_fault::arm(1, 0);
        EXPECT_EQ(signer.sign(hash, sig.data()), 0);
        EXPECT_EQ(signer.sign(hash, sig.data()), ZET_E_RSA_UNPROVEN);
        EXPECT_EQ(signer.sign(hash, sig.data()), 0);
    }
}

// Keys that sign without a library error but whose results the public part cannot prove: the
// private exponent of one key with the modulus of another, and a private-key file whose exponent
// slot holds filler.
TEST(signer_proof, keys_whose_results_the_public_part_cannot_prove_are_refused)
{
    bytes mixed = zt::read_file(zt::fixture("keys/rsa2048.3num"));
    const bytes other = zt::read_file(zt::fixture("keys/rsa4096.3num"));
    ASSERT_EQ(mixed.size(), 1920u);
    // N stays; D (the third slot) becomes the low half of the other key's D.
    const size_t d_at = 2 * key_slot::size;
    std::copy(other.begin() + d_at, other.begin() + d_at + 256, mixed.begin() + d_at);
    put_le32(mixed.data() + d_at + key_slot::words, 64);
    const struct {
        const char* name;
        bytes file;
        const char* reason;
    } cases[] = {
        {"mixed halves", mixed, "does not verify under its public key"},
        {"private-key file", zt::read_file(zt::fixture("keys/rsa2048.k2d")), "cannot be proven"},
    };
    uint8_t hash[32] = {1, 2, 3};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zet_key_file key;
        ASSERT_EQ(key.load(c.file), 0);
        bytes sig(key.length(), 0);
        EXPECT_EQ(key.signer().sign(hash, sig.data()), ZET_E_RSA_UNPROVEN);
        EXPECT_NE(zet_failure().what.find(c.reason), std::string::npos) << zet_failure().what;
        EXPECT_EQ(sig, bytes(key.length(), 0));
    }
}

// Every command that signs or seals, run in-process with the fault armed for each of its private
// operations in turn: each run fails with the unproven-result code and leaves the directory as it
// was; unfaulted, the same command succeeds.
class signing_commands : public zt::scratch_test {
protected:
    void SetUp() override
    {
        zt::scratch_test::SetUp();
        zet_signer_fault::disarm();
        pkg = path("user.pkg");
        zt::write_file(pkg, zt::read_file(zt::fixture("packages/rsa2048.pkg")));
        zt::write_file(path("big.bin"), zt::pattern_bytes(140000, 1));
        zt::write_file(path("kernel.bin"), zt::pattern_bytes(20000, 21));
        zt::write_file(path("ramdisk.bin"), zt::pattern_bytes(5000, 22));
        ASSERT_EQ(zt::run_shell("mkbootimg --kernel kernel.bin --ramdisk ramdisk.bin --pagesize 2048 -o boot.img", dir())
                      .status,
                  0);
        // The stages of a boot loader, made without a key: no private operation.
        zt::make_digest_only_boot_loader(dir());
        ASSERT_EQ(zet_signer_fault::operations(), 0) << "the unsigned stages made a private-key operation";
        // A key-mode boot loader takes its stages signed and encrypted with the package.
        zt::make_key_mode_stages(dir(), pkg);
        zet_signer_fault::disarm();
        setenv("ZET_DEVICE_KEY", zt::fixture(zt::device_key_fixture).c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("ZET_DEVICE_KEY");
        zet_signer_fault::disarm();
        zt::scratch_test::TearDown();
    }

    static int run(std::vector<std::string> args) { return zt::run_in_process(std::move(args)); }

    std::map<std::string, bytes> snapshot() const { return zt::snapshot_dir(dir()); }

    std::string pkg;
};

TEST_F(signing_commands, a_wrong_private_result_fails_every_one_and_commits_nothing)
{
    const std::string kmx = zt::fixture("keymax/rsa2048e3.k2a");
    const struct {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        {"keysig",
         {"--keysig", "--rkey1", kmx, "--ukey1", zt::fixture("keys/rsa2048.k2a"), "--skey", kmx, "--output", path("kmx.bin")}},
        {"keybnd",
         {"--keybnd", "--ukey", zt::fixture("keys/rsa2048.k2a"), "--rootkeymax", zt::fixture("packages/keymax.bin"),
          "--aeskey", zt::fixture("packages/aes.key"), "--output", path("k.pkg")}},
        {"bl2sig", {"--bl2sig", "--input", path("bl2.bin"), "--zetuserkey", pkg, "--output", path("o.bl2")}},
        {"bl30sig", {"--bl30sig", "--input", path("bl30.bin"), "--zetuserkey", pkg, "--output", path("o.bl30")}},
        {"bl40sig", {"--bl40sig", "--input", path("bl30.bin"), "--zetuserkey", pkg, "--output", path("o.bl40")}},
        {"bl3sig", {"--bl3sig", "--input", path("bl33.bin"), "--zetuserkey", pkg, "--type", "bl33", "--output", path("o.3")}},
        {"bl3sig3", {"--bl3sig3", "--input", path("bl31.bin"), "--zetuserkey", pkg, "--type", "bl31", "--output", path("o.33")}},
        {"bootmk",
         {"--bootmk", "--bl2", path("bl2.enc"), "--bl30", path("bl30.kimg"), "--bl31", path("bl31.kimg"), "--bl32",
          path("bl32.kimg"), "--bl33", path("bl33.kimg"), "--userkey", pkg, "--output", path("u.keyed")}},
        {"bootsig", {"--bootsig", "--input", path("u-boot.bin"), "--zetuserkey", pkg, "--output", path("u.signed")}},
        {"binsig", {"--binsig", "--input", path("big.bin"), "--zetuserkey", pkg, "--output", path("o.binsig")}},
        {"imgsig", {"--imgsig", "--input", path("boot.img"), "--zetuserkey", pkg, "--output", path("o.img")}},
        {"upgsig", {"--upgsig", "--input", path("big.bin"), "--zetuserkey", pkg}},
        {"efsgen", {"--efsgen", "--zetuserkey", pkg, "--output", path("o.efuse")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = snapshot();

        zet_signer_fault::disarm();
        ASSERT_EQ(run(c.args), 0);
        const long operations = zet_signer_fault::operations();
        EXPECT_NE(snapshot(), before) << "no output";
        // Back to the inputs alone: the outputs go, an input signed in place gets its bytes back.
        for (const auto& name : zt::list_dir(dir()))
            if (!before.count(name)) unlink(path(name).c_str());
        for (const auto& [name, data] : before) zt::write_file(path(name), data);

        // Binding a package copies a keymax signed before: no private operation to prove.
        if (std::string(c.name) == "keybnd") {
            EXPECT_EQ(operations, 0);
            continue;
        }
        EXPECT_GT(operations, 0);
        for (long op = 0; op < operations; ++op) {
            SCOPED_TRACE("private operation " + std::to_string(op) + " of " + std::to_string(operations));
            zet_signer_fault::arm(op, size_t(op) * 37);
            EXPECT_EQ(run(c.args), ZET_E_RSA_UNPROVEN);
            EXPECT_EQ(zet_failure().code, ZET_E_RSA_UNPROVEN);
            EXPECT_NE(zet_failure().what.find("2048-bit key"), std::string::npos) << zet_failure().what;
            EXPECT_EQ(snapshot(), before) << "a refused run left a file or changed an input";
        }
    }
}

}  // namespace
