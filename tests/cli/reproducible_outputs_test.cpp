// SPDX-License-Identifier: Apache-2.0
// The commands that encrypt under a key they make: with SOURCE_DATE_EPOCH set, the key and IV are a
// function of the input and of a secret of the run (the device-data key, the package's user key,
// the AES key given), so a rebuild gives the same bytes; without it they are drawn afresh.
#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using zt::bytes;
using zt::fixture;

struct reproducible_case {
    const char* name;
    std::vector<std::string> args;  // writes "out"; reads "in.bin" when input_size is nonzero
    size_t input_size;
    const char* key_word;         // the argument naming the secret, swapped for another key; null: the device key
    size_t first_sector_from_end;  // where the output keeps the first encrypted sector
    bool derived;                  // false: no secret to derive from, the key stays drawn
};

// Names the case in the listing, in place of its bytes.
void PrintTo(const reproducible_case& c, std::ostream* os) { *os << c.name; }

const reproducible_case cases[] = {
    {"efsgen_package", {"--efsgen", "--zetuserkey", "user.pkg", "--output", "out"}, 0, nullptr, 512, true},
    {"efsgen_input", {"--efsgen", "--input", "in.bin", "--output", "out"}, 1024, nullptr, 512, true},
    {"efsproc", {"--efsproc", "--input", "in.bin", "--output", "out"}, 512, nullptr, 512, true},
    {"binsig", {"--binsig", "--input", "in.bin", "--zetuserkey", "user.pkg", "--output", "out"}, 1024, "user.pkg",
     1024, true},
    {"bl3enc_aeskey", {"--bl3enc", "--input", "in.bin", "--aeskey", "aes.key", "--output", "out"}, 1024, "aes.key",
     512, true},
    {"bl3enc_aeskey_lz4",
     {"--bl3enc", "--input", "in.bin", "--aeskey", "aes.key", "--compress", "lz4", "--output", "out"}, 3000,
     "aes.key", 512, true},
    {"bl3enc_no_key", {"--bl3enc", "--input", "in.bin", "--output", "out"}, 1024, nullptr, 512, false},
};

class reproducible_outputs : public zt::package_test, public ::testing::WithParamInterface<reproducible_case> {
protected:
    void SetUp() override
    {
        zt::package_test::SetUp();
        zt::write_file(path("other.pkg"), zt::read_file(fixture("packages/rsa4096.pkg")));
        bytes aes = zt::read_file(fixture("packages/aes.key"));
        zt::write_file(path("aes.key"), aes);
        aes[7] ^= 1;
        zt::write_file(path("other.key"), aes);
        if (GetParam().input_size) zt::write_file(path("in.bin"), zt::pattern_bytes(GetParam().input_size, 7));
    }

    // The output of one run with `env`, the key argument swapped for `other` when given.
    bytes made(const std::vector<std::string>& env, const char* other = nullptr)
    {
        std::vector<std::string> args = GetParam().args;
        for (auto& a : args)
            if (other && GetParam().key_word && a == GetParam().key_word) a = other;
        const zt::run_result r = zt::run_program(args, dir(), env);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        bytes out = zt::read_file(path("out"));
        remove(path("out").c_str());
        return out;
    }

    // The first 16 encrypted bytes: under one key and IV they stay as they are when only a later
    // byte of the input changes, so a difference here shows another key or IV.
    bytes first_block(const bytes& out) const
    {
        return zt::slice(out, out.size() - GetParam().first_sector_from_end, 16);
    }
};

TEST_P(reproducible_outputs, are_a_function_of_input_and_key_under_source_date_epoch)
{
    const reproducible_case& c = GetParam();
    const std::vector<std::string> build = zt::build_env();
    const bytes first = made(build);
    if (!c.derived) {
        // A key from the content alone would open the sealed file to anyone holding the content.
        EXPECT_NE(first, made(build)) << c.name;
        return;
    }
    EXPECT_EQ(first, made(build)) << c.name;

    if (c.input_size) {
        bytes in = zt::read_file(path("in.bin"));
        in.back() ^= 0x80;
        zt::write_file(path("in.bin"), in);
        EXPECT_NE(first_block(first), first_block(made(build))) << c.name << ": a changed input byte";
        in.back() ^= 0x80;
        zt::write_file(path("in.bin"), in);
        EXPECT_EQ(first, made(build)) << c.name;
    }

    bytes other;
    if (c.key_word) {
        other = made(build, std::string(c.key_word) == "user.pkg" ? "other.pkg" : "other.key");
    } else {
        other = made({zt::epoch_setting, "ZET_DEVICE_KEY=" + fixture("keymax/rsa2048e3.k2a")});
    }
    EXPECT_NE(first_block(first), first_block(other)) << c.name << ": another key";
}

TEST_P(reproducible_outputs, are_drawn_afresh_without_source_date_epoch)
{
    zt::scoped_env unset("SOURCE_DATE_EPOCH", nullptr);
    const std::vector<std::string> env = zt::device_env();
    const bytes first = made(env);
    EXPECT_NE(first_block(first), first_block(made(env))) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(commands, reproducible_outputs, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

class reproducible_run : public zt::package_test {};

// The IV as the manual gives its derivation, computed by openssl: HMAC-SHA-256 under the AES key of
// "zet derive v1", the purpose and SHA-256 of (no compression, the first sector, the payload).
TEST_F(reproducible_run, bl3enc_derives_the_iv_as_documented)
{
    const bytes in = zt::pattern_bytes(700, 9);
    zt::write_file(path("in.bin"), in);
    const bytes key = zt::read_file(fixture("packages/aes.key"));
    ok({"--bl3enc", "--input", "in.bin", "--aeskey", fixture("packages/aes.key"), "--output", "out"});
    const bytes out = zt::read_file(path("out"));
    bytes first(512, 0);
    std::copy(in.begin(), in.begin() + 512, first.begin());
    const bytes digest = zt::openssl_sha256(zt::cat(zt::cat(bytes{0}, first), in), dir());
    const std::string label = "zet derive v1";
    bytes message(label.begin(), label.end());
    message.push_back(0);
    const std::string purpose = "bl3 payload aes iv";
    message.insert(message.end(), purpose.begin(), purpose.end());
    message.push_back(0);
    zt::write_file(path("message"), zt::cat(message, digest));
    const zt::run_result mac =
        zt::run_shell("openssl dgst -sha256 -mac HMAC -macopt hexkey:" + zt::to_hex(key) + " -r message", dir());
    ASSERT_EQ(mac.status, 0) << mac.err;
    EXPECT_EQ(zt::to_hex(zt::slice(out, 64, 32)), zt::to_hex(key));
    EXPECT_EQ(zt::to_hex(zt::slice(out, 96, 16)), mac.out.substr(0, 32));
}

// A kernel image's parts are sealed one by one: each under a key of its own content.
TEST_F(reproducible_run, imgsig_gives_the_same_bytes_under_source_date_epoch_only)
{
    zt::write_file(path("k"), zt::pattern_bytes(5000, 3));
    zt::write_file(path("r"), zt::pattern_bytes(3000, 4));
    ASSERT_EQ(zt::run_shell("mkbootimg --pagesize 2048 -o boot.img --kernel k --ramdisk r", dir()).status, 0);
    auto sign = [&](const std::vector<std::string>& env) {
        const zt::run_result r = zt::run_program(
            {"--imgsig", "--input", "boot.img", "--zetuserkey", "user.pkg", "--output", "out"}, dir(), env);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return zt::read_file(path("out"));
    };
    const bytes first = sign(zt::build_env());
    EXPECT_EQ(first, sign(zt::build_env()));
    zt::scoped_env unset("SOURCE_DATE_EPOCH", nullptr);
    EXPECT_NE(sign(zt::device_env()), sign(zt::device_env()));
}

}  // namespace
