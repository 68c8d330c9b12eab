// SPDX-License-Identifier: Apache-2.0
// The command table (every command word with its handler and usage) and --help.
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <string_view>

#include "commands/boot_commands.h"
#include "commands/stage_commands.h"
#include "commands/efuse_commands.h"
#include "commands/bl3_commands.h"
#include "commands/image_commands.h"
#include "info/info_commands.h"
#include "commands/key_commands.h"
#include "main/dispatch.h"
#include "main/main_errors.h"
#include "main/revision.h"
#include "main/version.h"
#include "util/failure.h"
#include "commands/util_commands.h"
#include "verify/verify_commands.h"

const char* const zet_version_banner = "ZETORIN-R57B-SIG-module : Ver-" ZET_VERSION;
const char* const zet_program_name = "zet_encrypt_tqv";
const char* const zet_build_date = __DATE__;
const char* const zet_build_time = __TIME__;


namespace {

// The options that several command words share.
constexpr char stage_sign_options[] = "--input file [--zetuserkey file] [--userkey file] [--keymax file] "
                                      "[--aeskey file] [--output file] [--efuse file] [--skipsector n] [--level v3]";
constexpr char stage_encrypt_options[] = "--input file [--aeskey file] [--output file] [--level v3]";
constexpr char boot_make_options[] =
    "--bl2 file [--bl30 file] [--bl31 file] [--bl32 file] [--bl33 file] [--bl3x file] [--userkey file] "
    "[--input file] [--bl2usb file] [--ddrfw0 file] .. [--ddrfw9 file] [--level v3] [--output file]";
constexpr char efuse_gen_options[] = "[--zetuserkey file] [--rootkeymax file] [--aeskey file] [--m4zetuserkey file] "
                                     "[--input pattern] [--debug enable] [--level v3] [--output file]";
constexpr char bl2_sign_text[] = "\t\tsigns (and with a key package encrypts) a BL2 stage\n";
constexpr char bl3_sign_text[] = "\t\tsigns (and with a key package encrypts) a BL3x image\n";
constexpr char boot_make_text[] = "\t\tassembles a boot loader image from its stages\n";
constexpr char efuse_gen_text[] = "\t\tmakes an encrypted eFuse pattern from keys, or from a plain pattern\n";

}  // namespace

// The six long texts are the ones scripts have always parsed and the full help shows: their bytes
// stay. Every other word has a one-line usage of its own. `required` lists the options a command
// cannot run without, so that a failure without a better reason can name the one left out.
const zet_command zet_command_table[zet_command_count] = {
    {"sigchk", zet_sig_check,
     "--efuse file --uboot file [--kernel file] [--level v3|V3]\n"
     "\t| --input file --zetuserkey package | --input file --rootkeymax keymax",
     "\t\tchecks before flashing that a signed boot loader passes the boot chain of an eFuse pattern;\n"
     "\t\twith --input, that every signed part of an artefact verifies with the keys of a package or keymax\n",
     {"efuse", "uboot"}},
    {"rsacheck", zet_rsa_check, "[--rsakey keyfile] [--pemkey file.pem]",
     "\t\tchecks that the key files hold working RSA keys\n"},
    {"rsagen", zet_rsa_gen, "--keylen len --exp exp --ned rkey --nex puk --nxd prk --txt tkey --aes akey",
     "\t\tkeylen        : RSA key length:1024,2048,4096\n"
     "\t\texp           : Exponent of RSA:3,0x10001,0x1374B\n"
     "\t\tned           : RSA key file name\n"
     "\t\tnex           : RSA PUK file name\n"
     "\t\tnxd           : RSA PRVK file name\n"
     "\t\ttxt           : RSA key file with text format\n"
     "\t\taes           : AES key file without IV,TQ series used only\n"
     "\t\toutput        : signatured keymax\n",
     {}, 1},
    {"keysig", zet_key_sig,
     "--rkey1 rsakey [--rkey2 ..][--rkey3 ..][--rkey4 ..] --ukey1 rsakey --skey rsakey --output sig-rsa-key",
     "\t\trkey1[2,3,4]  : root RSA public key for create keymax\n"
     "\t\tukey1         : user RSA public key for create keymax\n"
     "\t\tskey          : root RSA private key for signature keymax\n"
     "\t\toutput        : signatured keymax\n",
     {"rkey1", "ukey1"}, 2},
    {"keybnd", zet_key_bnd, "--ukey file --rootkeymax file [--aeskey file] --output file",
     "\t\tukey       : user RSA key to be used for secure boot\n"
     "\t\trootkeymax : signatured keymax for secure boot\n"
     "\t\taeskey     : AES key to be used for secure boot\n"
     "\t\toutput     : keys package for secure boot\n",
     {"ukey", "rootkeymax"}, 3},
    {"keysig3", zet_key_sig_v3,
     "--rkey1 rsakey [--rkey2 ..][--rkey3 ..][--rkey4 ..] --ukey1 rsakey [--ukey2 ..][--ukey3 ..][--ukey4 ..] "
     "--skey rsakey --output file [--level v3]\n"
     "\t| --rkey1 .. --ukey1 .. --skey public-key --request file | --request file --signature file --output file",
     "\t\tsigns a keymax of root and user public keys; offline: a signing request, then its signature\n",
     {"rkey1", "ukey1"}},
    {"keybnd3", zet_key_bnd_v3, "--ukey file --rootkeymax file [--aeskey file] [--output file] [--level v3]",
     "\t\tbinds a user key, a signed keymax and an AES key into a key package\n", {"ukey", "rootkeymax"}},
    {"binsig", zet_bin_sig, "--input file --zetuserkey file --output file",
     "\t\tinput\t   : binary file to be processed for secure boot\n"
     "\t\tzetuserkey : zetorin key package for secure boot\n"
     "\t\toutput\t   : signatured and encrypted binary file\n",
     {"input"}, 6},
    {"bootsig", zet_boot_sig, "--input file --zetuserkey file --output file ",
     "\t\tinput       : uboot image to be processed for normal or secure boot\n"
     "\t\tzetuserkey  : zetorin key package for secure boot\n"
     "\t\toutput      : signatured and encrypted uboot image\n",
     {"input"}, 4},
    {"bootsig3", zet_boot_sig_v3,
     "--input file [--zetuserkey file] [--userkey file] [--rootkeymax file] [--aeskey file] [--output file] "
     "[--efuse file] [--skipsector n] [--level v3]",
     "\t\tsigns and encrypts a boot loader image\n", {"input"}},
    {"imgsig", zet_img_sig, "--input file --zetuserkey file --output file",
     "\t\tinput      : image to be processed for secure boot\n"
     "\t\tzetuserkey : zetorin key package for secure boot\n"
     "\t\toutput     : signatured and encrypted kernel image\n",
     {"input"}, 5},
    {"mksd", zet_mk_sd, "--input file --output file", "\t\tmakes an SD card image of a boot loader\n",
     {"input", "output"}},
    {"sha", zet_sha, "bootimage", "\t\tprints the digests of a boot image's payloads and creates bootimage.sha\n"},
    {"upgsig", zet_upgrade_sig, "--input file --zetuserkey file [--option chk]",
     "\t\tappends an upgrade signature to a file, or checks it with --option chk\n", {"input", "zetuserkey"}},
    {"mkpsd", zet_mk_password, "--password 16-characters --option jtag|usb|scan|jtagusb --output file",
     "\t\tmakes the plain eFuse pattern that protects a debug port with a password\n",
     {"password", "option", "output"}},
    {"mkcusid", zet_mk_customer_id, "--customerid id --output file",
     "\t\tmakes the plain eFuse pattern of a customer id\n", {"customerid", "output"}},
    {"bl2sig", zet_bl2_sig, stage_sign_options, bl2_sign_text, {"input"}},
    {"bl2enc", zet_bl2_enc, stage_encrypt_options, "\t\tencrypts a BL2 stage\n", {"input"}},
    {"bl2sig3", zet_bl2_sig_v3, stage_sign_options, bl2_sign_text, {"input"}},
    {"bl2enc3", zet_bl2_enc, stage_encrypt_options, "\t\tencrypts a BL2 stage\n", {"input"}},
    {"bl3enc", zet_bl3_enc, "--input file [--aeskey file] [--output file] [--compress lz4] [--uclcompact value]",
     "\t\tencrypts (and compresses) a BL3x image\n", {"input"}},
    {"bl3sig", zet_bl3_sig,
     "--input file [--zetuserkey file] [--userkey file] [--output file] [--skipsector n] [--level v3] "
     "[--type bl30|bl301|bl31|bl32|bl33] [--compress lz4]",
     bl3_sign_text, {"input"}},
    {"bl3sig3", zet_bl3_sig_v3,
     "--input file [--zetuserkey file] [--userkey file] [--output file] [--skipsector n] [--level v3] "
     "[--type bl30|bl301|bl31|bl32|bl33]",
     bl3_sign_text, {"input"}},
    {"bootmk", zet_boot_make, boot_make_options, boot_make_text},
    {"bootmk3", zet_boot_make_v3, boot_make_options, boot_make_text},
    {"efsgen", zet_efuse_gen, efuse_gen_options, efuse_gen_text},
    {"efsgen3", zet_efuse_gen, efuse_gen_options, efuse_gen_text},
    {"bin2hex", zet_bin2hex, "--input file --output file [--size bytes-per-line]",
     "\t\twrites a file as lines of hexadecimal text\n", {"input", "output"}},
    {"efsproc", zet_efuse_process, "--input pattern [--output file] [--option debug|decrypt]",
     "\t\tencrypts a plain 512-byte eFuse pattern, or decrypts an encrypted one\n", {"input"}},
    {"bl30sig", zet_bl30_sig, stage_sign_options, "\t\tsigns (and with a key package encrypts) a BL30 stage\n",
     {"input"}},
    {"bl30enc", zet_bl30_enc, stage_encrypt_options, "\t\tencrypts a BL30 stage\n", {"input"}},
    {"bl40sig", zet_bl40_sig, stage_sign_options, "\t\tsigns (and with a key package encrypts) a BL40 stage\n",
     {"input"}},
    {"bl40enc", zet_bl40_enc, stage_encrypt_options, "\t\tencrypts a BL40 stage\n", {"input"}},
    {"pxpproc", zet_pxp_proc, "[--input file]",
     "\t\tkept for the scripts that name it; it has no work to do and fails\n"},
    {"info", zet_info, "--input file [--json] [--zetuserkey package | --rootkeymax keymax | --efuse pattern]",
     "\t\tshows what an artefact holds and checks what can be checked; writes nothing\n", {"input"}},
    {"help", zet_show_help, "[--command]", "\t\tprints the usage of every command, or of one\n"},
    {"version", zet_show_version, "", "\t\tprints the program's name and version on one line\n"},
};

const zet_command* zet_command_of(const char* word)
{
    for (const auto& c : zet_command_table)
        if (word && strcmp(c.word, word) == 0) return &c;
    return nullptr;
}

int zet_show_help(int argc, char** argv, [[maybe_unused]] const zet_reporter& reporter)
{
    int selected = -1;
    if (argc > 2) {
        // Continues behind the command word, where the dispatcher's parse stopped.
        selected = zet_parse_command_word(argc, argv);
        if (selected == zet_no_command) return zet_refuse_command_word(argv[optind - 1]);
        // One topic at most, and nothing that is no option.
        if (selected >= 0 && zet_parse_command_word(argc, argv) != -1)
            return zet_fail(ZET_E_MAIN_STRAY, argv[optind - 1]);
        if (optind < argc) return zet_fail(ZET_E_MAIN_STRAY, argv[optind]);
        // --help --help: the whole help.
        if (selected >= 0 && zet_command_table[selected].handler == zet_show_help) selected = -1;
    }

    const char* program = (argv && argv[0]) ? argv[0] : zet_program_name;
    printf("\n\t%s Built on %s %s\n", zet_version_banner, zet_build_date, zet_build_time);
    if (selected >= 0) {
        const zet_command& c = zet_command_table[selected];
        printf("\n\t%s --%s %s\n%s\n", program, c.word, c.usage, c.description);
    } else {
        for (int place = 1; place <= 6; ++place)
            for (const auto& c : zet_command_table)
                if (c.full_help == place) printf("\n\t%s --%s %s\n%s", program, c.word, c.usage, c.description);
        // The six long texts come first and keep their bytes, for the scripts that read them.
        for (const auto& c : zet_command_table)
            if (c.full_help == 0) printf("\n\t%s --%s %s\n%s", program, c.word, c.usage, c.description);
    }
    return 0;
}

int zet_show_version(int argc, char** argv, [[maybe_unused]] const zet_reporter& reporter)
{
    if (argc > 2) return zet_fail(ZET_E_MAIN_STRAY, argv[2]);
    // Both come from the banner, so --version and --help never disagree.
    const std::string_view banner = zet_version_banner;
    const size_t sep = banner.find(" : ");
    const size_t ver = banner.find("Ver-");
    const std::string_view module = banner.substr(0, sep);
    const std::string_view version = ver == banner.npos ? banner : banner.substr(ver + 4);
    const char* revision = ZET_REVISION;
    printf("%s %.*s (%.*s%s%s)\n", zet_program_name, int(version.size()), version.data(), int(module.size()),
           module.data(), revision[0] ? ", revision " : "", revision);
    return 0;
}
