// SPDX-License-Identifier: Apache-2.0
// --rsagen --token: the key pair is made in the token (sensitive, never extractable) for every
// length and exponent, and only the public outputs are written, which openssl reads; a label in
// use, a private output asked for or a file that exists are refused before the token is touched.
#include <cctype>
#include <string>
#include <vector>

#include "support/softhsm_token.h"
#include "support/test_support.h"

namespace {

using zt::bytes;

class pkcs11_rsagen : public zt::scratch_test {};

// The objects pkcs11-tool lists for the token, with their attributes in words.
std::string list_objects(const zt::softhsm_token& token, const std::string& dir)
{
    return zt::run_shell(std::string("pkcs11-tool --module ") + zt::softhsm_module + " --token-label " + token.label() +
                             " --login --pin " + token.pin() + " --list-objects",
                         dir, token.conf_env())
        .out;
}

TEST_F(pkcs11_rsagen, every_length_and_exponent_is_made_in_the_token_and_only_public_outputs_are_written)
{
    ZT_NEED_SOFTHSM();
    zt::softhsm_token token(dir());
    ASSERT_TRUE(token.ready());
    const struct {
        int bits;
        const char* exp;
        const char* exponent_hex;
    } cases[] = {{1024, "3", "03"},     {1024, "10001", "010001"}, {1024, "1374B", "01374b"},
                 {2048, "3", "03"},     {2048, "10001", "010001"}, {2048, "1374B", "01374b"},
                 {4096, "10001", "010001"}, {4096, "3", "03"},      {4096, "1374B", "01374b"}};
    for (const auto& c : cases) {
        const std::string object = "gen" + std::to_string(c.bits) + "e" + c.exp;
        SCOPED_TRACE(object);
        const std::string nex = object + ".nex";
        const zt::run_result r = zt::run_program(
            {"--rsagen", "--keylen", std::to_string(c.bits), "--exp", c.exp, "--token", token.uri(object), "--nex", nex},
            dir(), token.env());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // Beside the token's directory, two public files a run.
        EXPECT_EQ(zt::list_dir(dir()).size(), 1 + 2 * size_t(&c - cases + 1)) << "only the two public files are written";

        // The PEM file is the public key openssl reads, and the key file carries the same N and E.
        const zt::run_result text = zt::run_shell("openssl rsa -pubin -in " + nex + ".pem -noout -modulus", dir());
        ASSERT_EQ(text.status, 0) << text.err;
        std::string modulus = text.out.substr(text.out.find('=') + 1, 2 * size_t(c.bits) / 8);
        for (char& ch : modulus) ch = char(tolower((unsigned char)ch));
        const bytes file = zt::read_file(path(nex));
        ASSERT_EQ(file.size(), 4680u);
        const bytes n_le = zt::slice(file, 0, size_t(c.bits) / 8);
        EXPECT_EQ(zt::to_hex(bytes(n_le.rbegin(), n_le.rend())), modulus);
        const bytes e_le = zt::slice(file, 552, 3);
        EXPECT_EQ(zt::strip_zeros(zt::to_hex(bytes(e_le.rbegin(), e_le.rend()))), c.exponent_hex);

        // The key signs through the token, and the token keeps it sensitive and never extractable.
        const zt::run_result check = zt::run_program({"--rsacheck", "--rsakey", token.uri(object)}, dir(), token.env());
        EXPECT_EQ(check.status, 0) << check.out << check.err;
        const std::string objects = list_objects(token, dir());
        const size_t at = objects.find("Private Key Object; RSA \n  label:      " + object + "\n");
        ASSERT_NE(at, std::string::npos) << objects;
        const std::string attributes = objects.substr(at, objects.find("Object;", at + 20) - at);
        EXPECT_NE(attributes.find("always sensitive, never extractable"), std::string::npos) << attributes;
    }
}

TEST_F(pkcs11_rsagen, refusals_leave_no_file_and_no_new_key)
{
    ZT_NEED_SOFTHSM();
    zt::softhsm_token token(dir());
    ASSERT_TRUE(token.ready());
    ASSERT_TRUE(token.import_pem(zt::fixture("keys/rsa1024.k1a.pem"), "taken", "01"));
    ASSERT_EQ(zt::run_shell("mkdir work && echo keep > work/exists.nex", dir()).status, 0);
    const std::string fresh = token.uri("fresh");
    const struct {
        const char* what;
        std::vector<std::string> args;
        int code;
        std::string reason;
    } cases[] = {
        {"a label in use", {"--rsagen", "--token", token.uri("taken"), "--nex", "k.nex"}, 3217, "labelled taken already"},
        {"no label", {"--rsagen", "--token", "pkcs11:token=" + token.label(), "--nex", "k.nex"}, 3219, "object= label"},
        {"a private key file asked for", {"--rsagen", "--token", fresh, "--ned", "k.ned"}, 3220, "--ned"},
        {"a text key file asked for", {"--rsagen", "--token", fresh, "--txt", "k.txt"}, 3220, "--txt"},
        {"an AES key asked for", {"--rsagen", "--token", fresh, "--aes", "k.aes"}, 3220, "--aes"},
        {"a public-key file that exists", {"--rsagen", "--token", fresh, "--nex", "exists.nex"}, 3117, "exists already"},
        {"a length the formats do not take", {"--rsagen", "--keylen", "3072", "--token", fresh}, 3101, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = zt::snapshot_dir(path("work"));
        const zt::run_result r = zt::run_program(c.args, path("work"), token.env());
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.out.find(zt::fail_line("rsagen", c.code)), std::string::npos) << r.out << r.err;
        if (!c.reason.empty()) {
            EXPECT_TRUE(zt::has_reason_line(r.err, "rsagen", {c.reason})) << r.err;
        }
        EXPECT_EQ(zt::snapshot_dir(path("work")), before);
    }
    EXPECT_EQ(list_objects(token, dir()).find("fresh"), std::string::npos) << "a refused run made a key";
}

}  // namespace
