// SPDX-License-Identifier: Apache-2.0
// One token for many build hosts: a key host exports its token with `p11-kit server`, and every
// build reaches it through p11-kit's client module. Many builds signing through one server at once
// all succeed with the bytes of the key file; a server that is gone is a clear failure; and the
// time a --bootsig takes through the server is set against the same token loaded directly.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "support/p11kit_server.h"
#include "support/softhsm_token.h"
#include "support/test_support.h"

namespace {

using zt::bytes;
using zt::fixture;

class pkcs11_shared_token : public zt::scratch_test {
protected:
    void SetUp() override
    {
        zt::scratch_test::SetUp();
        if (std::string missing = zt::p11kit_server_missing(); !missing.empty())
            GTEST_SKIP() << "shared token test skipped: " << missing << " (scripts/install-deps.sh installs it)";
        token_ = std::make_unique<zt::softhsm_token>(dir());
        ASSERT_TRUE(token_->ready());
        ASSERT_TRUE(token_->import_pem(fixture("keys/rsa2048.k2a.pem"), "user", "02"));
        server_ = std::make_unique<zt::p11kit_server>(dir(), *token_);
        ASSERT_TRUE(server_->ready());
        zt::make_digest_only_boot_loader(dir());
        // The package of the token key, made through the server as a build host makes it.
        const zt::run_result bound =
            zt::run_program({"--keybnd", "--ukey", token_->uri("user"), "--rootkeymax", fixture("packages/keymax.bin"),
                             "--aeskey", fixture("packages/aes.key"), "--output", "token.pkg"},
                            dir(), server_->env());
        ASSERT_EQ(bound.status, 0) << bound.out << bound.err;
        // What the same key as a file makes.
        const zt::run_result file = zt::run_program({"--bootsig", "--input", "u-boot.bin", "--zetuserkey",
                                                     fixture("packages/rsa2048.pkg"), "--output", "file.signed"},
                                                    dir(), {zt::epoch_setting});
        ASSERT_EQ(file.status, 0) << file.out << file.err;
        expected_ = zt::read_file(path("file.signed"));
        ASSERT_FALSE(expected_.empty());
    }

    void TearDown() override
    {
        server_.reset();
        token_.reset();
        zt::scratch_test::TearDown();
    }

    // The server's environment with the pinned clock: what a build host sets.
    std::vector<std::string> client_env() const
    {
        std::vector<std::string> env = server_->env();
        env.push_back(zt::epoch_setting);
        return env;
    }

    std::unique_ptr<zt::softhsm_token> token_;
    std::unique_ptr<zt::p11kit_server> server_;
    bytes expected_;
};

TEST_F(pkcs11_shared_token, sixteen_builds_sign_through_one_server_at_once_with_the_key_files_bytes)
{
    constexpr int runs = 16;
    // Started together by one shell, each with its own output and status file, so they overlap
    // in their logins and signatures as builds on several hosts do.
    std::string script;
    for (int i = 0; i < runs; ++i) {
        const std::string n = std::to_string(i);
        script += "( " + zt::shell_quote(zt::program()) + " --bootsig --input u-boot.bin --zetuserkey token.pkg --output out" +
                  n + ".signed > out" + n + ".txt 2>&1; echo $? > rc" + n + " ) &\n";
    }
    script += "wait\n";
    zt::write_text(path("parallel.sh"), script);
    ASSERT_EQ(zt::run_shell("sh parallel.sh", dir(), client_env()).status, 0);
    for (int i = 0; i < runs; ++i) {
        const std::string n = std::to_string(i);
        SCOPED_TRACE("run " + n);
        EXPECT_EQ(zt::read_text(path("rc" + n)), "0\n") << zt::read_text(path("out" + n + ".txt"));
        EXPECT_TRUE(zt::read_file(path("out" + n + ".signed")) == expected_) << "the output differs from the key file's";
    }
}

// A build host whose forwarded socket is gone (the server stopped, the ssh tunnel closed) sees no
// token: the run fails with the URI and writes nothing, and never waits for the server.
TEST_F(pkcs11_shared_token, a_build_whose_server_is_gone_fails_and_writes_nothing)
{
    const std::vector<std::string> env = client_env();
    server_.reset();
    const std::vector<std::string> before = zt::list_dir(dir());
    const zt::run_result r =
        zt::run_program({"--bootsig", "--input", "u-boot.bin", "--zetuserkey", "token.pkg", "--output", "out.signed"},
                        dir(), env);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find(zt::fail_line("bootsig", 3203)), std::string::npos) << r.out;
    EXPECT_TRUE(zt::has_reason_line(r.err, "bootsig", {"no token matches the URI", "pkcs11:token=zet;object=user"}))
        << r.err;
    EXPECT_EQ(zt::list_dir(dir()), before) << "the failed run left a file";
}

// The cost of the socket: --bootsig through the server against the same token loaded directly,
// taken in turn. The times are printed, not judged: they depend on the machine and its load.
TEST_F(pkcs11_shared_token, a_bootsig_through_the_server_is_timed_against_the_local_token)
{
    constexpr int runs = 5;
    std::vector<std::string> local = token_->env();
    local.push_back(zt::epoch_setting);
    std::vector<double> through_server, direct;
    for (int i = 0; i < runs; ++i) {
        for (bool shared : {true, false}) {
            const auto start = std::chrono::steady_clock::now();
            const zt::run_result r = zt::run_program(
                {"--bootsig", "--input", "u-boot.bin", "--zetuserkey", "token.pkg", "--output", "timed.signed"}, dir(),
                shared ? client_env() : local);
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            ASSERT_TRUE(zt::read_file(path("timed.signed")) == expected_);
            ASSERT_EQ(unlink(path("timed.signed").c_str()), 0);
            (shared ? through_server : direct).push_back(ms);
        }
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::cout << "[ timing   ] --bootsig, median of " << runs << " runs: through p11-kit server "
              << median(through_server) << " ms, local token " << median(direct) << " ms\n";
    RecordProperty("bootsig_through_server_ms", std::to_string(median(through_server)));
    RecordProperty("bootsig_local_token_ms", std::to_string(median(direct)));
}

}  // namespace
