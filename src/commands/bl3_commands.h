// SPDX-License-Identifier: Apache-2.0
// Handlers of the BL3x commands: --bl3enc (an encrypted BL3x file), --bl3sig and --bl3sig3 (a
// third-generation BL3x image). They read the files named, load the keys, hand the bytes to the
// BL3x modules of format/ and commit what those make through the output writer.
#pragma once

#include <iterator>

#include "commands/command_line.h"
#include "crypto/bulk_io.h"
#include "util/reporter.h"

/** Path record of zet_bl3_enc_file (the --bl3enc option table). */
namespace bl3enc_slot {
enum : int {
    input,       ///< payload file (required)
    aeskey,      ///< AES key file, 32 bytes or a 6976-byte key package (optional; ignored when absent)
    output,      ///< output path; default "<input>.enc"
    uclcompact,  ///< accepted, not used
    compress,    ///< "lz4" stores the payload in its LZ4C form
    count
};
}

/** Path record of zet_bl3_sign_files (the --bl3sig option table). */
namespace bl3sig_slot {
enum : int {
    input,       ///< payload file (required)
    zetuserkey,  ///< key package or key file: preferred key-record source, fallback signing key
    userkey,     ///< key file: preferred signing key, fallback key-record source
    output,      ///< output path (required)
    skipsector,  ///< accepted, not used
    level,       ///< accepted, not used
    type,        ///< image type name, required in signed mode
    compress,    ///< "lz4" stores the payload in its LZ4C form
    count
};
}

/** --bl3enc --input F [--aeskey F] [--output F] [--uclcompact X] [--compress lz4] */
int zet_bl3_enc(const zet_command_line& line, const zet_reporter& reporter);

/** The options of --bl3enc, in the order of bl3enc_slot. */
inline constexpr zet_option bl3enc_options[] = {{"input", 1}, {"aeskey"}, {"output"}, {"uclcompact"}, {"compress"}};
static_assert(std::size(bl3enc_options) == bl3enc_slot::count);

/**
 * --bl3sig --input F [--zetuserkey F] [--userkey F] [--output F] [--skipsector X] [--level X]
 *          [--type T] [--compress lz4]
 * Default output "<input>.sig" when a key file exists, else "<input>.pkg" (unsigned image).
 */
int zet_bl3_sig(const zet_command_line& line, const zet_reporter& reporter);

/** --bl3sig3: as --bl3sig without --compress; default output "<input>.sig". */
int zet_bl3_sig_v3(const zet_command_line& line, const zet_reporter& reporter);

/** The options of --bl3sig, in the order of bl3sig_slot. */
inline constexpr zet_option bl3sig_options[] = {{"input", 1}, {"zetuserkey"}, {"userkey"}, {"output"},
                                                {"skipsector"}, {"level"},    {"type"},    {"compress"}};
static_assert(std::size(bl3sig_options) == bl3sig_slot::count);
/** The options of --bl3sig3: every one of --bl3sig but --compress, so it never compresses. */
inline constexpr zet_option bl3sig3_options[] = {{"input", 1}, {"zetuserkey"}, {"userkey"},
                                                 {"output"},   {"skipsector"}, {"level"}, {"type"}};
static_assert(std::size(bl3sig3_options) == bl3sig_slot::compress);

/**
 * The refusal of --bl3enc: 0 when `input` is a plain payload to encrypt, or ZET_E_BL3ENC_ENCRYPTED,
 * _BL3_IMAGE, _STAGE_FILE (one of the program's own outputs: an encrypted BL3x file, a BL3x image,
 * a signed stage file, plain or encrypted under `aes_key` when given) or _LZ4C (a damaged LZ4C
 * form) with a note naming `name`, after a line on `reporter` saying what was found.
 */
int zet_bl3_enc_check_input(const zet_bulk_source& input, const uint8_t* aes_key, const char* name,
                            const zet_reporter& reporter = zet_reporter());

/**
 * The encryption of files: the key replaced by the last 32 bytes of an existing AES key file. An
 * input that is signed or encrypted already is refused (zet_bl3_enc_check_input()). The output
 * holds the AES key in plain, so it is created with mode 0600.
 */
int zet_bl3_enc_file(const char* const path[bl3enc_slot::count], const zet_reporter& reporter = zet_reporter());

/**
 * Third-generation image of files (the --bl3sig option table), streamed from the input into the
 * output: signed when a key file is named (slot type then names the image type), unsigned when
 * none is; a named key file that does not exist fails. Draws from the run's fill source, marking
 * zet_draw_point::bl3_image first. The output is committed whole or not at all.
 */
int zet_bl3_sign_files(const char* const path[bl3sig_slot::count], const zet_reporter& reporter = zet_reporter());
