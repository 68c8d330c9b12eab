// Signing a keymax pair, and the checks that a key is one of a matrix's four keys.
#pragma once

/** Path record slots of --keysig / --keysig3. */
namespace keysig_slot {
enum : int { rkey1, rkey2, rkey3, rkey4, ukey1, ukey2, ukey3, ukey4, skey, output, level, count };
}

/**
 * Builds the root and user matrices of hash-only records from key slots 0-7 and writes the signed
 * keymax file (2264 bytes) to slot 9, signed with slot 8, which must be one of the root keys.
 */
int zet_key_max_sig_v3(const char* const path[keysig_slot::count]);

/**
 * Signs the contents of `in` (the unsigned pair) with the root key `key` into the signed keymax
 * file `out`: 16 zero bytes, then the 2248-byte signed image.
 */
int zet_signature_file_fix_v3(const char* in, const char* key, const char* out);

/**
 * 0 when the third-generation digest of the key at `key_path` is one of the record digests of the
 * selected matrix (keymax::root or keymax::user) of the keymax file (416 or 2264 bytes); `position`
 * (when given) receives the matching record's index. The key must load and pass its self-check.
 */
int zet_sig_key_check_v3(const char* keymax_path, const char* key_path, int selector, int* position);

/** The second-generation twin (compares the second-generation digest). */
int zet_sig_key_check(const char* keymax_path, const char* key_path, int selector);
