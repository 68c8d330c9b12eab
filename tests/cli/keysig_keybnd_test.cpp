// SPDX-License-Identifier: Apache-2.0
// --keysig(3) and --keybnd(3) as a user runs them; signed keymax files checked with openssl.
#include <cstdio>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

#include "support/test_support.h"
#include "util/le_bytes.h"

namespace {

using zt::fail_line;

using zt::bytes;
using zt::fixture;
using zt::run_program;

// Distinct test keys: three from the key fixtures, two more made for the matrices.
const std::string k1024 = fixture("keys/rsa1024.k1a"), k2048 = fixture("keys/rsa2048.k2a"),
                  k4096 = fixture("keys/rsa4096.k4a"), k2048e3 = fixture("keymax/rsa2048e3.k2a"),
                  k1024x = fixture("keymax/rsa1024x.k1a");

// Digest (record body) of the hash-only record at `record` of the matrix at `matrix` (file offsets).
bytes record_digest(const bytes& f, size_t matrix, int record)
{
    size_t at = matrix + 16 + 48 * size_t(record);
    return bytes(f.begin() + long(at) + 16, f.begin() + long(at) + 48);
}

class keysig : public zt::scratch_test {
protected:
    // Verifies the signed image of a keymax file with openssl, against the PEM key's public part.
    void expect_openssl_verifies(const bytes& f, const std::string& pem, size_t modulus_bytes)
    {
        bytes image(f.begin() + 16, f.end());
        const bytes signed_part = zt::cat(bytes(image.begin(), image.begin() + 64),
                                          bytes(image.begin() + 64 + long(modulus_bytes), image.end()));
        zt::write_file(path("signed.bin"), signed_part);
        zt::write_file(path("sig.bin"), bytes(image.begin() + 64, image.begin() + 64 + long(modulus_bytes)));
        auto pub = zt::run_shell("openssl rsa -in " + zt::shell_quote(pem) + " -pubout -out pub.pem", dir());
        ASSERT_EQ(pub.status, 0) << pub.err;
        auto r = zt::run_shell("openssl dgst -sha256 -binary signed.bin > digest.bin && openssl pkeyutl -verify "
                               "-pubin -inkey pub.pem -pkeyopt digest:sha256 -in digest.bin -sigfile sig.bin",
                               dir());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Signature Verified Successfully"), std::string::npos) << r.out;
    }
};

TEST_F(keysig, signed_keymax_layout_and_signature_for_every_key_size)
{
    const struct {
        std::string key;
        size_t modulus;
        int type;
    } signers[] = {{k1024, 128, 1}, {k2048, 256, 2}, {k4096, 512, 3}};
    for (const auto& s : signers) {
        SCOPED_TRACE(s.key);
        // The signer as root key 1; its own public key is found by the complete key file.
        auto r = run_program({"--keysig", "--rkey1", s.key, "--ukey1", k1024x, "--skey", s.key, "--output", "kmx.bin"},
                             dir());
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "");
        bytes f = zt::read_file(path("kmx.bin"));
        ASSERT_EQ(f.size(), 2264u);
        EXPECT_EQ(bytes(f.begin(), f.begin() + 16), bytes(16, 0));

        const uint8_t* h = f.data() + 16;
        EXPECT_EQ(std::string(h, h + 4), "@ZET");
        const struct {
            size_t at;
            uint32_t value;
        } fields[] = {{4, 2248},
                      {16, 1},
                      {20, 64},
                      {24, 512},
                      {28, uint32_t(64 + s.modulus)},
                      {32, uint32_t(s.type)},
                      {36, 576},
                      {40, 1256},
                      {44, uint32_t(2248 - 64 - s.modulus)},
                      {48, 0},
                      {52, 1832},
                      {56, 416},
                      {60, 0}};
        for (const auto& fld : fields) EXPECT_EQ(get_le32(h + fld.at), fld.value) << "header offset " << fld.at;
        EXPECT_EQ(h[8], 64);
        EXPECT_EQ(h[9], 0);  // root key index
        EXPECT_EQ(h[10], 1);
        EXPECT_EQ(h[11], 1);
        // The signing key's full record at 576, its data at 624.
        EXPECT_EQ(std::string(h + 576, h + 580), "@KEY");
        EXPECT_EQ(h[576 + 9], s.type);
        EXPECT_EQ(get_le16(h + 576 + 20), 624);
        EXPECT_EQ(get_le16(h + 576 + 24), 664);
        EXPECT_EQ(get_le32(h + 624 + 1072), s.modulus / 4);  // word count item

        // The pair: rkey1's digest four times, then ukey1's four times.
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(record_digest(f, 1848, i), record_digest(f, 1848, 0));
            EXPECT_EQ(record_digest(f, 2056, i), record_digest(f, 2056, 0));
            EXPECT_EQ(f[1848 + 16 + 48 * i + 9], s.type + 4);
        }
        EXPECT_NE(record_digest(f, 1848, 0), record_digest(f, 2056, 0));
        expect_openssl_verifies(f, s.key + ".pem", s.modulus);
        EXPECT_EQ(zt::list_dir(dir()), (std::vector<std::string>{"digest.bin", "kmx.bin", "pub.pem", "sig.bin", "signed.bin"}));
        for (auto n : zt::list_dir(dir())) std::remove(path(n).c_str());
    }
}

TEST_F(keysig, root_key_index_of_the_signing_key_and_refusals)
{
    const std::vector<std::string> matrix = {"--rkey1", fixture("keys/rsa1024.k1e"), "--rkey2", k2048e3,
                                             "--rkey3", k4096, "--rkey4", k2048, "--ukey1", k1024x,
                                             "--ukey2", fixture("keys/rsa2048.k2e")};
    for (const char* word : {"--keysig", "--keysig3"}) {
        std::vector<std::string> args = {word};
        args.insert(args.end(), matrix.begin(), matrix.end());
        auto ok = args;
        ok.insert(ok.end(), {"--skey", k4096, "--output", "kmx.bin"});
        auto r = run_program(ok, dir());
        ASSERT_EQ(r.status, 0) << r.out;
        bytes f = zt::read_file(path("kmx.bin"));
        EXPECT_EQ(f[16 + 9], 2) << word;
        expect_openssl_verifies(f, k4096 + ".pem", 512);
        EXPECT_EQ(record_digest(f, 2056, 2), record_digest(f, 2056, 0));  // ukey3 defaults to ukey1
        EXPECT_NE(record_digest(f, 2056, 1), record_digest(f, 2056, 0));

        // A user key cannot sign the keymax: nothing is written, no temporary file stays.
        auto user = args;
        user.insert(user.end(), {"--skey", k1024x, "--output", "user.bin"});
        r = run_program(user, dir());
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.out, fail_line(word + 2, 4016));
        EXPECT_FALSE(zt::exists(path("user.bin")));
        EXPECT_FALSE(zt::exists(path("user.bin.tmp")));
        // A public-key file cannot sign either: it fails its self-check.
        auto pub = args;
        pub.insert(pub.end(), {"--skey", fixture("keys/rsa2048.k2e"), "--output", "pub.bin"});
        EXPECT_NE(run_program(pub, dir()).status, 0);
        EXPECT_FALSE(zt::exists(path("pub.bin")));
    }
}

// An output named bl2.encrypt asks for the BL2 area's payload size, which no signed keymax has room
// for: the signer says so on its log line, fails with its own code and writes nothing, for either
// generation.
TEST_F(keysig, an_output_named_bl2_encrypt_does_not_fit_the_image)
{
    for (const char* command : {"--keysig", "--keysig3"}) {
        SCOPED_TRACE(command);
        const auto r = run_program(
            {command, "--rkey1", k2048, "--ukey1", k1024x, "--skey", k2048, "--output", "bl2.encrypt"}, dir());
        EXPECT_EQ(r.out, "zet log : fatal error! block here...\n" + fail_line(command + 2, 4036));
        EXPECT_EQ(zt::list_dir(dir()), std::vector<std::string>{});
    }
}

TEST_F(keysig, missing_keys_and_arguments)
{
    auto r = run_program({"--keysig", "--ukey1", k1024x, "--skey", k2048, "--output", "kmx.bin"}, dir());
    EXPECT_EQ(r.out, "zet log: error! Illegal key file (null)\n" + fail_line("keysig", 4022));
    r = run_program({"--keysig", "--rkey1", k2048, "--ukey1", k1024x, "--ukey4", "nope.key", "--skey", k2048,
                     "--output", "kmx.bin"},
                    dir());
    EXPECT_EQ(r.out, "zet log: error! Illegal key file nope.key\n" + fail_line("keysig", 4022));
    // Key files no record can be built from: the text form, the private-key file (no exponent).
    for (const char* bad : {"keys/rsa1024.txt", "keys/rsa2048.k2d"}) {
        r = run_program({"--keysig", "--rkey1", k2048, "--rkey3", fixture(bad), "--ukey1", k1024x, "--skey", k2048,
                         "--output", "kmx.bin"},
                        dir());
        EXPECT_EQ(r.out, "zet log : no key record can be built from key file " + fixture(bad) + "!\n" +
                             fail_line("keysig", 4025));
    }
    r = run_program({"--keysig", "--rkey1", k2048, "--ukey1", k1024x}, dir());  // fewer than 8 arguments
    EXPECT_EQ(r.out, fail_line("keysig", 4021));
    r = run_program({"--keysig", "--rkey1", k2048, "--ukey1", k1024x, "--output", "kmx.bin"}, dir());
    EXPECT_EQ(r.out, fail_line("keysig", 4023));
    EXPECT_EQ(zt::list_dir(dir()), std::vector<std::string>{});

    // The unsigned pair stays in memory: a link where it once went is never written through.
    zt::write_text(path("theirs"), "keep");
    ASSERT_EQ(symlink("theirs", path("kmx.bin.tmp").c_str()), 0);
    r = run_program({"--keysig", "--rkey1", k2048, "--ukey1", k1024x, "--skey", k2048, "--output", "kmx.bin"}, dir());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(zt::read_text(path("theirs")), "keep");
    EXPECT_EQ(zt::list_dir(dir()), (std::vector<std::string>{"kmx.bin", "kmx.bin.tmp", "theirs"}));
}

class keybnd : public zt::scratch_test {
protected:
    void SetUp() override
    {
        zt::scratch_test::SetUp();
        // Root keys 2048 and 4096, user keys 1024 and 2048 (e = 3).
        auto r = run_program({"--keysig", "--rkey1", k2048, "--rkey2", k4096, "--ukey1", k1024, "--ukey2", k2048e3,
                              "--skey", k2048, "--output", "kmx.bin"},
                             dir());
        ASSERT_EQ(r.status, 0) << r.out;
    }
};

TEST_F(keybnd, package_layout_mode_and_aes_key_sources)
{
    for (const char* word : {"--keybnd", "--keybnd3"}) {
        auto r = run_program({word, "--ukey", k1024, "--rootkeymax", "kmx.bin", "--output", "a.pkg"}, dir());
        ASSERT_EQ(r.status, 0) << r.out;
        bytes pkg = zt::read_file(path("a.pkg"));
        ASSERT_EQ(pkg.size(), 6976u);
        EXPECT_EQ(bytes(pkg.begin(), pkg.begin() + 4680), zt::read_file(k1024));
        EXPECT_EQ(bytes(pkg.begin() + 4680, pkg.begin() + 6944), zt::read_file(path("kmx.bin")));
        struct stat st;
        ASSERT_EQ(stat(path("a.pkg").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        // A fresh AES key every time, unless one is given: a 32-byte file or an earlier package.
        r = run_program({word, "--ukey", k2048e3, "--rootkeymax", "kmx.bin", "--output", "b.pkg"}, dir());
        ASSERT_EQ(r.status, 0) << r.out;
        bytes b = zt::read_file(path("b.pkg"));
        EXPECT_NE(bytes(b.end() - 32, b.end()), bytes(pkg.end() - 32, pkg.end()));
        r = run_program({word, "--ukey", k2048e3, "--rootkeymax", "kmx.bin", "--aeskey", "a.pkg", "--output", "c.pkg"},
                        dir());
        ASSERT_EQ(r.status, 0) << r.out;
        bytes c = zt::read_file(path("c.pkg"));
        EXPECT_EQ(bytes(c.end() - 32, c.end()), bytes(pkg.end() - 32, pkg.end()));
        r = run_program({word, "--ukey", k1024, "--rootkeymax", "kmx.bin", "--aeskey", fixture("keys/rsa1024.aes"),
                         "--output", "d.pkg"},
                        dir());
        ASSERT_EQ(r.status, 0) << r.out;
        bytes d = zt::read_file(path("d.pkg"));
        EXPECT_EQ(bytes(d.end() - 32, d.end()), zt::read_file(fixture("keys/rsa1024.aes")));
        for (auto n : {"a.pkg", "b.pkg", "c.pkg", "d.pkg"}) std::remove(path(n).c_str());
    }
}

TEST_F(keybnd, default_output_names)
{
    zt::write_file(path("user.k1a"), zt::read_file(k1024));
    zt::write_file(path("key.aes"), bytes(32, 7));
    auto r = run_program({"--keybnd", "--ukey", "user.k1a", "--rootkeymax", "kmx.bin"}, dir());
    ASSERT_EQ(r.status, 0) << r.out;
    r = run_program({"--keybnd", "--ukey", "user.k1a", "--rootkeymax", "kmx.bin", "--aeskey", "key.aes"}, dir());
    ASSERT_EQ(r.status, 0) << r.out;
    int tagged = 0;
    for (const auto& n : zt::list_dir(dir()))
        if (std::regex_match(n, std::regex("user\\.k1a-kmx\\.bin-[0-9A-F]{2}-[0-9A-F]{2}\\.key"))) ++tagged;
    EXPECT_EQ(tagged, 1);
    EXPECT_EQ(zt::file_size(path("user.k1a-kmx.bin-key.aes.key")), 6976);
}

TEST_F(keybnd, refusals_leave_no_package)
{
    zt::write_file(path("33.aes"), bytes(33, 1));
    bytes kmx = zt::read_file(path("kmx.bin"));
    zt::write_file(path("pair.bin"), bytes(kmx.end() - 416, kmx.end()));
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {"no ukey", {"--rootkeymax", "kmx.bin"}, "zet log: error! v3 Illegal input ukey\n" + fail_line("keybnd", 4041)},
        {"missing keymax", {"--ukey", k1024, "--rootkeymax", "none.bin"},
         "zet log: error! v3 Illegal input rootkeymax\n" + fail_line("keybnd", 4041)},
        {"root key as user key", {"--ukey", k4096, "--rootkeymax", "kmx.bin"}, fail_line("keybnd", 4016)},
        {"public key only", {"--ukey", fixture("keys/rsa1024.k1e"), "--rootkeymax", "kmx.bin"}, ""},
        {"33-byte AES key", {"--ukey", k1024, "--rootkeymax", "kmx.bin", "--aeskey", "33.aes"}, ""},
        {"unreadable AES key", {"--ukey", k1024, "--rootkeymax", "kmx.bin", "--aeskey", "none.aes"}, ""},
        {"unsigned pair as keymax", {"--ukey", k1024, "--rootkeymax", "pair.bin"}, ""},
        {"text key as user key", {"--ukey", fixture("keys/rsa1024.txt"), "--rootkeymax", "kmx.bin"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--keybnd"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"--output", "out.pkg"});
        auto r = run_program(args, dir());
        EXPECT_NE(r.status, 0);
        if (!c.out.empty()) {
            EXPECT_EQ(r.out, c.out);
        }
        EXPECT_NE(r.out.find(" keybnd fail["), std::string::npos) << r.out;
        EXPECT_FALSE(zt::exists(path("out.pkg")));
    }
}

TEST_F(keybnd, default_output_goes_beside_the_first_input)
{
    for (const char* d : {"u", "k", "a"}) mkdir(path(d).c_str(), 0755);
    zt::write_file(path("u/user.k1a"), zt::read_file(k1024));
    zt::write_file(path("k/kmx.bin"), zt::read_file(path("kmx.bin")));
    zt::write_file(path("a/key.aes"), bytes(32, 7));
    auto r = run_program({"--keybnd", "--ukey", "u/user.k1a", "--rootkeymax", "k/kmx.bin", "--aeskey", "a/key.aes"},
                         dir());
    ASSERT_EQ(r.status, 0) << r.out;
    bytes pkg = zt::read_file(path("u/user.k1a-kmx.bin-key.aes.key"));
    ASSERT_EQ(pkg.size(), 6976u);
    EXPECT_EQ(bytes(pkg.end() - 32, pkg.end()), bytes(32, 7));
    r = run_program({"--keybnd", "--ukey", path("u/user.k1a"), "--rootkeymax", path("k/kmx.bin")}, dir());
    ASSERT_EQ(r.status, 0) << r.out;
    int tagged = 0;
    for (const auto& n : zt::list_dir(path("u")))
        if (std::regex_match(n, std::regex("user\\.k1a-kmx\\.bin-[0-9A-F]{2}-[0-9A-F]{2}\\.key"))) ++tagged;
    EXPECT_EQ(tagged, 1);
    EXPECT_EQ(zt::list_dir(path("k")), std::vector<std::string>{"kmx.bin"});
    EXPECT_EQ(zt::list_dir(path("a")), std::vector<std::string>{"key.aes"});
}

using read_only_dir = zt::locked_dir;

TEST_F(keybnd, key_commands_read_read_only_inputs_and_create_nothing_beside_them)
{
    mkdir(path("in").c_str(), 0755);
    mkdir(path("out").c_str(), 0755);
    for (const char* f : {"keys/rsa2048.k2a", "keys/rsa2048.k2a.pem", "keys/rsa1024.k1a", "keys/rsa2048.txt",
                          "keys/rsa1024.aes"})
        zt::write_file(path("in/") + std::string(f).substr(5), zt::read_file(fixture(f)));
    zt::write_file(path("in/kmx.bin"), zt::read_file(path("kmx.bin")));
    const std::vector<std::string> before = zt::list_dir(path("in"));
    read_only_dir ro(path("in"));
    ASSERT_TRUE(ro.holds());

    const std::vector<std::vector<std::string>> runs = {
        {"--keysig", "--rkey1", "in/rsa2048.k2a", "--ukey1", "in/rsa1024.k1a", "--skey", "in/rsa2048.k2a", "--output",
         "out/kmx.bin"},
        {"--keysig3", "--rkey1", "in/rsa2048.k2a", "--ukey1", "in/rsa1024.k1a", "--skey", "in/rsa2048.k2a",
         "--output", "out/kmx3.bin"},
        {"--keybnd", "--ukey", "in/rsa1024.k1a", "--rootkeymax", "in/kmx.bin", "--aeskey", "in/rsa1024.aes",
         "--output", "out/user.pkg"},
        {"--keybnd3", "--ukey", "in/rsa1024.k1a", "--rootkeymax", "in/kmx.bin", "--output", "out/user3.pkg"},
        {"--rsacheck", "--rsakey", "in/rsa2048.k2a", "--pemkey", "in/rsa2048.k2a.pem"},
        {"--rsacheck", "--rsakey", "in/rsa2048.txt"},
    };
    for (const auto& args : runs) {
        SCOPED_TRACE(args[0] + " " + args[2]);
        auto r = run_program(args, dir());
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(zt::list_dir(path("in")), before);
    }
    EXPECT_EQ(zt::list_dir(path("out")),
              (std::vector<std::string>{"kmx.bin", "kmx3.bin", "user.pkg", "user3.pkg"}));
    EXPECT_EQ(zt::read_file(path("out/kmx.bin")).size(), 2264u);
    EXPECT_EQ(zt::read_file(path("out/user.pkg")).size(), 6976u);
}

TEST_F(keybnd, failures_name_the_file_and_what_is_wrong_with_it)
{
    zt::write_file(path("k.a"), bytes(10, 1));
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);  // read from, it would block the run forever
    const std::string prefix = "zet_encrypt_tqv: ";
    const struct {
        std::vector<std::string> args;
        std::string reason;
    } cases[] = {
        {{"--keysig", "--rkey1", k2048, "--ukey1", "nope.key", "--skey", k2048, "--output", "x.bin"},
         "keysig: a root or user key file cannot be read: nope.key: No such file or directory"},
        {{"--keysig", "--rkey1", k2048, "--ukey1", k1024, "--skey", k4096, "--output", "x.bin"},
         "keysig: the signing key is none of the root keys: " + k4096},
        {{"--keysig", "--rkey1", fixture("keys/rsa2048.txt"), "--ukey1", k1024, "--skey", k2048, "--output", "x.bin"},
         "keysig: not a binary key file a key record can be built from: " + fixture("keys/rsa2048.txt")},
        {{"--keybnd", "--ukey", k4096, "--rootkeymax", "kmx.bin", "--output", "x.pkg"},
         "keybnd: the keymax does not list the user key: kmx.bin"},
        {{"--keybnd", "--ukey", k1024, "--rootkeymax", "kmx.bin", "--output", "no/dir/x.pkg"},
         "keybnd: the package cannot be written: no/dir/x.pkg: No such file or directory"},
        {{"--rsacheck", "--rsakey", "nope.key"},
         "rsacheck: key file: the file cannot be read: nope.key: No such file or directory"},
        {{"--rsacheck", "--pemkey", "kmx.bin"}, "rsacheck: the PEM file holds no key that loads: kmx.bin"},
        {{"--rsagen", "--keylen", "1024", "--ned", "k.a"},
         "rsagen: the file exists already (a key file is never overwritten): k.a"},
        {{"--keysig", "--rkey1", "fifo", "--ukey1", k1024, "--skey", k2048, "--output", "x.bin"},
         "keysig: not a regular file: fifo"},
        {{"--keysig", "--rkey1", k2048, "--ukey1", k1024, "--skey", "fifo", "--output", "x.bin"},
         "keysig: not a regular file: fifo"},
        {{"--keybnd", "--ukey", k1024, "--rootkeymax", "fifo", "--output", "x.pkg"}, "keybnd: not a regular file: fifo"},
        {{"--keybnd", "--ukey", k1024, "--rootkeymax", "kmx.bin", "--aeskey", "fifo", "--output", "x.pkg"},
         "keybnd: not a regular file: fifo"},
        {{"--rsacheck", "--rsakey", "fifo"}, "rsacheck: not a regular file: fifo"},
        {{"--rsacheck", "--pemkey", "fifo"}, "rsacheck: not a regular file: fifo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        const auto before = zt::list_dir(dir());
        auto r = run_program(c.args, dir());
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(r.err, prefix + c.reason + "\n");
        EXPECT_EQ(zt::list_dir(dir()), before);
    }
}

}  // namespace
