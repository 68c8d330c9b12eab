// SPDX-License-Identifier: Apache-2.0
// Parts checked whole. A digest-only boot loader, a stage image or a stage file in the clear with
// one changed byte is refused before anything is signed or encrypted, naming the part and what to
// remake; and --sigchk (both forms) fails a signed boot loader of either generation on one changed
// byte in any of its areas, with or without an upgrade signature, naming the area.
#include <map>
#include <string>
#include <vector>

#include "format/bl3x_image.h"
#include "format/bl3x_encrypted.h"
#include "format/key_record.h"
#include "keys/signer.h"
#include "support/test_support.h"
#include "crypto/crypto.h"
#include "util/le_bytes.h"

namespace {

using zt::bytes;
using zt::fixture;
using zt::slice;

constexpr size_t header_at = 65536;

bytes flipped(bytes b, size_t at)
{
    b.at(at) ^= 0x10;
    return b;
}

class whole_inputs : public zt::program_test {
protected:
    whole_inputs() : program_test(zt::device_env()) {}

    const std::string pkg = fixture(zt::package_fixture);

    // The stage binaries, a DDR firmware file (its digest, an @DFM descriptor, 20000 data bytes)
    // and a USB BL2.
    void binaries()
    {
        zt::write_file(path("b2.bin"), zt::pattern_bytes(20000, 1));
        zt::write_file(path("b30.bin"), zt::pattern_bytes(5000, 2));
        zt::write_file(path("b31.bin"), zt::pattern_bytes(7000, 3));
        zt::write_file(path("b32.bin"), zt::pattern_bytes(3000, 4));
        zt::write_file(path("b33.bin"), zt::pattern_bytes(9000, 5));
        // Whole AES blocks: the LZ4C header then records the data's digest, which binds the block.
        zt::write_file(path("usb.bin"), zt::pattern_bytes(3008, 6));
        bytes ddr(96, 0);
        put_le32(&ddr[32], 0x4D464440);
        const bytes data = zt::pattern_bytes(20000, 7);
        ddr.insert(ddr.end(), data.begin(), data.end());
        zet_sha256_digest(&ddr[32], ddr.size() - 32, &ddr[0]);
        zt::write_file(path("ddr.fw"), ddr);
    }

    // The digest-only boot loader of --bootmk, from stages without a key.
    void digest_only(const std::string& out)
    {
        binaries();
        ok({"--bl2sig", "--input", "b2.bin", "--output", "b2.pkg"});
        ok({"--bl30sig", "--input", "b30.bin", "--output", "b30.pkg"});
        ok({"--bl3sig", "--input", "b30.pkg", "--output", "b30.img"});
        for (const char* s : {"b31", "b32", "b33"})
            ok({"--bl3sig", "--input", std::string(s) + ".bin", "--output", std::string(s) + ".img"});
        ok({"--bootmk", "--bl2", "b2.pkg", "--bl30", "b30.img", "--bl31", "b31.img", "--bl32", "b32.img", "--bl33",
            "b33.img", "--ddrfw0", "ddr.fw", "--bl2usb", "usb.bin", "--output", out});
    }

    // The boot loader of --bootmk --userkey, from stages signed and encrypted with the package.
    void key_mode(const std::string& out)
    {
        binaries();
        ok({"--bl2sig", "--input", "b2.bin", "--zetuserkey", pkg, "--output", "b2.sig"});
        ok({"--bl2enc", "--input", "b2.sig", "--aeskey", pkg, "--output", "b2.enc"});
        ok({"--bl30sig", "--input", "b30.bin", "--zetuserkey", pkg, "--output", "b30.sig"});
        ok({"--bl30enc", "--input", "b30.sig", "--aeskey", pkg, "--output", "b30.enc"});
        ok({"--bl3sig", "--input", "b30.enc", "--output", "b30.sig.img"});
        for (const char* s : {"bl31", "bl32", "bl33"}) {
            const std::string b = std::string("b") + (s + 2);
            ok({"--bl3sig", "--input", b + ".bin", "--zetuserkey", pkg, "--type", s, "--output", b + ".sig.img"});
        }
        ok({"--bootmk", "--bl2", "b2.enc", "--bl30", "b30.sig.img", "--bl31", "b31.sig.img", "--bl32", "b32.sig.img",
            "--bl33", "b33.sig.img", "--ddrfw0", "ddr.fw", "--userkey", pkg, "--output", out});
    }

    // Where --info finds each part of a boot loader: name, then offset and size.
    std::map<std::string, std::pair<size_t, size_t>> parts_of(const std::string& file)
    {
        auto r = run({"--info", "--input", file, "--zetuserkey", pkg});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        std::map<std::string, std::pair<size_t, size_t>> parts;
        size_t from = 0;
        while ((from = r.out.find("\n  ", from)) != std::string::npos) {
            const size_t colon = r.out.find(": offset=", from), end = r.out.find('\n', from + 1);
            from += 3;
            if (colon == std::string::npos || colon > end) continue;
            const std::string name = r.out.substr(from, colon - from);
            const size_t offset = std::stoul(r.out.substr(colon + 9));
            const size_t size = std::stoul(r.out.substr(r.out.find("size=", colon) + 5));
            parts[name] = {offset, size};
        }
        return parts;
    }
};

TEST_F(whole_inputs, bootsig_refuses_a_digest_only_source_with_one_changed_byte_naming_the_part)
{
    digest_only("src.bin");
    const bytes good = zt::read_file(path("src.bin"));
    auto p = parts_of("src.bin");
    auto at = [&](const std::string& part, long from_end_or_at) {
        const auto [offset, size] = p.at(part);
        return from_end_or_at < 0 ? offset + size + from_end_or_at : offset + size_t(from_end_or_at);
    };
    const size_t usb = get_le32(&good[4]);
    const struct {
        const char* what;
        size_t at;
        std::string part;
    } cases[] = {
        {"BL2 payload", 4096 + 100, "BL2 area"},
        {"BL2 signed header", 16 + 20, "BL2 area"},
        {"package header table", header_at + 200, "package header"},
        {"package header table name", header_at + 16, "package header"},
        {"package header digest", header_at + 16383, "package header"},
        {"DDR area", at("DDR firmware 0", 10), "DDR area 0"},
        {"BL30 payload", at("BL30", 4096 + 10), "BL30 entry"},
        {"BL30 padding behind the co-processor image", at("BL30", -1), "BL30 entry"},
        {"BL31 signature block", at("BL31", 40), "BL31 entry"},
        {"BL32 payload", at("BL32", 656 + 10), "BL32 entry"},
        {"BL33 last byte", at("BL33", -1), "BL33 entry"},
        {"USB BL2 header", usb + 20, "USB BL2"},
        {"USB BL2 block", usb + 200, "USB BL2"},
    };
    ok({"--bootsig", "--input", "src.bin", "--zetuserkey", pkg, "--output", "good.sig"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        zt::write_file(path("bad.bin"), flipped(good, c.at));
        auto r = run({"--bootsig", "--input", "bad.bin", "--zetuserkey", pkg, "--output", "bad.sig"});
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.out.find(zt::program() + " bootsig fail[6600]!"), std::string::npos) << r.out;
        EXPECT_TRUE(zt::has_reason_line(r.err, "bootsig", {"the " + c.part + " fails its check", "remake", "bad.bin"}))
            << r.err;
        EXPECT_FALSE(zt::exists(path("bad.sig")));
    }
}

TEST_F(whole_inputs, bootmk_and_the_encryptors_refuse_a_stage_that_does_not_match_what_it_carries)
{
    digest_only("src.bin");
    ok({"--bl30sig", "--input", "b30.bin", "--zetuserkey", pkg, "--output", "b30.sig"});
    const std::vector<std::string> bootmk = {"--bootmk", "--bl2", "b2.pkg", "--bl30", "b30.img", "--bl31", "b31.img",
                                             "--output", "out.bin"};
    // A stage with a leading image header: its image carries a BL3X header block, whose load
    // information the boot loader's header takes.
    zt::write_file(path("b31h.bin"), zt::cat(zt::leading_image_header(0x10100000, 0x10000000), zt::pattern_bytes(6144, 13)));
    ok({"--bl3sig", "--input", "b31h.bin", "--output", "b31h.img"});
    const std::vector<std::string> bootmk_h = {"--bootmk", "--bl2", "b2.pkg", "--bl31", "b31h.img", "--output", "out.bin"};
    const struct {
        const char* file;
        size_t at;
        std::vector<std::string> args;  // run with the damaged copy in place of `file`
        int code;
        std::string part;
    } cases[] = {
        {"b2.pkg", 4096 + 10, bootmk, 6601, "BL2 file"},
        {"b31.img", 1168 + 656 + 10, bootmk, 6601, "BL31 image"},
        {"b30.img", 1824 + 4096 + 10, bootmk, 6601, "BL30 image"},
        {"b31h.img", 16 + 2, bootmk_h, 6601, "BL31 image"},  // the load information of its BL3X header block
        {"b2.pkg", 4096 + 10, {"--bl2enc", "--input", "b2.pkg", "--aeskey", pkg, "--output", "out.bin"}, 6602,
         "signed stage file"},
        {"b30.sig", 4096 + 10, {"--bl30enc", "--input", "b30.sig", "--aeskey", pkg, "--output", "out.bin"}, 6602,
         "signed stage file"},
        {"b30.sig", 2264 + 100, {"--bl30enc", "--input", "b30.sig", "--aeskey", pkg, "--output", "out.bin"}, 6602,
         "signed stage file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.args[0] + " " + std::to_string(c.at));
        const bytes good = zt::read_file(path(c.file));
        ok(c.args);
        std::remove(path("out.bin").c_str());
        zt::write_file(path(c.file), flipped(good, c.at));
        auto r = run(c.args);
        zt::write_file(path(c.file), good);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.out.find(" fail[" + std::to_string(c.code) + "]!"), std::string::npos) << r.out;
        EXPECT_TRUE(zt::has_reason_line(r.err, c.args[0].substr(2), {"a damaged " + c.part, "remake", c.file}))
            << r.err;
        EXPECT_FALSE(zt::exists(path("out.bin")));
    }
}

TEST_F(whole_inputs, bl3enc_takes_an_lz4c_form_only_whole)
{
    digest_only("src.bin");
    const bytes image = zt::read_file(path("src.bin"));
    const size_t usb = get_le32(&image[4]), length = get_le32(&image[8]);
    const bytes form = slice(image, usb, length);
    zt::write_file(path("usb.lz4c"), form);
    ok({"--bl3enc", "--input", "usb.lz4c", "--output", "good.enc"});
    for (size_t at : {size_t(20), size_t(100), size_t(300), length - 1}) {
        SCOPED_TRACE(at);
        zt::write_file(path("bad.lz4c"), flipped(form, at));
        auto r = run({"--bl3enc", "--input", "bad.lz4c", "--output", "bad.enc"});
        EXPECT_NE(r.out.find(zt::program() + " bl3enc fail[7703]!"), std::string::npos) << r.out;
        EXPECT_TRUE(zt::has_reason_line(r.err, "bl3enc", {"LZ4C form", "bad.lz4c"})) << r.err;
        EXPECT_FALSE(zt::exists(path("bad.enc")));
    }
}

// A second-generation boot loader, built as the --sigchk tests build it: the BL2 area of --bl2sig
// and --bl2enc, a FIP area sealed with the BL2 key listing two entries, the entries sealed with
// their own keys, and an upgrade signature of the BL2 key.
TEST_F(whole_inputs, sigchk_fails_a_changed_byte_in_every_area_of_both_generations_and_names_it)
{
    struct area {
        std::string name;  // as the reason names it
        size_t at;
    };
    struct loader {
        std::string file;
        std::vector<area> areas;
    };
    std::vector<loader> loaders;

    // Third generation, from --bootsig (DDR areas encrypted) and --bootmk --userkey (in the clear).
    digest_only("src.bin");
    ok({"--bootsig", "--input", "src.bin", "--zetuserkey", pkg, "--output", "v3.sig"});
    key_mode("v3.stages");
    for (const char* f : {"v3.sig", "v3.stages"}) {
        auto p = parts_of(f);
        loader l{f, {{"BL2 area", 100}, {"BL2 area", 30000}, {"BL2 area", 65535}, {"package header", header_at + 40}}};
        // The first two AES blocks: decrypted, the table name and serial number are garbled, and the
        // header is still told by its entries.
        l.areas.push_back({"package header", header_at + 3});
        l.areas.push_back({"package header", header_at + 20});
        l.areas.push_back({"package header", header_at + 16383});
        const auto [ddr, ddr_size] = p.at("DDR firmware 0");
        l.areas.push_back({"DDR area 0", ddr + 10});
        l.areas.push_back({"DDR area 0", ddr + ddr_size - 1});
        for (const char* stage : {"BL30", "BL31", "BL32", "BL33"}) {
            const auto [at, size] = p.at(stage);
            for (size_t off : {size_t(5), size / 2, size - 1}) l.areas.push_back({std::string(stage) + " entry", at + off});
        }
        loaders.push_back(l);
    }

    // Second generation.
    {
        zt::write_file(path("g2.bin"), zt::pattern_bytes(20000, 8));
        ok({"--bl2sig", "--input", "g2.bin", "--zetuserkey", pkg, "--output", "g2.sig"});
        ok({"--bl2enc", "--input", "g2.sig", "--aeskey", pkg, "--output", "g2.enc"});
        const bytes r1 = zt::sealed_bl3_image(zt::pattern_bytes(6000, 9), "keys/rsa1024.k1a");
        const bytes r2 = zt::sealed_bl3_image(zt::pattern_bytes(2000, 10), "keys/rsa4096.k4a");
        const bytes e1 = slice(r1, 1168, r1.size() - 1168), e2 = slice(r2, 1168, r2.size() - 1168);
        bytes table(16384, 0);
        const size_t fip_size = table.size() + 512, first = header_at + fip_size, second = first + e1.size();
        const bytes* records[] = {&r1, &r2};
        const uint32_t uuids[] = {0x6D08D447, 0xA7EED0D6};
        const size_t starts[] = {first, second}, sizes[] = {e1.size(), e2.size()};
        for (size_t i = 0; i < 2; ++i) {
            uint8_t* t = &table[16 + 40 * (i + 4)];
            put_le32(t, uuids[i]);
            put_le64(t + 16, starts[i] - header_at + 16384);
            put_le64(t + 24, sizes[i]);
            // The key block is the record's key data and digest; the entry names it by that digest.
            const bytes& rec = *records[i];
            std::copy(rec.begin() + 88, rec.begin() + 1168, table.begin() + 3520 + 1080 * (8 - i));
            std::copy(rec.begin() + 1136, rec.begin() + 1168, table.begin() + 3200 + 32 * (i + 4));
        }
        bytes image = zt::read_file(path("g2.enc"));
        const bytes fip = slice(zt::sealed_bl3_image(table, "keys/rsa2048.k2a"), 1168, fip_size);
        ASSERT_EQ(fip.size(), fip_size);
        image = zt::cat(zt::cat(zt::cat(image, fip), e1), e2);
        zt::write_file(path("v2.sig"), image);
        ok({"--upgsig", "--input", "v2.sig", "--zetuserkey", pkg});
        loader l{"v2.sig", {{"BL2 area", 100}, {"BL2 area", 30000}, {"BL2 area", 65535}}};
        for (size_t off : {size_t(5), size_t(600), fip_size - 1}) l.areas.push_back({"FIP area", header_at + off});
        for (size_t off : {size_t(5), size_t(700), e1.size() - 1}) l.areas.push_back({"BL31 entry", first + off});
        for (size_t off : {size_t(5), size_t(700), e2.size() - 1}) l.areas.push_back({"BL33 entry", second + off});
        loaders.push_back(l);
    }

    ok({"--efsgen", "--zetuserkey", pkg, "--output", "p.efuse"});
    for (const loader& l : loaders) {
        SCOPED_TRACE(l.file);
        const bytes signed_ = zt::read_file(path(l.file));
        // The upgrade signature binds every byte in front of it; without it each area must still
        // bind its own bytes.
        for (bool with_upgrade : {true, false}) {
            SCOPED_TRACE(with_upgrade ? "with its upgrade signature" : "without an upgrade signature");
            const bytes good = with_upgrade ? signed_ : slice(signed_, 0, signed_.size() - 512);
            std::vector<area> areas = l.areas;
            if (with_upgrade) areas.push_back({"upgrade signature", good.size() - 100});
            zt::write_file(path("good.bin"), good);
            ok({"--sigchk", "--efuse", "p.efuse", "--uboot", "good.bin"});
            ok({"--sigchk", "--input", "good.bin", "--zetuserkey", pkg});
            for (const area& a : areas) {
                SCOPED_TRACE(a.name + " at " + std::to_string(a.at));
                zt::write_file(path("bad.bin"), flipped(good, a.at));
                auto r = run({"--sigchk", "--efuse", "p.efuse", "--uboot", "bad.bin"});
                EXPECT_EQ(r.status, 1) << r.out;
                EXPECT_TRUE(zt::has_reason_line(r.err, "sigchk", {"the " + a.name + " fails its check", "bad.bin"}))
                    << r.out << r.err;
                r = run({"--sigchk", "--input", "bad.bin", "--zetuserkey", pkg});
                EXPECT_EQ(r.status, 1) << r.out;
                EXPECT_NE(r.out.find("zet log : " + a.name + " ("), std::string::npos) << r.out;
            }
        }
    }
}

}  // namespace
