// Handlers of the boot-stage commands.
#pragma once

/**
 * --bl2sig / --bl2sig3 --input F [--zetuserkey PKG | --userkey KEY --keymax KMX] [--skipsector S]
 * [--output F]: a signed BL2 file. --bl2sig3 also checks that the named files exist and defaults
 * the output to "<input>.sig".
 */
int zet_bl2_sig(int argc, char** argv);
int zet_bl2_sig_v3(int argc, char** argv);

/** --bl30sig / --bl40sig with the options of --bl2sig: a signed BL30 or BL40 file. */
int zet_bl30_sig(int argc, char** argv);
int zet_bl40_sig(int argc, char** argv);

/** --bl2enc and --bl2enc3 (one handler) --input F --aeskey F [--output F]: an encrypted BL2 file. */
int zet_bl2_enc(int argc, char** argv);

/** --bl30enc / --bl40enc --input F --aeskey F [--output F]: an encrypted BL30 or BL40 file. */
int zet_bl30_enc(int argc, char** argv);
int zet_bl40_enc(int argc, char** argv);
