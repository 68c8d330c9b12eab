// SPDX-License-Identifier: Apache-2.0
// Handlers of the key commands: key files (--rsagen, --rsacheck), keymax and key package.
#pragma once

#include "commands/command_line.h"
#include "util/reporter.h"

#include <iterator>
#include <string>

/** The last part of a path, the name the key commands write into names and information blocks. */
inline std::string zet_base_name(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

/** Path record slots and options of --keysig and --keysig3. */
namespace keysig_slot {
enum : int {
    rkey1, rkey2, rkey3, rkey4, ukey1, ukey2, ukey3, ukey4, skey, output, level, request, signature, count
};
}
inline constexpr zet_option keysig_options[] = {{"rkey1", 1}, {"rkey2"}, {"rkey3"},  {"rkey4"}, {"ukey1", 2},
                                                {"ukey2"},    {"ukey3"}, {"ukey4"},  {"skey"},  {"output"},
                                                {"level"},    {"request"}, {"signature"}};
static_assert(std::size(keysig_options) == keysig_slot::count);

/** --keysig / --keysig3 --rkey1 F [--rkey2..4 F] --ukey1 F [--ukey2..4 F] --skey F --output F */
int zet_key_sig(const zet_command_line& line, const zet_reporter& reporter);
int zet_key_sig_v3(const zet_command_line& line, const zet_reporter& reporter);

/** Path record slots and options of --keybnd and --keybnd3. */
namespace keybnd_slot {
enum : int { ukey, rootkeymax, aeskey, output, level, count };
}
inline constexpr zet_option keybnd_options[] = {{"ukey", 1}, {"rootkeymax", 2}, {"aeskey"}, {"output"}, {"level"}};
static_assert(std::size(keybnd_options) == keybnd_slot::count);

/** --keybnd / --keybnd3 --ukey F --rootkeymax F [--aeskey F] [--output F] */
int zet_key_bnd(const zet_command_line& line, const zet_reporter& reporter);
int zet_key_bnd_v3(const zet_command_line& line, const zet_reporter& reporter);

/** Path record slots and options of --rsagen. */
namespace rsagen_slot {
enum slot { opt_keylen, opt_exp, opt_ned, opt_nex, opt_nxd, opt_txt, opt_aes, opt_token, slot_count };
}
inline constexpr zet_option rsagen_options[] = {{"keylen"}, {"exp"}, {"ned"}, {"nex"},
                                                {"nxd"},    {"txt"}, {"aes"}, {"token"}};
static_assert(std::size(rsagen_options) == rsagen_slot::slot_count);

/**
 * --rsagen [--keylen 1024|2048|4096] [--exp 3|10001|1374B] [--ned F] [--nex F] [--nxd F] [--txt F]
 * [--aes F]: a fresh RSA key pair and AES key as binary, text, PEM and AES key files.
 */
int zet_rsa_gen(const zet_command_line& line, const zet_reporter& reporter);

/** Path record slots and options of --rsacheck. */
namespace rsacheck_slot {
enum check_slot { rsakey, pemkey, check_slot_count };
}
inline constexpr zet_option rsacheck_options[] = {{"rsakey"}, {"pemkey"}};
static_assert(std::size(rsacheck_options) == rsacheck_slot::check_slot_count);

/** --rsacheck [--rsakey FILE] [--pemkey FILE]: the self-test of a key file and a PEM key file. */
int zet_rsa_check(const zet_command_line& line, const zet_reporter& reporter);
