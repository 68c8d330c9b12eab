// SPDX-License-Identifier: Apache-2.0
// The upgrade signature on files: the key package read for it, the block appended to an output
// being written or to a file in place, and the block at a file's end verified.
#pragma once

#include "format/upgrade_signature.h"
#include "util/reporter.h"

struct zet_key_package;
class zet_output_file;

/** Path record of zet_upgrade_sig_file (the --upgsig option table). */
namespace upgsig_slot {
enum : int {
    file,        ///< the file to sign (the block is appended) or to verify (required)
    zetuserkey,  ///< key package, exactly 6976 bytes (required)
    option,      ///< "chk" verifies the block at the end of the file; anything else, or null, signs
    count
};
}

/** The option value that selects verify mode. */
constexpr const char* zet_upgrade_verify_word = "chk";

/**
 * Reads the key package at `path` whole and loads its user key: ZET_E_UPG_PACKAGE_SIZE when the
 * file is not 6976 bytes, `code` with a note when it cannot be read or holds no key. Unlike
 * zet_key_package_load() it does not check the user key against the keymax: the commands that sign
 * with the upgrade signature never did, and the check's own draws would move every number drawn
 * after it.
 */
int zet_upgrade_package_load(const char* path, zet_key_package& pkg, int code);

/**
 * Appends the upgrade signature of everything `out` holds so far (it is read back from the
 * start) to its end. Returns 0, a code of zet_upgrade_sig_block(), or `code` with a note.
 */
int zet_append_upgrade_sig(zet_output_file& out, zet_key_package& pkg, zet_fill_source& fill, int code);

/**
 * Signs or verifies with the upgrade signature: slot option "chk" verifies, any other word or none
 * signs (the boot loader processing passes "sig"). Sign mode appends the sealed block with one
 * write and a sync; a block that could not be written whole is cut off again, so a failure leaves
 * the file as it was. Verify mode only reads, so a read-only file works: it checks the first
 * key-length bytes of the last 512 (bytes 0 .. 111 lie in them for every supported key) against
 * the file before them and says one "zet log: ... corrupt!" message for the first mismatch on
 * `reporter`. Returns 0, the key loader's or root-key hash's code, or a ZET_E_UPG_* code.
 */
int zet_upgrade_sig_file(const char* const path[upgsig_slot::count], const zet_reporter& reporter = zet_reporter());
