// SPDX-License-Identifier: Apache-2.0
#include "format/artefact_check.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "format/package_header.h"
#include "format/boot_stage_entry.h"
#include "format/bl3x_image.h"
#include "format/bl3x_encrypted.h"
#include "format/image_errors.h"
#include "format/secure_kernel_image.h"
#include "format/signed_binary.h"
#include "format/signed_stage.h"
#include "format/key_package.h"
#include "format/key_record.h"
#include "format/keymax.h"
#include "keys/signer.h"
#include "crypto/crypto.h"
#include "util/le_bytes.h"
#include "crypto/rsa_verify.h"
#include "format/boot_loader_artefact.h"
#include "format/boot_loader_check.h"
#include "verify/verify_errors.h"

namespace {

using bytes = std::vector<uint8_t>;

}  // namespace

// Works out which kind of artefact a byte buffer holds and hands it to the check for that kind.
// Tests run from the most telling layout to the least: fixed magics first, then a signed front in
// the clear or under a trial decryption, then a leading key digest. Files with the same front are
// told apart by size. This overload only builds the stage probe that the BL3x check uses to spot
// payloads that are themselves stage files.
int zet_bl3_image_check(std::span<const uint8_t> file, const zet_artefact_keys& keys, zet_artefact_result& result,
                        const zet_reporter& reporter)
{
    zet_stage_probe probe = zet_stage_file_probe(reporter);
    return zet_bl3_image_check(file, keys, result, probe);
}

int zet_artefact_check(std::span<const uint8_t> file, const zet_artefact_keys& keys, zet_artefact_result& result,
                       const zet_reporter& reporter)
{
    const uint8_t* p = file.data();
    const size_t n = file.size();
    if (zet_android_magic_at(file)) {
        if (zet_secure_kernel_magic_at(file)) return zet_kernel_image_check(file, keys, result);
        result.kind = "Android boot image without a secure header";
        // The failure is recorded as a part as well as returned, so the result can name what
        // failed.
        result.add("header page", ZET_E_ART_UNSIGNED);
        return ZET_E_ART_UNSIGNED;
    }
    if (zet_bl3_image_front(file, nullptr)) return zet_bl3_image_check(file, keys, result, reporter);

    // Signed BL2 areas and stage files start with 16 bytes and the signed keymax, in the clear or
    // encrypted from a zero IV.
    bool stage_front = zet_signed_image_at(p, n, signed_image::front_size);
    // Two AES blocks are enough to see the magic at offset 16, since CBC opens the second block
    // with only the first ciphertext block before it. The trial works on a copy, so the file stays
    // as it was.
    if (!stage_front && keys.aes && n >= 32) {
        uint8_t head[32];
        std::memcpy(head, p, sizeof head);
        stage_front = zet_artefact_decrypt(keys.aes, head, sizeof head, sizeof head) == 0 && zet_signed_image_at(head, sizeof head, 16);
        uint8_t bl40_key[32];
        // The second candidate key is the SHA-256 of the first 16 bytes of the AES key. The copy
        // is loaded again because the first trial overwrote it.
        zet_sha256_digest(keys.aes, 16, bl40_key);
        std::memcpy(head, p, sizeof head);
        stage_front = stage_front || (zet_artefact_decrypt(bl40_key, head, sizeof head, sizeof head) == 0 &&
                                      zet_signed_image_at(head, sizeof head, 16));
    }
    // A bare signed keymax is what a signed stage file starts with, and nothing more.
    if (n == keymax::signed_file_size && zet_signed_image_at(p, n, signed_image::front_size))
        return zet_keymax_file_check(file, keys, result);
    // Both kinds share this front, so length decides: from boot_image::min_size up it is treated
    // as a boot loader, below that as a signed stage.
    if (stage_front && n >= boot_image::min_size) return zet_boot_loader_check(file, keys, result, reporter);
    if (stage_front) return zet_signed_stage_check(file, keys, result, reporter);
    // This layout is known only by the digest of the user key in its first 32 bytes, so without
    // that key it ends as unknown.
    if (keys.user_key && n >= sealed_payload::key_digest_size) {
        uint8_t digest[32];
        zet_sealed_key_digest(keys.user_key, digest);
        if (std::memcmp(digest, p, 32) == 0) return zet_binsig_check(file, keys, result);
    }
    result.kind = "unknown layout";
    return ZET_E_ART_UNKNOWN;
}
