// SPDX-License-Identifier: Apache-2.0
#include "format/ddr_firmware.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "crypto/crypto.h"
#include "format/boot_errors.h"
#include "util/failure.h"
#include "util/le_bytes.h"
#include "verify/verify_errors.h"

namespace {

// Validates DDR firmware files, packs their data into the areas of a boot loader image, and checks
// such an area against its table entry. Collecting runs the file check on each file first, because
// its later subtractions and copies rely on the minimum size proved there. An entry's offset
// counts from the package header, so the area check adds the header's own place in the file. Both
// sides hash the plain, zero-padded area, which lets one recorded digest serve clear and encrypted
// images.
long long round_up(long long n, long long unit) { return (n + unit - 1) / unit * unit; }

}  // namespace

// One that is not a DDR firmware file is refused: left out, the boot loader would come up without
// the DDR training it was built for.
int zet_ddr_file_check(std::span<const uint8_t> file, const char* name)
{
    // Must come first: the reads and the size subtraction below rely on it. A file of exactly this
    // length passes and carries no training data.
    if (file.size() < ddr_file::data)
        return zet_boot_fail_size(ZET_E_BOOTMK_DDR_SHORT, "not a DDR firmware file (SHA-256, then a 64-byte @DFM descriptor)",
                                  ddr_file::data, file.size(), true, name);
    const uint32_t magic = get_le32(file.data() + ddr_file::descriptor + ddr_entry::magic);
    if (magic != fip_hdr::ddr_magic_value) {
        char found[16];
        snprintf(found, sizeof found, "0x%08x", magic);
        return zet_fail_what(ZET_E_BOOTMK_DDR_MAGIC,
                             std::string("not a DDR firmware file: expected its descriptor at offset 32 to begin "
                                         "with @DFM, found the word ") + found,
                             name);
    }
    uint8_t digest[32];
    // The hash covers the descriptor as well as the data, so a changed descriptor field is caught
    // too.
    zet_sha256_digest(file.data() + ddr_file::descriptor, file.size() - ddr_file::descriptor, digest);
    if (memcmp(digest, file.data() + ddr_file::digest, sizeof digest) != 0)
        return zet_fail_what(ZET_E_BOOTMK_DDR_DIGEST,
                             "a damaged DDR firmware file: expected its first 32 bytes to be the SHA-256 of the " +
                                 std::to_string(file.size() - ddr_file::descriptor) +
                                 " bytes behind them, found another digest",
                             name);
    return 0;
}

int zet_ddr_files_collect(const std::vector<std::span<const uint8_t>>& files, const std::vector<const char*>& names,
                          uint8_t* hdr, std::vector<uint8_t>& areas)
{
    uint16_t count = 0;
    long long offset = fip_hdr::size;
    for (size_t i = 0; i < files.size(); ++i) {
        const std::span<const uint8_t> file = files[i];
        const char* name = i < names.size() ? names[i] : "";
        if (int ret = zet_ddr_file_check(file, name)) return ret;
        // Tested before the entry is written, so a surplus file cannot write past the table;
        // exactly max_count files still pass.
        if (count == ddr_entry::max_count) return ZET_E_BOOTMK_TOO_LARGE;
        // Rounds up to whole units: with a unit of 512, 1000 bytes would take 1024, and 1024 would
        // stay 1024.
        const long long area = round_up((long long)(file.size() - ddr_file::data), boot_image::area_unit);
        if (offset + area > boot_image::max_size)
            return zet_fail_what(ZET_E_BOOTMK_DDR_TOO_LARGE,
                                 "a DDR firmware file too large for the image: its area of " + std::to_string(area) +
                                     " bytes would end at header offset " + std::to_string(offset + area) +
                                     ", beyond the 2 GiB an image holds",
                                 name);
        const size_t at = areas.size();
        areas.resize(at + size_t(area), 0);
        // A file of descriptor alone has an empty area; an empty vector may have no address.
        if (file.size() > ddr_file::data)
            memcpy(areas.data() + at, file.data() + ddr_file::data, file.size() - ddr_file::data);

        uint8_t* e = hdr + fip_hdr::ddr_entries + count * ddr_entry::size;
        // The descriptor is copied whole first; offset, area size and digest then overwrite their
        // fields in the copy, so this order matters.
        memcpy(e, file.data() + ddr_file::descriptor, ddr_entry::size);
        put_le32(e + ddr_entry::offset, uint32_t(offset));
        put_le32(e + ddr_entry::area_size, uint32_t(area));
        // Hashes the padded area, not the file's data, since the area check hashes area_size
        // bytes.
        zet_sha256_digest(areas.data() + at, size_t(area), e + ddr_entry::digest);
        offset += area;
        ++count;
    }
    // Written only after all files passed; an earlier return leaves entries and areas partly
    // filled, without this magic and count.
    put_le32(hdr + fip_hdr::ddr_magic, fip_hdr::ddr_magic_value);
    put_le16(hdr + fip_hdr::ddr_count, count);
    return 0;
}

int zet_ddr_area_check(std::span<const uint8_t> file, const uint8_t* entry, const uint8_t* aes, bool* opened)
{
    if (opened) *opened = false;
    // Widened to 64 bits before adding, so a large offset cannot wrap around.
    const uint64_t at = boot_image::header_at + uint64_t(get_le32(entry + ddr_entry::offset));
    const uint64_t size = get_le32(entry + ddr_entry::area_size);
    if (at > file.size() || size > file.size() - at) return ZET_E_SIGCHK_DDR_RANGE;
    const uint8_t* want = entry + ddr_entry::digest;
    uint8_t digest[32];
    zet_sha256_digest(file.data() + at, size_t(size), digest);
    if (std::memcmp(digest, want, sizeof digest) == 0) return 0;
    // A signed boot loader of --bootsig carries its DDR areas encrypted, each one chain from a zero
    // IV; the digest is that of the plain area either way.
    if (!aes || size % 16) return ZET_E_SIGCHK_DDR_DIGEST;
    // Decrypts a copy, leaving the caller's file bytes as they are; the size is a multiple of 16
    // here.
    std::vector<uint8_t> plain(file.begin() + long(at), file.begin() + long(at + size));
    const bool ok = zet_aes256_cbc_decrypt_record(aes, plain.data(), plain.size()) == 0;
    if (ok) zet_sha256_digest(plain.data(), plain.size(), digest);
    // Wipes the decrypted copy before either return.
    explicit_bzero(plain.data(), plain.size());
    if (!ok || std::memcmp(digest, want, sizeof digest) != 0) return ZET_E_SIGCHK_DDR_DIGEST;
    if (opened) *opened = true;
    return 0;
}
