// SPDX-License-Identifier: Apache-2.0
// --bootmk(3) and --bootsig(3) on inputs prepared the way a build prepares them. The package header
// is walked here by hand (its 16 leading zero bytes, size-0 entries and the information blocks
// behind the table keep stock table-of-contents readers out); encrypted regions are decrypted with
// openssl, signatures verified with openssl, the USB copy decompressed with the lz4 command.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstring>
#include <functional>
#include <string>

#include "support/test_support.h"
#include "util/le_bytes.h"

namespace {

using zt::fail_line;

using zt::bytes;
using zt::fixture;


constexpr size_t hdr_at = 65536, hdr_size = 16384, info_size = 1128;

// Binary UUIDs (first group and the next two little-endian) of BL30..BL33 and the five
// information entries.
const char* const image_uuids[4] = {"9766fd3d89bee849ae5d78a140608213", "47d4086d4cfe98469b952950cbbd5a00",
                                    "05d0e18953dc13478d2b500a4b7a3e38", "d6d0eea7fcead54b97829934f234b6e4"};
const char* const info_uuids[5] = {"f41d1486cb95e6118488842b2b01ca38", "4856ccc2cc85e611a5363c970e97a0ee",
                                   "caafb033ce85e6118c32002219c7772f", "34a148b8bc90e6118fefa4badb19de03",
                                   "8e59d65d5e8be611bcb5f0def1837296"};

bytes slice(const bytes& b, size_t from, size_t n)
{
    EXPECT_LE(from + n, b.size());
    if (from + n > b.size()) return {};
    return bytes(b.begin() + long(from), b.begin() + long(from + n));
}
bytes tail(const bytes& b, size_t from) { return from <= b.size() ? bytes(b.begin() + long(from), b.end()) : bytes(); }
bytes cat(bytes a, const bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
bool all_zero(const bytes& b) { return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; }); }
size_t round_up(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }

struct toc_entry {
    std::string uuid;
    uint64_t offset, size, flags;
};

toc_entry read_toc(const bytes& hdr, size_t at)
{
    return {zt::to_hex(&hdr[at], 16), get_le64(&hdr[at + 16]), get_le64(&hdr[at + 24]), get_le64(&hdr[at + 32])};
}

// The load-information record of an information block: three u64 and two u32.
struct load_info {
    uint64_t a, b, c;
    uint32_t d, e;
    bool operator==(const load_info&) const = default;
};
std::ostream& operator<<(std::ostream& os, const load_info& l)
{
    return os << std::hex << "{" << l.a << "," << l.b << "," << l.c << "," << l.d << "," << l.e << "}";
}
load_info read_load(const uint8_t* p)
{
    return {get_le64(p), get_le64(p + 8), get_le64(p + 16), get_le32(p + 24), get_le32(p + 28)};
}

// A payload behind a leading image header sector (0x12348765 and pattern bytes).
bytes with_leading_header(size_t payload, uint32_t seed)
{
    bytes sector(512, 0);
    put_le32(sector.data(), 0x12348765);
    bytes h = zt::pattern_bytes(76, seed);
    std::copy(h.begin(), h.end(), sector.begin() + 4);
    return cat(sector, zt::pattern_bytes(payload, seed + 1));
}

// The load information a BL3X header block takes from a leading image header.
load_info load_of_leading_header(const bytes& h)
{
    return {get_le64(&h[8]), get_le64(&h[16]), get_le64(&h[32]), get_le32(&h[24]), get_le32(&h[40])};
}

using read_only_dir = zt::locked_dir;

// The directory's entries and its modification time, which moves with every name made or removed
// in it, even one that is gone again.
struct dir_state {
    std::vector<std::string> names;
    long long mtime_ns;
    bool operator==(const dir_state&) const = default;
};
dir_state state_of(const std::string& dir)
{
    struct stat st = {};
    stat(dir.c_str(), &st);
    return {zt::list_dir(dir), (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}

class boot_image : public zt::scratch_test {
protected:
    void SetUp() override
    {
        scratch_test::SetUp();
        aes = zt::read_file(fixture("packages/aes.key"));
        keymax = zt::read_file(fixture("packages/keymax.bin"));
        modulus = slice(zt::read_file(fixture("keys/rsa2048.k2a")), 0, 256);
        // A private copy of the package, beside the other inputs.
        make(pkg, zt::read_file(fixture("packages/rsa2048.pkg")));
        auto r = zt::run_shell("openssl rsa -in " + zt::shell_quote(fixture("keys/rsa2048.k2a.pem")) +
                                   " -pubout -out pub.pem 2>/dev/null",
                               dir());
        ASSERT_EQ(r.status, 0) << r.err;
    }

    const std::string pkg = "user.pkg";
    bytes aes, keymax, modulus;

    zt::run_result run(const std::vector<std::string>& args) { return zt::run_program(args, dir(), zt::epoch_env()); }

    void run_ok(const std::vector<std::string>& args)
    {
        auto r = run(args);
        ASSERT_EQ(r.status, 0) << args[0] << ": " << r.out;
    }

    std::string make(const std::string& name, const bytes& data)
    {
        zt::write_file(path(name), data);
        return name;
    }
    bytes read(const std::string& name) { return zt::read_file(path(name)); }

    bytes sha256(const bytes& data)
    {
        make("sha.in", data);
        auto r = zt::run_shell("openssl dgst -sha256 -binary sha.in > sha.out", dir());
        EXPECT_EQ(r.status, 0) << r.err;
        bytes d = read("sha.out");
        std::remove(path("sha.in").c_str());
        std::remove(path("sha.out").c_str());
        return d;
    }

    // One AES-256-CBC chain with the package's AES key and a zero IV.
    bytes decrypt(const bytes& data)
    {
        make("dec.in", data);
        auto r = zt::run_shell("openssl enc -d -aes-256-cbc -nopad -K " + zt::to_hex(aes) + " -iv " +
                                   std::string(32, '0') + " -in dec.in -out dec.out",
                               dir());
        EXPECT_EQ(r.status, 0) << r.err;
        bytes d = read("dec.out");
        std::remove(path("dec.in").c_str());
        std::remove(path("dec.out").c_str());
        return d;
    }

    // Independent 2048-byte chains, each from a zero IV (the co-processor image encryption).
    bytes decrypt_units(const bytes& data)
    {
        bytes out;
        for (size_t at = 0; at < data.size(); at += 2048) out = cat(out, decrypt(slice(data, at, std::min<size_t>(2048, data.size() - at))));
        return out;
    }

    // openssl's PKCS#1 v1.5 SHA-256 check with the package user's public key.
    void expect_verifies(const bytes& signed_bytes, const bytes& sig, const std::string& what)
    {
        make("signed.bin", signed_bytes);
        make("sig.bin", sig);
        auto r = zt::run_shell("openssl dgst -sha256 -binary signed.bin > digest.bin && openssl pkeyutl -verify -pubin "
                               "-inkey pub.pem -pkeyopt digest:sha256 -in digest.bin -sigfile sig.bin",
                               dir());
        EXPECT_EQ(r.status, 0) << what << ": " << r.out << r.err;
        EXPECT_NE(r.out.find("Signature Verified Successfully"), std::string::npos) << what << ": " << r.out;
        for (auto n : {"signed.bin", "sig.bin", "digest.bin"}) std::remove(path(n).c_str());
    }

    // The upgrade signature at the end of a key-mode image: its first chunk opened with openssl's
    // raw public-key operation holds the digest of everything before the block and the AES key;
    // --upgsig --option chk accepts it.
    void expect_upgrade_signature(const std::string& name)
    {
        bytes f = read(name);
        ASSERT_GT(f.size(), 512u);
        make("chunk.bin", slice(f, f.size() - 512, 256));
        auto r = zt::run_shell("openssl pkeyutl -verifyrecover -pubin -inkey pub.pem -pkeyopt rsa_padding_mode:none "
                               "-in chunk.bin -out chunk.out",
                               dir());
        ASSERT_EQ(r.status, 0) << r.err;
        bytes blk = read("chunk.out");
        ASSERT_EQ(blk.size(), 256u);
        EXPECT_TRUE(all_zero(slice(blk, 0, 16)));
        EXPECT_EQ(slice(blk, 16, 32), sha256(slice(f, 0, f.size() - 512)));
        EXPECT_EQ(slice(blk, 80, 32), aes);
        for (auto n : {"chunk.bin", "chunk.out"}) std::remove(path(n).c_str());
        r = zt::run_program({"--upgsig", "--input", name, "--zetuserkey", pkg, "--option", "chk"}, dir());
        EXPECT_EQ(r.status, 0) << r.out;
    }

    // A DDR firmware file: SHA-256 of the rest, a 64-byte "@DFM" descriptor, the data.
    bytes ddr_file(size_t data_len, uint32_t seed)
    {
        bytes desc = cat({'@', 'D', 'F', 'M'}, zt::pattern_bytes(60, seed));
        bytes body = cat(desc, zt::pattern_bytes(data_len, seed + 1));
        return cat(sha256(body), body);
    }

    // The stage inputs of a build: a digest-only BL2, BL30 signed digest-only as a co-processor
    // image and wrapped unsigned, BL31 with a leading image header, BL32 and BL33 unsigned, two DDR
    // firmware files, a USB BL2. For key mode the same stages signed
    // and encrypted with the package: BL2 (bl2.enc), BL30 wrapped unsigned, BL31..BL33 (*.kimg).
    void make_inputs()
    {
        make("bl2.bin", zt::pattern_bytes(20000, 1));
        run_ok({"--bl2sig", "--input", "bl2.bin", "--output", "bl2.pkg"});
        run_ok({"--bl2sig", "--input", "bl2.bin", "--zetuserkey", pkg, "--output", "bl2.signed"});
        run_ok({"--bl2enc", "--input", "bl2.signed", "--aeskey", pkg, "--output", "bl2.enc"});
        make("bl30.bin", zt::pattern_bytes(3000, 2));
        run_ok({"--bl30sig", "--input", "bl30.bin", "--output", "bl30.s"});
        run_ok({"--bl3sig", "--input", "bl30.s", "--output", "bl30.img"});
        run_ok({"--bl30sig", "--input", "bl30.bin", "--zetuserkey", pkg, "--output", "bl30.ks"});
        run_ok({"--bl30enc", "--input", "bl30.ks", "--aeskey", pkg, "--output", "bl30.ke"});
        run_ok({"--bl3sig", "--input", "bl30.ke", "--output", "bl30.kimg"});
        make("bl31.bin", with_leading_header(7000, 3));
        make("bl32.bin", zt::pattern_bytes(5000, 5));
        make("bl33.bin", zt::pattern_bytes(9000, 6));
        for (const std::string s : {"bl31", "bl32", "bl33"}) {
            run_ok({"--bl3sig", "--input", s + ".bin", "--output", s + ".img"});
            run_ok({"--bl3sig", "--input", s + ".bin", "--zetuserkey", pkg, "--type", s, "--output", s + ".kimg"});
        }
        make("ddr0.fw", ddr_file(16384, 7));  // 16480 bytes: one 16384-byte area
        make("ddr1.fw", ddr_file(16385, 9));  // 16481 bytes: two areas
        make("usb.bin", zt::pattern_bytes(30000, 13));
    }

    std::vector<std::string> bootmk_args(const std::string& word)
    {
        return {word,       "--bl2",    "bl2.pkg",  "--bl30",  "bl30.img", "--bl31",   "bl31.img", "--bl32",
                "bl32.img", "--bl33",   "bl33.img", "--ddrfw0", "ddr0.fw", "--ddrfw5", "ddr1.fw",
                "--bl2usb", "usb.bin"};
    }

    // The same with the key-mode stages and the package.
    std::vector<std::string> bootmk_key_args(const std::string& word)
    {
        return {word,        "--bl2",    "bl2.enc",   "--bl30",  "bl30.kimg", "--bl31",   "bl31.kimg", "--bl32",
                "bl32.kimg", "--bl33",   "bl33.kimg", "--ddrfw0", "ddr0.fw",  "--ddrfw5", "ddr1.fw",
                "--userkey", pkg};
    }

    // The inputs and a digest-only boot loader image "boot.img" of them.
    void make_image()
    {
        make_inputs();
        auto args = bootmk_args("--bootmk");
        args.insert(args.end(), {"--output", "boot.img"});
        run_ok(args);
    }

    // No file of the directory is a temporary of a run on `input`.
    void expect_no_temporaries(const std::string& input)
    {
        for (const auto& name : zt::list_dir(dir())) {
            if (name.rfind(input + ".", 0) != 0) continue;
            for (const char* mark : {".bl2.", ".bl00.fip.hdr.", ".usb.bl2.", ".bl30.", ".bl31.", ".bl32.", ".bl33.", ".bl301."})
                EXPECT_EQ(name.find(mark), std::string::npos) << name;
            EXPECT_FALSE(name.size() > 3 && name.compare(name.size() - 3, 3, ".tp") == 0) << name;
        }
    }

    static std::vector<std::string> side_files(const std::string& image)
    {
        return {image + ".sd.bin", image + ".usb.bl2", image + ".usb.tpl"};
    }

    void expect_side_files(const std::string& image, const bytes& content, const bytes& usb_bl2)
    {
        EXPECT_EQ(read(image + ".usb.bl2"), usb_bl2);
        EXPECT_EQ(read(image + ".usb.tpl"), tail(content, hdr_at));
        bytes sd = read(image + ".sd.bin");
        ASSERT_EQ(sd.size(), 512 + content.size());
        EXPECT_EQ(tail(sd, 512), content);
    }
};

// The stage images, where their entry data start, and the load information they carry.
struct stage_input {
    const char* file;
    size_t start;
};
const stage_input stage_inputs[4] = {{"bl30.img", 1824}, {"bl31.img", 256 + 1168}, {"bl32.img", 1168}, {"bl33.img", 1168}};

TEST_F(boot_image, bootmk_layout_of_entries_information_ddr_digest_usb_appendix_and_side_files)
{
    make_image();
    const bytes img = read("boot.img"), hdr = slice(img, hdr_at, hdr_size), bl2 = read("bl2.pkg");

    // BL2 area: the signed BL2 file behind the BL2U record.
    EXPECT_EQ(slice(img, 16, hdr_at - 16), slice(bl2, 16, hdr_at - 16));
    EXPECT_TRUE(all_zero(slice(hdr, 0, 16)));
    EXPECT_EQ(get_le32(&hdr[16]), 0xAA640001u);
    EXPECT_EQ(get_le32(&hdr[20]), 0x12345678u);
    EXPECT_EQ(get_le64(&hdr[24]), 0u);

    // DDR table: the two files in option order, behind the header.
    EXPECT_EQ(std::string(hdr.begin() + 6032, hdr.begin() + 6036), "@DFM");
    EXPECT_EQ(get_le16(&hdr[6036]), 2);
    EXPECT_TRUE(all_zero(slice(hdr, 6038, 10)));
    const struct {
        const char* file;
        uint32_t offset, area;
    } ddr[] = {{"ddr0.fw", 16384, 16384}, {"ddr1.fw", 32768, 32768}};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(ddr[i].file);
        const bytes f = read(ddr[i].file), e = slice(hdr, 6048 + 64 * i, 64), desc = slice(f, 32, 64);
        EXPECT_EQ(slice(e, 0, 8), slice(desc, 0, 8));
        EXPECT_EQ(get_le32(&e[8]), ddr[i].offset);
        EXPECT_EQ(get_le32(&e[12]), ddr[i].area);
        EXPECT_EQ(slice(e, 16, 16), slice(desc, 16, 16));
        const bytes area = slice(img, hdr_at + ddr[i].offset, ddr[i].area);
        EXPECT_EQ(slice(area, 0, f.size() - 96), tail(f, 96));
        EXPECT_TRUE(all_zero(tail(area, f.size() - 96)));
        EXPECT_EQ(slice(e, 32, 32), sha256(area));
    }
    EXPECT_TRUE(all_zero(slice(hdr, 6048 + 128, 16352 - 6048 - 128)));

    // Image entries: contiguous behind the DDR areas, each the image from its entry data start.
    const uint32_t bl2u_at = get_le32(&img[4]);
    uint64_t running = 16384 + 16384 + 32768;
    for (int n = 0; n < 4; ++n) {
        SCOPED_TRACE(stage_inputs[n].file);
        const bytes f = read(stage_inputs[n].file);
        const toc_entry t = read_toc(hdr, 32 + 40 * n);
        EXPECT_EQ(t.uuid, image_uuids[n]);
        EXPECT_EQ(t.offset, running);
        EXPECT_EQ(t.size, f.size() - stage_inputs[n].start);
        EXPECT_EQ(t.flags, 0u);
        ASSERT_GE(t.offset, hdr_size);  // never inside the header
        ASSERT_LE(hdr_at + t.offset + t.size, bl2u_at);
        EXPECT_EQ(slice(img, hdr_at + t.offset, t.size), tail(f, stage_inputs[n].start));
        running += t.size;
    }
    EXPECT_EQ(bl2u_at, hdr_at + running);

    // Information entries and blocks.
    for (int n = 0; n < 5; ++n) {
        const toc_entry t = read_toc(hdr, 192 + 40 * n);
        EXPECT_EQ(t.uuid, info_uuids[n]);
        EXPECT_EQ(t.offset, 392 + info_size * n);
        EXPECT_EQ(t.size, info_size);
    }
    const load_info loads[4] = {{0x1100000, 0, 0, 0, 0},
                                load_of_leading_header(read("bl31.bin")),
                                {0x5300000, 0x5300000, 0x5300000, 0x2000000, 0x1400000},
                                {0x1000000, 0, 0, 0, 0}};
    for (int n = 0; n < 4; ++n) {
        SCOPED_TRACE(n);
        const bytes blk = slice(hdr, 392 + info_size * n, info_size), f = read(stage_inputs[n].file);
        const size_t shift = n == 1 ? 256 : 0;
        EXPECT_TRUE(all_zero(slice(blk, 0, 8)));
        EXPECT_EQ(read_load(&blk[8]), loads[n]);
        EXPECT_TRUE(all_zero(slice(blk, 40, 92 - 40)));  // digest-only: no key flag, no AES key
        EXPECT_EQ(slice(blk, 92, 1036), slice(f, 88 + shift, 1036));
        // Unsigned stages carry no key.
        EXPECT_TRUE(all_zero(slice(blk, 92, 1036)));
    }
    EXPECT_TRUE(all_zero(slice(hdr, 392 + 4 * info_size, info_size)));

    EXPECT_EQ(slice(hdr, 16352, 32), sha256(slice(hdr, 16, 16352 - 16)));

    // USB appendix and the BL2U record that points at it.
    const bytes usb = read("usb.bin");
    EXPECT_EQ(std::string(img.begin(), img.begin() + 4), "BL2U");
    EXPECT_EQ(std::string(img.begin() + 12, img.begin() + 16), "BL2U");
    const bytes lz = slice(img, bl2u_at, 128);
    EXPECT_EQ(std::string(lz.begin(), lz.begin() + 4), "LZ4C");
    EXPECT_EQ(std::string(lz.begin() + 92, lz.begin() + 96), "LZ4C");
    EXPECT_EQ(get_le16(&lz[6]), 128);
    EXPECT_EQ(get_le32(&lz[8]), usb.size());
    const uint32_t m = get_le32(&lz[12]);
    EXPECT_EQ(get_le32(&img[8]), 128 + round_up(m, 16));
    EXPECT_EQ(bl2u_at + get_le32(&img[8]), img.size());
    EXPECT_TRUE(all_zero(tail(img, bl2u_at + 128 + m)));
    EXPECT_EQ(slice(lz, 16, 32), sha256(usb));
    EXPECT_EQ(std::string(lz.begin() + 48, lz.begin() + 65), std::string("2026010100:00:00\0", 17));
    EXPECT_EQ(slice(lz, 96, 32), sha256(slice(lz, 0, 96)));
    bytes framed(8);
    put_le32(framed.data(), 0x184C2102);  // the block as a legacy lz4 stream
    put_le32(framed.data() + 4, m);
    make("usb.lz4", cat(framed, slice(img, bl2u_at + 128, m)));
    auto r = zt::run_shell("lz4 -d -f -q usb.lz4 usb.out", dir());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read("usb.out"), usb);

    expect_side_files("boot.img", img, usb);
}

TEST_F(boot_image, bootmk_with_only_bl2_has_four_empty_entries_and_bootsig_keeps_them_empty)
{
    make("bl2.bin", zt::pattern_bytes(100, 1));
    run_ok({"--bl2sig", "--input", "bl2.bin", "--output", "bl2.pkg"});
    run_ok({"--bootmk3", "--bl2", "bl2.pkg"});  // default name: the BL2 name and ".pkg"
    const bytes img = read("bl2.pkg.pkg");
    ASSERT_EQ(img.size(), hdr_at + hdr_size);
    EXPECT_EQ(slice(img, 0, hdr_at), read("bl2.pkg"));
    const bytes hdr = tail(img, hdr_at);
    EXPECT_EQ(get_le16(&hdr[6036]), 0);
    for (int n = 0; n < 4; ++n) {
        const toc_entry t = read_toc(hdr, 32 + 40 * n);
        EXPECT_EQ(t.uuid, image_uuids[n]);
        EXPECT_EQ(t.offset, hdr_size);
        EXPECT_EQ(t.size, 0u);
        EXPECT_TRUE(all_zero(slice(hdr, 192 + 40 * n, 40)));
    }
    EXPECT_EQ(read_toc(hdr, 192 + 160).uuid, info_uuids[4]);
    EXPECT_EQ(read_load(&hdr[392 + info_size + 8]), (load_info{0x10100000, 0x5000000, 0x5100000, 0x300000, 0x200000}));

    auto r = run({"--bootsig3", "--input", "bl2.pkg.pkg", "--zetuserkey", pkg});
    ASSERT_EQ(r.status, 0) << r.out;
    const bytes out = read("bl2.pkg.pkg.encrypt");
    ASSERT_EQ(out.size(), hdr_at + hdr_size + 512);
    const bytes h = decrypt(slice(out, hdr_at, hdr_size));
    expect_verifies(slice(h, 16, hdr_size - 16 - 256), tail(h, hdr_size - 256), "header");
    for (int n = 0; n < 4; ++n) {
        const toc_entry t = read_toc(h, 32 + 40 * n);
        EXPECT_EQ(t.offset, hdr_size);
        EXPECT_EQ(t.size, 0u);
        EXPECT_TRUE(all_zero(slice(h, 192 + 40 * n, 40)));
    }
    // Re-assembly keeps the fifth information entry and the DDR table of the source.
    EXPECT_EQ(slice(h, 192 + 160, 40), slice(hdr, 192 + 160, 40));
    EXPECT_EQ(slice(h, 6032, 16), slice(hdr, 6032, 16));
    EXPECT_EQ(read_load(&h[392 + info_size + 8]), (load_info{0x10100000, 0x10000000, 0x10100000, 0x200000, 0x100000}));
    expect_upgrade_signature("bl2.pkg.pkg.encrypt");
    expect_no_temporaries("bl2.pkg.pkg");
}

TEST_F(boot_image, bootmk_key_mode_signs_and_encrypts_the_header_and_appends_the_upgrade_signature)
{
    make_inputs();
    run_ok(bootmk_key_args("--bootmk"));
    const std::string name = "bl2.enc.encrypt";
    const bytes img = read(name), body = slice(img, 0, img.size() - 512);
    const bytes hdr = decrypt(slice(img, hdr_at, hdr_size));
    EXPECT_EQ(get_le32(&hdr[16]), 0xAA640001u);
    expect_verifies(slice(hdr, 16, hdr_size - 16 - 256), tail(hdr, hdr_size - 256), "header");
    for (int n = 0; n < 4; ++n) {
        const bytes blk = slice(hdr, 392 + info_size * n, info_size);
        EXPECT_EQ(get_le32(&blk[40]), 256u);
        EXPECT_EQ(slice(blk, 44, 32), aes);
        // The signed stages carry the user key; BL30's co-processor image carries its own.
        if (n == 0)
            EXPECT_TRUE(all_zero(slice(blk, 92, 1036)));
        else
            EXPECT_EQ(slice(blk, 92, 256), modulus);
    }
    // This entry point leaves the DDR areas in the clear, and a key-mode image gets no USB copy.
    EXPECT_EQ(slice(img, hdr_at + 16384, 16384), slice(read("ddr0.fw"), 96, 16384));
    EXPECT_EQ(slice(img, 0, hdr_at), read("bl2.enc"));
    const toc_entry last = read_toc(hdr, 32 + 120);
    EXPECT_EQ(hdr_at + last.offset + last.size, body.size());
    expect_upgrade_signature(name);
    expect_side_files(name, body, slice(img, 0, hdr_at));
}

TEST_F(boot_image, bootsig_signs_and_encrypts_bl2_header_ddr_areas_and_every_stage)
{
    make_image();
    auto r = run({"--bootsig", "--input", "boot.img", "--zetuserkey", pkg});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string name = "boot.img.encrypt";
    const bytes src = read("boot.img"), src_hdr = slice(src, hdr_at, hdr_size);
    const bytes out = read(name), body = slice(out, 0, out.size() - 512);
    expect_upgrade_signature(name);
    expect_side_files(name, body, slice(body, 0, hdr_at));
    expect_no_temporaries("boot.img");

    // BL2: the payload of the source's BL2 area, signed in key mode with the keymax in front.
    const bytes bl2 = decrypt(slice(body, 0, hdr_at));
    EXPECT_EQ(slice(bl2, 16, 2248), slice(keymax, 16, 2248));
    const bytes image = tail(bl2, 2264);
    EXPECT_EQ(std::string(image.begin(), image.begin() + 4), "@ZET");
    EXPECT_EQ(get_le32(&image[4]), 63272u);
    expect_verifies(cat(slice(image, 0, 64), tail(image, 64 + 256)), slice(image, 64, 256), "BL2");
    EXPECT_EQ(slice(bl2, 4096, 20000), read("bl2.bin"));
    EXPECT_TRUE(all_zero(tail(bl2, 4096 + 20000)));

    // Header: signed, then encrypted; the DDR table and the fifth information block kept.
    const bytes hdr = decrypt(slice(body, hdr_at, hdr_size));
    expect_verifies(slice(hdr, 16, hdr_size - 16 - 256), tail(hdr, hdr_size - 256), "header");
    EXPECT_EQ(slice(hdr, 0, 16), slice(src_hdr, 0, 16));
    EXPECT_EQ(slice(hdr, 6032, 16 + 128), slice(src_hdr, 6032, 16 + 128));
    EXPECT_EQ(slice(hdr, 192 + 160, 40), slice(src_hdr, 192 + 160, 40));
    EXPECT_EQ(slice(hdr, 392 + 4 * info_size, info_size), slice(src_hdr, 392 + 4 * info_size, info_size));
    for (uint32_t off : {16384u, 32768u}) {
        const uint32_t len = off;  // the areas are 16384 and 32768 bytes long
        EXPECT_EQ(decrypt(slice(body, hdr_at + off, len)), slice(src, hdr_at + off, len)) << off;
    }

    uint64_t running = 65536;
    for (int n = 0; n < 4; ++n) {
        SCOPED_TRACE(n);
        const toc_entry t = read_toc(hdr, 32 + 40 * n), s = read_toc(src_hdr, 32 + 40 * n);
        EXPECT_EQ(t.uuid, image_uuids[n]);
        EXPECT_EQ(t.offset, running);
        running += t.size;
        const bytes data = slice(body, hdr_at + t.offset, t.size);
        const bytes blk = slice(hdr, 392 + info_size * n, info_size);
        EXPECT_EQ(get_le32(&blk[40]), 256u);
        EXPECT_EQ(slice(blk, 44, 32), aes);
        if (n == 0) {
            // BL30: the stage behind the source's co-processor front area, signed and encrypted as a
            // co-processor image (2048-byte units), then wrapped without a key.
            const size_t cut = s.size - 4096, signed_len = 4096 + round_up(cut, 512);
            EXPECT_EQ(t.size, (signed_len + 1167) / 512 * 512 - 656);
            const bytes co = decrypt_units(slice(data, 0, signed_len));
            EXPECT_EQ(slice(co, 16, 2248), slice(keymax, 16, 2248));
            const bytes ci = tail(co, 2264);
            expect_verifies(cat(slice(ci, 0, 64), tail(ci, 64 + 256)), slice(ci, 64, 256), "BL30");
            EXPECT_EQ(slice(co, 4096, 3000), read("bl30.bin"));
            EXPECT_TRUE(all_zero(tail(co, 4096 + 3000)));
            EXPECT_TRUE(all_zero(tail(data, signed_len)));
            EXPECT_TRUE(all_zero(slice(blk, 92, 1036)));
            EXPECT_EQ(read_load(&blk[8]), (load_info{0x1100000, 0, 0, 0, 0}));
            continue;
        }
        // BL31..BL33: signature block and payload in one chain; the payload is what was cut out.
        const bytes plain = decrypt(data), sig = slice(plain, 0, 656), payload = tail(plain, 656);
        EXPECT_EQ(payload, slice(src, hdr_at + s.offset + 656, s.size - 656));
        EXPECT_EQ(std::string(sig.begin() + 16, sig.begin() + 20), "@ZET");
        EXPECT_EQ(get_le64(&sig[32]), payload.size());
        EXPECT_EQ(get_le64(&sig[40]), 656u);
        EXPECT_EQ(slice(sig, 48, 32), sha256(payload));
        EXPECT_EQ(zt::to_hex(&sig[80], 16), image_uuids[n]);
        EXPECT_EQ(slice(sig, 96, 32), aes);
        expect_verifies(slice(sig, 16, 384), tail(sig, 400), "stage");
        EXPECT_EQ(slice(blk, 92, 256), modulus);
        // BL31 and BL32 got a leading image header from their source information block, so their
        // load information survives; BL33 takes the re-assembly default.
        const load_info want = n == 3 ? load_info{0x1000000, 0, 0, 0, 0} : read_load(&src_hdr[392 + info_size * n + 8]);
        EXPECT_EQ(read_load(&blk[8]), want);
    }
    EXPECT_EQ(hdr_at + running, body.size());
}

TEST_F(boot_image, bootsig_says_that_the_usb_bl2_of_its_source_is_left_out)
{
    make_image();  // with --bl2usb: the USB BL2 appended behind the stages
    const std::string note = "zet log : USB BL2 of [boot.img] left out: a signed boot loader carries none, its .usb.bl2 "
                             "side file holds the signed BL2 area\n";
    for (const char* word : {"--bootsig", "--bootsig3"}) {
        auto r = run({word, "--input", "boot.img", "--zetuserkey", pkg, "--output", "s.img"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out, note) << word;
        // As said: the side file is the signed BL2 area, not the USB BL2 given to --bootmk.
        EXPECT_EQ(read("s.img.usb.bl2"), slice(read("s.img"), 0, hdr_at));
        EXPECT_NE(read("s.img.usb.bl2"), read("usb.bin"));
    }
    // A source without one gets no note.
    run_ok({"--bootmk", "--bl2", "bl2.pkg", "--bl33", "bl33.img", "--output", "plain.img"});
    auto r = run({"--bootsig", "--input", "plain.img", "--zetuserkey", pkg, "--output", "p.img"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
}

TEST_F(boot_image, twin_commands_give_the_same_files)
{
    make_inputs();
    for (const char* word : {"--bootmk", "--bootmk3"}) {
        auto args = bootmk_args(word);
        args.insert(args.end(), {"--output", std::string(word + 2) + ".img"});
        run_ok(args);
    }
    for (const char* word : {"--bootsig", "--bootsig3"})
        run_ok({word, "--input", "bootmk.img", "--zetuserkey", pkg, "--output", std::string(word + 2) + ".img"});
    for (const auto& [a, b] : {std::pair{"bootmk.img", "bootmk3.img"}, std::pair{"bootsig.img", "bootsig3.img"}}) {
        SCOPED_TRACE(a);
        EXPECT_EQ(read(a), read(b));
        for (const char* side : {".usb.bl2", ".usb.tpl", ".sd.bin"})
            EXPECT_EQ(read(std::string(a) + side), read(std::string(b) + side)) << side;
    }
}

TEST_F(boot_image, bootmk_refusals_leave_no_image_and_no_side_file)
{
    make_inputs();
    mkdir(path("dir.fw").c_str(), 0755);
    make("short.bl2", zt::pattern_bytes(65535, 20));
    make("tiny31.img", zt::pattern_bytes(1167, 21));
    make("short30.img", zt::pattern_bytes(1823, 22));  // long enough for BL31, not for BL30
    bytes hdr31 = read("bl31.img");
    hdr31.resize(1423);  // a BL3X header block moves the entry data start to 1424
    make("short31.img", hdr31);
    make("junk.key", zt::pattern_bytes(100, 23));
    const std::string k2048 = fixture("keys/rsa2048.k2a");

    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {"missing BL2", {"--bl2", "none.bl2"}, fail_line("bootmk", 6401)},
        {"short BL2", {"--bl2", "short.bl2"}, fail_line("bootmk", 6409)},
        {"missing key", {"--bl2", "bl2.pkg", "--userkey", "none.pkg"},
         "zet log : error! key package [none.pkg] does not exist!\n" + fail_line("bootmk", 6402)},
        {"key file, no package", {"--bl2", "bl2.pkg", "--userkey", k2048},
         "zet log : error! [" + k2048 + "] is not a key package of 6976 bytes!\n" + fail_line("bootmk", 6405)},
        {"not a key", {"--bl2", "bl2.pkg", "--userkey", "junk.key"},
         "zet log : error! key package [junk.key] holds no RSA key!\n" + fail_line("bootmk", 6403)},
        {"unreadable DDR file", {"--bl2", "bl2.pkg", "--ddrfw3", "dir.fw"},
         "zet log : error! DDR firmware file [dir.fw] cannot be read!\n" + fail_line("bootmk", 6408)},
        {"unreadable stage", {"--bl2", "bl2.pkg", "--bl31", "bl31.img", "--bl32", "dir.fw", "--bl33", "bl33.img"},
         "zet log : error! BL32 image [dir.fw] cannot be read!\n" + fail_line("bootmk", 6410)},
        {"short BL31", {"--bl2", "bl2.pkg", "--bl31", "tiny31.img"},
         "zet log : error! BL31 image [tiny31.img] is shorter than its entry data start 0x490!\n" +
             fail_line("bootmk", 6411)},
        {"short BL30", {"--bl2", "bl2.pkg", "--bl30", "short30.img"},
         "zet log : error! BL30 image [short30.img] is shorter than its entry data start 0x720!\n" +
             fail_line("bootmk", 6411)},
        {"short BL31 with header block", {"--bl2", "bl2.pkg", "--bl31", "short31.img"},
         "zet log : error! BL31 image [short31.img] is shorter than its entry data start 0x590!\n" +
             fail_line("bootmk", 6411)},
        {"output directory missing", {"--bl2", "bl2.pkg", "--output", "nodir/x"}, fail_line("bootmk", 6407)},
        // A named stage, USB BL2 or DDR file that is not there is no empty slot.
        {"missing BL31", {"--bl2", "bl2.pkg", "--bl31", "none31.img"},
         "zet log : --bl31 [none31.img] does not exist!\n" + fail_line("bootmk", 6435)},
        {"missing DDR file", {"--bl2", "bl2.pkg", "--ddrfw1", "none.fw"},
         "zet log : --ddrfw1 [none.fw] does not exist!\n" + fail_line("bootmk", 6435)},
        {"missing USB BL2", {"--bl2", "bl2.pkg", "--bl2usb", "none.usb"},
         "zet log : --bl2usb [none.usb] does not exist!\n" + fail_line("bootmk", 6435)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--bootmk"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        bool named = std::find(args.begin(), args.end(), "--output") != args.end();
        if (!named) args.insert(args.end(), {"--output", "out.img"});
        make("out.img", {'o', 'l', 'd'});
        auto r = run(args);
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        // Nothing is committed before everything succeeded: an old image stays as it was.
        EXPECT_EQ(read("out.img"), (bytes{'o', 'l', 'd'}));
        for (const auto& s : side_files("out.img")) EXPECT_FALSE(zt::exists(path(s))) << s;
    }

    // An output or side file that would overwrite an input is refused.
    for (const auto& extra : {std::vector<std::string>{"--output", "usb.bin"},
                              std::vector<std::string>{"--output", "usb", "--bl2usb", "usb.usb.bl2"}}) {
        make("usb.usb.bl2", zt::pattern_bytes(100, 24));
        const bytes before = read("usb.bin");
        std::vector<std::string> args = {"--bootmk", "--bl2", "bl2.pkg", "--bl2usb", "usb.bin"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto r = run(args);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.out.find(" bootmk fail[2004]!"), std::string::npos) << r.out;
        EXPECT_EQ(read("usb.bin"), before);
        EXPECT_EQ(read("usb.usb.bl2"), zt::pattern_bytes(100, 24));
    }
}

// Entry data that is not whole AES blocks once failed the upgrade signature of key mode; a stage
// image with bytes behind what its signature block describes is now refused in either mode
// before anything is made (the upgrade signature's own refusal is a unit test of the writer).
TEST_F(boot_image, stage_images_longer_than_their_signature_block_says_are_refused_in_both_modes)
{
    make_inputs();
    bytes odd = read("bl33.img"), odd_key = read("bl33.kimg");
    odd.resize(odd.size() + 5, 0);
    odd_key.resize(odd_key.size() + 5, 0);
    make("odd33.img", odd);
    make("odd33.kimg", odd_key);
    const std::vector<std::string> runs[] = {
        {"--bootmk", "--bl2", "bl2.pkg", "--bl33", "odd33.img", "--output", "keyed.img"},
        {"--bootmk", "--bl2", "bl2.enc", "--bl33", "odd33.kimg", "--userkey", pkg, "--output", "keyed.img"}};
    for (const auto& args : runs) {
        SCOPED_TRACE(args[4]);
        auto r = run(args);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.out.find(" bootmk fail[6441]!"), std::string::npos) << r.out;
        EXPECT_TRUE(zt::has_reason_line(r.err, "bootmk", {args[4], "length", "found " + std::to_string(odd.size())}))
            << r.err;
        EXPECT_FALSE(zt::exists(path("keyed.img")));
        for (const auto& s : side_files("keyed.img")) EXPECT_FALSE(zt::exists(path(s))) << s;
    }
}

TEST_F(boot_image, bootsig_refusals_leave_no_output_and_no_temporary_file)
{
    make_image();
    const bytes good = read("boot.img");
    auto patched = [&](const std::function<void(bytes&)>& change) {
        bytes b = good;
        change(b);
        return b;
    };
    auto set_entry = [](bytes& b, int n, uint64_t offset, uint64_t size) {
        put_le64(&b[hdr_at + 32 + 40 * n + 16], offset);
        put_le64(&b[hdr_at + 32 + 40 * n + 24], size);
    };
    const uint32_t usb_at = get_le32(&good[4]);
    const struct {
        const char* name;
        bytes source;
        int code;
    } cases[] = {
        {"shorter than the BL2 area", slice(good, 0, 60000), 6512},
        {"shorter than the header", slice(good, 0, 70000), 6513},
        {"stage beyond the end", patched([&](bytes& b) { set_entry(b, 3, good.size(), 4096); }), 6516},
        {"stage size beyond the end", patched([&](bytes& b) { set_entry(b, 2, 65536, ~uint64_t(0) - 100); }), 6516},
        {"stage no longer than its signature block", patched([&](bytes& b) { set_entry(b, 1, 65536, 656); }), 6517},
        {"stage listed twice", patched([&](bytes& b) { memcpy(&b[hdr_at + 32 + 120], &b[hdr_at + 32 + 80], 16); }), 6518},
        // BL30 over all later data: longer than a co-processor image may be, so its signing fails.
        {"BL30 too long", patched([&](bytes& b) { set_entry(b, 0, 16384, usb_at - hdr_at - 16384); }), 6016},
        {"USB header cut short", patched([&](bytes& b) { put_le32(&b[4], uint32_t(good.size() - 100)); }), 6521},
        {"USB block beyond the end", patched([&](bytes& b) { put_le32(&b[usb_at + 12], 0x100000); }), 6522},
        {"USB block corrupt", patched([&](bytes& b) { put_le32(&b[usb_at + 8], 1000); }), 6523},
        {"DDR area beyond the end", patched([&](bytes& b) { put_le32(&b[hdr_at + 6048 + 64 + 12], 0x7FFF0000); }), 6424},
        {"DDR area inside the header", patched([&](bytes& b) { put_le32(&b[hdr_at + 6048 + 8], 4096); }), 6424},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make("src.img", c.source);
        auto r = run({"--bootsig", "--input", "src.img", "--zetuserkey", pkg, "--output", "out.img"});
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.out.find(" bootsig fail[" + std::to_string(c.code) + "]!"), std::string::npos) << r.out;
        EXPECT_FALSE(zt::exists(path("out.img")));
        for (const auto& s : side_files("out.img")) EXPECT_FALSE(zt::exists(path(s))) << s;
        expect_no_temporaries("src.img");
    }

    // A BL2U record that points at anything but an LZ4C header, or past the end, is no USB BL2.
    for (uint32_t at : {uint32_t(hdr_at), uint32_t(good.size())}) {
        make("src.img", patched([&](bytes& b) { put_le32(&b[4], at); }));
        auto r = run({"--bootsig", "--input", "src.img", "--zetuserkey", pkg, "--output", "out.img"});
        EXPECT_EQ(r.status, 0) << r.out;
        expect_no_temporaries("src.img");
    }

    // Handler checks.
    for (const auto& s : side_files("out.img")) std::remove(path(s).c_str());
    std::remove(path("out.img").c_str());
    const struct {
        std::vector<std::string> args;
        std::string out;
    } checks[] = {
        {{"--bootsig", "--input"}, fail_line("bootsig", 6501)},
        {{"--bootsig3", "--zetuserkey", pkg}, fail_line("bootsig3", 6502)},
        {{"--bootsig", "--input", "none.img", "--zetuserkey", pkg}, "zet log: error! Illegal [input] none.img\n" + fail_line("bootsig", 6503)},
        {{"--bootsig", "--input", "boot.img", "--zetuserkey", "none.pkg"},
         "zet log: error! Illegal [zetuserkey] none.pkg\n" + fail_line("bootsig", 6503)},
        {{"--bootsig3", "--zetuserkey", pkg, "--output", "out.img"}, "zet log: error! Please set input first!" + fail_line("bootsig3", 6504)},
        {{"--bootsig", "--input", "boot.img", "--output", "out.img"}, fail_line("bootsig", 4051)},
        {{"--bootsig", "--input", "boot.img", "--zetuserkey", pkg, "--output", "boot.img"},
         "zet log : output [boot.img] is the input file [boot.img]!\n" + fail_line("bootsig", 2004)},
    };
    for (const auto& c : checks) {
        SCOPED_TRACE(c.out);
        auto r = run(c.args);
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_FALSE(zt::exists(path("out.img")));
    }
    EXPECT_EQ(read("boot.img"), good);
    expect_no_temporaries("boot.img");
}

TEST_F(boot_image, boot_commands_read_read_only_inputs_and_write_only_their_outputs)
{
    make_image();
    // The same files twice: in a directory that becomes read-only and in an ordinary one; both runs
    // of a command must give the same bytes.
    const std::vector<std::string> inputs = {"bl2.bin",   "bl2.pkg",   "bl30.bin",  "bl30.img",  "bl31.img",
                                             "bl32.img",  "bl33.img",  "bl2.enc",   "bl30.kimg", "bl31.kimg",
                                             "bl32.kimg", "bl33.kimg", "ddr0.fw",   "ddr1.fw",   "usb.bin",
                                             "boot.img"};
    for (const char* d : {"ro", "rw", "out_ro", "out_rw"}) mkdir(path(d).c_str(), 0755);
    for (const auto& f : inputs) {
        make("ro/" + f, read(f));
        make("rw/" + f, read(f));
    }
    for (const char* d : {"ro/", "rw/"}) make(std::string(d) + "user.pkg", read(pkg));
    make("ro/bl2.signed", read("bl2.pkg"));
    make("rw/bl2.signed", read("bl2.pkg"));

    auto stages = [](const std::string& d) {
        return std::vector<std::string>{"--bl2",  d + "bl2.pkg",  "--bl30",   d + "bl30.img", "--bl31",   d + "bl31.img",
                                        "--bl32", d + "bl32.img", "--bl33",   d + "bl33.img", "--ddrfw0", d + "ddr0.fw",
                                        "--ddrfw5", d + "ddr1.fw",  "--bl2usb", d + "usb.bin"};
    };
    auto key_stages = [](const std::string& d) {
        return std::vector<std::string>{"--bl2",    d + "bl2.enc",   "--bl30", d + "bl30.kimg", "--bl31",
                                        d + "bl31.kimg", "--bl32", d + "bl32.kimg", "--bl33", d + "bl33.kimg",
                                        "--ddrfw0", d + "ddr0.fw",   "--ddrfw5", d + "ddr1.fw"};
    };
    struct command {
        std::vector<std::string> args;  // "@" stands for the input directory
        std::vector<std::string> outputs;
    };
    std::vector<command> commands = {
        {{"--bootmk", "@STAGES"}, {"a.img", "a.img.sd.bin", "a.img.usb.bl2", "a.img.usb.tpl"}},
        {{"--bootmk3", "@KEYSTAGES", "--userkey", "@user.pkg"}, {"k.img", "k.img.sd.bin", "k.img.usb.bl2", "k.img.usb.tpl"}},
        {{"--bootsig", "--input", "@boot.img", "--zetuserkey", "@user.pkg"},
         {"s.img", "s.img.sd.bin", "s.img.usb.bl2", "s.img.usb.tpl"}},
        {{"--bl2sig", "--input", "@bl2.bin", "--zetuserkey", "@user.pkg"}, {"bl2.s"}},
        {{"--bl2sig3", "--input", "@bl2.bin", "--skipsector", "2"}, {"bl2.d"}},
        {{"--bl30sig", "--input", "@bl30.bin", "--zetuserkey", "@user.pkg"}, {"bl30.s"}},
        {{"--bl40sig", "--input", "@bl30.bin"}, {"bl40.s"}},
        {{"--bl2enc", "--input", "@bl2.signed", "--aeskey", "@user.pkg"}, {"bl2.e"}},
        {{"--bl30enc", "--input", "@bl2.signed", "--aeskey", "@user.pkg"}, {"bl30.e"}},
        {{"--bl40enc", "--input", "@bl2.signed", "--aeskey", "@user.pkg"}, {"bl40.e"}},
    };
    auto expand = [&](const command& c, const std::string& in, const std::string& out) {
        std::vector<std::string> args;
        for (const auto& a : c.args) {
            if (a == "@STAGES") {
                for (const auto& s : stages(in)) args.push_back(s);
            } else if (a == "@KEYSTAGES") {
                for (const auto& s : key_stages(in)) args.push_back(s);
            } else {
                args.push_back(a[0] == '@' ? in + a.substr(1) : a);
            }
        }
        args.insert(args.end(), {"--output", out + c.outputs[0]});
        return args;
    };

    {
        read_only_dir ro(path("ro"));
        ASSERT_TRUE(ro.holds());
        const dir_state ro_before = state_of(path("ro"));
        for (const auto& c : commands) {
            SCOPED_TRACE(c.args[0]);
            auto r = run(expand(c, "ro/", "out_ro/"));
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(state_of(path("ro")), ro_before);
        }
    }

    // In a directory that could take them, no name is made or removed beside the inputs either.
    const dir_state rw_before = state_of(path("rw"));
    std::vector<std::string> all;
    for (const auto& c : commands) {
        SCOPED_TRACE(c.args[0]);
        auto r = run(expand(c, "rw/", "out_rw/"));
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(state_of(path("rw")), rw_before);
        for (const auto& o : c.outputs) {
            EXPECT_EQ(read("out_ro/" + o), read("out_rw/" + o)) << o;
            all.push_back(o);
        }
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(zt::list_dir(path("out_ro")), all);
}

// Failures users meet with boot loaders: the fail line on stdout as ever, and a reason line on
// stderr naming the file and what was wrong with it.
TEST_F(boot_image, truncated_images_and_damaged_packages_give_a_reason_line)
{
    make_image();
    const bytes img = read("boot.img"), package = read(pkg);
    make("cut.img", slice(img, 0, 70000));
    make("cut.pkg", slice(package, 0, 6000));
    make("bl31.cut", slice(read("bl31.img"), 0, 1000));
    make("user.pem", zt::read_file(fixture("keys/rsa2048.k2a.pem")));
    make("noise.bin", zt::pattern_bytes(3000, 77));
    const struct {
        std::vector<std::string> args;
        std::string fail, reason;
    } cases[] = {
        {{"--bootsig", "--input", "cut.img", "--zetuserkey", pkg}, fail_line("bootsig", 6513),
         "zet_encrypt_tqv: bootsig: not a boot loader image: expected at least 81920 bytes, found 70000: cut.img\n"},
        {{"--bootsig", "--input", "boot.img", "--zetuserkey", "cut.pkg"}, fail_line("bootsig", 6526),
         "cut.pkg\n"},
        // A file the key readers find no modulus in is no key at all: a cut package, a PEM file
        // (a package is what --userkey takes), any other file.
        {{"--bootmk", "--bl2", "bl2.pkg", "--userkey", "cut.pkg"}, fail_line("bootmk", 6404),
         "zet_encrypt_tqv: bootmk: not an RSA key: the file holds no RSA key of 1024, 2048 or 4096 bits in any "
         "form this program reads (give the key package of --keybnd): cut.pkg\n"},
        {{"--bootmk", "--bl2", "bl2.pkg", "--userkey", "user.pem"}, fail_line("bootmk", 6404),
         "zet_encrypt_tqv: bootmk: not an RSA key: the file holds no RSA key of 1024, 2048 or 4096 bits in any "
         "form this program reads (give the key package of --keybnd): user.pem\n"},
        {{"--bootmk", "--bl2", "bl2.pkg", "--userkey", "noise.bin"}, fail_line("bootmk", 6404),
         "zet_encrypt_tqv: bootmk: not an RSA key: the file holds no RSA key of 1024, 2048 or 4096 bits in any "
         "form this program reads (give the key package of --keybnd): noise.bin\n"},
        {{"--bl3sig", "--input", "bl2.bin", "--zetuserkey", "user.pem", "--type", "bl33"}, fail_line("bl3sig", 7023),
         "zet_encrypt_tqv: bl3sig: not an RSA key: the file holds no RSA key of 1024, 2048 or 4096 bits in any "
         "form this program reads (give the key package of --keybnd): user.pem\n"},
        {{"--bootmk", "--bl2", "bl2.pkg", "--bl31", "bl31.cut"},
         "zet log : error! BL31 image [bl31.cut] is shorter than its entry data start 0x590!\n" + fail_line("bootmk", 6411),
         "zet_encrypt_tqv: bootmk: not a BL3x image of BL31: expected at least 1424 bytes, found 1000: bl31.cut\n"},
        {{"--bl2sig", "--input", "bl2.bin", "--zetuserkey", "cut.pkg"}, fail_line("bl2sig", 6019),
         "zet_encrypt_tqv: bl2sig: not a key package: expected 6976 bytes, found 6000: cut.pkg\n"},
        {{"--bootmk", "--bl2", "bl2.pkg", "--output", "nodir/x.img"}, fail_line("bootmk", 6407),
         "zet_encrypt_tqv: bootmk: boot package: the output cannot be created: nodir/x.img: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[2] + " " + c.args[4]);
        std::vector<std::string> args = c.args;
        if (std::find(args.begin(), args.end(), "--output") == args.end()) args.insert(args.end(), {"--output", "x.img"});
        auto r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.fail);
        // The reason line ends in the file; its beginning is checked where the words are ours.
        ASSERT_GE(r.err.size(), c.reason.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - c.reason.size()), c.reason) << r.err;
        EXPECT_EQ(r.err.rfind("zet_encrypt_tqv: " + c.args[0].substr(2) + ": ", 0), 0u) << r.err;
        EXPECT_FALSE(zt::exists(path("x.img")));
    }
}

// SIGKILL at any moment of a --bootsig that replaces an earlier image: each of the four names holds
// the earlier file or the whole new one, never a part.
TEST_F(boot_image, bootsig_killed_at_random_moments_leaves_old_or_whole_files)
{
    make_image();
    const std::vector<std::string> args = {"--bootsig", "--input", "boot.img", "--zetuserkey", pkg, "--output", "s.img"};
    run_ok(args);
    const std::vector<std::string> names = {"s.img", "s.img.sd.bin", "s.img.usb.bl2", "s.img.usb.tpl"};
    std::vector<bytes> whole;
    for (const auto& n : names) whole.push_back(read(n));

    const std::string program = zt::program();
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    run_ok(args);
    const auto took = std::chrono::steady_clock::now() - start;

    const std::vector<std::string> before = zt::list_dir(dir());
    int replaced = 0;
    for (int i = 0; i < 24; ++i) {
        SCOPED_TRACE(i);
        for (const auto& n : names) make(n, {'o', 'l', 'd'});
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (chdir(dir().c_str()) != 0) _exit(127);
            setenv("SOURCE_DATE_EPOCH", zt::epoch_seconds, 1);
            freopen("/dev/null", "w", stdout);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        // Spread over the whole run, and a little beyond it.
        std::this_thread::sleep_for(took * (i + 1) / 20);
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        for (size_t k = 0; k < names.size(); ++k) {
            const bytes now = read(names[k]);
            if (now != bytes{'o', 'l', 'd'}) {
                EXPECT_EQ(now, whole[k]) << names[k];
                ++replaced;
            }
        }
        // A killed run cannot remove its temporaries; they never carry an output's name, and they
        // are all a run makes.
        for (const auto& f : zt::list_dir(dir())) {
            if (std::find(before.begin(), before.end(), f) != before.end()) continue;
            EXPECT_EQ(f.rfind(".zet-", 0), 0u) << f;
            std::remove(path(f).c_str());
        }
    }
    EXPECT_GT(replaced, 0) << "no run got as far as its outputs";
}

// A disk that fills up before the image, inside it, or among its side files: no name is left.
TEST_F(boot_image, full_disk_leaves_no_output_and_no_temporary_file)
{
    make_image();
    std::vector<std::string> mk = bootmk_args("--bootmk");
    mk.insert(mk.end(), {"--output", "small/out.img"});
    const std::vector<std::string> sig = {"--bootsig", "--input", "boot.img", "--zetuserkey", pkg, "--output", "small/out.img"};
    for (const auto& args : {mk, sig}) {
        SCOPED_TRACE(args[0]);
        // The sizes the four files of a successful run have.
        std::vector<std::string> ok = args;
        ok.back() = "whole.img";
        run_ok(ok);
        const size_t image = read("whole.img").size(), side = read("whole.img.usb.bl2").size() +
                                                               read("whole.img.usb.tpl").size();
        for (size_t room : {size_t(64 * 1024), image / 2, image + side / 2, image + side + image / 2}) {
            SCOPED_TRACE(room);
            mkdir(path("small").c_str(), 0755);
            {
                zt::small_disk disk(path("small"), round_up(room, 4096));
                // Without a mount the limit is one of file size, which every file of these fits.
                if (!disk.mounted() && room >= image) continue;
                auto r = zt::run_program_on(disk, args, dir());
                EXPECT_NE(r.status, 0);
                EXPECT_NE(r.out.find(" fail["), std::string::npos) << r.out;
                EXPECT_EQ(zt::list_dir(path("small")), std::vector<std::string>{});
            }
            expect_no_temporaries("boot.img");
        }
    }
}

}  // namespace
