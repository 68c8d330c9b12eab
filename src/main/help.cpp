// --help: version banner and usage texts.
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <string>

#include "main/dispatch.h"
#include "main/main_errors.h"
#include "util/failure.h"
#include "util/options.h"

const char* const __g_Info__ = "ZETORIN-R57B-SIG-module : Ver-0.06";
const char* const __g_InfoX__[3] = {"zet_encrypt_tqv", __DATE__, __TIME__};

namespace {

// The six long texts are the ones scripts have always parsed and the full help shows: their bytes
// stay. Every other word has a one-line usage of its own. `required` lists the options a command
// cannot run without, so that a failure without a better reason can name the one left out.
const zet_usage usages[] = {
    {"rsagen", "--rsagen --keylen len --exp exp --ned rkey --nex puk --nxd prk --txt tkey --aes akey",
     "\t\tkeylen        : RSA key length:1024,2048,4096\n"
     "\t\texp           : Exponent of RSA:3,0x10001,0x1374B\n"
     "\t\tned           : RSA key file name\n"
     "\t\tnex           : RSA PUK file name\n"
     "\t\tnxd           : RSA PRVK file name\n"
     "\t\ttxt           : RSA key file with text format\n"
     "\t\taes           : AES key file without IV,TQ series used only\n"
     "\t\toutput        : signatured keymax\n",
     {}, true},
    {"keysig",
     "--keysig --rkey1 rsakey [--rkey2 ..][--rkey3 ..][--rkey4 ..] --ukey1 rsakey --skey rsakey --output sig-rsa-key",
     "\t\trkey1[2,3,4]  : root RSA public key for create keymax\n"
     "\t\tukey1         : user RSA public key for create keymax\n"
     "\t\tskey          : root RSA private key for signature keymax\n"
     "\t\toutput        : signatured keymax\n",
     {"rkey1", "ukey1"}, true},
    {"keybnd", "--keybnd --ukey file --rootkeymax file [--aeskey file] --output file",
     "\t\tukey       : user RSA key to be used for secure boot\n"
     "\t\trootkeymax : signatured keymax for secure boot\n"
     "\t\taeskey     : AES key to be used for secure boot\n"
     "\t\toutput     : keys package for secure boot\n",
     {"ukey", "rootkeymax"}, true},
    {"bootsig", "--bootsig --input file --zetuserkey file --output file ",
     "\t\tinput       : uboot image to be processed for normal or secure boot\n"
     "\t\tzetuserkey  : zetorin key package for secure boot\n"
     "\t\toutput      : signatured and encrypted uboot image\n",
     {"input"}, true},
    {"imgsig", "--imgsig --input file --zetuserkey file --output file",
     "\t\tinput      : image to be processed for secure boot\n"
     "\t\tzetuserkey : zetorin key package for secure boot\n"
     "\t\toutput     : signatured and encrypted kernel image\n",
     {"input"}, true},
    {"binsig", "--binsig --input file --zetuserkey file --output file",
     "\t\tinput\t   : binary file to be processed for secure boot\n"
     "\t\tzetuserkey : zetorin key package for secure boot\n"
     "\t\toutput\t   : signatured and encrypted binary file\n",
     {"input"}, true},

    {"sigchk", "--sigchk --efuse file --uboot file [--kernel file] [--level v3]",
     "\t\tchecks before flashing that a signed boot loader passes the boot chain of an eFuse pattern\n",
     {"efuse", "uboot"}},
    {"rsacheck", "--rsacheck [--rsakey keyfile] [--pemkey file.pem]",
     "\t\tchecks that the key files hold working RSA keys\n"},
    {"keysig3",
     "--keysig3 --rkey1 rsakey [--rkey2 ..][--rkey3 ..][--rkey4 ..] --ukey1 rsakey [--ukey2 ..][--ukey3 ..][--ukey4 ..] "
     "--skey rsakey --output file [--level v3]",
     "\t\tsigns a keymax of root and user public keys\n", {"rkey1", "ukey1"}},
    {"keybnd3", "--keybnd3 --ukey file --rootkeymax file [--aeskey file] [--output file] [--level v3]",
     "\t\tbinds a user key, a signed keymax and an AES key into a key package\n", {"ukey", "rootkeymax"}},
    {"bootsig3",
     "--bootsig3 --input file [--zetuserkey file] [--userkey file] [--rootkeymax file] [--aeskey file] [--output file] "
     "[--efuse file] [--skipsector n] [--level v3]",
     "\t\tsigns and encrypts a boot loader image\n", {"input"}},
    {"mksd", "--mksd --input file --output file", "\t\tmakes an SD card image of a boot loader\n", {"input", "output"}},
    {"sha", "--sha bootimage", "\t\tprints the digests of a boot image's payloads and creates bootimage.sha\n"},
    {"upgsig", "--upgsig --input file --zetuserkey file [--option chk]",
     "\t\tappends an upgrade signature to a file, or checks it with --option chk\n", {"input", "zetuserkey"}},
    {"mkpsd", "--mkpsd --password 16-characters --option jtag|usb|scan|jtagusb --output file",
     "\t\tmakes the plain eFuse pattern that protects a debug port with a password\n",
     {"password", "option", "output"}},
    {"mkcusid", "--mkcusid --customerid id --output file", "\t\tmakes the plain eFuse pattern of a customer id\n",
     {"customerid", "output"}},
    {"bl2sig",
     "--bl2sig --input file [--zetuserkey file] [--userkey file] [--keymax file] [--aeskey file] [--output file] "
     "[--efuse file] [--skipsector n] [--level v3]",
     "\t\tsigns (and with a key package encrypts) a BL2 stage\n", {"input"}},
    {"bl2enc", "--bl2enc --input file [--aeskey file] [--output file] [--level v3]", "\t\tencrypts a BL2 stage\n",
     {"input"}},
    {"bl2sig3",
     "--bl2sig3 --input file [--zetuserkey file] [--userkey file] [--keymax file] [--aeskey file] [--output file] "
     "[--efuse file] [--skipsector n] [--level v3]",
     "\t\tsigns (and with a key package encrypts) a BL2 stage\n", {"input"}},
    {"bl2enc3", "--bl2enc3 --input file [--aeskey file] [--output file] [--level v3]", "\t\tencrypts a BL2 stage\n",
     {"input"}},
    {"bl3enc", "--bl3enc --input file [--aeskey file] [--output file] [--compress lz4] [--uclcompact value]",
     "\t\tencrypts (and compresses) a BL3x image\n", {"input"}},
    {"bl3sig",
     "--bl3sig --input file [--zetuserkey file] [--userkey file] [--output file] [--skipsector n] [--level v3] "
     "[--type bl30|bl301|bl31|bl32|bl33] [--compress lz4]",
     "\t\tsigns (and with a key package encrypts) a BL3x image\n", {"input"}},
    {"bl3sig3",
     "--bl3sig3 --input file [--zetuserkey file] [--userkey file] [--output file] [--skipsector n] [--level v3] "
     "[--type bl30|bl301|bl31|bl32|bl33]",
     "\t\tsigns (and with a key package encrypts) a BL3x image\n", {"input"}},
    {"bootmk",
     "--bootmk --bl2 file [--bl30 file] [--bl31 file] [--bl32 file] [--bl33 file] [--bl3x file] [--userkey file] "
     "[--input file] [--bl2usb file] [--ddrfw0 file] .. [--ddrfw9 file] [--level v3] [--output file]",
     "\t\tassembles a boot loader image from its stages\n"},
    {"bootmk3",
     "--bootmk3 --bl2 file [--bl30 file] [--bl31 file] [--bl32 file] [--bl33 file] [--bl3x file] [--userkey file] "
     "[--input file] [--bl2usb file] [--ddrfw0 file] .. [--ddrfw9 file] [--level v3] [--output file]",
     "\t\tassembles a boot loader image from its stages\n"},
    {"efsgen",
     "--efsgen [--zetuserkey file] [--rootkeymax file] [--aeskey file] [--m4zetuserkey file] [--input pattern] "
     "[--debug enable] [--level v3] [--output file]",
     "\t\tmakes an encrypted eFuse pattern from keys, or from a plain pattern\n"},
    {"efsgen3",
     "--efsgen3 [--zetuserkey file] [--rootkeymax file] [--aeskey file] [--m4zetuserkey file] [--input pattern] "
     "[--debug enable] [--level v3] [--output file]",
     "\t\tmakes an encrypted eFuse pattern from keys, or from a plain pattern\n"},
    {"bin2hex", "--bin2hex --input file --output file [--size bytes-per-line]",
     "\t\twrites a file as lines of hexadecimal text\n", {"input", "output"}},
    {"efsproc", "--efsproc --input pattern [--output file] [--option debug|decrypt]",
     "\t\tencrypts a plain 512-byte eFuse pattern, or decrypts an encrypted one\n", {"input"}},
    {"bl30sig",
     "--bl30sig --input file [--zetuserkey file] [--userkey file] [--keymax file] [--aeskey file] [--output file] "
     "[--efuse file] [--skipsector n] [--level v3]",
     "\t\tsigns (and with a key package encrypts) a BL30 stage\n", {"input"}},
    {"bl30enc", "--bl30enc --input file [--aeskey file] [--output file] [--level v3]", "\t\tencrypts a BL30 stage\n",
     {"input"}},
    {"bl40sig",
     "--bl40sig --input file [--zetuserkey file] [--userkey file] [--keymax file] [--aeskey file] [--output file] "
     "[--efuse file] [--skipsector n] [--level v3]",
     "\t\tsigns (and with a key package encrypts) a BL40 stage\n", {"input"}},
    {"bl40enc", "--bl40enc --input file [--aeskey file] [--output file] [--level v3]", "\t\tencrypts a BL40 stage\n",
     {"input"}},
    {"pxpproc", "--pxpproc [--input file]", "\t\tkept for the scripts that name it; it has no work to do and fails\n"},
    {"help", "--help [--command]", "\t\tprints the usage of every command, or of one\n"},
};

}  // namespace

std::span<const zet_usage> zet_usage_table() { return usages; }

const zet_usage* zet_usage_of(const char* word)
{
    for (const auto& u : usages)
        if (word && strcmp(u.word, word) == 0) return &u;
    return nullptr;
}

int zet_show_help(int argc, char** argv)
{
    constexpr int count = int(sizeof usages / sizeof usages[0]);
    option table[count + 1] = {};
    for (int i = 0; i < count; ++i) table[i] = {usages[i].word, no_argument, nullptr, 1 + i};

    int selected = -1;
    if (argc > 2) {
        // Continues behind the command word, where the dispatcher's parse stopped.
        const int saved_opterr = opterr;
        opterr = 0;
        int index = -1;
        int c = getopt_long(argc, argv, "", table, &index);
        int ret = 0;
        if (c == '?' || (c > 0 && (index < 0 || index >= count)))
            ret = zet_refuse_command_word(argv[optind - 1]);
        else if (c > 0)
            selected = index;
        // One topic at most, and nothing that is no option.
        if (ret == 0 && c > 0 && (c = getopt_long(argc, argv, "", table, &index)) != -1)
            ret = zet_fail(ZET_E_MAIN_STRAY, argv[optind - 1]);
        opterr = saved_opterr;
        if (ret == 0 && optind < argc) ret = zet_fail(ZET_E_MAIN_STRAY, argv[optind]);
        if (ret) return ret;
        // --help --help: the whole help.
        if (selected >= 0 && strcmp(usages[selected].word, "help") == 0) selected = -1;
    }

    const char* program = (argv && argv[0]) ? argv[0] : __g_InfoX__[0];
    printf("\n\t%s Built on %s %s\n", __g_Info__, __g_InfoX__[1], __g_InfoX__[2]);
    if (selected >= 0) {
        printf("\n\t%s %s\n%s\n", program, usages[selected].usage, usages[selected].description);
    } else {
        for (const auto& u : usages)
            if (u.in_full_help) printf("\n\t%s %s\n%s", program, u.usage, u.description);
    }
    return 0;
}
