// SPDX-License-Identifier: Apache-2.0
// Every way a key in a token can fail a command: each gives its own code and a reason line that
// names the URI with its PIN masked, and the command writes nothing. Several runs on one token
// at once all succeed.
#include <filesystem>
#include <string>
#include <vector>

#include "support/softhsm_token.h"
#include "support/test_support.h"
#include "util/failure.h"

namespace {

using zt::fixture;

// Drives signing commands with keys held in SoftHSM tokens, first through a table of failing
// setups and then through runs that succeed. Each table row supplies a key URI, extra environment,
// an expected code and fragments of the reason; one loop turns it into a command, runs it in a
// separate work directory and checks both output streams and the directory's contents. Two
// successful runs then show that a PIN from a file or from the URI is enough. The second test
// starts eight signings on one token together and requires identical outputs.
class pkcs11_failures : public zt::scratch_test {};

// Added after the token's own environment where the PIN has to come from the URI or from nowhere.
constexpr const char* no_pin = "ZET_PKCS11_PIN=";

TEST_F(pkcs11_failures, each_failure_names_the_uri_masks_the_pin_and_writes_nothing)
{
    ZT_NEED_SOFTHSM();
    zt::softhsm_token token(dir());
    ASSERT_TRUE(token.ready());
    ASSERT_TRUE(token.import_pem(fixture("keys/rsa2048.k2a.pem"), "user2048", "02"));
    ASSERT_TRUE(token.import_pem(fixture("keys/rsa1024.k1a.pem"), "user1024", "01"));
    // The same key in a token that was set up without the raw RSA operation.
    zt::softhsm_token no_raw(path("noraw"), "noraw", "CKM_RSA_X_509");
    ASSERT_TRUE(no_raw.ready());
    ASSERT_NE(no_raw.mechanisms().find("\n  RSA-PKCS,"), std::string::npos) << no_raw.mechanisms();
    ASSERT_EQ(no_raw.mechanisms().find("RSA-X-509,"), std::string::npos) << no_raw.mechanisms();
    ASSERT_TRUE(no_raw.import_pem(fixture("keys/rsa2048.k2a.pem"), "user2048", "02"));
    zt::write_text(path("pin.txt"), token.pin() + "\n");
    // A keymax that lists only the 1024-bit key.
    const std::string k1024 = fixture("keys/rsa1024.k1a");
    const std::string k2048 = fixture("keys/rsa2048.k2a");
    ASSERT_EQ(zt::run_program({"--keysig", "--rkey1", k1024, "--ukey1", k1024, "--skey", k1024, "--output",
                               path("kmx1024.bin")})
                  .status,
              0);

    const std::string module = zt::softhsm_module;
    const std::string user = token.uri("user2048");
    const std::string with_pin = user + "?module-path=" + module + "&pin-value=" + token.pin();
    const struct {
        const char* what;
        std::string uri;
        std::vector<std::string> env;  // added to the token's environment
        int code;
        std::vector<std::string> reason;  // besides the URI as shown
        std::string keymax = fixture("packages/keymax.bin");
        std::vector<std::string> args = {};  // another command, the key at "URI"; bl2sig when empty
        std::string word = "bl2sig";
    } cases[] = {
        {"module not found", user, {"ZET_PKCS11_MODULE=/nonexistent/libnone.so"}, 3202,
         {"/nonexistent/libnone.so", "cannot be loaded"}},
        {"module of the URI not found", user + "?module-path=/nonexistent/libnone.so&pin-value=" + token.pin(), {}, 3202,
         {"pin-value=***", "cannot be loaded"}},
        {"module does not initialise", user, {"ZET_PKCS11_MODULE=" ZET_TOKEN_FAULT_MODULE, "ZET_TEST_TOKEN_FAULT=init=0x5"},
         3202, {ZET_TOKEN_FAULT_MODULE, "does not initialise", "CKR_GENERAL_ERROR"}},
        {"no such token", "pkcs11:token=other;object=user2048", {}, 3203, {"tokens present: zet"}},
        {"no such object", token.uri("nobody"), {}, 3210, {"holds no RSA private key"}},
        {"a public key is named", user + ";type=public", {}, 3210, {"no private key"}},
        {"two objects match", "pkcs11:token=zet", {}, 3211, {"more than one"}},
        {"wrong PIN in the environment", user, {"ZET_PKCS11_PIN=0000"}, 3208, {"refuses the PIN"}},
        {"wrong PIN in the URI", user + "?pin-value=0000", {no_pin}, 3208, {"pin-value=***", "refuses the PIN"}},
        {"no PIN anywhere", user, {no_pin}, 3206, {"needs a PIN", "not a terminal", "ZET_PKCS11_PIN"}},
        {"PIN file missing", user + "?pin-source=file:" + path("nopin.txt"), {no_pin}, 3207, {"nopin.txt"}},
        {"PIN locked", user, {"ZET_PKCS11_MODULE=" ZET_TOKEN_FAULT_MODULE, "ZET_TEST_TOKEN_FAULT=pin-locked"}, 3209,
         {"locked", "CKR_PIN_LOCKED", "the way this token's administration does it"}},
        // Login answers that are no judgement of the PIN (CKR_DEVICE_MEMORY, CKR_SESSION_COUNT,
        // CKR_HOST_MEMORY, CKR_ARGUMENTS_BAD) are not reported as a refused PIN.
        {"token out of memory at login", user, {"ZET_PKCS11_MODULE=" ZET_TOKEN_FAULT_MODULE, "ZET_TEST_TOKEN_FAULT=login=0x31"},
         4500, {"out of memory or sessions", "CKR_DEVICE_MEMORY"}},
        {"token out of sessions at login", user, {"ZET_PKCS11_MODULE=" ZET_TOKEN_FAULT_MODULE, "ZET_TEST_TOKEN_FAULT=login=0xB1"},
         4500, {"out of memory or sessions", "CKR_SESSION_COUNT"}},
        {"module out of memory at login", user, {"ZET_PKCS11_MODULE=" ZET_TOKEN_FAULT_MODULE, "ZET_TEST_TOKEN_FAULT=login=0x2"},
         4500, {"out of memory or sessions", "CKR_HOST_MEMORY"}},
        {"login fails otherwise", user, {"ZET_PKCS11_MODULE=" ZET_TOKEN_FAULT_MODULE, "ZET_TEST_TOKEN_FAULT=login=0x7"},
         4501, {"logging in to the token failed", "CKR_ARGUMENTS_BAD"}},
        // A token without the raw operation signs (--bl2sig works with it), but cannot seal.
        {"no raw RSA operation for the eFuse pattern's seal", no_raw.uri("user2048"),
         {"SOFTHSM2_CONF=" + no_raw.conf(), "ZET_DEVICE_KEY=" + no_raw.uri("user2048")}, 4510,
         {"--efsgen seals the eFuse pattern's control block", "raw RSA operation (CKM_RSA_X_509)", "does not offer"}, "",
         {"--efsgen", "--zetuserkey", fixture("packages/rsa2048.pkg"), "--output", "out"}, "efsgen"},
        {"token key not in the keymax", with_pin, {no_pin}, 4086, {"pin-value=***", "does not list"},
         path("kmx1024.bin")},
        {"token removed mid-run", user, {"ZET_PKCS11_MODULE=" ZET_TOKEN_FAULT_MODULE, "ZET_TEST_TOKEN_FAULT=removed-after=1"},
         3216, {"removed or stopped answering"}},
        {"a token key as --skey that is none of the root keys", with_pin, {no_pin}, 4016, {"none of the root keys"}, "",
         {"--keysig", "--rkey1", k1024, "--ukey1", k1024, "--skey", "URI", "--output", "out"}, "keysig"},
        {"a sign-only token key as the device key, whose eFuse pattern is sealed raw", token.uri("user2048"),
         {"ZET_PKCS11_MODULE=" ZET_TOKEN_FAULT_MODULE, "ZET_TEST_TOKEN_FAULT=raw-refused",
          "ZET_DEVICE_KEY=" + token.uri("user2048")},
         3215, {"refuses the raw RSA operation (CKM_RSA_X_509)", "CKR_KEY_FUNCTION_NOT_PERMITTED", "sign only"}, "",
         {"--efsgen", "--zetuserkey", fixture("packages/rsa2048.pkg"), "--output", "out"}, "efsgen"},
        {"a token key signing a BL3x image without a package for its AES key", with_pin, {no_pin}, 4203,
         {"no AES key", "--zetuserkey"}, "",
         {"--bl3sig", "--input", path("bl2.bin"), "--userkey", "URI", "--type", "bl33", "--output", "out"}, "bl3sig"},
    };
    zt::write_file(path("bl2.bin"), zt::pattern_bytes(8192, 11));
    ASSERT_EQ(zt::run_shell("mkdir work", dir()).status, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> env = token.env();
        env.insert(env.end(), c.env.begin(), c.env.end());
        const auto before = zt::snapshot_dir(path("work"));
        std::vector<std::string> args = c.args;
        if (args.empty())
            args = {"--bl2sig", "--input", path("bl2.bin"), "--userkey", c.uri, "--keymax", c.keymax, "--output", "out"};
        for (std::string& a : args)
            if (a == "URI") a = c.uri;
        const zt::run_result r = zt::run_program(args, path("work"), env);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.out.find(zt::fail_line(c.word, c.code)), std::string::npos) << r.out << r.err;
        std::vector<std::string> parts = c.reason;
        parts.push_back(zet_masked_text(c.uri));
        EXPECT_TRUE(zt::has_reason_line(r.err, c.word, parts)) << r.err;
        EXPECT_EQ(r.out.find("pin-value=" + token.pin()), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find("pin-value=" + token.pin()), std::string::npos) << r.err;
        EXPECT_EQ(zt::snapshot_dir(path("work")), before) << "a failed run left a file";
    }

    // The PIN from a file named in the URI, and from the URI itself, open the key.
    for (const std::string& uri : {user + "?pin-source=file:" + path("pin.txt"), with_pin}) {
        SCOPED_TRACE(uri);
        std::vector<std::string> env = token.env();
        env.push_back(no_pin);
        const zt::run_result r = zt::run_program({"--bl2sig", "--input", path("bl2.bin"), "--userkey", uri, "--keymax",
                                                  fixture("packages/keymax.bin"), "--output", "out"},
                                                 path("work"), env);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out.find("pin-value=" + token.pin()), std::string::npos) << r.out;
    }
}

TEST_F(pkcs11_failures, parallel_runs_on_one_token_all_sign_alike)
{
    ZT_NEED_SOFTHSM();
    zt::softhsm_token token(dir());
    ASSERT_TRUE(token.ready());
    ASSERT_TRUE(token.import_pem(fixture("keys/rsa2048.k2a.pem"), "user2048", "02"));
    zt::write_file(path("bl2.bin"), zt::pattern_bytes(8192, 11));
    std::string script;
    constexpr int runs = 8;
    for (int i = 0; i < runs; ++i) {
        const std::string n = std::to_string(i);
        script += "( " + zt::shell_quote(zt::program()) + " --bl2sig --input bl2.bin --userkey " +
                  zt::shell_quote(token.uri("user2048")) + " --keymax " + zt::shell_quote(fixture("packages/keymax.bin")) +
                  " --output out" + n + " > log" + n + " 2>&1; echo $? > status" + n + " ) &\n";
    }
    script += "wait\n";
    std::vector<std::string> env = token.env();
    env.push_back(zt::epoch_setting);
    ASSERT_EQ(zt::run_shell(script, dir(), env).status, 0);
    const zt::bytes first = zt::read_file(path("out0"));
    ASSERT_FALSE(first.empty());
    for (int i = 0; i < runs; ++i) {
        const std::string n = std::to_string(i);
        EXPECT_EQ(zt::read_text(path("status" + n)), "0\n") << zt::read_text(path("log" + n));
        EXPECT_TRUE(zt::read_file(path("out" + n)) == first) << "run " << n << " signed differently";
    }
}

}  // namespace

// A token that stops answering inside a module call ends the run after ZET_PKCS11_TIMEOUT seconds
// with the fail and reason lines and no file left, whichever call hangs.
TEST_F(pkcs11_failures, a_token_that_does_not_answer_fails_after_the_bound)
{
    ZT_NEED_SOFTHSM();
    zt::softhsm_token token(dir());
    ASSERT_TRUE(token.ready());
    ASSERT_TRUE(token.import_pem(fixture("keys/rsa2048.k2a.pem"), "user2048", "02"));
    zt::write_file(path("bl2.bin"), zt::pattern_bytes(8192, 11));
    ASSERT_EQ(zt::run_shell("mkdir work", dir()).status, 0);
    const std::string uri = token.uri("user2048");
    const struct {
        const char* fault;
        const char* timeout;
        int code;
        int status;
        std::vector<std::string> reason;
    } cases[] = {
        {"hang-init", "1", 4502, 124, {"did not answer within 1 s (ZET_PKCS11_TIMEOUT)", "loading the module"}},
        {"hang-sign", "2", 4502, 124, {"did not answer within 2 s (ZET_PKCS11_TIMEOUT) while making the ", "CKM_RSA_"}},
        {"hang-init", "soon", 4503, 1, {"ZET_PKCS11_TIMEOUT=soon", "whole number of seconds"}},
        {"hang-init", "0", 4503, 1, {"ZET_PKCS11_TIMEOUT=0", "whole number of seconds"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + " " + c.timeout);
        std::vector<std::string> env = token.env();
        env.push_back("ZET_PKCS11_MODULE=" ZET_TOKEN_FAULT_MODULE);
        env.push_back(std::string("ZET_TEST_TOKEN_FAULT=") + c.fault);
        env.push_back(std::string("ZET_PKCS11_TIMEOUT=") + c.timeout);
        const auto before = zt::snapshot_dir(path("work"));
        const zt::run_result r = zt::run_program({"--bl2sig", "--input", path("bl2.bin"), "--userkey", uri, "--keymax",
                                                  fixture("packages/keymax.bin"), "--output", "out"},
                                                 path("work"), env);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.out.find(zt::fail_line("bl2sig", c.code)), std::string::npos) << r.out << r.err;
        std::vector<std::string> parts = c.reason;
        parts.push_back(uri);
        EXPECT_TRUE(zt::has_reason_line(r.err, "bl2sig", parts)) << r.err;
        EXPECT_EQ(zt::snapshot_dir(path("work")), before) << "a failed run left a file";
    }
}

// A token that stops answering only as its session is closed, once the work is done, ends the run
// after the bound as well, instead of holding it for ever; what was committed before it stays whole.
TEST_F(pkcs11_failures, a_token_that_hangs_as_its_session_closes_fails_after_the_bound)
{
    ZT_NEED_SOFTHSM();
    zt::softhsm_token token(dir());
    ASSERT_TRUE(token.ready());
    ASSERT_TRUE(token.import_pem(fixture("keys/rsa2048.k2a.pem"), "user2048", "02"));
    zt::write_file(path("bl2.bin"), zt::pattern_bytes(8192, 11));
    const std::string uri = token.uri("user2048");
    std::vector<std::string> env = token.env();
    env.push_back("ZET_PKCS11_MODULE=" ZET_TOKEN_FAULT_MODULE);
    env.push_back("ZET_TEST_TOKEN_FAULT=hang-close");
    env.push_back("ZET_PKCS11_TIMEOUT=1");
    const zt::run_result r = zt::run_program({"--bl2sig", "--input", path("bl2.bin"), "--userkey", uri, "--keymax",
                                              fixture("packages/keymax.bin"), "--output", path("out")},
                                             dir(), env);
    EXPECT_EQ(r.status, 124) << r.out << r.err;
    EXPECT_NE(r.out.find(zt::fail_line("bl2sig", 4502)), std::string::npos) << r.out << r.err;
    EXPECT_TRUE(zt::has_reason_line(r.err, "bl2sig", {"did not answer within 1 s", "closing the session", uri})) << r.err;
    // Whatever the run had committed is whole: a file there is the signed stage, never a part of one.
    if (std::filesystem::exists(path("out"))) {
        const zt::run_result check = zt::run_program({"--info", "--input", path("out")}, dir());
        EXPECT_EQ(check.status, 0) << check.out << check.err;
    }
}
