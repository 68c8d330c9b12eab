// SPDX-License-Identifier: Apache-2.0
// --upgsig, --binsig and --imgsig as a user runs them. Sealed blocks are opened with openssl's raw
// public-key operation, payloads decrypted with openssl, the kernel page signature verified with
// openssl, and the kernel images are real ones made by mkbootimg.
#include <regex>
#include <string>

#include "support/test_support.h"
#include "util/le_bytes.h"

namespace {

using zt::fail_line;
using zt::slice;
using zt::tail;
using zt::cat;

using zt::bytes;
using zt::fixture;
using zt::run_program;


// Ties a key package to the matching private key in openssl's own format, so what the program
// seals with the package can be opened independently with openssl.
struct package {
    std::string pkg;  // fixture path of the key package
    std::string pem;  // its user key for openssl
    // Also the size of one sealed chunk and of one signature. A 512-byte block is four chunks at
    // 128, two at 256 and one at 512.
    size_t len;       // key length in bytes
};
const package p1024{"packages/rsa1024.pkg", "keys/rsa1024.k1a.pem", 128};
const package p2048{"packages/rsa2048.pkg", "keys/rsa2048.k2a.pem", 256};
const package p4096{"packages/rsa4096.pkg", "keys/rsa4096.k4a.pem", 512};

// Stored length of a piece: padded to 512, one control block more, padded to 2048.
size_t stored_len(size_t n) { return ((n + 511) / 512 * 512 + 512 + 2047) / 2048 * 2048; }

// Each helper works inside the test's scratch directory. Commands are given bare file names and
// dir() to run in, while the C++ side reads and writes the same files through path().
class signing : public zt::scratch_test {
protected:
    // Overwrites an earlier file of the same name, which the loops below rely on when they reuse
    // names such as v.bin. It returns the full path, whereas the commands mostly use the bare
    // name.
    std::string make(const std::string& name, const bytes& data)
    {
        zt::write_file(path(name), data);
        return path(name);
    }

    bytes sha256(const bytes& data) { return zt::openssl_sha256(data, dir()); }

    // Derives the public half once per test and keeps it under the key length, so pub256.pem
    // serves later calls. A second package of the same length would get the first one's key and
    // would need another file name. The returned name is relative and works only for commands run
    // in dir().
    std::string public_pem(const package& k)
    {
        std::string name = "pub" + std::to_string(k.len) + ".pem";
        if (!zt::exists(path(name))) {
            auto r = zt::run_shell("openssl rsa -in " + zt::shell_quote(fixture(k.pem)) + " -pubout -out " + name, dir());
            EXPECT_EQ(r.status, 0) << r.err;
        }
        return name;
    }

    // The raw public-key operation of openssl on each key-length chunk.
    bytes openssl_unseal(const bytes& sealed, const package& k)
    {
        const std::string pub = public_pem(k);
        bytes plain;
        // The chunks are separate RSA operations without chaining, so each is opened alone and the
        // results are joined in order.
        for (size_t at = 0; at < sealed.size(); at += k.len) {
            make("chunk", slice(sealed, at, k.len));
            // With padding mode none, openssl returns the whole chunk, leading zero bytes
            // included.
            auto r = zt::run_shell("openssl pkeyutl -verifyrecover -pubin -inkey " + pub +
                                       " -pkeyopt rsa_padding_mode:none -in chunk -out plain",
                                   dir());
            EXPECT_EQ(r.status, 0) << r.err;
            bytes p = zt::read_file(path("plain"));
            // A shorter result would shift the later chunks and make the fixed offsets the callers
            // read meaningless.
            EXPECT_EQ(p.size(), k.len);
            plain.insert(plain.end(), p.begin(), p.end());
        }
        return plain;
    }

    bytes openssl_decrypt(const bytes& data, const bytes& key, const bytes& iv)
    {
        return zt::openssl_aes_decrypt(data, key, iv, dir());
    }

    void expect_openssl_verifies(const bytes& signed_bytes, const bytes& sig, const package& k)
    {
        // Fixed names are enough here because the files are rewritten on each call and used up by
        // the one command below.
        make("signed.bin", signed_bytes);
        make("sig.bin", sig);
        // pkeyutl -verify takes a digest and not the message, hence the separate hashing step. The
        // digest:sha256 option makes it expect the SHA-256 identifier in the signature's padding,
        // so a bare digest signed without it would not pass.
        auto r = zt::run_shell("openssl dgst -sha256 -binary signed.bin > digest.bin && openssl pkeyutl -verify -pubin "
                               "-inkey " +
                                   public_pem(k) + " -pkeyopt digest:sha256 -in digest.bin -sigfile sig.bin",
                               dir());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Signature Verified Successfully"), std::string::npos) << r.out;
    }

    // A sealed control block followed by its encrypted payload (first sector at the end), opened with
    // openssl: checks the block and the payload digest, returns the P payload bytes in plain.
    bytes open_stored(const bytes& s, const package& k)
    {
        // The control block is 512 bytes at every key length; only the number of chunks it is cut
        // into changes.
        const bytes blk = openssl_unseal(slice(s, 0, 512), k);
        // The marker stands near both ends of the first 256 bytes, so a wrong key or a misplaced
        // slice shows up here before the lengths are used.
        EXPECT_EQ(std::string(blk.begin() + 12, blk.begin() + 16), "ZETC");
        EXPECT_EQ(std::string(blk.begin() + 252, blk.begin() + 256), "ZETC");
        EXPECT_EQ(get_le16(&blk[2]), 512u);
        // The payload length is held twice, at 16 and at 28, and the two copies must agree.
        const uint32_t p = get_le32(&blk[16]);
        EXPECT_EQ(get_le32(&blk[28]), p);
        // Checked before the slices below: a length under 512 would make p - 512 wrap around, and
        // one too large for the stored bytes would place the moved sector past the end. The
        // failure is recorded and an empty result returned, so the caller's comparison fails too.
        if (p < 512 || p % 512 || p + 512 > s.size()) {
            ADD_FAILURE() << "payload length " << p << " in " << s.size() << " stored bytes";
            return {};
        }
        // Control block and payload together take p + 512 bytes; the rest is page padding. For a
        // 5000-byte piece p is 5120, so 5632 of the 6144 stored bytes are used and 512 must be
        // zero.
        EXPECT_EQ(tail(s, p + 512), bytes(s.size() - p - 512, 0)) << "zero padding behind the moved sector";
        // Puts the payload back in cipher order. The first encrypted sector is stored last, at
        // offset p, and the others follow the control block directly. With p = 1024 the sector at
        // 1024 comes first and the one at 512 second.
        const bytes enc = cat(slice(s, p, 512), slice(s, 512, p - 512));
        // The digest is over the encrypted bytes in restored order, so the sectors must be joined
        // before hashing.
        EXPECT_EQ(slice(blk, 32, 32), sha256(enc));
        // Key and IV are taken from the opened control block itself, so a right plaintext also
        // proves that the block carries the values the payload was encrypted with.
        return openssl_decrypt(enc, slice(blk, 64, 32), slice(blk, 96, 16));
    }

    // The 512 bytes at the end of `f`, opened with openssl, against the content before them and the package.
    void expect_upgrade_block(const bytes& f, const package& k)
    {
        // Leaves this helper alone and not the calling test. It also keeps f.size() - 512 below
        // from wrapping around.
        ASSERT_GE(f.size(), 512u);
        const bytes blk = openssl_unseal(tail(f, f.size() - 512), k);
        const bytes pkg = zt::read_file(fixture(k.pkg));
        bytes root_digests;  // the four record digests of the keymax's root matrix
        // The records start at 6560 and are 48 bytes apart, so the digests come from 6560, 6608,
        // 6656 and 6704. The 32 bytes taken of each are joined and hashed once more for the
        // comparison at 48.
        for (size_t i = 0; i < 4; ++i) root_digests = cat(root_digests, slice(pkg, 6560 + 48 * i, 32));
        // Leading zeros keep the first chunk, read as a big-endian number, below the modulus,
        // which unpadded RSA requires.
        EXPECT_EQ(slice(blk, 0, 16), bytes(16, 0));
        // Covers everything in front of the block, including whatever an earlier signing or
        // sealing put there.
        EXPECT_EQ(slice(blk, 16, 32), sha256(slice(f, 0, f.size() - 512)));
        EXPECT_EQ(slice(blk, 48, 32), sha256(root_digests));
        EXPECT_EQ(slice(blk, 80, 32), slice(pkg, 6944, 32));
        // Behind the digests the block is zero but for three bytes, each four places after a
        // 128-byte boundary (128 + 4, 256 + 4, 384 + 4). A 128-byte chunk starting at 128, 256 or
        // 384 thus begins with zeros and stays below its modulus. The three bytes must be nonzero,
        // not merely allowed to be.
        for (size_t i = 112; i < 512; ++i) {
            const bool random = i == 132 || i == 260 || i == 388;
            EXPECT_EQ(blk[i] != 0, random) << i;
        }
    }

    // An Android boot image made by mkbootimg from the given pieces (empty: piece left out).
    std::string make_image(const std::string& name, const bytes& kernel, const bytes& ramdisk = {},
                           const bytes& second = {}, int page = 2048)
    {
        // The page size is always passed on, so the layout the tests compute does not hang on
        // mkbootimg's default.
        std::string cmd = "mkbootimg --pagesize " + std::to_string(page) + " -o " + name;
        const struct {
            const char* option;
            // References suffice because the array does not outlive the call, and neither do the
            // arguments.
            const bytes& data;
        } pieces[] = {{"kernel", kernel}, {"ramdisk", ramdisk}, {"second", second}};
        for (const auto& p : pieces) {
            // Leaving the option out gives a size of zero in the header, which is how the tests
            // build images without a ramdisk or second stage.
            if (p.data.empty()) continue;
            // Names such as boot.img.kernel.in do not match the pattern in expect_no_temporaries,
            // so these inputs may stay in the directory.
            make(name + "." + p.option + ".in", p.data);
            cmd += std::string(" --") + p.option + " " + name + "." + p.option + ".in";
        }
        auto r = zt::run_shell(cmd, dir());
        EXPECT_EQ(r.status, 0) << r.err;
        return path(name);
    }

    // The commands' temporary files: "<input>.<number>.enc[.sig]", "<input>.<piece>[.enc[.sig]]" and
    // the sealing worker's "<output>.<nine digits>.tp".
    void expect_no_temporaries()
    {
        // regex_match needs the whole name to fit. boot.img.1.enc is caught, while wanted files
        // such as done.enc and boot.img.encrypt pass.
        const std::regex temporary(R"(.*(\.[0-9]+\.enc(\.sig)?|\.img\.[0-2](\.enc(\.sig)?)?|\.tp))");
        for (const auto& name : zt::list_dir(dir())) EXPECT_FALSE(std::regex_match(name, temporary)) << name;
    }
};

// ---- --upgsig

TEST_F(signing, upgsig_signs_then_verifies_and_openssl_opens_the_block)
{
    // The loop rewrites f.bin from the start for each key, but the last file, signed with the
    // 4096-bit key, is left for the second signing below.
    for (const package* k : {&p1024, &p2048, &p4096}) {
        SCOPED_TRACE(k->pkg);
        const bytes content = zt::pattern_bytes(4096, 41);
        make("f.bin", content);
        // No --option is given, so this also shows that signing is the default; the second signing
        // below names it as sig.
        auto r = run_program({"--upgsig", "--input", "f.bin", "--zetuserkey", fixture(k->pkg)}, dir());
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "zet log: upgrade signature pass!\n");
        bytes f = zt::read_file(path("f.bin"));
        // 4096 bytes of content and a 512-byte block, the same for all three key lengths.
        ASSERT_EQ(f.size(), 4608u);
        EXPECT_EQ(slice(f, 0, 4096), content);
        expect_upgrade_block(f, *k);

        r = run_program({"--upgsig", "--input", "f.bin", "--zetuserkey", fixture(k->pkg), "--option", "chk"}, dir());
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "zet log: upgrade signature verify pass!\n");
        EXPECT_EQ(zt::read_file(path("f.bin")), f) << "verifying changes nothing";
    }

    // Signing twice: the last block covers everything before it, the first block included.
    auto r = run_program({"--upgsig", "--input", "f.bin", "--zetuserkey", fixture(p2048.pkg), "--option", "sig"}, dir());
    ASSERT_EQ(r.status, 0) << r.out;
    // The file already had 4608 bytes from the loop's last turn, so another block makes 5120.
    // Verifying then uses the 2048-bit key of the outer block, although the inner one was made
    // with another key.
    EXPECT_EQ(zt::file_size(path("f.bin")), 5120);
    r = run_program({"--upgsig", "--input", "f.bin", "--zetuserkey", fixture(p2048.pkg), "--option", "chk"}, dir());
    EXPECT_EQ(r.out, "zet log: upgrade signature verify pass!\n");
}

// Each case changes one thing, in the file or in the package, so the message and code can be tied
// to the comparison that failed.
TEST_F(signing, upgsig_verify_names_the_first_part_that_differs)
{
    make("f.bin", zt::pattern_bytes(4096, 42));
    const std::string good_pkg = fixture(p2048.pkg);
    ASSERT_EQ(run_program({"--upgsig", "--input", "f.bin", "--zetuserkey", good_pkg}, dir()).status, 0);
    const bytes signed_file = zt::read_file(path("f.bin"));
    const bytes pkg = zt::read_file(good_pkg);

    // The block stays as signed, so it still opens and the mismatch is found in the digest of the
    // content.
    bytes content_changed = signed_file;
    content_changed[1234] ^= 0x01;
    bytes block_too_large = signed_file;  // the first chunk no longer below the modulus
    // 256 bytes of 0xFF are the largest value a 2048-bit number can take, which no modulus of that
    // length exceeds. The block starts at 4096, right behind the content.
    std::fill(block_too_large.begin() + 4096, block_too_large.begin() + 4096 + 256, 0xFF);
    // One flipped bit in the 32 bytes that the block repeats from the package at 6944. The rest of
    // the package is untouched.
    bytes other_aes = pkg;
    other_aes[6944] ^= 0x80;
    // The same user and AES keys under a keymax of other root keys: a package that passes its
    // checks, whose root matrix is not the one the file was signed under.
    ASSERT_EQ(run_program({"--keysig", "--rkey1", fixture("keymax/rsa2048e3.k2a"), "--ukey1", fixture("keys/rsa2048.k2a"),
                           "--skey", fixture("keymax/rsa2048e3.k2a"), "--output", "other.kmx"},
                          dir())
                  .status,
              0);
    // Binds the new keymax to the same user key and AES key as the good package, which leaves the
    // root matrix as the difference that verifying must notice.
    ASSERT_EQ(run_program({"--keybnd", "--ukey", fixture("keys/rsa2048.k2a"), "--rootkeymax", "other.kmx", "--aeskey",
                           fixture("packages/aes.key"), "--output", "other.pkg"},
                          dir())
                  .status,
              0);
    const bytes other_root = zt::read_file(path("other.pkg"));

    const struct {
        const char* what;
        bytes file, package;
        const char* message;
        int code;
    } cases[] = {
        {"content byte", content_changed, pkg, "zet log: IMG corrupt!\n", 7414},
        {"AES key of the package", signed_file, other_aes, "zet log: AES key corrupt!\n", 7416},
        {"root matrix of the package", signed_file, other_root, "zet log: RSA root key corrupt!\n", 7415},
        {"sealed block", block_too_large, pkg, "zet log: RSA key corrupt!\n", 7412},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        make("v.bin", c.file);
        make("v.pkg", c.package);
        auto r = run_program({"--upgsig", "--input", "v.bin", "--zetuserkey", "v.pkg", "--option", "chk"}, dir());
        // Three parts in fixed order: the reason, the closing line of the verify mode and the line
        // with the code.
        EXPECT_EQ(r.out, std::string(c.message) + "zet log: upgrade signature verify fail!\n" + fail_line("upgsig", c.code));
        // A failed check must leave the file as it was, just as a passed one does.
        EXPECT_EQ(zt::read_file(path("v.bin")), c.file);
    }
}

// The cases give two bad arguments at once in places, or a bad one with a mode, to pin down which
// check wins and which wording the closing line gets.
TEST_F(signing, upgsig_file_checks_come_first_and_the_closing_line_always_follows)
{
    // 1000 is not a multiple of 16 and is refused for its size; 256 is a multiple and gets past
    // that check to the ones on the key.
    make("odd.bin", zt::pattern_bytes(1000, 43));
    make("small.bin", zt::pattern_bytes(256, 44));
    const std::string pkg = fixture(p2048.pkg);
    const std::string k2a = fixture("keys/rsa2048.k2a");   // 4680 bytes: not whole 16-byte blocks
    const std::string k3 = fixture("keys/rsa2048.3num");   // 1920 bytes: whole blocks, but no package
    // The closing line says "signature verify" only in the last case, where files and package are
    // in order and the mode has been reached. A bad size with chk still closes with "signature".
    // The last case fails because 256 bytes cannot hold a 512-byte block.
    const struct {
        std::vector<std::string> args;
        std::string message;
        std::string closing;
        int code;
    } cases[] = {
        {{"--input", "odd.bin", "--zetuserkey", pkg, "--option", "chk"},
         "zet log: error! Illegal file size [odd.bin] \n", "signature", 7432},
        {{"--input", "none.bin", "--zetuserkey", pkg}, "zet log: error! Illegal [input] none.bin\n", "signature", 7431},
        {{"--input", "small.bin", "--zetuserkey", "none.pkg"}, "zet log: error! Illegal [zetuserkey] none.pkg\n",
         "signature", 7433},
        {{"--input", "small.bin", "--zetuserkey", k2a}, "zet log: error! Illegal file size [" + k2a + "] \n",
         "signature", 7434},
        {{"--input", "small.bin", "--zetuserkey", k3}, "", "signature", 7403},
        {{"--zetuserkey", pkg}, "", "signature", 7401},
        {{"--input", "small.bin"}, "", "signature", 7402},
        {{"--input", "small.bin", "--zetuserkey", pkg, "--option", "chk"}, "", "signature verify", 7407},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        std::vector<std::string> args = {"--upgsig"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run_program(args, dir());
        EXPECT_EQ(r.out, c.message + "zet log: upgrade " + c.closing + " fail!\n" + fail_line("upgsig", c.code));
    }
    // The signing cases that failed must not have appended anything.
    EXPECT_EQ(zt::file_size(path("small.bin")), 256);
    EXPECT_EQ(zt::file_size(path("odd.bin")), 1000);
}

// ---- --binsig

TEST_F(signing, binsig_output_is_key_digest_sealed_file_and_upgrade_signature)
{
    // 1000 bytes is tried with each key length, and the larger input has an odd size above 3 MiB,
    // so it also needs padding to a full sector. The 2048-bit key comes first and last, which the
    // digest comparison below needs.
    const struct {
        size_t n;
        const package* k;
    } cases[] = {{1000, &p2048}, {1000, &p1024}, {1000, &p4096}, {3 * 1024 * 1024 + 5, &p2048}};
    bytes digest_2048;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.n) + " " + c.k->pkg);
        const bytes input = zt::pattern_bytes(c.n, 45);
        make("in.bin", input);
        auto r = run_program({"--binsig", "--input", "in.bin", "--zetuserkey", fixture(c.k->pkg)}, dir());
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "");
        // Without --output the result goes to the input's name with .encrypt added.
        const bytes f = zt::read_file(path("in.bin.encrypt"));
        // Whole sectors: 1000 becomes 1024, giving 32 + 512 + 1024 + 512 = 2080 bytes in all.
        const size_t p = (c.n + 511) / 512 * 512;
        ASSERT_EQ(f.size(), 32 + 512 + p + 512);
        if (c.n == 1000) {
            EXPECT_EQ(f.size(), 2080u);
        }

        // Skips the 32-byte key digest and stops before the upgrade block. Unlike a piece in a
        // boot image, the sealed file is not padded to 2048, so open_stored finds nothing behind
        // the moved sector.
        bytes plain = open_stored(slice(f, 32, 512 + p), *c.k);
        bytes expected = input;
        // The fill up to the sector border is part of the encrypted payload and has to decrypt to
        // zeros.
        expected.resize(p, 0);
        EXPECT_EQ(plain, expected);
        // The upgrade digest runs from the very first byte, so the key digest in front is covered
        // as well.
        expect_upgrade_block(f, *c.k);
        r = run_program({"--upgsig", "--input", "in.bin.encrypt", "--zetuserkey", fixture(c.k->pkg), "--option", "chk"},
                        dir());
        EXPECT_EQ(r.status, 0) << r.out;

        if (c.k == &p2048) {
            // Keeps the value from the 1000-byte input, so the last case compares two inputs of
            // different size and content under one key.
            if (digest_2048.empty()) digest_2048 = slice(f, 0, 32);
            EXPECT_EQ(slice(f, 0, 32), digest_2048) << "the key digest depends on the key alone";
        }
    }
    expect_no_temporaries();
}

TEST_F(signing, binsig_refusals_leave_no_output_and_no_temporary_file)
{
    const std::string pkg = fixture(p2048.pkg);
    make("in.bin", zt::pattern_bytes(3000, 46));
    make("empty.bin", {});
    bytes with_header = zt::pattern_bytes(2000, 47);
    // Overwrites the first four bytes with the little-endian word that marks a leading image
    // header; the other 1996 stay plain pattern data.
    put_le32(with_header.data(), 0x12348765);
    make("header.bin", with_header);
    // Produces a genuine encrypted BL3x file, so the refusal is tested against the program's own
    // output and not an imitation.
    ASSERT_EQ(run_program({"--bl3enc", "--input", "in.bin", "--output", "done.enc"}, dir()).status, 0);
    // A missing key and one that cannot be found share code 7452 and differ in the name printed.
    // The last case fails latest, after sealing, so it shows that a finished sealed part does not
    // remain as output.
    const struct {
        std::vector<std::string> args;
        std::string message;
        int code;
    } cases[] = {
        {{"--input", "in.bin", "--output", "o.bin"}, "zet log: error! Illegal key [(null)]\n", 7452},
        {{"--input", "in.bin", "--zetuserkey", "none.pkg", "--output", "o.bin"},
         "zet log: error! Illegal key [none.pkg]\n", 7452},
        {{"--input", "none.bin", "--zetuserkey", pkg, "--output", "o.bin"}, "zet log: error! Illegal [input] none.bin\n",
         7453},
        {{"--input", "empty.bin", "--zetuserkey", pkg, "--output", "o.bin"}, "", 7107},
        {{"--input", "header.bin", "--zetuserkey", pkg, "--output", "o.bin"},
         "zet log : [header.bin] begins with a leading image header, which cannot be stored here!\n", 7441},
        {{"--input", "done.enc", "--zetuserkey", pkg, "--output", "o.bin"},
         "zet log : [done.enc] is an encrypted BL3x file already!\n", 7442},
        // The key file seals, but an upgrade signature needs a key package.
        {{"--input", "in.bin", "--zetuserkey", fixture("keys/rsa2048.k2a"), "--output", "o.bin"},
         "zet log : upg fail with Ln=7403\n", 7403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        std::vector<std::string> args = {"--binsig"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run_program(args, dir());
        EXPECT_EQ(r.out, c.message + fail_line("binsig", c.code));
        EXPECT_FALSE(zt::exists(path("o.bin")));
    }
    // Writing over the input is refused, and the size check shows that it was not truncated first.
    auto r = run_program({"--binsig", "--input", "in.bin", "--zetuserkey", pkg, "--output", "in.bin"}, dir());
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(zt::file_size(path("in.bin")), 3000);
    expect_no_temporaries();
}

// ---- --imgsig

TEST_F(signing, imgsig_mkbootimg_images_layout_page_signature_and_pieces_open_with_openssl)
{
    const struct {
        size_t kernel, ramdisk, second;
    } cases[] = {
        {4096, 0, 0},     // kernel only: no padding before encryption, stored in 6144
        {5000, 3000, 0},  // kernel and ramdisk
        {6000, 0, 2100},  // second stage without a ramdisk: right behind the kernel
    };
    // The key digest depends on the key alone, so it can be taken from any --binsig output and
    // expected in every piece descriptor below.
    make("d.bin", zt::pattern_bytes(100, 48));
    ASSERT_EQ(run_program({"--binsig", "--input", "d.bin", "--zetuserkey", fixture(p2048.pkg)}, dir()).status, 0);
    const bytes key_digest = slice(zt::read_file(path("d.bin.encrypt")), 0, 32);

    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.kernel) + "/" + std::to_string(c.ramdisk) + "/" + std::to_string(c.second));
        // Different seeds make the pieces differ in content, so swapped pieces would not pass
        // unnoticed. A size of 0 gives an empty piece, which make_image leaves out.
        const bytes pieces[3] = {zt::pattern_bytes(c.kernel, 49), zt::pattern_bytes(c.ramdisk, 50),
                                 zt::pattern_bytes(c.second, 51)};
        make_image("boot.img", pieces[0], pieces[1], pieces[2]);
        // The environment pins the clock that the time stamp check below relies on.
        auto r = run_program({"--imgsig", "--input", "boot.img", "--zetuserkey", fixture(p2048.pkg)}, dir(), zt::epoch_env());
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "");
        const bytes in = zt::read_file(path("boot.img"));
        const bytes out = zt::read_file(path("boot.img.encrypt"));

        size_t stored[3], total = 2048 + 512;
        // Assigns each stored size and adds it in one expression. For 5000 and 3000 bytes that is
        // 6144 + 4096, so the total is 2048 + 512 + 10240 = 12800.
        for (int i = 0; i < 3; ++i) total += stored[i] = pieces[i].empty() ? 0 : stored_len(pieces[i].size());
        ASSERT_EQ(out.size(), total);
        if (c.kernel == 4096) {
            EXPECT_EQ(stored[0], 6144u);
        }

        // The header page: the input's, with the stored sizes, the secure header and the signature.
        const bytes pg = slice(out, 0, 2048);
        // Built from the input page, so any byte changed outside the expected places fails the
        // comparison. The secure header and signature areas are copied from the output here and
        // checked on their own further down.
        bytes expect_pg = slice(in, 0, 2048);
        // The size fields lie at 8, 16 and 24; the load addresses between them must stay as
        // mkbootimg wrote them.
        for (int i = 0; i < 3; ++i) put_le32(&expect_pg[8 + 8 * i], uint32_t(stored[i]));
        std::copy(pg.begin() + 1024, pg.begin() + 1344, expect_pg.begin() + 1024);
        std::copy(pg.begin() + 1536, pg.end(), expect_pg.begin() + 1536);
        EXPECT_EQ(pg, expect_pg);
        EXPECT_EQ(slice(in, 1024, 320), bytes(320, 0)) << "mkbootimg leaves the area free";
        // The signed range ends where the signature starts, so it includes the stored sizes and
        // the secure header. Both must be final before the page is signed.
        expect_openssl_verifies(slice(pg, 0, 1536), slice(pg, 1536, 256), p2048);
        EXPECT_NE(slice(pg, 1792, 256), bytes(256, 0)) << "random filler behind the signature";

        const bytes h = slice(pg, 1024, 320);
        EXPECT_EQ(std::string(h.begin(), h.begin() + 8), "ZETSECU!");
        EXPECT_EQ(get_le32(&h[8]), 0x905u);
        // The kernel always counts, the others if present: 6000/0/2100 gives 2.
        EXPECT_EQ(get_le32(&h[12]), 1u + !pieces[1].empty() + !pieces[2].empty());
        const std::string stamp(h.begin() + 16, h.begin() + 32);
        EXPECT_EQ(stamp.substr(0, 14), "20260101000000");
        // The stamp has 16 characters and the clock fixes the first 14; the last two are only
        // required to be digits.
        EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << stamp;

        uint32_t offset = 2048;
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            // Three slots of 96 bytes at 32, 128 and 224 fill the secure header up to 320.
            const bytes d = slice(h, 32 + 96 * size_t(i), 96);
            if (pieces[i].empty()) {
                // An absent piece keeps its slot, all zero, and the next one does not move up.
                // Without a ramdisk the second stage is still described in slot 2.
                EXPECT_EQ(d, bytes(96, 0));
                continue;
            }
            // Offsets count from the start of the output and leave no gap for an absent piece:
            // behind a 6000-byte kernel stored in 8192 bytes, the second stage is at 2048 + 8192 =
            // 10240.
            EXPECT_EQ(get_le32(&d[0]), offset);
            // The original length is needed to cut off the zero fill after decryption, since the
            // payload itself has whole sectors.
            EXPECT_EQ(get_le32(&d[4]), pieces[i].size());
            EXPECT_EQ(get_le32(&d[8]), stored[i]);
            EXPECT_EQ(get_le32(&d[12]), 2048u);
            EXPECT_EQ(get_le32(&d[16]), stored[i]);
            EXPECT_EQ(slice(d, 20, 44), bytes(44, 0));
            EXPECT_EQ(slice(d, 64, 32), key_digest);

            bytes plain = open_stored(slice(out, offset, stored[i]), p2048);
            bytes expected = pieces[i];
            expected.resize((pieces[i].size() + 511) / 512 * 512, 0);
            EXPECT_EQ(plain, expected);
            // Reached for present pieces only, as the branch above continues past it.
            offset += uint32_t(stored[i]);
        }
        expect_upgrade_block(out, p2048);
        r = run_program({"--upgsig", "--input", "boot.img.encrypt", "--zetuserkey", fixture(p2048.pkg), "--option",
                         "chk"},
                        dir());
        EXPECT_EQ(r.status, 0) << r.out;
        expect_no_temporaries();
    }
}

TEST_F(signing, imgsig_page_signature_fits_every_key_length)
{
    const bytes kernel = zt::pattern_bytes(3000, 52);
    make_image("boot.img", kernel);
    // The signature area is 512 bytes. A 4096-bit signature fills it to the end of the page, a
    // 1024-bit one takes the first 128. Both keys write k.img, so the second run also replaces an
    // existing output.
    for (const package* k : {&p1024, &p4096}) {
        SCOPED_TRACE(k->pkg);
        auto r = run_program({"--imgsig", "--input", "boot.img", "--zetuserkey", fixture(k->pkg), "--output", "k.img"},
                             dir());
        ASSERT_EQ(r.status, 0) << r.out;
        const bytes out = zt::read_file(path("k.img"));
        ASSERT_EQ(out.size(), 2048 + stored_len(3000) + 512);
        expect_openssl_verifies(slice(out, 0, 1536), slice(out, 1536, k->len), *k);
        bytes plain = open_stored(slice(out, 2048, stored_len(3000)), *k);
        // The plain payload is 3072 bytes, so the comparison stops at the kernel's own length.
        EXPECT_EQ(slice(plain, 0, 3000), kernel);
        expect_upgrade_block(out, *k);
    }
}

TEST_F(signing, imgsig_refusals_and_failing_pieces_leave_no_output)
{
    const std::string pkg = fixture(p2048.pkg);
    const std::string img = make_image("boot.img", zt::pattern_bytes(5000, 53), zt::pattern_bytes(3000, 54));
    const bytes good = zt::read_file(img);
    // Used twice: as an input that is signed already, and for its size at the end.
    ASSERT_EQ(run_program({"--imgsig", "--input", "boot.img", "--zetuserkey", pkg, "--output", "signed.img"}, dir())
                  .status,
              0);
    make_image("page4k.img", zt::pattern_bytes(5000, 55), {}, {}, 4096);
    bytes tail_used = good;
    // Byte 1600 lies in the page area that the signature would take.
    tail_used[1600] = 1;
    make("tail.img", tail_used);
    // The 5000-byte kernel runs from 2048 to 7048, so a file cut at 6244 ends inside it.
    make("cut.img", slice(good, 0, 2048 + 4096 + 100));
    make("short.img", slice(good, 0, 1000));
    make("noandroid.img", zt::pattern_bytes(8192, 56));
    // Only the kernel is unfit and the ramdisk could be sealed, which shows that one bad piece
    // stops the whole command.
    bytes header_kernel = zt::pattern_bytes(5000, 57);
    put_le32(header_kernel.data(), 0x12348765);
    make_image("hdr.img", header_kernel, zt::pattern_bytes(3000, 58));
    make("k.bin", zt::pattern_bytes(5000, 59));
    ASSERT_EQ(run_program({"--bl3enc", "--input", "k.bin", "--output", "k.enc"}, dir()).status, 0);
    make_image("enc.img", zt::read_file(path("k.enc")));

    const struct {
        std::string input;
        std::string key;
        std::string message;
        int code;
    } cases[] = {
        {"signed.img", pkg, "", 7508},  // its own output
        {"page4k.img", pkg, "zet log : [page4k.img] has a page size of 4096, only 2048 is supported!\n", 7509},
        {"tail.img", pkg, "", 7510},
        {"cut.img", pkg, "", 7511},
        {"short.img", pkg, "", 7506},
        {"noandroid.img", pkg, "", 7507},
        // A kernel that cannot be stored fails the command instead of vanishing from the image.
        {"hdr.img", pkg, "zet log : [hdr.img.0] begins with a leading image header, which cannot be stored here!\n",
         7441},
        {"enc.img", pkg, "zet log : [enc.img.0] is an encrypted BL3x file already!\n", 7442},
        // Pieces seal with a bare key file, but the upgrade signature at the end needs a package.
        {"boot.img", fixture("keys/rsa2048.k2a"), "", 7403},
        {"boot.img", "none.pkg", "zet log: error! Illegal key [none.pkg]\n", 7503},
        {"none.img", pkg, "zet log: error! Illegal [input] none.img\n", 7504},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input + " " + std::to_string(c.code));
        auto r = run_program({"--imgsig", "--input", c.input, "--zetuserkey", c.key, "--output", "o.img"}, dir());
        // The piece messages name the input with the piece's index, such as hdr.img.0 for the
        // kernel, though no such file is left behind.
        EXPECT_EQ(r.out, c.message + fail_line("imgsig", c.code));
        EXPECT_FALSE(zt::exists(path("o.img")));
    }
    auto r = run_program({"--imgsig", "--input", "boot.img", "--output", "o.img"}, dir());
    EXPECT_EQ(r.out, fail_line("imgsig", 7502));
    r = run_program({"--imgsig", "--input", "boot.img", "--zetuserkey", pkg, "--output", "boot.img"}, dir());
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(zt::read_file(img), good);
    // Has to run before boot.img.1.enc is created below, as that name matches the pattern for
    // temporaries.
    expect_no_temporaries();

    // Pieces are sealed in memory: a file at a name a piece was once cut into is no concern of it.
    make("boot.img.1.enc", bytes(7, 7));
    r = run_program({"--imgsig", "--input", "boot.img", "--zetuserkey", pkg, "--output", "o.img"}, dir());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(zt::read_file(path("boot.img.1.enc")), bytes(7, 7));
    // The sizes follow from the lengths of the pieces alone. The contents are not compared, since
    // random bytes differ between runs.
    EXPECT_EQ(zt::file_size(path("o.img")), zt::file_size(path("signed.img")));
    EXPECT_FALSE(zt::exists(path("boot.img.0")));
    EXPECT_FALSE(zt::exists(path("boot.img.1")));
}

// The secure layout writes the secure kernel header at 1024-1343 and the page signature at
// 1536-2047 of the header page: an input that holds anything there (the end of a long command
// line), or a header of a later version, whose fields and pages lie elsewhere, is refused by name.
TEST_F(signing, imgsig_refuses_header_bytes_it_would_overwrite_and_later_header_versions)
{
    const std::string pkg = fixture(p2048.pkg);
    make("k.in", zt::pattern_bytes(5000, 60));
    make("r.in", zt::pattern_bytes(3000, 61));
    make("d.in", zt::pattern_bytes(2000, 62));
    // Returns the image's bytes so that a valid image can be altered field by field. The given
    // options come after fixed kernel and ramdisk inputs.
    auto mkbootimg = [&](const std::string& name, const std::string& options) {
        auto r = zt::run_shell("mkbootimg --pagesize 2048 --kernel k.in --ramdisk r.in " + options + " -o " + name, dir());
        EXPECT_EQ(r.status, 0) << r.err;
        return zt::read_file(path(name));
    };
    const bytes plain = mkbootimg("v0.img", "");
    // mkbootimg keeps 512 characters of the command line at 64 and the rest from 608 on.
    mkbootimg("cmd928.img", "--cmdline " + std::string(928, 'c'));
    // Of 928 characters, 416 go to the second part and end at 608 + 416 = 1024, just short of the
    // secure header. With 1000 the second part has 488 and reaches into it, so the first byte in
    // the way is at 1024.
    mkbootimg("cmd1000.img", "--cmdline " + std::string(1000, 'c'));
    mkbootimg("v1.img", "--header_version 1");
    mkbootimg("v2.img", "--header_version 2 --dtb d.in");
    bytes v4 = mkbootimg("v3.img", "--header_version 3");
    // This mkbootimg stops at version 3; version 4 adds only a boot signature size behind it.
    put_le32(&v4[40], 4);
    make("v4.img", v4);
    bytes odd = plain;
    // The word at 40 is the header version; 7 is none of the known ones, and the refusal must
    // quote the value.
    put_le32(&odd[40], 7);
    make("v7.img", odd);
    bytes last = plain, after = plain;
    // Byte 1343 is the last of the secure header area and 1344 the first behind it, so the two
    // images test both sides of the border.
    last[1343] = 1;
    after[1344] = 1;
    make("at1343.img", last);
    make("at1344.img", after);

    const struct {
        const char* input;
        int code;                         // 0: signed
        std::vector<std::string> reason;  // parts of the reason line
    } cases[] = {
        {"cmd928.img", 0, {}},
        {"at1344.img", 0, {}},  // between the secure header and the signature: kept, and signed
        {"cmd1000.img", 7751, {"bytes 1024 to 1343", "secure kernel header", "nonzero byte at 1024", "overwrite",
                               "command line longer than 928 characters"}},
        {"at1343.img", 7751, {"nonzero byte at 1343", "overwrite"}},
        {"v1.img", 7750, {"header version 1", "--header_version 0"}},
        {"v2.img", 7750, {"header version 2"}},
        {"v3.img", 7750, {"header version 3", "4096-byte pages"}},
        {"v4.img", 7750, {"header version 4", "4096-byte pages"}},
        {"v7.img", 7750, {"the value 7 where the header version goes"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto r = run_program({"--imgsig", "--input", c.input, "--zetuserkey", pkg, "--output", "o.img"}, dir());
        if (c.code == 0) {
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            bytes in = zt::read_file(path(c.input));
            const bytes out = zt::read_file(path("o.img"));
            // The input's page outside the two areas the layout takes, but for the three sizes.
            for (size_t i : {8, 16, 24}) put_le32(&in[i], get_le32(&out[i]));
            // Three ranges are left out: the secure header, the signature area and, by the copying
            // above, the size fields.
            EXPECT_EQ(slice(out, 0, 1024), slice(in, 0, 1024));
            EXPECT_EQ(slice(out, 1344, 192), slice(in, 1344, 192));
            expect_openssl_verifies(slice(out, 0, 1536), slice(out, 1536, 256), p2048);
            // Cleared so that the check for a missing o.img in the refused cases cannot trip over
            // a successful run's output.
            zt::run_shell("rm -f o.img", dir());
            continue;
        }
        // Standard output holds nothing but the line with the code; the explanation is looked for
        // on standard error.
        EXPECT_EQ(r.out, fail_line("imgsig", c.code));
        std::vector<std::string> parts = c.reason;
        // The reason must name the image besides the parts listed for the case.
        parts.push_back(c.input);
        EXPECT_TRUE(zt::has_reason_line(r.err, "imgsig", parts)) << r.err;
        EXPECT_FALSE(zt::exists(path("o.img")));
    }
    expect_no_temporaries();
}

// ---- full disks

TEST_F(signing, full_disk_fails_each_command_and_leaves_nothing_half_written)
{
    // A file system of 65536 bytes; the sizes below are chosen against that number.
    zt::small_disk disk(path("small"), 64 * 1024);
    const std::string pkg = fixture(p2048.pkg);

    // The block only partly fits: the file is cut back to what it was.
    const bytes near_full = zt::pattern_bytes(65280, 60);
    make("small/f.bin", near_full);
    auto r = zt::run_program_on(disk, {"--upgsig", "--input", "small/f.bin", "--zetuserkey", pkg}, dir());
    EXPECT_EQ(r.out, "zet log: upgrade signature fail!\n" + fail_line("upgsig", 7411));
    EXPECT_EQ(zt::read_file(path("small/f.bin")), near_full);
    // Frees the space again. Otherwise the later cases would fail for lack of room whatever their
    // size, and the empty-directory check could not hold.
    std::remove(path("small/f.bin").c_str());

    make("big.bin", zt::pattern_bytes(200 * 1024, 61));
    // The sealed part is 32 + 512 + 64512 = 65056 bytes and fits, but with the upgrade signature
    // it is 65568, 32 more than the disk holds.
    make("fits.bin", zt::pattern_bytes(64512, 62));  // 65056 bytes before the upgrade signature
    make_image("boot.img", zt::pattern_bytes(100 * 1024, 63));
    const struct {
        std::vector<std::string> args;
        std::string out;
        int code;
    } cases[] = {
        {{"--binsig", "--input", "big.bin", "--zetuserkey", pkg, "--output", "small/o.bin"}, "", 7455},
        // Room for the signed file but not its upgrade signature: the output is never committed.
        {{"--binsig", "--input", "fits.bin", "--zetuserkey", pkg, "--output", "small/o.bin"}, "", 7455},
        {{"--imgsig", "--input", "boot.img", "--zetuserkey", pkg, "--output", "small/o.img"}, "", 7515},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[2]);
        r = zt::run_program_on(disk, c.args, dir());
        // The failure line uses the command's name without its two leading dashes.
        EXPECT_EQ(r.out, c.out + fail_line(c.args[0].substr(2), c.code));
        // Neither the output nor a partial file under another name may remain on the full disk. It
        // also gives the next case an empty disk to start from.
        EXPECT_EQ(zt::list_dir(path("small")), std::vector<std::string>{});
    }
    expect_no_temporaries();
}

}  // namespace
