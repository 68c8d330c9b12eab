// The two secure-boot checks over a boot loader held in memory: the common start (BL2 area and
// its chain) and the walk over the FIP header and its entries of either generation.
#include <cstdio>
#include <cstring>
#include <span>

#include "util/crypto.h"
#include "util/le_bytes.h"
#include "verify/sig_check.h"
#include "verify/verify_errors.h"

namespace {

// Steps shared by both generations, up to and including the BL2 chain check.
int common_start(const zet_sigchk_keys& keys, std::span<uint8_t> file, zet_sigchk_state& st)
{
    if (file.size() < boot_image::bl2_area) return ZET_E_SIGCHK_UBOOT_SHORT;
    uint8_t* buf = file.data();
    {
        zet_aes256_cbc aes;
        uint8_t iv[16];
        std::memcpy(iv, keys.aes + 32, sizeof iv);
        if (aes.set_key(keys.aes, false) != 0 || aes.crypt(iv, buf, buf, boot_image::bl2_area) != 0)
            return ZET_E_SIGCHK_BL2_AES;
    }

    uint8_t hash[32];
    if (int ret = zet_load_sha2_from_keymax(buf, hash, keymax::root)) return ret;
    if (std::memcmp(hash, keys.root_hash, sizeof hash) != 0) return ZET_E_SIGCHK_ROOT_HASH;

    uint32_t entry = 1;
    const uint8_t* signer = nullptr;
    int ret = zet_sig_check_chain(buf + sigchk::bl2_image, boot_image::bl2_area - sigchk::bl2_image, nullptr, &entry,
                                  &signer);
    printf("zet log : BL2 check=%d entry=0x%x\n", ret, entry);
    if (ret) return ret;
    // A chain that ends on a digest-only image proves nothing about who made BL2, and the FIP
    // checks trust the BL2 key only as far as the chain verified it.
    if (!signer) {
        printf("zet log : BL2 is not signed by a listed user key!\n");
        return ZET_E_SIGCHK_BL2_UNSIGNED;
    }
    if (signer != buf + sigchk::bl2_key) {
        printf("zet log : BL2 key data is not the key that signed BL2!\n");
        return ZET_E_SIGCHK_BL2_KEY;
    }

    st.bl2 = buf;
    st.aes = keys.aes;
    st.root_hash = keys.root_hash;
    return 0;
}

// Where an entry's data lies in the file: `base` + its offset, all of it inside the file.
bool locate_entry(std::span<uint8_t> file, uint64_t base, uint64_t offset, uint64_t size, uint8_t*& at)
{
    const uint64_t end = file.size();
    if (base > end || offset > end - base || size > end - base - offset) return false;
    at = file.data() + base + offset;
    return true;
}

// Checks every present entry of a table; an entry that fails fails the command.
template <typename Check>
int check_entries(std::span<uint8_t> file, const uint8_t* table, size_t count, uint64_t base, Check check)
{
    bool failed = false;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* e = table + i * sizeof(fip_toc_entry);
        const uint64_t size = get_le64(e + offsetof(fip_toc_entry, size));
        if (size == 0) continue;
        printf("%s", zet_sig_entry_name(get_le32(e + offsetof(fip_toc_entry, uuid))));
        uint8_t* at = nullptr;
        if (!locate_entry(file, base, get_le64(e + offsetof(fip_toc_entry, offset)), size, at)) {
            printf("zet log : entry lies outside the boot loader!\n");
            failed = true;
            continue;
        }
        if (check(at, size_t(size), int(i)) != 0) failed = true;
    }
    return failed ? ZET_E_SIGCHK_ENTRY_FAILED : 0;
}

int check_v2(zet_sigchk_state& st, std::span<uint8_t> file)
{
    uint8_t* fip = file.data() + boot_image::header_at;
    printf("\nFIP HDR ");
    if (int ret = zet_sig_check_buffer(st, fip, file.size() - boot_image::header_at, -1)) return ret;
    st.fip_v2 = fip;
    return check_entries(file, fip + fip_v2::entries, fip_v2::entry_count, boot_image::header_at - fip_v2::entry_base,
                         [&](uint8_t* d, size_t size, int index) { return zet_sig_check_buffer(st, d, size, index); });
}

int check_v3(zet_sigchk_state& st, std::span<uint8_t> file)
{
    uint8_t* hdr = file.data() + boot_image::header_at;
    printf("\nFIP HDR ");
    if (int ret = zet_sig_check_buffer_v3(st, hdr, file.size() - boot_image::header_at, -1)) return ret;
    st.fip_v3 = hdr;
    return check_entries(file, hdr + fip_hdr::image_entries, boot_image::stages, boot_image::header_at,
                         [&](uint8_t* d, size_t size, int index) { return zet_sig_check_buffer_v3(st, d, size, index); });
}

}  // namespace

int zet_secure_boot_check(const zet_sigchk_keys& keys, std::span<uint8_t> image, bool v3)
{
    zet_sigchk_state st;
    if (int ret = common_start(keys, image, st)) return ret;
    return v3 ? check_v3(st, image) : check_v2(st, image);
}
