// SPDX-License-Identifier: Apache-2.0
#include "format/boot_loader_artefact.h"

#include <cstring>
#include <vector>

#include "format/boot_loader_check.h"
#include "format/key_record.h"
#include "verify/verify_errors.h"

int zet_boot_loader_check(std::span<const uint8_t> file, const zet_artefact_keys& keys, zet_artefact_result& result,
                          const zet_reporter& reporter)
{
    std::vector<uint8_t> d(file.begin(), file.end());
    return zet_boot_loader_check_in_place(d, keys, result, reporter);
}

int zet_boot_loader_check_in_place(std::span<uint8_t> d, const zet_artefact_keys& keys, zet_artefact_result& result,
                                   const zet_reporter& reporter)
{
    result.kind = "boot loader";
    if (!zet_artefact_keymax_part(result, keys)) return result.first_failure();
    if (!keys.aes) {
        result.add("boot chain", ZET_E_ART_NEEDS_AES);
        return result.first_failure();
    }
    zet_sigchk_keys k;
    std::memcpy(k.aes, keys.aes, sizeof k.aes);
    if (!result.add("keymax root-key hash", zet_load_sha2_from_keymax(keys.keymax.data(), k.root_hash, keymax::root)))
        return result.first_failure();
    const bool v3 = zet_sigchk_is_third_generation(k, d);
    zet_sigchk_fault fault;
    const int ret = zet_secure_boot_check(k, d, v3, keys.image_digest, &fault, reporter);
    // The part that failed and what is wrong with it come first, so a reason line can name them.
    if (ret && !fault.part.empty()) result.add(fault.part + " (" + fault.what + ")", fault.code);
    result.add("boot chain", ret);
    return result.first_failure();
}
