// SPDX-License-Identifier: Apache-2.0
// Damaged key inputs against every command that takes them: a key package, a signed keymax or a
// private key file that no device would boot with is refused with a reason line naming it, and
// nothing is written. The same commands with the good inputs still succeed.
#include <functional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using zt::bytes;
using zt::fixture;
using zt::run_program;

// Where the package and the signed keymax keep what the damage below changes.
constexpr size_t keymax_in_package = 4680;
// 4680 + 2264 = 6944, so in a package the keymax runs right up to aes_in_package. The offsets
// below count from the start of the keymax; the package damages add keymax_in_package to them.
constexpr size_t keymax_size = 2264;
constexpr size_t signature = 16 + 64;                      // the keymax signature, behind the header
// 416 is two matrices of 208 bytes: the root matrix starts at 2264 - 416 = 1848 and the user
// matrix at 2056.
constexpr size_t root_matrix = keymax_size - 416;          // the matrix pair ends the keymax
constexpr size_t user_matrix = root_matrix + 208;
constexpr size_t first_digest = 16 + 16;                   // record 0's digest in a matrix
constexpr size_t aes_in_package = 6944;

// Entries are "NAME=value" strings given to run_program; the efsgen rows below need them, the
// other rows run with an empty list.
const std::vector<std::string> device_env = {"ZET_DEVICE_KEY=" + fixture("keys/rsa2048.k2a")};

// What a damaged input breaks: its keymax, or only the user key or private numbers beside a good
// keymax (which the commands that take a package for its AES key do not use).
enum class breaks { keymax, user_key };

// One way to spoil an input. The name appears in traces and is also a lookup key:
// the_reason_says_what_is_wrong_with_the_keymax finds entries of damaged_keymaxes by it, so
// renaming one there means renaming it here too.
struct damaged {
    const char* name;
    breaks what;
    // Run inside a test, not when the table is built, because an entry may read files that SetUp
    // has only just made in `dir`.
    std::function<bytes(const std::string& dir)> make;  // from the fixtures, or from files made in `dir`
};

// Takes its input by value, so the cached good fixtures stay as they were. The mask is XORed in
// and must not be 0, or nothing would change; at() throws when the offset lies past the end, so a
// damage that misses its file cannot pass unnoticed.
bytes flipped(bytes b, size_t at, uint8_t mask = 0x01)
{
    b.at(at) ^= mask;
    return b;
}

// Puts another key file in front of the good keymax and AES key. The resize cuts a longer file, or
// fills a shorter one with zeros, to exactly 4680 bytes, so what follows keeps its offset and the
// keymax itself still verifies.
bytes package_of(const std::string& key_file)
{
    const bytes good = zt::read_file(fixture("packages/rsa2048.pkg"));
    bytes key = zt::read_file(fixture(key_file));
    key.resize(keymax_in_package);
    return zt::cat(key, zt::tail(good, keymax_in_package));
}

// Read on the first call and kept for the rest of the run. The tables below hold only lambdas that
// call this, so no fixture is opened during static initialization.
const bytes& good_package()
{
    static const bytes b = zt::read_file(fixture("packages/rsa2048.pkg"));
    return b;
}

const bytes& good_keymax()
{
    static const bytes b = zt::read_file(fixture("packages/keymax.bin"));
    return b;
}

// The offsets add up from the constants: the signature byte is 4680 + 80 + 7 = 4767, the root
// matrix byte 4680 + 1848 + 32 + 48 + 3 = 6611. The 6000 byte cut falls inside the keymax, which
// spans 4680 to 6943, while byte 100 lies in the user key before it.
const damaged damaged_packages[] = {
    {"flipped keymax signature byte", breaks::keymax,
     [](const std::string&) { return flipped(good_package(), keymax_in_package + signature + 7); }},
    {"changed root matrix byte", breaks::keymax,
     [](const std::string&) { return flipped(good_package(), keymax_in_package + root_matrix + first_digest + 48 + 3, 0x10); }},
    {"changed user matrix byte", breaks::keymax,
     [](const std::string&) { return flipped(good_package(), keymax_in_package + user_matrix + first_digest + 3, 0x10); }},
    {"truncated package", breaks::keymax, [](const std::string&) { return zt::slice(good_package(), 0, 6000); }},
    {"keymax of other user keys", breaks::user_key, [](const std::string&) { return package_of("keymax/rsa2048e3.k2a"); }},
    {"public key as user key", breaks::user_key, [](const std::string&) { return package_of("keys/rsa2048.k2e"); }},
    {"damaged modulus", breaks::user_key, [](const std::string&) { return flipped(good_package(), 100); }},
};

// The same damages on a bare keymax, without the package offset. The 2000 byte cut leaves the
// signature whole and ends inside the root matrix (1848 to 2055); the extension gives 2264 + 16 =
// 2280 bytes.
const damaged damaged_keymaxes[] = {
    {"flipped keymax signature byte", breaks::keymax, [](const std::string&) { return flipped(good_keymax(), signature + 7); }},
    {"changed root matrix byte", breaks::keymax,
     [](const std::string&) { return flipped(good_keymax(), root_matrix + first_digest + 48 + 3, 0x10); }},
    {"changed user matrix byte", breaks::keymax,
     [](const std::string&) { return flipped(good_keymax(), user_matrix + first_digest + 3, 0x10); }},
    {"changed key index", breaks::keymax, [](const std::string&) { return flipped(good_keymax(), 16 + 9, 0x02); }},
    {"truncated keymax", breaks::keymax, [](const std::string&) { return zt::slice(good_keymax(), 0, 2000); }},
    {"extended keymax", breaks::keymax, [](const std::string&) { return zt::cat(good_keymax(), bytes(16, 0)); }},
    // A keymax that verifies but lists other user keys, made in the scratch directory.
    {"keymax of other user keys", breaks::user_key, [](const std::string& dir) { return zt::read_file(dir + "/other.kmx"); }},
};

// A command that takes the input under test where "@" stands; `user_key` says whether it uses the
// package's user key (a signing command) or only its keymax and AES key.
struct consumer {
    // The command name the reason line on stderr must carry, without the leading dashes of
    // args[0].
    const char* name;
    std::vector<std::string> args;
    // When false, the damages marked breaks::user_key are skipped for this row, since the command
    // has no reason to refuse them.
    bool user_key = true;
    std::vector<std::string> env = {};
};

// Rows need at least four arguments, because the damage test puts args[3] in its trace. Outputs
// are named "out.*" so that the good-input test can find and delete them; --upgsig has no output
// and signs x.bin in place. The bl3sig row with its own --userkey keeps user_key true: a damaged
// user key in the package is expected to be refused there as well.
std::vector<consumer> package_consumers()
{
    return {
        {"bl2sig", {"--bl2sig", "--input", "bl2.bin", "--zetuserkey", "@", "--output", "out.bin"}},
        {"bl30sig", {"--bl30sig", "--input", "bl30.bin", "--zetuserkey", "@", "--output", "out.bin"}},
        {"bl40sig", {"--bl40sig", "--input", "bl30.bin", "--zetuserkey", "@", "--output", "out.bin"}},
        {"bl3sig", {"--bl3sig", "--input", "x.bin", "--zetuserkey", "@", "--type", "bl33", "--output", "out.bin"}},
        // The package as the key record's source only, beside another signing key file.
        {"bl3sig",
         {"--bl3sig", "--input", "x.bin", "--zetuserkey", "@", "--userkey", "user.k2a", "--type", "bl33", "--output",
          "out.bin"}},
        {"binsig", {"--binsig", "--input", "x.bin", "--zetuserkey", "@", "--output", "out.bin"}},
        {"imgsig", {"--imgsig", "--input", "boot.img", "--zetuserkey", "@", "--output", "out.bin"}},
        {"bootsig", {"--bootsig", "--input", "u-boot.bin", "--zetuserkey", "@", "--output", "out.bin"}},
        // Key mode takes a BL2 signed and encrypted with the good package.
        {"bootmk", {"--bootmk", "--bl2", "bl2.enc", "--userkey", "@", "--output", "out.bin"}},
        {"upgsig", {"--upgsig", "--input", "x.bin", "--zetuserkey", "@"}},
        {"efsgen", {"--efsgen", "--zetuserkey", "@", "--output", "out.efuse"}, true, device_env},
        {"efsgen", {"--efsgen", "--zetuserkey", "good.pkg", "--m4zetuserkey", "@", "--output", "out.efuse"}, true,
         device_env},
        {"bl3enc", {"--bl3enc", "--input", "x.bin", "--aeskey", "@", "--output", "out.bin"}, false},
        {"bl2enc", {"--bl2enc", "--input", "bl2.pkg", "--aeskey", "@", "--output", "out.bin"}, false},
        {"keybnd", {"--keybnd", "--ukey", "user.k2a", "--rootkeymax", "keymax.bin", "--aeskey", "@", "--output", "out.pkg"},
         false},
    };
}

// efsgen is given a keymax but no user key, so it cannot notice a keymax that lists other user
// keys; hence its false. The other rows pair the keymax with user.k2a, which makes that mismatch
// visible.
std::vector<consumer> keymax_consumers()
{
    return {
        {"bl2sig", {"--bl2sig", "--input", "bl2.bin", "--userkey", "user.k2a", "--keymax", "@", "--output", "out.bin"}},
        {"bl30sig", {"--bl30sig", "--input", "bl30.bin", "--userkey", "user.k2a", "--keymax", "@", "--output", "out.bin"}},
        {"bl40sig", {"--bl40sig", "--input", "bl30.bin", "--userkey", "user.k2a", "--keymax", "@", "--output", "out.bin"}},
        {"keybnd", {"--keybnd", "--ukey", "user.k2a", "--rootkeymax", "@", "--output", "out.pkg"}},
        {"efsgen", {"--efsgen", "--rootkeymax", "@", "--aeskey", "aes.key", "--output", "out.efuse"}, false, device_env},
    };
}

// The private-key commands, "@" the signing key (the good one: keys/rsa2048.k2a).
std::vector<consumer> private_key_consumers()
{
    return {
        {"bl2sig", {"--bl2sig", "--input", "bl2.bin", "--userkey", "@", "--keymax", "keymax.bin", "--output", "out.bin"}},
        {"bl30sig", {"--bl30sig", "--input", "bl30.bin", "--userkey", "@", "--keymax", "keymax.bin", "--output", "out.bin"}},
        // The package gives the AES key and the keymax; --userkey signs.
        {"bl3sig", {"--bl3sig", "--input", "x.bin", "--zetuserkey", "good.pkg", "--userkey", "@", "--type", "bl33",
                    "--output", "out.bin"}},
        {"keysig", {"--keysig", "--rkey1", "user.k2a", "--ukey1", "user.k2a", "--skey", "@", "--output", "out.kmx"}},
        {"keybnd", {"--keybnd", "--ukey", "@", "--rootkeymax", "keymax.bin", "--output", "out.pkg"}},
    };
}

// Fills the scratch directory with the inputs that the consumer rows name by relative path, and
// holds the shared check for a refusal.
class key_refusals : public zt::scratch_test {
protected:
    void SetUp() override
    {
        // An override replaces the base SetUp, so it has to be called explicitly.
        zt::scratch_test::SetUp();
        zt::write_file(path("bl2.bin"), zt::pattern_bytes(8192, 11));
        zt::write_file(path("bl30.bin"), zt::pattern_bytes(4000, 12));
        // The good-input test writes this file again with the same size and seed after each
        // command; change both places together.
        zt::write_file(path("x.bin"), zt::pattern_bytes(70000, 15));
        zt::write_file(path("kernel.bin"), zt::pattern_bytes(20000, 21));
        // Needs mkbootimg on the PATH. A failed ASSERT in SetUp makes the test framework skip the
        // test body, so no test runs on half-prepared inputs.
        ASSERT_EQ(zt::run_shell("mkbootimg --kernel kernel.bin --pagesize 2048 -o boot.img", dir()).status, 0);
        for (const auto& [name, from] : std::vector<std::pair<std::string, std::string>>{
                 {"u-boot.bin", "golden/u-boot.bin"},
                 {"bl2.pkg", "golden/bl2.pkg"},
                 {"good.pkg", "packages/rsa2048.pkg"},
                 {"keymax.bin", "packages/keymax.bin"},
                 {"aes.key", "packages/aes.key"},
                 {"user.k2a", "keys/rsa2048.k2a"},
                 {"public.k2e", "keys/rsa2048.k2e"}})
            zt::write_file(path(name), zt::read_file(fixture(from)));
        // Makes the file that the last entry of damaged_keymaxes reads. It is signed by its own
        // root key, so its signature holds, but the user key it lists is rsa1024.k1a and not the
        // user.k2a that the commands pass.
        auto r = run_program({"--keysig", "--rkey1", fixture("keymax/rsa2048e3.k2a"), "--ukey1", fixture("keys/rsa1024.k1a"),
                              "--skey", fixture("keymax/rsa2048e3.k2a"), "--output", "other.kmx"},
                             dir());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // The order matters: the second command encrypts the bl2.signed that the first one writes.
        // Both use good.pkg, so when bootmk later refuses a damaged package, its bl2.enc input is
        // not the cause.
        for (const auto& args : std::vector<std::vector<std::string>>{
                 {"--bl2sig", "--input", "bl2.bin", "--zetuserkey", "good.pkg", "--output", "bl2.signed"},
                 {"--bl2enc", "--input", "bl2.signed", "--aeskey", "good.pkg", "--output", "bl2.enc"}}) {
            r = run_program(args, dir());
            ASSERT_EQ(r.status, 0) << r.out << r.err;
        }
    }

    // Works on a copy of the arguments, so a row can be used again with another file. Only an
    // argument that is exactly "@" is replaced.
    static std::vector<std::string> with(const consumer& c, const std::string& file)
    {
        std::vector<std::string> args = c.args;
        for (auto& a : args)
            if (a == "@") a = file;
        return args;
    }

    // Runs `c` over the damaged `file`: refused, with a reason naming it, and nothing written.
    void expect_refused(const consumer& c, const std::string& file)
    {
        // Listed anew for each run, after the damaged file was written, so that file belongs to
        // the expected state.
        const auto before = zt::list_dir(dir());
        // The directory listing gives names, which an in-place write would leave unchanged, so the
        // contents are compared as well.
        const bytes input = zt::read_file(path("x.bin"));
        auto r = run_program(with(c, file), dir(), c.env);
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_TRUE(zt::has_reason_line(r.err, c.name, {file})) << r.err;
        EXPECT_EQ(zt::list_dir(dir()), before);
        EXPECT_EQ(zt::read_file(path("x.bin")), input);  // --upgsig writes into its input
    }
};

// Four damages break the keymax and go to all 15 rows; three break only the user key and go to the
// 12 rows that use it, making 96 runs.
TEST_F(key_refusals, damaged_packages_are_refused_by_every_command_that_takes_one)
{
    for (const auto& d : damaged_packages) {
        // Written once per damage and shared by the rows, which works because a refused command
        // leaves the directory as it was.
        zt::write_file(path("bad.pkg"), d.make(dir()));
        for (const auto& c : package_consumers()) {
            if (d.what == breaks::user_key && !c.user_key) continue;
            SCOPED_TRACE(std::string(d.name) + " to " + zt::shell_quote(c.args[0]) + " " + c.args[3]);
            expect_refused(c, "bad.pkg");
        }
    }
}

TEST_F(key_refusals, damaged_keymaxes_are_refused_by_every_command_that_takes_one)
{
    for (const auto& d : damaged_keymaxes) {
        zt::write_file(path("bad.kmx"), d.make(dir()));
        for (const auto& c : keymax_consumers()) {
            // Only the last damage with efsgen is skipped, which leaves 6 * 5 + 4 = 34 runs.
            if (d.what == breaks::user_key && !c.user_key) continue;
            SCOPED_TRACE(std::string(d.name) + " to " + c.args[0]);
            expect_refused(c, "bad.kmx");
        }
    }
}

TEST_F(key_refusals, a_public_key_file_is_refused_for_every_private_key_operation)
{
    // Also a key file whose private numbers belong to another key than its public ones.
    bytes mixed = zt::read_file(fixture("keys/rsa2048.k2a"));
    const bytes other = zt::read_file(fixture("keymax/rsa2048e3.k2a"));
    std::copy(other.begin() + 2 * 552, other.begin() + 3 * 552, mixed.begin() + 2 * 552);  // D
    zt::write_file(path("mixed.k2a"), mixed);
    for (const char* file : {"public.k2e", "mixed.k2a"}) {
        for (const auto& c : private_key_consumers()) {
            SCOPED_TRACE(std::string(file) + " to " + c.args[0]);
            expect_refused(c, file);
        }
    }
    auto r = run_program({"--bl3sig", "--input", "x.bin", "--zetuserkey", "good.pkg", "--userkey", "public.k2e", "--type",
                          "bl33", "--output", "o"},
                         dir());
    EXPECT_TRUE(zt::has_reason_line(r.err, "bl3sig", {"public.k2e", "not a private key"})) << r.err;
}

TEST_F(key_refusals, the_reason_says_what_is_wrong_with_the_keymax)
{
    const struct {
        const char* damage;
        // Fragments that the reason line must contain together with the file name. In the size
        // message, 416 is the bare matrix pair and 2264 the whole keymax.
        std::vector<std::string> words;
    } cases[] = {
        {"flipped keymax signature byte", {"signature does not verify"}},
        {"changed root matrix byte", {"signature does not verify"}},
        {"truncated keymax", {"expected 416 or 2264 bytes, found 2000"}},
        {"extended keymax", {"larger than the 2264 bytes"}},
        {"keymax of other user keys", {"does not list the user key"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.damage);
        for (const auto& d : damaged_keymaxes)
            if (std::string(d.name) == c.damage) zt::write_file(path("bad.kmx"), d.make(dir()));
        // keybnd takes a user key beside the keymax, so it can report each of these reasons,
        // including the user key that is not listed.
        auto r = run_program({"--keybnd", "--ukey", "user.k2a", "--rootkeymax", "bad.kmx", "--output", "o.pkg"}, dir());
        EXPECT_NE(r.status, 0);
        std::vector<std::string> parts = c.words;
        parts.push_back("bad.kmx");
        EXPECT_TRUE(zt::has_reason_line(r.err, "keybnd", parts)) << r.err;
    }
}

// The keymax check agrees with openssl on which keymaxes carry a valid signature by their root key:
// a change to any signed byte fails both, a change to the unsigned front bytes neither.
TEST_F(key_refusals, the_keymax_check_agrees_with_openssl)
{
    // The same key is root key and signer, and pub.pem is taken from the .pem file beside it, so
    // openssl checks against the root key that the keymax itself carries.
    const std::string root = fixture("keys/rsa2048.k2a");
    auto r = run_program({"--keysig", "--rkey1", root, "--ukey1", fixture("keys/rsa1024.k1a"), "--skey", root, "--output",
                          "k.kmx"},
                         dir());
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(zt::run_shell("openssl rsa -in " + zt::shell_quote(root + ".pem") + " -pubout -out pub.pem", dir()).status, 0);
    const bytes kmx = zt::read_file(path("k.kmx"));
    const struct {
        const char* name;
        // 0 stands for no change, so byte 0 itself cannot be chosen as a damage.
        size_t at;
        bool passes;
    } cases[] = {
        {"as signed", 0, true},
        {"front byte", 5, true},
        {"header key index", 16 + 9, false},
        {"signature", signature + 100, false},
        {"key data", 16 + 700, false},
        {"root matrix digest", root_matrix + first_digest + 48 + 3, false},
        {"user matrix digest", user_matrix + first_digest + 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bytes b = c.at ? flipped(kmx, c.at) : kmx;
        // The first 16 bytes are outside the signature, so the front byte case at offset 5 is
        // dropped here and openssl sees the data as it was signed.
        const bytes image = zt::tail(b, 16);
        // The signature covers the 64 byte header and what follows the signature, but not its own
        // 256 bytes. For a keymax of 2264 bytes that is 2248 - 256 = 1992 bytes.
        zt::write_file(path("signed.bin"), zt::cat(zt::slice(image, 0, 64), zt::tail(image, 64 + 256)));
        zt::write_file(path("sig.bin"), zt::slice(image, 64, 256));
        // pkeyutl expects the digest and not the message, so it is computed first. The && makes
        // the status that of the verification once the digest has been written.
        auto ossl = zt::run_shell("openssl dgst -sha256 -binary signed.bin > digest.bin && openssl pkeyutl -verify -pubin "
                                  "-inkey pub.pem -pkeyopt digest:sha256 -in digest.bin -sigfile sig.bin",
                                  dir());
        EXPECT_EQ(ossl.status == 0, c.passes) << ossl.out << ossl.err;
        zt::write_file(path("t.kmx"), b);
        // efsgen serves as our side because it checks the keymax without needing a user key that
        // the keymax lists.
        auto ours = run_program({"--efsgen", "--rootkeymax", "t.kmx", "--output", "t.efuse"}, dir(), device_env);
        EXPECT_EQ(ours.status == 0, c.passes) << ours.out << ours.err;
        std::remove(path("t.efuse").c_str());
    }
}

TEST_F(key_refusals, the_good_inputs_still_pass_every_command)
{
    // The AES key of a package is taken as it was; only its keymax is checked.
    zt::write_file(path("other-aes.pkg"), flipped(good_package(), aes_in_package + 1));
    // The order of the three lists matters: the loop tells from the index alone which kind of
    // input a row takes. Indexes 0 to 14 are packages, 15 to 19 keymaxes and 20 to 24 private
    // keys.
    std::vector<consumer> all = package_consumers();
    for (auto& c : keymax_consumers()) all.push_back(c);
    for (auto& c : private_key_consumers()) all.push_back(c);
    const std::vector<consumer> packages = package_consumers(), keymaxes = keymax_consumers();
    for (size_t i = 0; i < all.size(); ++i) {
        const consumer& c = all[i];
        const bool package = i < packages.size(), keymax = !package && i < packages.size() + keymaxes.size();
        // Rows that do not use the user key get the package with the changed AES byte, which shows
        // that such a change is accepted; the signing rows get the untouched one.
        const std::string file = package ? (c.user_key ? "good.pkg" : "other-aes.pkg") : keymax ? "keymax.bin" : "user.k2a";
        SCOPED_TRACE(c.args[0] + " with " + file);
        auto r = run_program(with(c, file), dir(), c.env);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // Clears the outputs so that each command starts without those of the one before. rfind
        // with position 0 tests for the prefix, so inputs such as other.kmx stay.
        for (const auto& name : zt::list_dir(dir()))
            if (name.rfind("out.", 0) == 0) std::remove(path(name).c_str());
        zt::write_file(path("x.bin"), zt::pattern_bytes(70000, 15));  // --upgsig signed it in place
    }
}

}  // namespace
