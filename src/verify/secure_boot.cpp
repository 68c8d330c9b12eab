// The two secure-boot checks: the common start (pattern, BL2 area, BL2 chain) and the walk over
// the FIP header and its entries of either generation.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "efuse/efuse_crypt.h"
#include "util/crypto.h"
#include "util/file_handle.h"
#include "util/guards.h"
#include "util/le_bytes.h"
#include "util/options.h"
#include "verify/sig_check.h"
#include "verify/verify_errors.h"

namespace {

// What the common start leaves for the FIP checks. The key material is wiped and the module
// state cleared when the check ends, whichever way.
struct boot_check {
    std::vector<uint8_t> file;
    uint8_t aes[sigchk::aes_record] = {};
    uint8_t root_hash[32] = {};

    boot_check() = default;
    boot_check(const boot_check&) = delete;
    boot_check& operator=(const boot_check&) = delete;
    ~boot_check()
    {
        g_pBL2 = g_pFIPHdr = g_pFIPHdrv3 = g_pAESKey = g_pRootKeyHash = nullptr;
        explicit_bzero(aes, sizeof aes);
    }
};

// Decrypts the pattern into "<pattern>.raw" (a new file of mode 0600 that never outlives this
// call) and takes the AES key and the root-key hash from where the pattern generator puts them.
int read_pattern(const char* efuse, boot_check& bc)
{
    std::string raw_name;
    if (int ret = zet_make_name(raw_name, "%s.raw", efuse)) return ret;
    zet_temp_file raw;
    if (int ret = zet_temp_create_named(raw, raw_name)) return ret;
    if (int ret = zet_efuse_decrypt(efuse, raw.c_str())) return ret;

    uint8_t pattern[sigchk::pattern_size + 1];
    size_t got = 0;
    {
        zet_file_ptr f = zet_open(raw.c_str(), "rb");
        if (!f) return ZET_E_SIGCHK_PATTERN;
        got = fread(pattern, 1, sizeof pattern, f.get());
    }
    raw.remove_now();
    int ret = ZET_E_SIGCHK_PATTERN;
    if (got == sigchk::pattern_size) {
        std::memcpy(bc.aes, pattern + sigchk::pattern_aes_key, 32);  // the IV stays zero
        std::memcpy(bc.root_hash, pattern + sigchk::pattern_root_hash, 32);
        ret = 0;
    }
    explicit_bzero(pattern, sizeof pattern);
    return ret;
}

int read_boot_loader(const char* uboot, std::vector<uint8_t>& file)
{
    const long long size = zet_file_size(uboot);
    if (size < 0) return ZET_E_SIGCHK_UBOOT_READ;
    if (uint64_t(size) < sigchk::bl2_area) {
        printf("zet log : boot loader %s holds %lld bytes, less than its %zu-byte BL2 area!\n", uboot, size,
               sigchk::bl2_area);
        return ZET_E_SIGCHK_UBOOT_SHORT;
    }
    if (uint64_t(size) > sigchk::max_file) {
        printf("zet log : boot loader %s is larger than 1 GiB!\n", uboot);
        return ZET_E_SIGCHK_UBOOT_LARGE;
    }
    try {
        file.assign(size_t(size), 0);
    } catch (const std::bad_alloc&) {
        return ZET_E_SIGCHK_UBOOT_READ;
    }
    zet_file_ptr f = zet_open(uboot, "rb");
    if (!f || fread(file.data(), 1, file.size(), f.get()) != file.size()) return ZET_E_SIGCHK_UBOOT_READ;
    return 0;
}

// Steps shared by both generations, up to and including the BL2 chain check.
int common_start(const char* const path[sigchk_slot::count], boot_check& bc)
{
    const char* efuse = path[sigchk_slot::efuse];
    const char* uboot = path[sigchk_slot::uboot];
    if (!zet_file_exists(efuse)) return ZET_E_SIGCHK_EFUSE;
    if (!zet_file_exists(uboot)) return ZET_E_SIGCHK_UBOOT;
    if (int ret = read_pattern(efuse, bc)) return ret;
    if (int ret = read_boot_loader(uboot, bc.file)) return ret;

    uint8_t* buf = bc.file.data();
    {
        zet_aes256_cbc aes;
        uint8_t iv[16];
        std::memcpy(iv, bc.aes + 32, sizeof iv);
        if (aes.set_key(bc.aes, false) != 0 || aes.crypt(iv, buf, buf, sigchk::bl2_area) != 0)
            return ZET_E_SIGCHK_BL2_AES;
    }

    uint8_t hash[32];
    if (int ret = zet_load_sha2_from_keymax(buf, hash, keymax::root)) return ret;
    if (std::memcmp(hash, bc.root_hash, sizeof hash) != 0) return ZET_E_SIGCHK_ROOT_HASH;

    uint32_t entry = 1;
    const uint8_t* signer = nullptr;
    int ret =
        zet_sig_check_chain(buf + sigchk::bl2_image, sigchk::bl2_area - sigchk::bl2_image, nullptr, &entry, &signer);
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

    g_pBL2 = buf;
    g_pAESKey = bc.aes;
    g_pRootKeyHash = bc.root_hash;
    return 0;
}

// Where an entry's data lies in the file: `base` + its offset, all of it inside the file.
bool locate_entry(boot_check& bc, uint64_t base, uint64_t offset, uint64_t size, uint8_t*& at)
{
    const uint64_t file = bc.file.size();
    if (base > file || offset > file - base || size > file - base - offset) return false;
    at = bc.file.data() + base + offset;
    return true;
}

// Checks every present entry of a table; an entry that fails fails the command.
template <typename Check>
int check_entries(boot_check& bc, const uint8_t* table, size_t count, size_t stride, uint64_t base, Check check)
{
    bool failed = false;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* e = table + i * stride;
        const uint64_t size = get_le64(e + fip_entry::size);
        if (size == 0) continue;
        printf("%s", zet_sig_entry_name(get_le32(e + fip_entry::uuid)));
        uint8_t* at = nullptr;
        if (!locate_entry(bc, base, get_le64(e + fip_entry::offset), size, at)) {
            printf("zet log : entry lies outside the boot loader!\n");
            failed = true;
            continue;
        }
        if (check(at, size_t(size), int(i)) != 0) failed = true;
    }
    return failed ? ZET_E_SIGCHK_ENTRY_FAILED : 0;
}

}  // namespace

int zet_secure_boot(const char* const path[sigchk_slot::count])
{
    boot_check bc;
    if (int ret = common_start(path, bc)) return ret;
    uint8_t* fip = bc.file.data() + sigchk::fip_at;
    g_pFIPHdr = fip;
    printf("\nFIP HDR ");
    if (int ret = zet_sig_check_buffer(fip, bc.file.size() - sigchk::fip_at, -1)) return ret;
    return check_entries(bc, fip + fip_v2::entries, fip_v2::entry_count, fip_v2::entry_size,
                         sigchk::fip_at - fip_v2::entry_base, zet_sig_check_buffer);
}

int zet_secure_boot_v3(const char* const path[sigchk_slot::count])
{
    boot_check bc;
    if (int ret = common_start(path, bc)) return ret;
    uint8_t* hdr = bc.file.data() + sigchk::fip_at;
    g_pFIPHdrv3 = hdr;
    printf("\nFIP HDR ");
    if (int ret = zet_sig_check_buffer_v3(hdr, bc.file.size() - sigchk::fip_at, -1)) return ret;
    return check_entries(bc, hdr + fip_v3::entries, fip_v3::entry_count, fip_v3::entry_size, sigchk::fip_at,
                         zet_sig_check_buffer_v3);
}
