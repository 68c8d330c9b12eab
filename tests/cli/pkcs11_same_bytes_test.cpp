// A key in a token signs and seals exactly as the same key in a file: PKCS#1 v1.5 signatures and
// the raw RSA operation are deterministic, and the token path draws the same rand() numbers, so
// under a pinned clock every output is the same file, byte for byte, for every key length.
#include <map>

#include "support/softhsm_token.h"
#include "support/test_support.h"

namespace {

using zt::bytes;
using zt::fixture;

const std::string epoch = "SOURCE_DATE_EPOCH=1767225600";

struct key_size {
    int bits;
    std::string file;     // the key file (all eight numbers)
    std::string pem;      // the same key as a PEM file, imported into the token
    std::string package;  // the key package of the same key
};

const key_size sizes[] = {
    {1024, fixture("keys/rsa1024.k1a"), fixture("keys/rsa1024.k1a.pem"), fixture("packages/rsa1024.pkg")},
    {2048, fixture("keys/rsa2048.k2a"), fixture("keys/rsa2048.k2a.pem"), fixture("packages/rsa2048.pkg")},
    {4096, fixture("keys/rsa4096.k4a"), fixture("keys/rsa4096.k4a.pem"), fixture("packages/rsa4096.pkg")},
};

// A signing command with the place of its key: KEY in an argument is the key (a file, or the
// token URI), PKG the size's key package, and a device key goes through ZET_DEVICE_KEY.
struct signing_command {
    const char* name;
    std::vector<std::string> args;  // the output is always "out"
    bool device_key = false;        // the key goes to ZET_DEVICE_KEY (a 2048-bit key only); the pattern,
                                    // sealed over a fresh AES key, is compared opened with the key file
    bool package_as_file = false;   // the file run names the package as its key (for its AES key)
};

const signing_command commands[] = {
    {"keysig", {"--keysig", "--rkey1", "FILE", "--ukey1", "FILE", "--skey", "KEY", "--output", "out"}},
    {"bl2sig", {"--bl2sig", "--input", "bl2.bin", "--userkey", "KEY", "--keymax", "KMX", "--output", "out"}},
    {"bl30sig", {"--bl30sig", "--input", "bl30.bin", "--userkey", "KEY", "--keymax", "KMX", "--output", "out"}},
    {"bl40sig", {"--bl40sig", "--input", "bl30.bin", "--userkey", "KEY", "--keymax", "KMX", "--output", "out"}},
    {"bl3sig",
     {"--bl3sig", "--input", "big.bin", "--userkey", "KEY", "--zetuserkey", "PKG", "--type", "bl33", "--output", "out"},
     false,
     true},
    {"efsgen", {"--efsgen", "--zetuserkey", "PKG", "--output", "out"}, true},
};

class pkcs11_same_bytes : public zt::scratch_test {};

std::vector<std::string> with_key(const signing_command& c, const key_size& k, const std::string& key)
{
    std::vector<std::string> args;
    for (const std::string& a : c.args) {
        if (a == "KEY")
            args.push_back(key);
        else if (a == "FILE")
            args.push_back(k.file);
        else if (a == "PKG")
            args.push_back(k.package);
        else if (a == "KMX")
            args.push_back(fixture("packages/keymax.bin"));
        else
            args.push_back(a);
    }
    return args;
}

TEST_F(pkcs11_same_bytes, every_signing_command_gives_the_key_files_bytes_for_every_key_length)
{
    ZT_NEED_SOFTHSM();
    zt::softhsm_token token(dir());
    ASSERT_TRUE(token.ready());
    zt::write_file(path("bl2.bin"), zt::pattern_bytes(8192, 11));
    zt::write_file(path("bl30.bin"), zt::pattern_bytes(4000, 12));
    zt::write_file(path("big.bin"), zt::pattern_bytes(140000, 1));

    for (const key_size& k : sizes) {
        const std::string object = "user" + std::to_string(k.bits);
        ASSERT_TRUE(token.import_pem(k.pem, object, "0" + std::to_string(k.bits / 1024)));
        for (const signing_command& c : commands) {
            if (c.device_key && k.bits != 2048) continue;
            SCOPED_TRACE(std::string(c.name) + " with a " + std::to_string(k.bits) + "-bit key");
            std::map<std::string, bytes> made;
            for (const std::string& run : {std::string("file"), std::string("token")}) {
                const std::string key = run == "token" ? token.uri(object) : c.package_as_file ? k.package : k.file;
                std::vector<std::string> env = token.env();
                env.push_back(epoch);
                if (c.device_key) env.push_back("ZET_DEVICE_KEY=" + key);
                const std::string where = path(run);
                ASSERT_EQ(zt::run_shell("rm -rf " + zt::shell_quote(where) + " && mkdir " + zt::shell_quote(where)).status, 0);
                std::vector<std::string> args = with_key(c, k, key);
                for (std::string& a : args)
                    if (a == "bl2.bin" || a == "bl30.bin" || a == "big.bin") a = path(a);
                const zt::run_result r = zt::run_program(args, where, env);
                ASSERT_EQ(r.status, 0) << run << " run: " << r.out << r.err;
                if (c.device_key) {
                    const zt::run_result open =
                        zt::run_program({"--efsproc", "--input", "out", "--option", "decrypt", "--output", "plain"},
                                        where, {"ZET_DEVICE_KEY=" + k.file});
                    ASSERT_EQ(open.status, 0) << open.out << open.err;
                }
                made[run] = zt::read_file(where + (c.device_key ? "/plain" : "/out"));
                ASSERT_FALSE(made[run].empty());
            }
            EXPECT_TRUE(made["file"] == made["token"]) << "the token's output differs from the key file's";
        }
        const zt::run_result check = zt::run_program({"--rsacheck", "--rsakey", token.uri(object)}, dir(), token.env());
        EXPECT_EQ(check.status, 0) << check.out << check.err;
        EXPECT_NE(check.out.find("pass!"), std::string::npos) << check.out;
    }
}

}  // namespace
