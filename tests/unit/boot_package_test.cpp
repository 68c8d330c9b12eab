// SPDX-License-Identifier: Apache-2.0
// Re-assembly from a source image whose DDR table was tampered with, and the side files.
#include <cerrno>
#include <functional>
#include <string>

#include "format/boot_errors.h"
#include "format/boot_loader.h"
#include "commands/boot_loader_output.h"
#include "commands/stage_commands.h"
#include "format/key_package.h"
#include "format/signed_stage.h"
#include "keys/signer.h"
#include "support/test_support.h"
#include "util/failure.h"
#include "util/util_errors.h"
#include "util/le_bytes.h"

namespace {

using zt::bytes;

// The two sizes add up to 81920, the offset of the first byte behind the header in a full image.
constexpr size_t hdr_at = 65536, hdr_size = 16384;

struct ddr {
    // The offset counts from the start of the header, not of the image, so 16384 is the first byte
    // behind the header.
    uint32_t offset, size;
    // When false, the entry's first word stays zero.
    bool magic = true;
};

class boot_package : public zt::scratch_test {
protected:
    // A source image: BL2 area, a header holding only a DDR table, and `data` bytes behind it.
    void make_source(const std::vector<ddr>& table, size_t data, uint16_t count_override = 0)
    {
        // The pattern covers the whole image first, so the header must be cleared afterwards. With
        // data = 32768 the image has 65536 + 16384 + 32768 = 114688 bytes.
        src = zt::pattern_bytes(hdr_at + hdr_size + data, 40);
        // Without this the pattern would show through as header fields, and an entry with magic =
        // false would not start with a zero word.
        std::fill(src.begin() + hdr_at, src.begin() + hdr_at + hdr_size, 0);
        uint8_t* h = src.data() + hdr_at;
        put_le32(h + 6032, 0x4D464440);  // "@DFM"
        // An override of 0 means the real number of entries; another value lets the header claim
        // more entries than are written.
        put_le16(h + 6036, count_override ? count_override : uint16_t(table.size()));
        for (size_t i = 0; i < table.size(); ++i) {
            // Entries are 64 bytes apart, so entry 0 starts at header offset 6048 and entry 1 at
            // 6112.
            uint8_t* e = h + 6048 + 64 * i;
            if (table[i].magic) put_le32(e, 0x4D464440);
            put_le32(e + 8, table[i].offset);
            put_le32(e + 12, table[i].size);
        }
    }

    int reassemble()
    {
        zet_boot_make_request req;
        req.bl2 = bl2;
        req.source = src;
        return zet_boot_make(req, zt::fill(), made);
    }

    bytes src, bl2 = zt::pattern_bytes(hdr_at, 41);
    zet_boot_image made;
};

TEST_F(boot_package, source_ddr_table_must_lie_inside_the_source_behind_the_header)
{
    // Each row breaks one rule. In the first, the area ends at 32768 + 16400 = 49168, 16 bytes
    // past the source's end at 16384 + 32768 = 49152, while 16400 is still whole AES blocks. In
    // the third, the first area ends at 49152, inside the source but beyond 36864, where the last
    // entry ends. In the fifth, 0xFFFFF000 + 0x2000 comes to 0x1000 in 32 bits, which a wrapped
    // end check would accept.
    const struct {
        const char* name;
        std::vector<ddr> table;
        size_t data;
        uint16_t count = 0;
    } refused[] = {
        {"area past the end", {{16384, 16384}, {32768, 16400}}, 32768},
        {"area inside the header", {{8192, 16384}}, 16384},
        {"earlier area past the copied front", {{16384, 32768}, {32768, 4096}}, 32768},
        {"area not whole AES blocks", {{16384, 100}}, 16384},
        {"offset and size wrapping 32 bits", {{0xFFFFF000u, 0x2000}}, 16384},
        {"more entries than the header holds", {{16384, 16384}}, 16384, 154},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        // Rebuilds src from scratch, so no entry of an earlier row is left in the table.
        make_source(c.table, c.data, c.count);
        EXPECT_EQ(reassemble(), ZET_E_BOOTMK_SOURCE_DDR);
        // The reason says what the table holds.
        EXPECT_EQ(zet_failure().code, ZET_E_BOOTMK_SOURCE_DDR);
        EXPECT_NE(zet_failure().what.find("DDR"), std::string::npos) << zet_failure().what;
    }

    // Kept as they are: an entry without the magic (never encrypted) need not be whole blocks, and
    // the copied front is padded to whole 16384-byte units before the stages.
    make_source({{16384, 16384}, {32768, 100, false}}, 32768);
    // The second entry has 100 bytes, the same size that is refused above when the magic is
    // present.
    ASSERT_EQ(reassemble(), 0);
    const bytes& out = made.image;
    // The table ends at 32768 + 100 = 32868 from the header, which rounds up to 3 * 16384 = 49152;
    // with the BL2 area in front that makes 114688 bytes.
    ASSERT_EQ(out.size(), hdr_at + hdr_size + 32768);
    // 16484 is the first area's 16384 bytes plus the 100 bytes of the second. The padding behind
    // them is not compared.
    EXPECT_EQ(bytes(out.begin() + hdr_at + hdr_size, out.begin() + hdr_at + hdr_size + 16484),
              bytes(src.begin() + hdr_at + hdr_size, src.begin() + hdr_at + hdr_size + 16484));
    // Four 40-byte records start at header offset 32, and the 64-bit value at offset 16 of each is
    // read. With no stage added, each gives 49152, the end of the padded front counted from the
    // header.
    for (int n = 0; n < 4; ++n) EXPECT_EQ(get_le64(&out[hdr_at + 32 + 40 * n + 16]), 49152u) << n;
}

TEST_F(boot_package, side_files_of_an_image)
{
    const bytes img = zt::pattern_bytes(hdr_at + 1000, 42), usb = zt::pattern_bytes(300, 43);
    zet_boot_side_files side;
    zt::fill().reseed(99);
    zet_boot_side_files_make(img, &usb, zt::fill(), side);
    srandom(99);
    bytes sector(512);
    for (auto& b : sector) b = uint8_t(rand() & 0xFF);
    EXPECT_EQ(side.usb_bl2, usb);
    EXPECT_EQ(side.usb_tpl, zt::slice(img, hdr_at, 1000));
    EXPECT_EQ(zt::slice(side.sd_bin, 0, 512), sector);
    EXPECT_EQ(zt::slice(side.sd_bin, 512, img.size()), img);

    // Without a USB BL2 its file is the BL2 area, zero-filled behind a short image.
    const bytes tiny = zt::pattern_bytes(100, 44);
    zet_boot_side_files_make(tiny, nullptr, zt::fill(), side);
    bytes area(hdr_at, 0);
    std::copy(tiny.begin(), tiny.end(), area.begin());
    EXPECT_EQ(side.usb_bl2, area);
    EXPECT_TRUE(side.usb_tpl.empty());
}

TEST_F(boot_package, no_file_is_written_when_the_upgrade_signature_fails)
{
    // A package whose keymax gives no root-key hash: the image cannot carry its upgrade signature.
    zet_key_package pkg;
    pkg.bytes = zt::read_file(zt::fixture("packages/rsa2048.pkg"));
    std::fill(pkg.bytes.begin() + long(key_package::keymax_offset),
              pkg.bytes.begin() + long(key_package::keymax_offset + key_package::keymax_size), 0);
    ASSERT_EQ(pkg.user_key.load(pkg.bytes), 0);
    zet_boot_image image;
    image.image = zt::pattern_bytes(hdr_at + 1024, 45);
    zt::write_text(path("img"), "old");
    EXPECT_NE(zet_boot_image_write(path("img"), image, nullptr, &pkg, zt::fill(), {}), 0);
    EXPECT_EQ(zt::list_dir(dir()), std::vector<std::string>{"img"});
    EXPECT_EQ(zt::read_text(path("img")), "old");

    // A sound package, but an image that is not whole AES blocks, which the block cannot cover.
    pkg.bytes = zt::read_file(zt::fixture("packages/rsa2048.pkg"));
    ASSERT_EQ(pkg.user_key.load(pkg.bytes), 0);
    zet_boot_image odd;
    odd.image = zt::pattern_bytes(hdr_at + 1024 + 5, 45);
    EXPECT_NE(zet_boot_image_write(path("img"), odd, nullptr, &pkg, zt::fill(), {}), 0);
    EXPECT_EQ(zt::list_dir(dir()), std::vector<std::string>{"img"});
    EXPECT_EQ(zt::read_text(path("img")), "old");

    // With a sound package all four are there, the image with its block behind it.
    pkg.bytes = zt::read_file(zt::fixture("packages/rsa2048.pkg"));
    ASSERT_EQ(pkg.user_key.load(pkg.bytes), 0);
    ASSERT_EQ(zet_boot_image_write(path("img"), image, nullptr, &pkg, zt::fill(), {}), 0);
    EXPECT_EQ(zt::list_dir(dir()), (std::vector<std::string>{"img", "img.sd.bin", "img.usb.bl2", "img.usb.tpl"}));
    EXPECT_EQ(zt::file_size(path("img")), (long long)(image.image.size() + 512));
    EXPECT_EQ(zt::file_size(path("img.sd.bin")), (long long)(image.image.size() + 512));
}

// What a failure note says: the code, the file and what was expected against what was found.
TEST_F(boot_package, failures_name_the_file_and_the_layout_they_expected)
{
    const std::string pkg = path("user.pkg"), src = path("src.img"), out = path("out.img");
    const bytes package = zt::read_file(zt::fixture("packages/rsa2048.pkg"));
    zt::write_file(pkg, package);
    zt::write_file(src, zt::pattern_bytes(70000, 46));
    zt::write_file(path("short.pkg"), bytes(package.begin(), package.end() - 1));
    zt::write_file(path("bl31.img"), zt::pattern_bytes(1000, 47));
    // A digest-only signed BL2 file, the form a digest-only boot loader takes.
    bytes signed_bl2;
    zet_stage_sign_request bl2_req;
    const bytes bl2_payload = zt::pattern_bytes(1000, 48);
    bl2_req.input = bl2_payload;
    ASSERT_EQ(zet_stage_sign(bl2_req, zt::fill(), signed_bl2, zet_reporter()), 0);
    zt::write_file(path("bl2.bin"), signed_bl2);
    zt::write_file(path("bl2.short"), zt::pattern_bytes(65520, 48));
    const std::string short_pkg = path("short.pkg"), bl31 = path("bl31.img"), bl2 = path("bl2.bin"),
                      bl2_short = path("bl2.short");

    auto bootsig = [&](const std::string& input, const std::string& key) {
        const char* rec[bootsig_slot::count] = {};
        rec[bootsig_slot::input] = input.c_str();
        rec[bootsig_slot::zetuserkey] = key.c_str();
        rec[bootsig_slot::output] = out.c_str();
        return zet_boot_sign_files(rec);
    };
    auto bootmk = [&](const char* stage, const char* key) {
        const char* rec[bootmk_slot::count] = {};
        rec[bootmk_slot::bl2] = bl2.c_str();
        rec[bootmk_slot::bl31] = stage;
        rec[bootmk_slot::userkey] = key;
        rec[bootmk_slot::output] = out.c_str();
        return zet_boot_make_files(rec);
    };
    auto encrypt = [&](const std::string& input) {
        const char* rec[blenc_slot::count] = {input.c_str(), pkg.c_str(), out.c_str(), nullptr};
        return zet_stage_encrypt_files(rec, 0);
    };
    const struct {
        const char* name;
        std::function<int()> run;
        int code;
        std::string file;
        std::vector<std::string> words;
    } cases[] = {
        {"truncated boot loader", [&] { return bootsig(src, pkg); }, ZET_E_BOOTSIG_SHORT_HEADER, src,
         {"expected at least 81920 bytes", "found 70000"}},
        {"truncated package", [&] { return bootsig(src, short_pkg); }, ZET_E_BOOTSIG_PACKAGE, short_pkg, {"6976"}},
        {"truncated package, bootmk", [&] { return bootmk(nullptr, short_pkg.c_str()); }, ZET_E_BOOTMK_KEY_LENGTH, short_pkg,
         {"1024, 2048 or 4096 bits"}},
        {"truncated stage", [&] { return bootmk(bl31.c_str(), nullptr); }, ZET_E_BOOTMK_STAGE_SHORT, bl31,
         {"expected at least 1168 bytes", "found 1000"}},
        {"truncated signed BL2", [&] { return encrypt(bl2_short); }, ZET_E_AES_LENGTH, bl2_short,
         {"expected at least 65536 bytes", "found 65520"}},
        {"missing source", [&] { return bootsig(path("none.img"), pkg); }, ZET_E_BOOTSIG_INPUT, path("none.img"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zet_failure_clear();
        EXPECT_EQ(c.run(), c.code);
        EXPECT_EQ(zet_failure().code, c.code);
        EXPECT_EQ(zet_failure().path, c.file);
        for (const auto& w : c.words) EXPECT_NE(zet_failure().what.find(w), std::string::npos) << zet_failure().what;
        EXPECT_FALSE(zt::exists(out));
    }
    EXPECT_EQ(zet_failure().error, ENOENT);
}

}  // namespace
