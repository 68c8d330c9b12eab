// SPDX-License-Identifier: Apache-2.0
// The key package check: which packages signing commands accept.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "commands/key_sources.h"
#include "format/key_record.h"
#include "format/key_package.h"
#include "keys/keys_errors.h"
#include "keys/signer.h"
#include "util/failure.h"
#include "support/test_support.h"

namespace {

using zt::bytes;
using zt::cat;

class key_package_check : public zt::scratch_test {
protected:
    // A package of the 2048-bit user key under a keymax signed by the 4096-bit root key.
    bytes make_package(const std::string& user_key)
    {
        auto r = zt::run_program({"--keysig", "--rkey1", zt::fixture("keys/rsa4096.k4a"), "--ukey1", user_key,
                                  "--skey", zt::fixture("keys/rsa4096.k4a"), "--output", "kmx.bin"},
                                 dir());
        EXPECT_EQ(r.status, 0) << r.out;
        r = zt::run_program({"--keybnd", "--ukey", user_key, "--rootkeymax", "kmx.bin", "--output", "ok.pkg"}, dir());
        EXPECT_EQ(r.status, 0) << r.out;
        return zt::read_file(path("ok.pkg"));
    }

    int check(const bytes& package)
    {
        zt::write_file(path("p.pkg"), package);
        testing::internal::CaptureStdout();
        const auto before = zt::list_dir(dir());
        int ret = zet_key_package_check(package, path("p.pkg"), zt::fill(), zet_reporter());
        last_out = testing::internal::GetCapturedStdout();
        // The check runs in memory: no file appears beside the package.
        EXPECT_EQ(zt::list_dir(dir()), before);
        return ret;
    }
    std::string last_out;
};

TEST_F(key_package_check, accepts_third_generation_packages_only)
{
    const std::string user = zt::fixture("keys/rsa2048.k2a");
    bytes pkg = make_package(user);
    EXPECT_EQ(check(pkg), 0);
    EXPECT_EQ(last_out, "");

    bytes longer = pkg;
    longer.insert(longer.end(), 100, 0xAB);
    EXPECT_EQ(check(longer), 0);  // only the first 6944 bytes take part (the loader refuses other sizes)

    EXPECT_NE(check(bytes(pkg.begin(), pkg.begin() + 6000)), 0);  // keymax part cut short
    EXPECT_NE(check(bytes(pkg.begin(), pkg.begin() + 4000)), 0);  // key part cut short

    // The same key under a keymax whose user matrix holds second-generation digests.
    key_record_hdr v2;
    zet_place_key_record(&v2);
    bytes scratch(key_data::max_block);
    zet_build_key_record(zet_key_generation::second, 1, zt::read_file(user), scratch.data(), &v2, 0, nullptr);
    bytes old = pkg;
    for (int i = 0; i < 4; ++i) memcpy(&old[4680 + 2056 + 16 + 48 * i + 16], v2.body, 32);
    EXPECT_EQ(check(old), ZET_E_PACKAGE_CHECK_SECOND_GEN);
    EXPECT_EQ(last_out, "zet log : ERROR ! key file [" + path("p.pkg") + "] is v2 but used as v3!\n");

    EXPECT_NE(check({}), 0);
}

// A caller that proves its own output passes a quiet reporter: the package is refused all the
// same, and nothing reaches standard output.
TEST_F(key_package_check, a_quiet_reporter_keeps_the_refusal_and_drops_its_line)
{
    const std::string user = zt::fixture("keys/rsa2048.k2a");
    bytes old = make_package(user);
    key_record_hdr v2;
    zet_place_key_record(&v2);
    bytes scratch(key_data::max_block);
    zet_build_key_record(zet_key_generation::second, 1, zt::read_file(user), scratch.data(), &v2, 0, nullptr);
    for (int i = 0; i < 4; ++i) memcpy(&old[4680 + 2056 + 16 + 48 * i + 16], v2.body, 32);
    testing::internal::CaptureStdout();
    EXPECT_EQ(zet_key_package_check(old, "old.pkg", zt::fill(), zet_reporter::quiet()), ZET_E_PACKAGE_CHECK_SECOND_GEN);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(zet_failure().path, "old.pkg");
}

// The AES key of a key source held in memory: the last 32 bytes of a 32-byte key file, or of a
// package whose keymax is one a device boots with. A refused source leaves the key as it was.
TEST(aes_key_of, takes_a_key_file_or_a_sound_package_and_nothing_else)
{
    const bytes aes = zt::read_file(zt::fixture("packages/aes.key"));
    const bytes pkg = zt::read_file(zt::fixture("packages/rsa1024.pkg"));
    ASSERT_EQ(aes.size(), 32u);
    ASSERT_EQ(pkg.size(), 6976u);
    bytes damaged = pkg;  // a bit of the keymax's signature
    damaged[4680 + 16 + 64 + 10] ^= 0x01;
    constexpr int size_code = 55;
    const struct {
        const char* name;
        bytes source;
        int code;
        const char* words;  // in the note of a refusal
    } cases[] = {
        {"AES key file", aes, 0, ""},
        {"package", pkg, 0, ""},
        {"package whose keymax does not verify", damaged, ZET_E_KMX_SIGNATURE, "does not verify"},
        {"one byte short", bytes(aes.begin(), aes.end() - 1), size_code, "expected 32 or 6976 bytes, found 31"},
        {"package and one byte", cat(pkg, bytes(1, 0)), size_code, "found 6977"},
        {"empty", {}, size_code, "found 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t key[32];
        memset(key, 0xEE, sizeof key);
        zet_failure_clear();
        EXPECT_EQ(zet_aes_key_of(c.source, "src.key", key, size_code), c.code);
        if (c.code == 0) {
            // Every package here carries the AES key of aes.key.
            EXPECT_EQ(bytes(key, key + 32), aes);
            continue;
        }
        EXPECT_EQ(bytes(key, key + 32), bytes(32, 0xEE));
        EXPECT_EQ(zet_failure().code, c.code);
        EXPECT_EQ(zet_failure().path, "src.key");
        EXPECT_NE(zet_failure().what.find(c.words), std::string::npos) << zet_failure().what;
    }
}

TEST_F(key_package_check, loads_from_a_read_only_directory_and_says_why_a_package_is_refused)
{
    const bytes pkg = make_package(zt::fixture("keys/rsa2048.k2a"));
    bytes no_user = pkg;  // the keymax's user digests no longer name the package's key
    for (int i = 0; i < 4; ++i) no_user[4680 + 2056 + 16 + 48 * i + 20] ^= 0x01;
    bytes not_a_key = pkg;  // N's stored word count out of range
    not_a_key[544] = 0xFF;
    mkdir(path("ro").c_str(), 0755);
    const struct {
        const char* name;
        bytes package;  // empty: no file
        int code;
        std::string what;
        int error;
    } cases[] = {
        {"good", pkg, 0, "", 0},
        {"short", bytes(pkg.begin(), pkg.begin() + 6000), 77, "not a key package (6976 bytes)", 0},
        {"longer", cat(pkg, bytes(1, 0)), 77, "", 0},
        {"no user key", no_user, ZET_E_MEMBER_NO_MATCH, "the keymax does not list the package's user key", 0},
        {"damaged key", not_a_key, ZET_E_MEMBER_KEY_LOAD, "the package holds no user key that loads", 0},
        {"missing", {}, 77, "", ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = path("ro/") + c.name + ".pkg";
        if (!c.package.empty()) zt::write_file(file, c.package);
    }
    const auto before = zt::list_dir(path("ro"));
    // Read-only for real, also for root: a read-only bind mount.
    const std::string q = zt::shell_quote(path("ro"));
    const bool mounted = geteuid() == 0 &&
                         zt::run_shell("mount --bind " + q + " " + q + " && mount -o remount,bind,ro " + q).status == 0;
    if (!mounted) chmod(path("ro").c_str(), 0555);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = path("ro/") + c.name + ".pkg";
        zet_failure_clear();
        zet_key_package pkg_view;
        testing::internal::CaptureStdout();
        int ret = zet_key_package_load(file, pkg_view, 77, zt::fill());
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(ret, c.code);
        if (ret == 0) {
            EXPECT_EQ(pkg_view.user_key.length(), 256u);
            EXPECT_TRUE(pkg_view.signer().loaded());
            continue;
        }
        EXPECT_EQ(zet_failure().code, c.code);
        EXPECT_EQ(zet_failure().path, file);
        if (!c.what.empty()) {
            EXPECT_EQ(zet_failure().what, c.what);
        }
        EXPECT_EQ(zet_failure().error, c.error);
    }
    if (mounted) zt::run_shell("umount " + q);
    chmod(path("ro").c_str(), 0755);
    EXPECT_EQ(zt::list_dir(path("ro")), before);
}

}  // namespace
