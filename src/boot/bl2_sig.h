// Signing the boot stages that share the signed-image form of BL2: BL2 itself and the
// co-processor images BL30 and BL40.
#pragma once

#include <cstdint>

/** Path record slots of the stage signers (--bl2sig, --bl2sig3, --bl30sig, --bl40sig). */
namespace bl2sig_slot {
enum : int { input, zetuserkey, userkey, keymax, aeskey, output, efuse, skipsector, level, count };
}

/** Sizes of a signed stage file. */
namespace signed_stage {
constexpr uint32_t payload_room = 0xF000;  // 61440: BL2's fixed payload, the BL30/BL40 limit
constexpr uint32_t payload_at = 4096;      // file offset of the payload in every signed stage file
constexpr uint32_t bl2_file_size = payload_at + payload_room;  // 65536
constexpr uint32_t payload_unit = 512;     // BL30/BL40 payloads are whole sectors
constexpr int kind_bl30 = 0x30;
constexpr int kind_bl40 = 0x40;
}  // namespace signed_stage

/**
 * Signs the BL2 binary of slot 0 into a signed BL2 file of 65536 bytes: 16 random bytes, in key
 * mode the signed keymax (from slot 1's key package, or slot 3), the signed image with the user
 * key's record, and the payload (the first 61440 bytes of the binary, or of the payload of an
 * input that is itself a signed BL2 file) at 4096.
 * Key mode: slot 1 set, or slots 2 and 3 both set; the image is signed with PKCS#1 v1.5 over
 * SHA-256. Otherwise digest-only mode: the SHA-256 digest stands in the signature slot, and
 * slot 7 (hexadecimal, above 4 counts as 4) gives the 512-byte sectors it leaves out.
 * Output: slot 5, or the input name followed by ".encrypt" (key mode) or ".pkg".
 * Returns 0 or the failing step's code; a failed run leaves no output file.
 */
int zet_bl2_sig_file_v3(const char* const path[bl2sig_slot::count]);

/** The same signer under the name the USB BL2 branch of the boot loader signing calls. */
int zet_bl2_sig_file(const char* const path[bl2sig_slot::count]);

/**
 * Signs a BL30 (kind 0x30) or BL40 (kind 0x40) image like zet_bl2_sig_file_v3, with a payload of
 * the input's length rounded up to 512 bytes (R, at most 61440): the file is 4096 + R bytes.
 */
int zet_bl30_bl40_sig_file(const char* const path[bl2sig_slot::count], int kind);
