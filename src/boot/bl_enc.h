// Encrypting signed BL2, BL30 and BL40 files with the device's AES key.
#pragma once

/** Path record slots of the stage encryptors (--bl2enc, --bl2enc3, --bl30enc, --bl40enc). */
namespace blenc_slot {
enum : int { input, aeskey, output, level, count };
}

/**
 * Copies the signed BL2 file of slot 0 to slot 2 (default: the input name followed by ".enc") and
 * encrypts the copy's first 65536 bytes as one AES-256-CBC chain with a zero IV. The key is the
 * last 32 bytes of slot 1: a 32-byte key file or a 6976-byte key package.
 * Returns 0 or the failing step's code; a failed run leaves no output file.
 */
int zet_bl2_enc_file(const char* const path[blenc_slot::count]);

/**
 * As zet_bl2_enc_file for a signed BL30 (kind 0x30) or BL40 (kind 0x40) file: the whole copy is
 * encrypted in independent 2048-byte AES-256-CBC units with zero IVs, BL40's under the key
 * SHA-256(first 16 key bytes).
 */
int zet_bl30_bl40_enc_file(const char* const path[blenc_slot::count], int kind);
