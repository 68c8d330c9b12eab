// SPDX-License-Identifier: Apache-2.0
// Handlers of the boot commands: the stage signers and encryptors and the boot loader image commands.
#pragma once

#include "util/reporter.h"

/**
 * --bl2sig / --bl2sig3 / --bl30sig / --bl40sig --input F [--zetuserkey PKG | --userkey KEY --keymax KMX]
 * [--skipsector S] [--output F]: a signed BL2, BL30 or BL40 file. --bl2sig3 also checks that the named
 * files exist and defaults the output to "<input>.sig".
 */
int zet_bl2_sig(int argc, char** argv, const zet_reporter& reporter);
int zet_bl2_sig_v3(int argc, char** argv, const zet_reporter& reporter);
int zet_bl30_sig(int argc, char** argv, const zet_reporter& reporter);
int zet_bl40_sig(int argc, char** argv, const zet_reporter& reporter);

/**
 * --bl2enc and --bl2enc3 (one handler), --bl30enc, --bl40enc --input F --aeskey F [--output F]: an
 * encrypted BL2, BL30 or BL40 file.
 */
int zet_bl2_enc(int argc, char** argv, const zet_reporter& reporter);
int zet_bl30_enc(int argc, char** argv, const zet_reporter& reporter);
int zet_bl40_enc(int argc, char** argv, const zet_reporter& reporter);

/**
 * --bootmk / --bootmk3 --bl2 F [--bl30 F] [--bl31 F] [--bl32 F] [--bl33 F] [--userkey PKG]
 * [--bl2usb F] [--ddrfw0 F ... --ddrfw9 F] [--output F]: a boot loader image (digest-only, or
 * signed and encrypted with a key package) and its side files. --bootmk hands over to --bootmk3.
 */
int zet_boot_make(int argc, char** argv, const zet_reporter& reporter);
int zet_boot_make_v3(int argc, char** argv, const zet_reporter& reporter);

/**
 * --bootsig / --bootsig3 --input F --zetuserkey PKG [--output F]: a digest-only boot loader
 * image re-signed and encrypted with the key package. --bootsig hands over to --bootsig3.
 */
int zet_boot_sig(int argc, char** argv, const zet_reporter& reporter);
int zet_boot_sig_v3(int argc, char** argv, const zet_reporter& reporter);
