// The key package check: which packages signing commands accept.
#include <cstring>

#include "keys/key_package.h"
#include "keys/key_record.h"
#include "keys/keymax_errors.h"
#include "support/test_support.h"

namespace {

using zt::bytes;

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
        int ret = zet_key_blob_check(path("p.pkg").c_str());
        last_out = testing::internal::GetCapturedStdout();
        // The split parts never outlive the check.
        for (const auto& n : zt::list_dir(dir())) EXPECT_EQ(n.find("p.pkg-"), std::string::npos) << n;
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
    EXPECT_EQ(check(longer), 0);  // only the first 6944 bytes take part

    EXPECT_NE(check(bytes(pkg.begin(), pkg.begin() + 6000)), 0);  // keymax part cut short
    EXPECT_NE(check(bytes(pkg.begin(), pkg.begin() + 4000)), 0);  // key part cut short

    // The same key under a keymax whose user matrix holds second-generation digests.
    key_record_hdr v2;
    zet_place_key_record(&v2);
    bytes scratch(key_data::max_block);
    zet_create_key_from_file(1, user.c_str(), scratch.data(), &v2, 0);
    bytes old = pkg;
    for (int i = 0; i < 4; ++i) memcpy(&old[4680 + 2056 + 16 + 48 * i + 16], v2.body, 32);
    EXPECT_EQ(check(old), ZET_E_BLOB_V2);
    EXPECT_EQ(last_out, "zet log : ERROR ! key file [" + path("p.pkg") + "] is v2 but used as v3!\n");

    EXPECT_EQ(zet_key_blob_check(path("none.pkg").c_str()), ZET_E_BLOB_MISSING);
    EXPECT_EQ(zet_key_blob_check(nullptr), ZET_E_BLOB_MISSING);
}

}  // namespace
