// SPDX-License-Identifier: Apache-2.0
// The DDR table of a boot loader's package header, as the assembler writes it and the checks and
// --info read it: each area bound by the digest of its entry, and a count or an offset from the
// file never read past the header or the file.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "format/boot_loader.h"
#include "format/ddr_firmware.h"
#include "format/description.h"
#include "support/test_support.h"
#include "util/le_bytes.h"
#include "verify/verify_errors.h"

namespace {

using zt::bytes;

// A DDR firmware file: its digest, the "@DFM" descriptor, then `data_size` bytes of data.
bytes ddr_file(size_t data_size, uint8_t seed)
{
    bytes f(ddr_file::data, 0);
    put_le32(f.data() + ddr_file::descriptor + ddr_entry::magic, fip_hdr::ddr_magic_value);
    for (size_t i = 4; i < ddr_entry::size; ++i) f[ddr_file::descriptor + i] = uint8_t(seed + i);
    const bytes data = zt::pattern_bytes(data_size, seed);
    f.insert(f.end(), data.begin(), data.end());
    zet_sha256_digest(f.data() + ddr_file::descriptor, f.size() - ddr_file::descriptor, f.data() + ddr_file::digest);
    return f;
}

// The digest of a digest-only package header, made again over a changed header.
void redigest(bytes& image)
{
    uint8_t* h = image.data() + boot_image::header_at;
    zet_sha256_digest(h + fip_hdr::signed_from, fip_hdr::digest - fip_hdr::signed_from, h + fip_hdr::digest);
}

class ddr_table : public zt::scratch_test {
protected:
    void SetUp() override
    {
        zt::scratch_test::SetUp();
        zt::make_digest_only_boot_loader(dir());
        const bytes bl2 = zt::read_file(path("bl2.pkg"));
        const bytes first = ddr_file(20000, 3), second = ddr_file(100, 9);
        zet_boot_make_request req;
        req.bl2 = bl2;
        req.ddr_files = {first, second};
        req.ddr_names = {"first.fw", "second.fw"};
        zet_boot_image made;
        ASSERT_EQ(zet_boot_make(req, zt::fill(), made, zet_reporter::quiet()), 0);
        image = made.image;
    }

    uint8_t* entry(size_t i) { return image.data() + boot_image::header_at + fip_hdr::ddr_entries + i * ddr_entry::size; }

    bytes image;
};

TEST_F(ddr_table, the_assembler_lays_out_each_area_in_whole_units_behind_the_header)
{
    const zet_package_header_view header(image.data() + boot_image::header_at);
    ASSERT_EQ(header.ddr_listed(), 2u);
    EXPECT_EQ(header.ddr_area_at(0), boot_image::min_size);
    EXPECT_EQ(header.ddr_area_size(0), 2 * boot_image::area_unit) << "20000 bytes take two units";
    EXPECT_EQ(header.ddr_area_at(1), boot_image::min_size + 2 * boot_image::area_unit);
    EXPECT_EQ(header.ddr_area_size(1), boot_image::area_unit);
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(zet_ddr_area_check(image, header.ddr_entry_at(i), nullptr, nullptr), 0) << i;
    zet_artefact_result result;
    EXPECT_EQ(zet_digest_only_boot_check(image, result), 0) << result.failed_part();
}

TEST_F(ddr_table, a_damaged_table_or_area_fails_the_part_that_holds_it)
{
    const struct {
        const char* name;
        std::function<void(bytes&)> damage;
        std::string part;
        int code;
    } cases[] = {
        {"a data byte of the second area", [&](bytes& b) { b[boot_image::min_size + 2 * boot_image::area_unit + 5] ^= 1; },
         "DDR area 1", ZET_E_SIGCHK_DDR_DIGEST},
        {"more entries than the header holds",
         [&](bytes& b) {
             put_le16(b.data() + boot_image::header_at + fip_hdr::ddr_count, uint16_t(ddr_entry::max_count + 1));
             redigest(b);
         },
         "package header", ZET_E_SIGCHK_DDR_TABLE},
        {"an area that starts past the end of the file",
         [&](bytes& b) {
             put_le32(b.data() + boot_image::header_at + fip_hdr::ddr_entries + ddr_entry::offset, 0x7FFFFFF0u);
             redigest(b);
         },
         "DDR area 0", ZET_E_SIGCHK_DDR_RANGE},
        {"an area that runs past the end of the file",
         [&](bytes& b) {
             put_le32(b.data() + boot_image::header_at + fip_hdr::ddr_entries + ddr_entry::size + ddr_entry::area_size,
                      0xFFFFFFF0u);
             redigest(b);
         },
         "DDR area 1", ZET_E_SIGCHK_DDR_RANGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bytes b = image;
        c.damage(b);
        zet_artefact_result result;
        EXPECT_EQ(zet_digest_only_boot_check(b, result), c.code);
        EXPECT_EQ(std::string(result.failed_part()), c.part);

        // --info lists what it can of the same image and reads nothing past the header or the file.
        zet_info_report report;
        zet_boot_loader_describe(b, false, zet_info_keys{}, report,
                                 [](std::span<const uint8_t>, const zet_info_keys&, zet_info_report&, const char*) {});
        size_t ddr_parts = 0;
        for (const auto& p : report.parts) ddr_parts += p.name.starts_with("DDR firmware ");
        EXPECT_LE(ddr_parts, ddr_entry::max_count);
    }
}

}  // namespace
