// Re-assembly from a source image whose DDR table was tampered with, and the side-file step.
#include <string>

#include "boot/boot_errors.h"
#include "boot/boot_make.h"
#include "support/test_support.h"
#include "util/le_bytes.h"

namespace {

using zt::bytes;

constexpr size_t hdr_at = 65536, hdr_size = 16384;

struct ddr {
    uint32_t offset, size;
    bool magic = true;
};

class boot_package : public zt::scratch_test {
protected:
    // A source image: BL2 area, a header holding only a DDR table, and `data` bytes behind it.
    void make_source(const std::vector<ddr>& table, size_t data, uint16_t count_override = 0)
    {
        bytes img = zt::pattern_bytes(hdr_at + hdr_size + data, 40);
        std::fill(img.begin() + hdr_at, img.begin() + hdr_at + hdr_size, 0);
        uint8_t* h = img.data() + hdr_at;
        put_le32(h + 6032, 0x4D464440);  // "@DFM"
        put_le16(h + 6036, count_override ? count_override : uint16_t(table.size()));
        for (size_t i = 0; i < table.size(); ++i) {
            uint8_t* e = h + 6048 + 64 * i;
            if (table[i].magic) put_le32(e, 0x4D464440);
            put_le32(e + 8, table[i].offset);
            put_le32(e + 12, table[i].size);
        }
        zt::write_file(path("src.img"), img);
        zt::write_file(path("bl2.bin"), zt::pattern_bytes(hdr_at, 41));
    }

    int reassemble()
    {
        const std::string bl2 = path("bl2.bin"), src = path("src.img"), out = path("out.img");
        const char* rec[bootmk_slot::count] = {};
        rec[bootmk_slot::bl2] = bl2.c_str();
        rec[bootmk_slot::input] = src.c_str();
        rec[bootmk_slot::output] = out.c_str();
        return zet_boot_make_file_v3(rec);
    }
};

TEST_F(boot_package, source_ddr_table_must_lie_inside_the_source_behind_the_header)
{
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
        make_source(c.table, c.data, c.count);
        EXPECT_EQ(reassemble(), ZET_E_BOOTMK_SOURCE_DDR);
        EXPECT_FALSE(zt::exists(path("out.img")));
    }

    // Kept as they are: an entry without the magic (never encrypted) need not be whole blocks, and
    // the copied front is padded to whole 16384-byte units before the stages.
    make_source({{16384, 16384}, {32768, 100, false}}, 32768);
    ASSERT_EQ(reassemble(), 0);
    const bytes src = zt::read_file(path("src.img")), out = zt::read_file(path("out.img"));
    ASSERT_EQ(out.size(), hdr_at + hdr_size + 32768);
    EXPECT_EQ(bytes(out.begin() + hdr_at + hdr_size, out.begin() + hdr_at + hdr_size + 16484),
              bytes(src.begin() + hdr_at + hdr_size, src.begin() + hdr_at + hdr_size + 16484));
    for (int n = 0; n < 4; ++n) EXPECT_EQ(get_le64(&out[hdr_at + 32 + 40 * n + 16]), 49152u) << n;
}

TEST_F(boot_package, side_files_are_removed_when_the_upgrade_signature_fails)
{
    zt::write_file(path("img"), zt::pattern_bytes(hdr_at + 1000, 42));
    const std::string img = path("img"), key = zt::fixture("keys/rsa2048.k2a"), usb = path("usb");
    zt::write_file(usb, zt::pattern_bytes(300, 43));
    const char* plain[uboot_slot::count] = {img.c_str(), nullptr, usb.c_str()};
    ASSERT_EQ(zet_uboot_process(plain, 0), 0);
    EXPECT_EQ(zt::read_file(img + ".usb.bl2"), zt::read_file(usb));
    EXPECT_EQ(zt::file_size(img + ".usb.tpl"), 1000);
    EXPECT_EQ(zt::file_size(img + ".sd.bin"), (long long)(512 + hdr_at + 1000));

    // A key file is not a key package: no upgrade signature, so no image and no side files.
    const char* keyed[uboot_slot::count] = {img.c_str(), key.c_str(), nullptr};
    EXPECT_NE(zet_uboot_process(keyed, 0), 0);
    for (const char* s : {".usb.bl2", ".usb.tpl", ".sd.bin"}) EXPECT_FALSE(zt::exists(img + s)) << s;
    EXPECT_EQ(zt::file_size(img), (long long)(hdr_at + 1000));
}

}  // namespace
