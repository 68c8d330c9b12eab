// SPDX-License-Identifier: Apache-2.0
// The device-data key setting and the eFuse data encryption built on it: which key files are taken,
// the 1024-byte form of a pattern, fresh keys every time, and what a refusal gives.
#include <cerrno>
#include <cstdlib>
#include <string>

#include "commands/efuse_commands.h"
#include "format/efuse_pattern.h"
#include "format/efuse_errors.h"
#include "format/bl3x_encrypted.h"
#include "format/image_errors.h"
#include "format/key_file.h"
#include "support/device_key_test.h"
#include "support/test_support.h"
#include "util/failure.h"
#include "util/le_bytes.h"

namespace {

using zt::bytes;
using zt::fixture;

// Each test sets the device-data key it needs; nothing leaks in from the caller's environment.
class device_key : public zt::device_key_test {
protected:
    static bytes encrypt(const bytes& plain)
    {
        zet_key_file key;
        load(key);
        bytes out;
        EXPECT_EQ(zet_efuse_encrypt_buffer(plain, key.signer(), zt::fill(), out), 0);
        return out;
    }
};

TEST_F(device_key, only_complete_2048_bit_pairs_are_taken)
{
    const struct {
        const char* setting;  // a fixture name, or a literal value when it starts with '!'
        int code;
    } cases[] = {
        {"keys/rsa2048.k2a", 0},                 // all eight numbers
        {"keys/rsa2048.txt", 0},                 // the text form of the same key
        {"packages/rsa2048.pkg", 0},             // a key package carries the key at its head
        {"keymax/rsa2048e3.k2a", 0},             // exponent 3
        {"!", ZET_E_DEVKEY_NOT_SET},             // set but empty
        {"!/no/such/key", ZET_E_DEVKEY_LOAD},
        {"keys/rsa1024.k1a", ZET_E_DEVKEY_SIZE},
        {"keys/rsa4096.k4a", ZET_E_DEVKEY_SIZE},
        {"keys/rsa2048.3num", ZET_E_DEVKEY_INCOMPLETE},  // N, E and D only
        {"keys/rsa2048.k2e", ZET_E_DEVKEY_SELF_TEST},    // public key: filler where D should be
        {"keys/rsa2048.k2d", ZET_E_DEVKEY_SELF_TEST},    // private key: filler where E should be
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        if (c.setting[0] == '!')
            setenv(zet_device_key_env, c.setting + 1, 1);
        else
            use_key(c.setting);
        zet_key_file key;
        EXPECT_EQ(zet_device_key_load(key, zt::fill(), zet_reporter::quiet()), c.code);
        if (c.code == 0) {
            EXPECT_EQ(key.length(), 256u);
            EXPECT_EQ(key.signer().length, 256u);
        } else {
            EXPECT_EQ(zet_failure().code, c.code) << "a note goes with every refusal";
        }
    }
    // The note of a key file that is not there names the setting (not the path, which stays out
    // of build logs) and the system's reason.
    EXPECT_EQ(zet_failure().code, ZET_E_DEVKEY_SELF_TEST);
    setenv(zet_device_key_env, "/no/such/key", 1);
    zet_key_file missing;
    EXPECT_EQ(zet_device_key_load(missing, zt::fill(), zet_reporter::quiet()), ZET_E_DEVKEY_LOAD);
    EXPECT_EQ(zet_failure().path, "ZET_DEVICE_KEY");
    EXPECT_EQ(zet_failure().error, ENOENT);

    unsetenv(zet_device_key_env);
    zet_key_file key;
    EXPECT_EQ(zet_device_key_load(key, zt::fill(), zet_reporter::quiet()), ZET_E_DEVKEY_NOT_SET);
}

TEST_F(device_key, pattern_encrypts_to_1024_bytes_and_decrypts_back_under_every_form_of_the_key)
{
    const bytes pattern = zt::pattern_bytes(512, 91);
    const bytes sealed = encrypt(pattern);
    ASSERT_EQ(sealed.size(), 1024u);
    EXPECT_NE(zet_ctrl_blk_check(sealed.data()), 0) << "the control block must leave sealed";

    // The key in another form (text, CRT arithmetic; the head of a key package) is the same key,
    // and each form seals what the others open.
    bytes again = sealed;
    for (const char* form : {"keys/rsa2048.k2a", "keys/rsa2048.txt", "packages/rsa2048.pkg"}) {
        SCOPED_TRACE(form);
        use_key(form);
        zet_key_file key;
        load(key);
        bytes plain;
        ASSERT_EQ(zet_efuse_decrypt_buffer(again, key.key(), plain), 0);
        EXPECT_EQ(plain, pattern);
        again.clear();
        ASSERT_EQ(zet_efuse_encrypt_buffer(plain, key.signer(), zt::fill(), again), 0);
        EXPECT_EQ(again.size(), 1024u);
    }
}

TEST_F(device_key, every_encryption_is_fresh_and_decrypts_to_the_same_pattern)
{
    const bytes pattern = zt::pattern_bytes(512, 92);
    const bytes fa = encrypt(pattern), fb = encrypt(pattern);
    ASSERT_EQ(fa.size(), 1024u);
    ASSERT_EQ(fb.size(), 1024u);
    EXPECT_NE(zt::slice(fa, 0, 512), zt::slice(fb, 0, 512));
    EXPECT_NE(zt::slice(fa, 512, 512), zt::slice(fb, 512, 512)) << "fresh AES key and IV";
    zet_key_file key;
    load(key);
    for (const bytes& f : {fa, fb}) {
        bytes plain;
        ASSERT_EQ(zet_efuse_decrypt_buffer(f, key.key(), plain), 0);
        EXPECT_EQ(plain, pattern);
    }
}

TEST_F(device_key, empty_data_stays_empty_and_a_ready_bl3x_file_is_only_sealed)
{
    zet_key_file key;
    load(key);
    bytes out = {1, 2, 3};
    EXPECT_EQ(zet_efuse_encrypt_buffer({}, key.signer(), zt::fill(), out), 0);
    EXPECT_TRUE(out.empty());
    out = {1, 2, 3};
    EXPECT_EQ(zet_efuse_decrypt_buffer({}, key.key(), out), 0);
    EXPECT_TRUE(out.empty());

    // An encrypted BL3x file whose control block is plain keeps its payload and gets its block sealed.
    const bytes payload = zt::pattern_bytes(1000, 95);
    bytes bl3;
    ASSERT_EQ(zet_bl3_encrypt(payload, zet_bl3_enc_request{}, zt::fill(), bl3, nullptr), 0);
    ASSERT_EQ(zet_ctrl_blk_check(bl3.data()), 0);
    bytes sealed;
    ASSERT_EQ(zet_efuse_encrypt_buffer(bl3, key.signer(), zt::fill(), sealed), 0);
    ASSERT_EQ(sealed.size(), bl3.size());
    EXPECT_EQ(zt::tail(sealed, 512), zt::tail(bl3, 512));
    EXPECT_NE(zet_ctrl_blk_check(sealed.data()), 0);
    bytes plain;
    ASSERT_EQ(zet_efuse_decrypt_buffer(sealed, key.key(), plain), 0);
    ASSERT_EQ(plain.size(), 1024u);
    EXPECT_EQ(zt::slice(plain, 0, 1000), payload);
    EXPECT_EQ(zt::tail(plain, 1000), bytes(24, 0)) << "the padding of the payload";
}

// Data that starts with a plain control block is taken as a ready encrypted file and only sealed;
// one cut short (below its block, or not whole blocks behind it) is refused and gives nothing: its
// block lay partly past the data, and what it would give opens to no pattern.
TEST_F(device_key, a_ready_bl3x_file_cut_short_is_refused)
{
    zet_key_file key;
    load(key);
    bytes bl3;
    ASSERT_EQ(zet_bl3_encrypt(zt::pattern_bytes(512, 96), zet_bl3_enc_request{}, zt::fill(), bl3, nullptr), 0);
    ASSERT_EQ(bl3.size(), 1024u);
    for (size_t size : {256u, 300u, 511u, 512u, 513u, 1000u, 1023u}) {
        SCOPED_TRACE(size);
        const bytes cut = zt::slice(bl3, 0, size);
        bytes out = {7};
        EXPECT_EQ(zet_efuse_encrypt_buffer(cut, key.signer(), zt::fill(), out), ZET_E_EFENC_NOT_WHOLE);
        EXPECT_EQ(out, bytes{7});
    }
    // Cut below the block's last field, the data is no ready file: it is encrypted as it is.
    bytes out;
    ASSERT_EQ(zet_efuse_encrypt_buffer(zt::slice(bl3, 0, 255), key.signer(), zt::fill(), out), 0);
    bytes plain;
    ASSERT_EQ(zet_efuse_decrypt_buffer(out, key.key(), plain), 0);
    EXPECT_EQ(zt::slice(plain, 0, 255), zt::slice(bl3, 0, 255));
}

TEST_F(device_key, decryption_refuses_other_keys_unsealed_blocks_and_short_data)
{
    const bytes pattern = zt::pattern_bytes(512, 93);
    const bytes sealed = encrypt(pattern);
    bytes unsealed;  // an encrypted BL3x file whose control block was never sealed
    ASSERT_EQ(zet_bl3_encrypt(pattern, zet_bl3_enc_request{}, zt::fill(), unsealed, nullptr), 0);
    ASSERT_EQ(unsealed.size(), 1024u);
    bytes odd = sealed;
    odd.push_back(0);

    const struct {
        const char* what;
        bytes input;
        const char* key;
        int code;  // 0: any failure
    } cases[] = {
        {"another device key", sealed, "keymax/rsa2048e3.k2a", 0},  // noise, or a number past its modulus
        {"never sealed", unsealed, "keys/rsa2048.k2a", 0},
        {"under one block", zt::pattern_bytes(100, 4), "keys/rsa2048.k2a", ZET_E_EFDEC_SHORT},
        {"the block alone", zt::slice(sealed, 0, 512), "keys/rsa2048.k2a", ZET_E_BL3DEC_SIZE},
        {"not whole blocks", odd, "keys/rsa2048.k2a", ZET_E_BL3DEC_SIZE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        use_key(c.key);
        zet_key_file key;
        load(key);
        bytes plain = {7};
        const int ret = zet_efuse_decrypt_buffer(c.input, key.key(), plain);
        if (c.code)
            EXPECT_EQ(ret, c.code);
        else
            EXPECT_NE(ret, 0);
        EXPECT_EQ(plain, bytes{7}) << "a refusal gives nothing";
    }
}

}  // namespace
