// Encrypting signed BL2, BL30 and BL40 files with the device's AES key.
#pragma once

#include <cstdint>
#include <span>

/** Path record slots of the stage encryptors (--bl2enc, --bl2enc3, --bl30enc, --bl40enc). */
namespace blenc_slot {
enum : int { input, aeskey, output, level, count };
}

/**
 * Encrypts a signed stage file in place with the 32-byte AES key `key`. BL2 (kind 0): its first
 * 65536 bytes as one AES-256-CBC chain with a zero IV, the rest as it is. BL30 (0x30): the whole
 * file in independent 2048-byte AES-256-CBC units with zero IVs; BL40 (0x40) the same under the key
 * SHA-256(first 16 key bytes).
 * Returns 0, ZET_E_ENC_KIND, or the region encryptors' codes: ZET_E_AES_LENGTH (a BL2 file shorter
 * than 65536 bytes), ZET_E_AES_M3_ALIGN / ZET_E_AES_M4_ALIGN (not whole AES blocks).
 */
int zet_stage_encrypt(std::span<uint8_t> file, int kind, const uint8_t key[32]);

/**
 * The command edge: reads the signed stage file of slot input and the key of slot aeskey (the last
 * 32 bytes of a 32-byte key file or of a 6976-byte key package), encrypts, and commits the output
 * (slot output, default: the input name followed by ".enc"). Returns 0 or a code; a failure leaves
 * the output name as it was.
 */
int zet_stage_encrypt_files(const char* const path[blenc_slot::count], int kind);
