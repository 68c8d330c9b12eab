// SPDX-License-Identifier: Apache-2.0
// --sigchk as a user runs it before flashing: on the boot loaders --bootsig writes (third
// generation) with the pattern --efsgen writes for the same key package, and on a second-generation
// boot loader built here from the BL3x workers. Every changed byte, foreign pattern, truncation or
// impossible entry fails, at the step it belongs to. The FIP header of a boot loader is opened with
// openssl to find the stages, and re-signed here where a test needs a header that lies.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "format/bl3x_image.h"
#include "commands/key_sources.h"
#include "format/bl3x_encrypted.h"
#include "format/key_file.h"
#include "keys/signer.h"
#include "format/key_record.h"
#include "support/test_support.h"
#include "crypto/crypto.h"
#include "util/le_bytes.h"

namespace {

using zt::slice;

using zt::bytes;
using zt::fixture;

constexpr size_t bl2_area = 65536, header_at = 65536, header_size = 16384;

std::string fail_line(int code) { return zt::program() + " sigchk fail[" + std::to_string(code) + "]!\n"; }

const struct {
    const char* name;
    size_t size;
} stages[] = {{"bl30", 5000}, {"bl31", 7000}, {"bl32", 3000}, {"bl33", 9000}};

// What a good boot loader prints, with stages `from` to BL33 present.
std::string lines(int bits, size_t from = 0)
{
    const std::string r = "zet log : R-" + std::to_string(bits) + " check pass!\n";
    std::string out = "zet log : BL2 check=0 entry=0xff0\n\nFIP HDR " + r;
    for (size_t i = from; i < std::size(stages); ++i) out += "BL3" + std::to_string(i) + " " + r;
    return out;
}

class sigchk : public zt::program_test {
protected:
    sigchk() : program_test(zt::device_env()) {}

    // A digest-only boot loader of the stages `from` to BL33, re-signed with `pkg` by --bootsig,
    // and the pattern --efsgen makes of the same package.
    void make(const std::string& pkg, size_t from = 0)
    {
        zt::write_file(path("bl2.bin"), zt::pattern_bytes(20000, 1));
        ok({"--bl2sig", "--input", "bl2.bin", "--output", "bl2.pkg"});
        std::vector<std::string> mk = {"--bootmk", "--bl2", "bl2.pkg", "--output", "boot.bin"};
        for (size_t i = from; i < std::size(stages); ++i) {
            const auto& s = stages[i];
            const std::string in = std::string(s.name) + ".bin", out = std::string(s.name) + ".pkg";
            zt::write_file(path(in), zt::pattern_bytes(s.size, uint32_t(s.size)));
            // BL30 is a co-processor image, signed as one before it is wrapped.
            if (i == 0) ok({"--bl30sig", "--input", in, "--output", "bl30.s"});
            ok({"--bl3sig", "--input", i == 0 ? std::string("bl30.s") : in, "--output", out});
            mk.insert(mk.end(), {"--" + std::string(s.name), out});
        }
        ok(mk);
        ok({"--bootsig", "--input", "boot.bin", "--zetuserkey", fixture(pkg), "--output", "boot.sig"});
        ok({"--efsgen", "--zetuserkey", fixture(pkg), "--output", "p.efuse"});
    }

    // A check, which never leaves a file behind, whether it passes or fails.
    zt::run_result check(const std::string& uboot = "boot.sig", const std::string& efuse = "p.efuse")
    {
        const auto before = zt::list_dir(dir());
        auto r = run({"--sigchk", "--efuse", efuse, "--uboot", uboot, "--level", "v3"});
        EXPECT_EQ(zt::list_dir(dir()), before);
        return r;
    }

    // The plain FIP header of a boot loader, decrypted by openssl with the packages' AES key.
    bytes header(const bytes& image)
    {
        zt::write_file(path("hdr.enc"), slice(image, header_at, header_size));
        const std::string key = zt::to_hex(zt::read_file(fixture("packages/aes.key")));
        auto r = zt::run_shell("openssl enc -d -aes-256-cbc -nopad -K " + key + " -iv " + std::string(32, '0') +
                                   " -in hdr.enc -out hdr.bin",
                               dir());
        EXPECT_EQ(r.status, 0) << r.err;
        return zt::read_file(path("hdr.bin"));
    }

    // Stage n's data in the file: header start + entry offset.
    size_t stage_at(const bytes& image, int n)
    {
        return header_at + size_t(get_le64(&header(image)[32 + 40 * size_t(n) + 16]));
    }

    // Puts a changed plain header back: signed again with the packages' user key, encrypted again.
    static void put_header(bytes& image, bytes hdr, const char* key = "keys/rsa2048.k2a")
    {
        zet_key_file k;
        ASSERT_EQ(zet_key_file_load_path(k, fixture(key), 1), 0);
        const zet_signer s = k.signer();
        uint8_t digest[32];
        zet_sha256_digest(&hdr[16], header_size - 16 - s.length, digest);
        ASSERT_EQ(s.sign(digest, &hdr[header_size - s.length]), 0);
        crypt(hdr, 0, header_size, true);
        std::copy(hdr.begin(), hdr.end(), image.begin() + header_at);
    }

    static void crypt(bytes& b, size_t from, size_t len, bool encrypt)
    {
        bytes key = zt::read_file(fixture("packages/aes.key"));
        zet_aes256_cbc aes;
        uint8_t iv[16] = {};
        ASSERT_EQ(aes.set_key(key.data(), encrypt), 0);
        ASSERT_EQ(aes.crypt(iv, &b[from], &b[from], len), 0);
    }
};

TEST_F(sigchk, bootsig_output_passes_with_the_pattern_of_its_package)
{
    const struct {
        const char* pkg;
        int bits;
    } cases[] = {{"packages/rsa1024.pkg", 1024}, {"packages/rsa2048.pkg", 2048}, {"packages/rsa4096.pkg", 4096}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pkg);
        make(c.pkg);
        const bytes image = zt::read_file(path("boot.sig")), pattern = zt::read_file(path("p.efuse"));
        auto r = check();
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out, lines(c.bits));
        EXPECT_EQ(zt::read_file(path("boot.sig")), image) << "the decrypted image is never written back";
        EXPECT_EQ(zt::read_file(path("p.efuse")), pattern);
    }

    // Absent stages have size-0 entries and print nothing, down to a boot loader of BL2 alone.
    for (size_t from : {1, 4}) {
        make("packages/rsa2048.pkg", from);
        auto r = check();
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, lines(2048, from));
    }
}

TEST_F(sigchk, a_changed_byte_or_a_foreign_pattern_fails_at_its_step)
{
    make("packages/rsa2048.pkg");
    const bytes good = zt::read_file(path("boot.sig"));
    const size_t bl30 = stage_at(good, 0), bl31 = stage_at(good, 1);

    // A second package with the same AES key but another keymax, and the M4 fixture package
    // (another keymax and another AES key).
    zt::write_file(path("m4keymax.bin"), slice(zt::read_file(fixture("efuse/m4.pkg")), 4680, 2264));
    ok({"--keybnd", "--ukey", fixture("keys/rsa1024.k1a"), "--rootkeymax", "m4keymax.bin", "--aeskey",
        fixture("packages/aes.key"), "--output", "other.pkg"});
    ok({"--efsgen", "--zetuserkey", "other.pkg", "--output", "other.efuse"});
    ok({"--efsgen", "--zetuserkey", fixture("efuse/m4.pkg"), "--output", "m4.efuse"});

    const struct {
        const char* what;
        size_t flip;  // 0: none
        const char* efuse;
        int code;
        const char* printed;  // expected in the output
    } cases[] = {
        {"BL2 payload", 30000, "p.efuse", 8132,
         "zet log : sig check failed...\nzet log : BL2 check=8132 entry=0x8c8\n"},
        {"BL2 keymax", 1900, "p.efuse", 8108, ""},
        {"FIP header", header_at + 5000, "p.efuse", 8165, "\nFIP HDR zet log : R-2048 check fail!\n"},
        {"BL31 stage", bl31 + 3000, "p.efuse", 8112,
         "BL31 zet log : R-2048 check fail!\nBL32 zet log : R-2048 check pass!"},
        {"BL30 stage", bl30 + 4500, "p.efuse", 8112,
         "BL30 zet log : sig check failed...\nzet log : R-2048 check fail!\nBL31 "},
        {"pattern of a package with another keymax", 0, "other.efuse", 8108, ""},
        {"pattern of a package with another AES key (BL2 decrypts to noise)", 0, "m4.efuse", 4002, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bytes image = good;
        if (c.flip) image[c.flip] ^= 0x10;
        zt::write_file(path("bad.sig"), image);
        auto r = check("bad.sig", c.efuse);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.out.find(fail_line(c.code)), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.printed), std::string::npos) << r.out;
        if (c.code == 8108 || c.code == 4002) {
            EXPECT_EQ(r.out.find("BL2 check"), std::string::npos) << r.out;
        }
    }
}

TEST_F(sigchk, a_bl2_chain_no_listed_key_signed_is_refused)
{
    make("packages/rsa2048.pkg");
    const bytes good = zt::read_file(path("boot.sig"));
    // Digest-only images anyone can make: the keymax image (so the key at 2928 would be anyone's),
    // or the BL2 image behind the real keymax.
    for (size_t h : {size_t(16), size_t(2264)}) {
        SCOPED_TRACE(h);
        bytes image = good;
        crypt(image, 0, bl2_area, false);
        put_le32(&image[h + 16], 0);
        sig_image_hdr hdr;
        std::memcpy(&hdr, &image[h], sizeof hdr);
        zet_sha256 sha;
        sha.update(&image[h], sizeof hdr);
        sha.update(&image[h + hdr.range2_start], hdr.range2_length);
        sha.finish(&image[h + 64]);
        crypt(image, 0, bl2_area, true);
        zt::write_file(path("bad.sig"), image);
        auto r = check("bad.sig");
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.out.find("zet log : normal check Ln = 3\nzet log : BL2 check=0 entry=0x"), std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("zet log : BL2 is not signed by a listed user key!\n" + fail_line(8109)),
                  std::string::npos)
            << r.out;
    }
}

TEST_F(sigchk, malformed_boot_loaders_fail_cleanly)
{
    make("packages/rsa2048.pkg");
    const bytes good = zt::read_file(path("boot.sig"));
    const bytes hdr = header(good);
    auto with_entry = [&](int n, size_t field, uint64_t v) {
        bytes image = good, h = hdr;
        put_le64(&h[32 + 40 * size_t(n) + field], v);
        put_header(image, h);
        return image;
    };
    const size_t bl33 = stage_at(good, 3);
    const struct {
        const char* what;
        bytes image;
        int code;
        const char* printed;
    } cases[] = {
        {"1000 bytes", slice(good, 0, 1000), 8104, "less than its 65536-byte BL2 area!\n"},
        {"BL2 area only", slice(good, 0, bl2_area), 8162, "\nFIP HDR zet log : R-2048 check fail!\n"},
        {"header cut short", slice(good, 0, header_at + 10000), 8162, "\nFIP HDR zet log : R-2048 check fail!\n"},
        {"last stage cut short", slice(good, 0, bl33 + 100), 8112,
         "BL33 zet log : entry lies outside the boot loader!\n"},
        {"offset 2^63", with_entry(1, 16, uint64_t(1) << 63), 8112,
         "BL31 zet log : entry lies outside the boot loader!\n"},
        {"size 2^63", with_entry(2, 24, uint64_t(1) << 63), 8112,
         "BL32 zet log : entry lies outside the boot loader!\n"},
        {"size 2^64 - 1", with_entry(3, 24, ~uint64_t(0)), 8112,
         "BL33 zet log : entry lies outside the boot loader!\n"},
        {"offset past the end", with_entry(1, 16, good.size()), 8112,
         "BL31 zet log : entry lies outside the boot loader!\n"},
        {"stage offset moved by 16", with_entry(1, 16, get_le64(&hdr[32 + 40 + 16]) + 16), 8112,
         "BL31 zet log : R-2048 check fail!\n"},
        {"header signed by a key BL2 does not carry",
         [&] {
             bytes image = good;
             put_header(image, hdr, "keys/rsa4096.k4a");
             return image;
         }(),
         8165, "\nFIP HDR zet log : R-2048 check fail!\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        zt::write_file(path("bad.sig"), c.image);
        auto r = check("bad.sig");
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.out.find(c.printed), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(fail_line(c.code)), std::string::npos) << r.out;
    }

    // The other entries of a header with one impossible entry are still checked and pass.
    zt::write_file(path("bad.sig"), with_entry(2, 24, uint64_t(1) << 63));
    auto r = check("bad.sig");
    EXPECT_NE(r.out.find("BL31 zet log : R-2048 check pass!\nBL32 zet log : entry lies outside the boot loader!\n"
                         "BL33 zet log : R-2048 check pass!\n"),
              std::string::npos)
        << r.out;

    // Above the largest file the program writes (2 GiB + 64 KiB) the file is refused before anything
    // is allocated (a sparse file costs nothing).
    zt::write_file(path("big.sig"), {});
    ASSERT_EQ(truncate(path("big.sig").c_str(), (1LL << 31) + (1LL << 16) + 1), 0);
    r = check("big.sig");
    EXPECT_EQ(r.out, "zet log : boot loader big.sig is larger than 2147549184 bytes!\n" + fail_line(8105));
}

TEST_F(sigchk, missing_inputs_stop_before_any_decryption)
{
    zt::write_file(path("x.efuse"), bytes(1024, 0));
    zt::write_file(path("x.bin"), bytes(100, 0));
    const struct {
        std::vector<std::string> args;
        std::string out;
        std::vector<std::string> reason;  // what the reason line on stderr names
    } cases[] = {
        {{"--sigchk", "--efuse", "x.efuse"}, "zet log : illegal file (null)\n" + fail_line(8102), {"--uboot"}},
        {{"--sigchk", "--efuse", "x.efuse", "--uboot", "none.bin"},
         "zet log : illegal file none.bin\n" + fail_line(8102), {"none.bin", "No such file or directory"}},
        {{"--sigchk", "--uboot", "x.bin", "--level", "v3"}, "zet log : illegal file (null)\n" + fail_line(8101),
         {"--efuse"}},
        {{"--sigchk", "--efuse", "no.efuse", "--uboot", "x.bin"},
         "zet log : illegal file no.efuse\n" + fail_line(8101), {"no.efuse", "No such file or directory"}},
    };
    for (const auto& c : cases) {
        auto r = run(c.args);
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_TRUE(zt::has_reason_line(r.err, "sigchk", c.reason)) << r.err;
    }
}

TEST_F(sigchk, read_only_inputs_pass_and_nothing_is_created)
{
    make("packages/rsa2048.pkg");
    zt::read_only_dir ro(path("ro"));
    for (const char* name : {"boot.sig", "p.efuse"}) zt::write_file(path(std::string("ro/") + name), zt::read_file(path(name)));
    ASSERT_TRUE(ro.seal());
    const auto before = zt::list_dir(path("ro"));
    auto r = check("ro/boot.sig", "ro/p.efuse");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, lines(2048));
    EXPECT_EQ(zt::list_dir(path("ro")), before);
    // A failing check creates nothing either.
    r = check("ro/p.efuse", "ro/p.efuse");
    EXPECT_NE(r.out.find(fail_line(8104)), std::string::npos) << r.out;
    EXPECT_EQ(zt::list_dir(path("ro")), before);
}

TEST_F(sigchk, an_input_that_is_not_a_regular_file_or_too_large_is_refused_at_once)
{
    make("packages/rsa2048.pkg");
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
    zt::write_file(path("big.efuse"), bytes(1025, 0));  // more than a sealed block and 512 bytes
    const auto before = zt::list_dir(dir());
    const struct {
        const char* efuse;
        const char* uboot;
        int code;
        std::vector<std::string> reason;
    } cases[] = {
        {"fifo", "boot.sig", 8101, {"fifo", "not a regular file"}},
        {"p.efuse", "fifo", 8106, {"fifo", "not a regular file"}},
        {"dir", "boot.sig", 8101, {"dir", "directory"}},
        {"p.efuse", "dir", 8106, {"dir", "directory"}},
        {"big.efuse", "boot.sig", 8101, {"big.efuse", "larger than the 1024 bytes"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.efuse) + " " + c.uboot);
        // Nobody ever writes to the FIFO: a run that waited for a writer would be stopped here.
        const std::string cmd = "timeout 20 " + zt::shell_quote(zt::program()) + " --sigchk --efuse " + c.efuse +
                                " --uboot " + c.uboot + " --level v3";
        const auto start = std::chrono::steady_clock::now();
        auto r = zt::run_shell(cmd, dir(), env());
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_NE(r.status, 124) << "the run waited for the FIFO";
        EXPECT_LT(took, std::chrono::seconds(10));
        EXPECT_NE(r.out.find(fail_line(c.code)), std::string::npos) << r.out;
        EXPECT_TRUE(zt::has_reason_line(r.err, "sigchk", c.reason)) << r.err;
        EXPECT_EQ(zt::list_dir(dir()), before);
    }
}

// Second generation, built here: the BL2 area of --bl2sig and --bl2enc, then a FIP area sealed
// with the BL2 key whose payload lists two entries' keys, then the two entries, each a sealed
// BL3x file of its own key.
class sigchk_v2 : public sigchk {
protected:
    // Entry offsets count from 16384 bytes before the FIP area.
    void build(uint64_t second_offset = 0)
    {
        const std::string pkg = fixture("packages/rsa2048.pkg");
        zt::write_file(path("bl2.bin"), zt::pattern_bytes(20000, 1));
        ok({"--bl2sig", "--input", "bl2.bin", "--zetuserkey", pkg, "--output", "bl2.sig"});
        ok({"--bl2enc", "--input", "bl2.sig", "--aeskey", pkg, "--output", "bl2.enc"});
        ok({"--efsgen", "--zetuserkey", pkg, "--output", "p.efuse"});

        const bytes e1 = zt::sealed_bl3_image(zt::pattern_bytes(6000, 2), "keys/rsa1024.k1a");
        const bytes e2 = zt::sealed_bl3_image(zt::pattern_bytes(2000, 3), "keys/rsa4096.k4a");
        bytes payload(16384, 0);
        const size_t fip_size = payload.size() + 512;
        const size_t first = bl2_area + fip_size;
        const size_t second = first + e1.size() - 1168;
        const struct {
            uint32_t uuid;
            const bytes& e;
            size_t at;
            uint64_t offset;
        } entries[] = {{0x6D08D447, e1, first, first - bl2_area + 16384},
                       {0xA7EED0D6, e2, second, second_offset ? second_offset : second - bl2_area + 16384}};
        for (size_t i = 0; i < 2; ++i) {
            uint8_t* t = &payload[16 + 40 * (i + 4)];  // table entries 4 and 5
            put_le32(t, entries[i].uuid);
            put_le64(t + 16, entries[i].offset);
            put_le64(t + 24, entries[i].e.size() - 1168);
            // The key block is the record's key data, reserved bytes and digest; its digest is
            // what the entry names.
            std::copy(entries[i].e.begin() + 88, entries[i].e.begin() + 1168, payload.begin() + 3520 + 1080 * (8 - i));
            std::copy(entries[i].e.begin() + 1136, entries[i].e.begin() + 1168, payload.begin() + 3200 + 32 * (i + 4));
        }
        bytes fip = slice(zt::sealed_bl3_image(payload, "keys/rsa2048.k2a"), 1168, fip_size);

        image_ = zt::read_file(path("bl2.enc"));
        image_.insert(image_.end(), fip.begin(), fip.end());
        for (const auto& e : entries) image_.insert(image_.end(), e.e.begin() + 1168, e.e.end());
        zt::write_file(path("boot2.bin"), image_);
        first_ = first;
    }

    bytes image_;
    size_t first_ = 0;
};

TEST_F(sigchk_v2, a_second_generation_boot_loader_passes_and_a_changed_entry_fails_the_command)
{
    build();
    auto r = run({"--sigchk", "--efuse", "p.efuse", "--uboot", "boot2.bin"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out,
              "zet log : BL2 check=0 entry=0xff0\n\nFIP HDR zet log : R2048 check pass!\n"
              "BL31 zet log : R1024 check pass!\nBL33 zet log : R4096 check pass!\n");

    // An encrypted payload byte of the first entry: its line still reads pass (the block is fine),
    // the digest then differs, and the command fails.
    bytes bad = image_;
    bad[first_ + 1000] ^= 1;
    zt::write_file(path("bad.bin"), bad);
    r = run({"--sigchk", "--efuse", "p.efuse", "--uboot", "bad.bin"});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out,
              "zet log : BL2 check=0 entry=0xff0\n\nFIP HDR zet log : R2048 check pass!\n"
              "BL31 zet log : R1024 check pass!\nBL33 zet log : R4096 check pass!\n" +
                  fail_line(8112));

    // The FIP area's sealed block changed: the area fails and ends the check.
    bad = image_;
    bad[bl2_area + 100] ^= 1;
    zt::write_file(path("bad.bin"), bad);
    r = run({"--sigchk", "--efuse", "p.efuse", "--uboot", "bad.bin"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("\nFIP HDR zet log : R2048 check fail with ERR = "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("BL31"), std::string::npos) << r.out;
}

TEST_F(sigchk_v2, an_entry_past_the_end_fails_without_reading_there)
{
    build(uint64_t(1) << 63);
    auto r = run({"--sigchk", "--efuse", "p.efuse", "--uboot", "boot2.bin"});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out,
              "zet log : BL2 check=0 entry=0xff0\n\nFIP HDR zet log : R2048 check pass!\n"
              "BL31 zet log : R1024 check pass!\nBL33 zet log : entry lies outside the boot loader!\n" +
                  fail_line(8112));
}

}  // namespace
