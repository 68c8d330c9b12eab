// SPDX-License-Identifier: Apache-2.0
// Handlers of the eFuse pattern commands (--efsgen, --efsgen3, --efsproc, --mkpsd, --mkcusid,
// --pxpproc), and the loading of the device-data key that every reader of an encrypted pattern needs.
//
// The password and customer-id patterns are 512 plain bytes for the factory programmer. They hold
// secrets in the clear, so they are written with mode 0600.
#pragma once

#include "commands/command_line.h"
#include "util/reporter.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <vector>

class zet_key_file;
class zet_fill_source;

/**
 * Loads the device-data key named by ZET_DEVICE_KEY into `key`, once per command: seal through
 * `key.signer()`, unseal with `key.key()`. The key must load as a 2048-bit key with all eight
 * numbers present and pass the private-key self-check (a sealed block the public key undoes). On
 * failure one "zet log : " line through `reporter` names the reason, and the failure note names
 * the setting (never the path or any key byte: they stay out of build logs).
 * Returns 0, ZET_E_DEVKEY_NOT_SET (variable missing or empty), ZET_E_DEVKEY_LOAD,
 * ZET_E_DEVKEY_SIZE, ZET_E_DEVKEY_INCOMPLETE or ZET_E_DEVKEY_SELF_TEST. The self-check's blocks
 * are drawn from `fill`.
 */
int zet_device_key_load(zet_key_file& key, zet_fill_source& fill, const zet_reporter& reporter);

/** Path record slots and options of --efsgen and --efsgen3. */
namespace efsgen_slot {
enum slot { zetuserkey, rootkeymax, aeskey, output, debug, level, m4zetuserkey, input, slot_count };
}
inline constexpr zet_option efsgen_options[] = {{"zetuserkey"}, {"rootkeymax"}, {"aeskey"}, {"output"},
                                                {"debug"},      {"level"},      {"m4zetuserkey"}, {"input"}};
static_assert(std::size(efsgen_options) == efsgen_slot::slot_count);

/**
 * --efsgen, --efsgen3: the encrypted pattern from keys or from --input (default "<key source>.efuse"),
 * with --debug enable also its plain 512 bytes as "<pattern file>.debug".
 */
int zet_efuse_gen(const zet_command_line& line, const zet_reporter& reporter);

/**
 * What --efsgen does between reading its pattern and writing it: encrypts `pattern` (made from keys,
 * or a ready one from `input`) under the loaded device-data key and opens the result again as the
 * factory will, before anything is kept. Returns 0 with the encrypted pattern in `encrypted`, or
 * ZET_E_EFENC_NOT_WHOLE (noted with `input`), a code of the encryption, or ZET_E_EFSGEN_UNPROVEN
 * (noted with `name`, the pattern file); `encrypted` is untouched on failure.
 */
int zet_efsgen_encrypt(std::span<const uint8_t> pattern, zet_key_file& device_key, zet_fill_source& fill,
                       std::vector<uint8_t>& encrypted, const std::string& name, const char* input);

/** Path record slots and options of --efsproc. */
namespace efsproc_slot {
enum slot { input, output, option, slot_count };
}
inline constexpr zet_option efsproc_options[] = {{"input", 1}, {"output"}, {"option"}};
static_assert(std::size(efsproc_options) == efsproc_slot::slot_count);

/**
 * --efsproc: encrypts a plain 512-byte pattern (default "<input>.efuse"; "debug" also decrypts the
 * result to "<output>.dec") or, with "decrypt", decrypts a 1024-byte one (default "<input>.dec").
 */
int zet_efuse_process(const zet_command_line& line, const zet_reporter& reporter);

/**
 * Path record slots and options of --mkpsd. The command checks --option before --output, and names
 * the missing ones in that order.
 */
namespace mkpsd_slot {
enum slot { password, output, option, slot_count };
}
inline constexpr zet_option mkpsd_options[] = {{"password", 1}, {"output", 3}, {"option", 2}};
static_assert(std::size(mkpsd_options) == mkpsd_slot::slot_count);

/**
 * --mkpsd: the password pattern with the salted, 32 times iterated SHA-224 of the 16-character
 * password; prints the salt (its only record) and the digest field.
 */
int zet_mk_password(const zet_command_line& line, const zet_reporter& reporter);

/** Path record slots and options of --mkcusid. */
namespace mkcusid_slot {
enum slot { customerid, output, slot_count };
}
inline constexpr zet_option mkcusid_options[] = {{"customerid", 1}, {"output", 2}};
static_assert(std::size(mkcusid_options) == mkcusid_slot::slot_count);

/** --mkcusid: the customer-id pattern of a nonzero 0x-number of up to 16 digits, or of 5 to 8 characters. */
int zet_mk_customer_id(const zet_command_line& line, const zet_reporter& reporter);

/** The one option --pxpproc takes. */
inline constexpr zet_option pxpproc_options[] = {{"input"}};

/** --pxpproc: does no work and always fails. */
int zet_pxp_proc(const zet_command_line& line, const zet_reporter& reporter);
