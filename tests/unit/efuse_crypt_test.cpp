// The device-data key setting and the eFuse data encryption built on it: which key files are taken,
// the 1024-byte form of a pattern, fresh keys every time, and what is left behind on failure.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "efuse/device_key.h"
#include "efuse/efuse_crypt.h"
#include "efuse/efuse_errors.h"
#include "image/bl3_enc.h"
#include "image/ctrl_blk.h"
#include "image/image_errors.h"
#include "keys/rsa_key.h"
#include "support/test_support.h"
#include "util/le_bytes.h"

namespace {

using zt::bytes;
using zt::fixture;

mode_t file_mode(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Each test sets the device-data key it needs; nothing leaks in from the caller's environment.
class device_key : public zt::scratch_test {
protected:
    void SetUp() override
    {
        zt::scratch_test::SetUp();
        use_key("keys/rsa2048.k2a");
    }
    void TearDown() override
    {
        unsetenv(zet_device_key_env);
        zt::scratch_test::TearDown();
    }
    static void use_key(const std::string& fixture_name)
    {
        setenv(zet_device_key_env, fixture(fixture_name).c_str(), 1);
    }
    std::string make(const std::string& name, const bytes& data)
    {
        zt::write_file(path(name), data);
        return path(name);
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
        zet_rsa_holder key;
        EXPECT_EQ(zet_tq_load_key_internal(key.get()), c.code);
        if (c.code == 0) {
            EXPECT_EQ(key->len, 256u);
        }
    }
    unsetenv(zet_device_key_env);
    zet_rsa_holder key;
    EXPECT_EQ(zet_tq_load_key_internal(key.get()), ZET_E_DEVKEY_NOT_SET);
}

TEST_F(device_key, pattern_encrypts_to_1024_bytes_and_decrypts_back)
{
    const bytes pattern = zt::pattern_bytes(512, 91);
    const std::string p = make("pattern.bin", pattern);
    ASSERT_EQ(zet_efuse_encrypt(p.c_str()), 0);
    const bytes sealed = zt::read_file(p);
    ASSERT_EQ(sealed.size(), 1024u);
    EXPECT_NE(zet_ctrl_blk_check(sealed.data()), 0) << "the control block must leave sealed";
    EXPECT_EQ(file_mode(p), 0600u);

    ASSERT_EQ(zet_efuse_decrypt(p.c_str(), nullptr), 0);
    EXPECT_EQ(zt::read_file(p + ".dec"), pattern);
    EXPECT_EQ(file_mode(p + ".dec"), 0600u);
    EXPECT_EQ(zt::list_dir(dir()), (std::vector<std::string>{"pattern.bin", "pattern.bin.dec"}))
        << "no working copy or working file is left";

    // The key in another form (text, CRT arithmetic) is the same key.
    use_key("keys/rsa2048.txt");
    ASSERT_EQ(zet_efuse_decrypt(p.c_str(), path("again.bin").c_str()), 0);
    EXPECT_EQ(zt::read_file(path("again.bin")), pattern);
    ASSERT_EQ(zet_efuse_encrypt(path("again.bin").c_str()), 0);
    use_key("packages/rsa2048.pkg");
    ASSERT_EQ(zet_efuse_decrypt(path("again.bin").c_str(), path("third.bin").c_str()), 0);
    EXPECT_EQ(zt::read_file(path("third.bin")), pattern);
}

TEST_F(device_key, every_encryption_is_fresh_and_decrypts_to_the_same_pattern)
{
    const bytes pattern = zt::pattern_bytes(512, 92);
    const std::string a = make("a.bin", pattern), b = make("b.bin", pattern);
    ASSERT_EQ(zet_efuse_encrypt(a.c_str()), 0);
    ASSERT_EQ(zet_efuse_encrypt(b.c_str()), 0);
    const bytes fa = zt::read_file(a), fb = zt::read_file(b);
    ASSERT_EQ(fa.size(), 1024u);
    ASSERT_EQ(fb.size(), 1024u);
    EXPECT_NE(bytes(fa.begin(), fa.begin() + 512), bytes(fb.begin(), fb.begin() + 512));
    EXPECT_NE(bytes(fa.begin() + 512, fa.end()), bytes(fb.begin() + 512, fb.end())) << "fresh AES key and IV";
    ASSERT_EQ(zet_efuse_decrypt(a.c_str(), nullptr), 0);
    ASSERT_EQ(zet_efuse_decrypt(b.c_str(), nullptr), 0);
    EXPECT_EQ(zt::read_file(a + ".dec"), pattern);
    EXPECT_EQ(zt::read_file(b + ".dec"), pattern);
}

TEST_F(device_key, empty_files_stay_empty)
{
    const std::string e = make("empty.bin", {});
    EXPECT_EQ(zet_efuse_encrypt(e.c_str()), 0);
    EXPECT_EQ(zt::file_size(e), 0);
    EXPECT_EQ(zet_efuse_decrypt(e.c_str(), nullptr), 0);
    EXPECT_EQ(zt::file_size(e + ".dec"), 0);
    EXPECT_EQ(file_mode(e + ".dec"), 0600u);
}

TEST_F(device_key, decryption_refuses_other_keys_and_unsealed_blocks_and_leaves_no_output)
{
    const bytes pattern = zt::pattern_bytes(512, 93);
    const std::string sealed = make("sealed.bin", pattern);
    ASSERT_EQ(zet_efuse_encrypt(sealed.c_str()), 0);

    // An encrypted BL3x file whose control block was never sealed.
    const std::string plain_in = make("plain.in", pattern);
    const char* enc[bl3enc_slot::count] = {};
    enc[bl3enc_slot::input] = plain_in.c_str();
    const std::string unsealed = path("unsealed.bin");
    enc[bl3enc_slot::output] = unsealed.c_str();
    ASSERT_EQ(zet_bl3_enc_file(enc), 0);
    ASSERT_EQ(zt::file_size(unsealed), 1024);

    const struct {
        std::string input, key;
    } cases[] = {
        {sealed, "keymax/rsa2048e3.k2a"},  // another device key
        {unsealed, "keys/rsa2048.k2a"},
        {make("short.bin", zt::pattern_bytes(100, 4)), "keys/rsa2048.k2a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input + " " + c.key);
        use_key(c.key);
        const std::string out = path("out.bin");
        EXPECT_NE(zet_efuse_decrypt(c.input.c_str(), out.c_str()), 0);
        EXPECT_FALSE(zt::exists(out)) << "an unsealed copy would give the pattern away";
        EXPECT_FALSE(zt::exists(out + ".out"));
    }
    EXPECT_EQ(zet_efuse_decrypt(path("missing.bin").c_str(), nullptr), ZET_E_EFDEC_ARG);
}

TEST_F(device_key, failed_encryption_removes_the_file_and_never_follows_a_planted_name)
{
    const bytes pattern = zt::pattern_bytes(512, 94);

    // No key: the file (by then an encrypted file with the AES key in plain) is gone.
    unsetenv(zet_device_key_env);
    const std::string p = make("p.bin", pattern);
    EXPECT_EQ(zet_efuse_encrypt(p.c_str()), ZET_E_DEVKEY_NOT_SET);
    EXPECT_EQ(zt::list_dir(dir()), std::vector<std::string>{});
    use_key("keys/rsa1024.k1a");
    make("p.bin", pattern);
    EXPECT_EQ(zet_efuse_encrypt(p.c_str()), ZET_E_DEVKEY_SIZE);
    EXPECT_EQ(zt::list_dir(dir()), std::vector<std::string>{});

    // A symlink at a working name is neither followed nor removed.
    use_key("keys/rsa2048.k2a");
    const std::string victim = make("victim", zt::pattern_bytes(64, 5));
    make("p.bin", pattern);
    ASSERT_EQ(symlink(victim.c_str(), (p + ".chk").c_str()), 0);
    EXPECT_EQ(zet_efuse_encrypt(p.c_str()), ZET_E_EFENC_WORK_COPY);
    EXPECT_EQ(zt::read_file(victim), zt::pattern_bytes(64, 5));
    EXPECT_EQ(zt::list_dir(dir()), (std::vector<std::string>{"p.bin.chk", "victim"}));
    unlink((p + ".chk").c_str());

    make("p.bin", pattern);
    ASSERT_EQ(zet_efuse_encrypt(p.c_str()), 0);
    const std::string out = path("p.dec");
    ASSERT_EQ(symlink(victim.c_str(), (out + ".out").c_str()), 0);
    EXPECT_NE(zet_efuse_decrypt(p.c_str(), out.c_str()), 0);
    EXPECT_EQ(zt::read_file(victim), zt::pattern_bytes(64, 5));
    EXPECT_FALSE(zt::exists(out));
    unlink((out + ".out").c_str());
    ASSERT_EQ(zet_efuse_decrypt(p.c_str(), out.c_str()), 0);
    EXPECT_EQ(zt::read_file(out), pattern);
}

TEST_F(device_key, copy_secret_is_private_and_refuses_its_own_source)
{
    const std::string src = make("src.bin", zt::pattern_bytes(700, 6));
    const std::string dst = make("dst.bin", zt::pattern_bytes(10, 7));
    chmod(dst.c_str(), 0644);
    ASSERT_EQ(zet_efuse_copy_secret(src.c_str(), dst.c_str(), 9999), 0);
    EXPECT_EQ(zt::read_file(dst), zt::pattern_bytes(700, 6));
    EXPECT_EQ(file_mode(dst), 0600u);
    EXPECT_NE(zet_efuse_copy_secret(src.c_str(), src.c_str(), 9999), 0);
    EXPECT_EQ(zt::read_file(src), zt::pattern_bytes(700, 6));
    EXPECT_EQ(zet_efuse_copy_secret(path("none").c_str(), dst.c_str(), 9999), 9999);
    EXPECT_EQ(zet_efuse_copy_secret(src.c_str(), path("no/dir/x").c_str(), 9999), 9999);
}

}  // namespace
