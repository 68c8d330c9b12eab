// SPDX-License-Identifier: Apache-2.0
// A key file held in memory hands its numbers to the file signer each time it loads: a key loaded
// over another signs with its own numbers and form, and a failed load keeps nothing of the key
// before. The file signer works over any loaded RSA context, its results proven under the
// verifier key it is given.
#include <string>
#include <vector>

#include "crypto/rsa_verify.h"
#include "format/key_file.h"
#include "keys/keys_errors.h"
#include "keys/signer.h"
#include "support/test_support.h"
#include "util/failure.h"
#include "util/le_bytes.h"

namespace {

using zt::bytes;

// The signature the key file's own form gives, from a fresh load of the same bytes.
bytes own_signature(const bytes& file, const uint8_t hash[32])
{
    zet_key_file fresh;
    EXPECT_EQ(fresh.load(file), 0);
    bytes sig(fresh.length());
    EXPECT_EQ(zet_rsa_pkcs1_sign_sha256(fresh.key(), fresh.binary_form(), hash, sig.data()), 0);
    return sig;
}

TEST(loaded_key, a_key_loaded_over_another_signs_with_its_own_numbers_and_form)
{
    // Forms and lengths in turn: CRT with the faster computation, input^D mod N, text, and back.
    struct step {
        const char* file;
        bool exponent_form;
        bool fast;
    };
    const step steps[] = {
        {"keys/rsa2048.k2a", false, true},  {"keys/rsa1024.3num", true, false}, {"keys/rsa4096.k4a", false, true},
        {"keys/rsa1024.txt", false, true},  {"keys/rsa4096.3num", true, false}, {"keys/rsa2048.k2a", false, true},
    };
    const uint8_t hash[32] = {0x5a, 1, 2, 3};
    zet_key_file key;
    for (const step& s : steps) {
        const bytes file = zt::read_file(zt::fixture(s.file));
        ASSERT_EQ(key.load(file), 0) << s.file;
        EXPECT_EQ(key.exponent_form(), s.exponent_form) << s.file;
        EXPECT_EQ(key.fast() != nullptr, s.fast) << s.file;
        bytes sig(key.length());
        ASSERT_EQ(key.signer().sign(hash, sig.data()), 0) << s.file;
        EXPECT_EQ(sig, own_signature(file, hash)) << s.file;
    }
}

TEST(loaded_key, a_failed_load_keeps_nothing_of_the_key_before)
{
    zet_key_file key;
    ASSERT_EQ(key.load(zt::read_file(zt::fixture("keys/rsa2048.k2a"))), 0);
    ASSERT_NE(key.fast(), nullptr);
    ASSERT_TRUE(key.binary_form());

    bytes bad = zt::read_file(zt::fixture("keys/rsa2048.k2a"));
    put_le32(bad.data() + key_slot::words, uint32_t(key_slot::max_words + 1));  // N's word count runs past its slot
    EXPECT_EQ(key.load(bad), ZET_E_KEY_N_WORDS);
    EXPECT_EQ(key.fast(), nullptr);
    EXPECT_FALSE(key.binary_form());
    EXPECT_FALSE(key.exponent_form());
}

TEST(file_signer, signs_over_a_key_loaded_without_a_key_file_and_proves_under_the_key_it_is_given)
{
    const bytes a = zt::read_file(zt::fixture("keys/rsa2048.k2a"));
    zet_rsa_holder ka;
    bool binary = false;
    ASSERT_EQ(zet_rsa_load_key_bytes(ka.get(), a.data(), a.size(), &binary), 0);

    zet_file_signer file(ka.get());
    EXPECT_EQ(file.fast(), nullptr);  // nothing until the key is said to be loaded
    file.key_loaded(binary);
    EXPECT_NE(file.fast(), nullptr);

    const uint8_t hash[32] = {9, 8, 7};
    const std::vector<uint8_t> own = zet_verifier_key_of(ka.get());
    ASSERT_FALSE(own.empty());
    std::vector<uint8_t> other = own;
    other[verifier_key::modulus + 1] ^= 0x10;  // another modulus
    bytes sig(256), plain(256);
    ASSERT_EQ(file.signer(own.data()).sign(hash, sig.data()), 0);
    ASSERT_EQ(zet_rsa_pkcs1_sign_sha256(ka.get(), true, hash, plain.data()), 0);
    EXPECT_EQ(sig, plain);

    // Under a verifier key that is not the key's the same signature is refused and nothing is written.
    bytes refused(256, 0xEE);
    EXPECT_EQ(file.signer(other.data()).sign(hash, refused.data()), ZET_E_RSA_UNPROVEN);
    EXPECT_EQ(refused, bytes(256, 0xEE));
    zet_failure_clear();

    file.clear();
    EXPECT_EQ(file.fast(), nullptr);
    EXPECT_FALSE(file.binary_form());
}

}  // namespace
