// SPDX-License-Identifier: Apache-2.0
// --sigchk --input on a bare signed keymax, checked whole with one line per part, and on the
// digest-only stage files of --bl2sig, --bl30sig and --bl40sig, whose digest is checked so that a
// damaged file is told from one that is only unsigned.
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using zt::bytes;
using zt::fixture;

// Runs sigchk --input on files built or damaged in the test directory and looks for the expected
// part lines and codes in its output. The first test judges a bare keymax against a key package or
// another keymax; the second takes stage files written without a key, which carry a digest but no
// signature. Both start from good bytes, change one place at a time, and tie each kind of damage
// to the part that reports it.
class sigchk_keymax_and_digest : public zt::program_test {
protected:
    sigchk_keymax_and_digest() : program_test({}) {}

    // Code 0 gives the pass form, and line("user key", 8191) gives "zet log : user key check
    // fail[8191]!". The newline is included, so joined calls demand consecutive lines.
    static std::string line(const std::string& part, int code)
    {
        return code ? "zet log : " + part + " check fail[" + std::to_string(code) + "]!\n"
                    : "zet log : " + part + " check pass!\n";
    }
};

TEST_F(sigchk_keymax_and_digest, a_bare_keymax_is_checked_whole_against_the_keys_given)
{
    const std::string pkg = fixture("packages/rsa2048.pkg"), kmx = fixture("packages/keymax.bin");
    const std::string root = fixture("keymax/rsa2048e3.k2a"), other_root = fixture("keymax/rsa1024x.k1a");
    // The same root matrix, without the package's user key; another root with it.
    ok({"--keysig", "--rkey1", root, "--rkey2", fixture("keymax/rsa1024x.k1e"), "--ukey1", fixture("keys/rsa1024.k1e"),
        "--skey", root, "--output", "unlisted.kmx"});
    // Signed by the same root it lists, so its signature holds, but that root is not the
    // package's: the run passes signed keymax and fails only at the root-key hash, with 8187.
    ok({"--keysig3", "--rkey1", other_root, "--ukey1", fixture("keys/rsa2048.k2a"), "--skey", other_root, "--output",
        "other.kmx"});
    const bytes good = zt::read_file(kmx);
    auto flipped = [&](const std::string& name, size_t at) {
        bytes b = good;
        b[at] ^= 0x08;
        zt::write_file(path(name), b);
    };
    flipped("signature.kmx", 16 + 64 + 5);
    flipped("root.kmx", 1848 + 40);
    flipped("user.kmx", 2056 + 40);
    // A changed header is reported as 4082, while a change in the signature or a key matrix gives
    // 4083.
    flipped("header.kmx", 16 + 4);

    // The lines are looked up one by one, so a case may list only those that matter. The two
    // unlisted.kmx cases differ by key source: against a keymax no user key is compared and the
    // file passes, while the package brings a user key that the file does not list, which gives
    // 8191.
    const struct {
        std::string file, keys_option, keys;
        int code;                    // 0: passes
        std::vector<std::string> lines;
    } cases[] = {
        {kmx, "--zetuserkey", pkg, 0,
         {line("keymax", 0), line("signed keymax", 0), line("root-key hash", 0), line("user key", 0),
          "zet log : signed keymax [" + kmx + "] check pass!\n"}},
        {kmx, "--rootkeymax", kmx, 0, {line("signed keymax", 0), line("root-key hash", 0)}},
        {"unlisted.kmx", "--rootkeymax", kmx, 0, {line("root-key hash", 0)}},
        {"unlisted.kmx", "--zetuserkey", pkg, 8191, {line("root-key hash", 0), line("user key", 8191)}},
        {"other.kmx", "--zetuserkey", pkg, 8187, {line("signed keymax", 0), line("root-key hash", 8187)}},
        {"signature.kmx", "--zetuserkey", pkg, 4083, {line("signed keymax", 4083)}},
        {"root.kmx", "--zetuserkey", pkg, 4083, {line("signed keymax", 4083)}},
        {"user.kmx", "--rootkeymax", kmx, 4083, {line("signed keymax", 4083)}},
        {"header.kmx", "--zetuserkey", pkg, 4082, {line("signed keymax", 4082)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + " " + c.keys_option);
        auto r = run({"--sigchk", "--input", c.file, c.keys_option, c.keys});
        EXPECT_EQ(r.status, c.code ? 1 : 0) << r.out << r.err;
        for (const std::string& l : c.lines) EXPECT_NE(r.out.find(l), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(std::string("zet log : signed keymax [") + c.file + "] check " + (c.code ? "fail" : "pass")),
                  std::string::npos)
            << r.out;
        if (c.code) {
            EXPECT_NE(r.out.find(zt::program() + " sigchk fail[" + std::to_string(c.code) + "]!\n"), std::string::npos);
        }
    }
}

TEST_F(sigchk_keymax_and_digest, a_digest_only_stage_file_has_its_digest_checked_and_is_still_unsigned)
{
    const std::string pkg = fixture("packages/rsa2048.pkg");
    zt::write_file(path("bl2.bin"), zt::pattern_bytes(20000, 1));
    zt::write_file(path("bl30.bin"), zt::pattern_bytes(3000, 2));
    ok({"--bl2sig", "--input", "bl2.bin", "--output", "bl2.pkg"});
    ok({"--bl30sig", "--input", "bl30.bin", "--output", "bl30.pkg"});
    ok({"--bl40sig", "--input", "bl30.bin", "--skipsector", "2", "--output", "bl40.pkg"});
    for (const char* f : {"bl2.pkg", "bl30.pkg", "bl40.pkg"}) {
        SCOPED_TRACE(f);
        const bytes good = zt::read_file(path(f));
        auto r = run({"--sigchk", "--input", f, "--zetuserkey", pkg});
        EXPECT_EQ(r.status, 1);
        // Joined into one string, the lines must follow each other without a gap: the first three
        // pass, and the lack of a signature, 8188, is what fails the file.
        EXPECT_NE(r.out.find(line("digest", 0) + line("size", 0) + line("payload", 0) + line("signed image", 8188) +
                             "zet log : digest-only stage file [" + f + "] check fail!\n"),
                  std::string::npos)
            << r.out;

        // A flipped byte in the header, the digest or the payload, and a file cut short or
        // extended, each fail before the file is called unsigned.
        const struct {
            const char* what;
            bytes b;
            // Together with the code this forms the expected fail line. A changed byte gives 8130
            // and a cut file 8129, both at the digest; 16 extra zero bytes leave the digest
            // correct, so that file fails at size with 8183.
            std::string part;
            int code;
        } bad[] = {
            {"header", [&] { bytes b = good; b[16 + 60] ^= 1; return b; }(), "digest", 8130},
            {"digest", [&] { bytes b = good; b[16 + 64 + 3] ^= 1; return b; }(), "digest", 8130},
            {"payload", [&] { bytes b = good; b[4096 + 100] ^= 1; return b; }(), "digest", 8130},
            {"cut short", zt::slice(good, 0, good.size() - 16), "digest", 8129},
            {"extended", zt::cat(good, bytes(16, 0)), "size", 8183},
        };
        for (const auto& c : bad) {
            SCOPED_TRACE(c.what);
            zt::write_file(path("bad"), c.b);
            // A keymax is the key source here, where the run above used a package, so both are
            // seen to lead to the digest check.
            r = run({"--sigchk", "--input", "bad", "--rootkeymax", fixture("packages/keymax.bin")});
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.out.find(line(c.part, c.code)), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("signed image check"), std::string::npos) << r.out;
        }
    }
}

}  // namespace
