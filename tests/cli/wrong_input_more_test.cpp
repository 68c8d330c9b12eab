// SPDX-License-Identifier: Apache-2.0
// More inputs of the wrong kind, each refused with its own code and a reason that names the file
// and says what was expected and what was found, and nothing written: DDR firmware files that are
// not, inputs to --bl3enc that are the program's own outputs already, and digest-only boot
// loaders whose entries hold signed or encrypted stage files.
#include <string>
#include <vector>

#include "format/package_header.h"
#include "support/test_support.h"
#include "crypto/crypto.h"
#include "util/le_bytes.h"

namespace {

using zt::bytes;

bytes sha256(const bytes& b)
{
    bytes d(32);
    zet_sha256_digest(b.data(), b.size(), d.data());
    return d;
}

// A DDR firmware file: the SHA-256 of the rest, a 64-byte "@DFM" descriptor, the data.
bytes ddr_file(size_t data_len, uint32_t seed)
{
    const bytes body = zt::cat(zt::cat({'@', 'D', 'F', 'M'}, zt::pattern_bytes(60, seed)), zt::pattern_bytes(data_len, seed + 1));
    return zt::cat(sha256(body), body);
}

struct refusal {
    std::vector<std::string> args;  // the output option is added
    int code;
    std::string file;                 // the file the reason names
    std::vector<std::string> reason;  // words the reason line holds
};

class wrong_input_more : public zt::package_test {
protected:
    void SetUp() override
    {
        package_test::SetUp();
        zt::make_digest_only_boot_loader(dir());
    }

    void expect_refused(const std::vector<refusal>& cases)
    {
        for (const auto& c : cases) {
            std::vector<std::string> args = c.args;
            SCOPED_TRACE(args[0] + " " + c.file);
            args.insert(args.end(), {"--output", "out.x"});
            const auto before = zt::snapshot_dir(dir());
            auto r = run(args);
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            EXPECT_NE(r.out.find(zt::fail_line(args[0].substr(2), c.code)), std::string::npos) << r.out;
            std::vector<std::string> parts = c.reason;
            parts.push_back(c.file);
            EXPECT_TRUE(zt::has_reason_line(r.err, args[0].substr(2), parts)) << r.err;
            EXPECT_TRUE(zt::snapshot_dir(dir()) == before) << "a refused run wrote or changed a file";
        }
    }
};

// A DDR firmware file that is not one stops --bootmk in both modes instead of being left out.
TEST_F(wrong_input_more, a_bad_ddr_firmware_file_is_refused_not_passed_over)
{
    zt::write_file(path("good.fw"), ddr_file(5000, 3));
    bytes digest = ddr_file(5000, 3);
    digest[40] ^= 1;  // a descriptor byte behind the digest
    zt::write_file(path("digest.fw"), digest);
    bytes magic = ddr_file(5000, 3);
    magic[33] = 'X';
    zt::write_file(path("magic.fw"), magic);
    zt::write_file(path("short.fw"), zt::slice(ddr_file(0, 3), 0, 95));
    zt::make_key_mode_stages(dir(), path("user.pkg"));

    const std::vector<std::string> digest_only = {"--bootmk", "--bl2", "bl2.pkg", "--ddrfw0", "good.fw"};
    const std::vector<std::string> key_mode = {"--bootmk", "--bl2", "bl2.enc", "--userkey", "user.pkg", "--ddrfw0",
                                               "good.fw"};
    std::vector<refusal> cases;
    for (const auto& mode : {digest_only, key_mode}) {
        auto with = [&](const std::string& file) {
            std::vector<std::string> a = mode;
            a.insert(a.end(), {"--ddrfw3", file});
            return a;
        };
        cases.push_back({with("digest.fw"), 6447, "digest.fw", {"damaged DDR firmware file", "SHA-256 of the 5064 bytes"}});
        cases.push_back({with("magic.fw"), 6446, "magic.fw", {"expected its descriptor at offset 32 to begin with @DFM", "found the word 0x4d465840"}});
        cases.push_back({with("short.fw"), 6445, "short.fw", {"not a DDR firmware file", "expected at least 96 bytes, found 95"}});
    }
    expect_refused(cases);

    // The good file alone is taken, in both modes.
    for (auto args : {digest_only, key_mode}) {
        args.insert(args.end(), {"--output", "ok.img"});
        ok(args);
    }
}

// --bl3enc takes a stage binary: the program's own outputs, signed or encrypted, are refused with
// what was found. With the AES key given, files encrypted under it are told as well.
TEST_F(wrong_input_more, bl3enc_refuses_what_is_signed_or_encrypted_already)
{
    zt::make_key_mode_stages(dir(), path("user.pkg"));
    ok({"--bl40sig", "--input", "bl30.bin", "--zetuserkey", "user.pkg", "--output", "bl40.signed"});
    ok({"--bl40enc", "--input", "bl40.signed", "--aeskey", "user.pkg", "--output", "bl40.enc"});
    ok({"--bl3enc", "--input", "bl33.bin", "--output", "bl33.enc"});
    const std::string expected = "expected a plain BL3x payload";
    expect_refused({
        {{"--bl3enc", "--input", "bl33.enc"}, 7109, "bl33.enc", {expected, "found an encrypted BL3x file"}},
        {{"--bl3enc", "--input", "bl33.img"}, 7110, "bl33.img", {expected, "found an unsigned BL3x image"}},
        {{"--bl3enc", "--input", "bl31.kimg"}, 7110, "bl31.kimg", {"found a signed and encrypted BL3x image"}},
        {{"--bl3enc", "--input", "bl31.kimg", "--aeskey", "user.pkg"}, 7110, "bl31.kimg",
         {"found a BL3x image signed and encrypted with the key package"}},
        {{"--bl3enc", "--input", "bl2.pkg"}, 7111, "bl2.pkg", {expected, "found a signed stage file"}},
        {{"--bl3enc", "--input", "bl30.signed"}, 7111, "bl30.signed", {"found a signed stage file"}},
        {{"--bl3enc", "--input", "bl2.enc", "--aeskey", "user.pkg"}, 7111, "bl2.enc", {"found an encrypted stage file"}},
        {{"--bl3enc", "--input", "bl30.enc", "--aeskey", "user.pkg"}, 7111, "bl30.enc", {"found an encrypted stage file"}},
        {{"--bl3enc", "--input", "bl40.enc", "--aeskey", "user.pkg"}, 7111, "bl40.enc", {"found an encrypted stage file"}},
    });
    // A stage binary is still taken, with and without the key.
    ok({"--bl3enc", "--input", "bl31.bin", "--output", "a.enc"});
    ok({"--bl3enc", "--input", "bl32.bin", "--aeskey", "user.pkg", "--output", "b.enc"});
}

// A digest-only source made by hand, whose stage entries hold signed or encrypted stage files
// where --bootmk puts the signature block in the clear and the stage's plain bytes, is refused by
// --bootsig before anything is signed, naming the entry and what it holds.
TEST_F(wrong_input_more, bootsig_refuses_stage_entries_that_are_signed_or_encrypted_already)
{
    zt::make_key_mode_stages(dir(), path("user.pkg"));
    const bytes source = zt::read_file(path("u-boot.bin"));
    // Where stage n's entry data lies in the source.
    auto entry_at = [&](int n) {
        return boot_image::header_at + size_t(get_le64(&source[boot_image::header_at + fip_hdr::image_entry(n) + 16]));
    };
    auto with = [&](const std::string& name, size_t at, const bytes& part) {
        bytes b = source;
        std::copy(part.begin(), part.end(), b.begin() + long(at));
        zt::write_file(path(name), b);
    };
    // BL33's payload (70000 bytes behind its signature block) replaced by stage files.
    with("signed33.bin", entry_at(3) + 656, zt::read_file(path("bl2.pkg")));
    with("enc33.bin", entry_at(3) + 656, zt::read_file(path("bl2.enc")));
    with("bl3x33.bin", entry_at(3) + 656, zt::read_file(path("bl31.kimg")));
    // BL31's signature block encrypted, as a signed BL3x image's is.
    with("sigblk31.bin", entry_at(1), zt::slice(zt::read_file(path("bl31.kimg")), 1168, 656));
    // BL30's co-processor image signed and encrypted already.
    with("enc30.bin", entry_at(0), zt::read_file(path("bl30.enc")));

    const std::vector<std::string> bootsig = {"--bootsig", "--zetuserkey", "user.pkg", "--input"};
    auto args = [&](const std::string& in) {
        std::vector<std::string> a = bootsig;
        a.push_back(in);
        return a;
    };
    expect_refused({
        {args("signed33.bin"), 6530, "signed33.bin", {"the bl33 entry of a digest-only boot loader holds a payload that is itself a signed stage file"}},
        {args("enc33.bin"), 6530, "enc33.bin", {"the bl33 entry", "itself an encrypted stage file"}},
        {args("bl3x33.bin"), 6530, "bl3x33.bin", {"the bl33 entry", "itself a BL3x image"}},
        {args("sigblk31.bin"), 6529, "sigblk31.bin", {"the bl31 entry", "no signature block in the clear", "signed and encrypted already"}},
        {args("enc30.bin"), 6531, "enc30.bin", {"the bl30 entry", "expected one, found a stage file signed and encrypted with the key package"}},
    });
}

// A stage signed or encrypted twice is refused by --bootmk on the way in, where its payload shows
// it: plain in digest-only mode, opened with the package's AES key (and the key --bl40enc derives
// from it) in key mode; and --sigchk fails the image that carries it.
TEST_F(wrong_input_more, a_stage_signed_or_encrypted_twice_is_refused_by_bootmk_and_fails_sigchk)
{
    zt::make_key_mode_stages(dir(), path("user.pkg"));
    ok({"--bl40sig", "--input", "bl30.bin", "--zetuserkey", "user.pkg", "--output", "bl40.signed"});
    ok({"--bl40enc", "--input", "bl40.signed", "--aeskey", "user.pkg", "--output", "bl40.enc"});
    // Digest-only: a signed BL2 file wrapped as BL31, a BL3x image signed as a co-processor image.
    ok({"--bl3sig", "--input", "bl2.pkg", "--output", "twice31.img"});
    ok({"--bl30sig", "--input", "bl31.img", "--output", "twice30.s"});
    ok({"--bl3sig", "--input", "twice30.s", "--output", "twice30.img"});
    // Key mode: stage files encrypted with the package, and under the key --bl40enc derives, signed
    // again as BL31 and BL33.
    ok({"--bl3sig", "--input", "bl2.enc", "--zetuserkey", "user.pkg", "--type", "bl31", "--output", "twice31.kimg"});
    ok({"--bl3sig", "--input", "bl40.enc", "--zetuserkey", "user.pkg", "--type", "bl33", "--output", "twice33.kimg"});
    // The end of an encrypted BL2 file, of a length --bl3sig pads nothing to (512 k - 656): only
    // its zero padding, decrypted once more, shows what it is.
    zt::write_file(path("cut.enc"), zt::tail(zt::read_file(path("bl2.enc")), 65536 - (120 * 512 - 656)));
    ok({"--bl3sig", "--input", "cut.enc", "--zetuserkey", "user.pkg", "--type", "bl32", "--output", "twice32.kimg"});

    const std::vector<std::string> digest_only = {"--bootmk", "--bl2", "bl2.pkg"};
    const std::vector<std::string> key_mode = {"--bootmk", "--bl2", "bl2.enc", "--userkey", "user.pkg"};
    auto with = [](std::vector<std::string> a, const std::string& option, const std::string& file) {
        a.insert(a.end(), {option, file});
        return a;
    };
    expect_refused({
        {with(digest_only, "--bl31", "twice31.img"), 6449, "twice31.img",
         {"not the BL31 image a digest-only boot loader takes", "a payload that is itself a signed stage file"}},
        {with(digest_only, "--bl30", "twice30.img"), 6449, "twice30.img",
         {"not the BL30 image", "whose payload is itself a BL3x image"}},
        {with(key_mode, "--bl31", "twice31.kimg"), 6449, "twice31.kimg",
         {"not the BL31 image a key-mode boot loader takes", "itself an encrypted stage file"}},
        {with(key_mode, "--bl33", "twice33.kimg"), 6449, "twice33.kimg", {"itself an encrypted stage file"}},
        {with(key_mode, "--bl32", "twice32.kimg"), 6449, "twice32.kimg",
         {"itself an encrypted stage (its zero padding decrypts once more)"}},
    });

    // The check before flashing fails the stage images themselves.
    for (const char* image : {"twice31.kimg", "twice33.kimg"}) {
        SCOPED_TRACE(image);
        auto r = run({"--sigchk", "--input", image, "--zetuserkey", "user.pkg"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("zet log : the payload is an encrypted stage file, signed or encrypted twice!\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("zet log : signature block check fail[8170]!\n"), std::string::npos) << r.out;
    }
}

}  // namespace
