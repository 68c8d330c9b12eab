// Handlers of the boot loader image commands.
#pragma once

/**
 * --bootmk / --bootmk3 --bl2 F [--bl30 F] [--bl31 F] [--bl32 F] [--bl33 F] [--userkey PKG]
 * [--bl2usb F] [--ddrfw0 F ... --ddrfw9 F] [--output F]: a boot loader image (digest-only, or
 * signed and encrypted with a key package) and its side files. --bootmk hands over to --bootmk3.
 */
int zet_boot_make(int argc, char** argv);
int zet_boot_make_v3(int argc, char** argv);

/**
 * --bootsig / --bootsig3 --input F --zetuserkey PKG [--output F]: a digest-only boot loader
 * image re-signed and encrypted with the key package. --bootsig hands over to --bootsig3.
 */
int zet_boot_sig(int argc, char** argv);
int zet_boot_sig_v3(int argc, char** argv);
