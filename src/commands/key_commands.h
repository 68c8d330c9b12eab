// SPDX-License-Identifier: Apache-2.0
// Handlers of the key commands: key files (--rsagen, --rsacheck), keymax and key package.
#pragma once

#include "util/reporter.h"

#include <string>

/** The last part of a path, the name the key commands write into names and information blocks. */
inline std::string zet_base_name(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

/** --keysig / --keysig3 --rkey1 F [--rkey2..4 F] --ukey1 F [--ukey2..4 F] --skey F --output F */
int zet_key_sig(int argc, char** argv, const zet_reporter& reporter);
int zet_key_sig_v3(int argc, char** argv, const zet_reporter& reporter);

/** --keybnd / --keybnd3 --ukey F --rootkeymax F [--aeskey F] [--output F] */
int zet_key_bnd(int argc, char** argv, const zet_reporter& reporter);
int zet_key_bnd_v3(int argc, char** argv, const zet_reporter& reporter);

/**
 * --rsagen [--keylen 1024|2048|4096] [--exp 3|10001|1374B] [--ned F] [--nex F] [--nxd F] [--txt F]
 * [--aes F]: a fresh RSA key pair and AES key as binary, text, PEM and AES key files.
 */
int zet_rsa_gen(int argc, char** argv, const zet_reporter& reporter);

/** --rsacheck [--rsakey FILE] [--pemkey FILE]: the self-test of a key file and a PEM key file. */
int zet_rsa_check(int argc, char** argv, const zet_reporter& reporter);
