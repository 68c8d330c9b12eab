// --help: version banner and usage texts.
#include <cstdio>
#include <getopt.h>

#include "main/dispatch.h"

const char* const __g_Info__ = "ZETORIN-R57B-SIG-module : Ver-0.06";
const char* const __g_InfoX__[3] = {"zet_encrypt_tqv", __DATE__, __TIME__};

namespace {

struct help_topic {
    const char* word;
    const char* usage;
    const char* description;
};

const help_topic topics[] = {
    {"rsagen", "--rsagen --keylen len --exp exp --ned rkey --nex puk --nxd prk --txt tkey --aes akey",
     "\t\tkeylen        : RSA key length:1024,2048,4096\n"
     "\t\texp           : Exponent of RSA:3,0x10001,0x1374B\n"
     "\t\tned           : RSA key file name\n"
     "\t\tnex           : RSA PUK file name\n"
     "\t\tnxd           : RSA PRVK file name\n"
     "\t\ttxt           : RSA key file with text format\n"
     "\t\taes           : AES key file without IV,TQ series used only\n"
     "\t\toutput        : signatured keymax\n"},
    {"keysig",
     "--keysig --rkey1 rsakey [--rkey2 ..][--rkey3 ..][--rkey4 ..] --ukey1 rsakey --skey rsakey --output sig-rsa-key",
     "\t\trkey1[2,3,4]  : root RSA public key for create keymax\n"
     "\t\tukey1         : user RSA public key for create keymax\n"
     "\t\tskey          : root RSA private key for signature keymax\n"
     "\t\toutput        : signatured keymax\n"},
    {"keybnd", "--keybnd --ukey file --rootkeymax file [--aeskey file] --output file",
     "\t\tukey       : user RSA key to be used for secure boot\n"
     "\t\trootkeymax : signatured keymax for secure boot\n"
     "\t\taeskey     : AES key to be used for secure boot\n"
     "\t\toutput     : keys package for secure boot\n"},
    {"bootsig", "--bootsig --input file --zetuserkey file --output file ",
     "\t\tinput       : uboot image to be processed for normal or secure boot\n"
     "\t\tzetuserkey  : zetorin key package for secure boot\n"
     "\t\toutput      : signatured and encrypted uboot image\n"},
    {"imgsig", "--imgsig --input file --zetuserkey file --output file",
     "\t\tinput      : image to be processed for secure boot\n"
     "\t\tzetuserkey : zetorin key package for secure boot\n"
     "\t\toutput     : signatured and encrypted kernel image\n"},
    {"binsig", "--binsig --input file --zetuserkey file --output file",
     "\t\tinput\t   : binary file to be processed for secure boot\n"
     "\t\tzetuserkey : zetorin key package for secure boot\n"
     "\t\toutput\t   : signatured and encrypted binary file\n"},
};
constexpr int topic_count = int(sizeof topics / sizeof topics[0]);

}  // namespace

int zet_show_help(int argc, char** argv)
{
    option table[topic_count + 1] = {};
    for (int i = 0; i < topic_count; ++i) table[i] = {topics[i].word, no_argument, nullptr, 1 + i};

    int selected = -1;
    if (argc > 2) {
        // Continues behind the command word, where the dispatcher's parse stopped.
        int index = -1;
        int c = getopt_long(argc, argv, "", table, &index);
        if (c > 0 && c != '?' && index >= 0 && index < topic_count) selected = index;
    }

    const char* program = (argv && argv[0]) ? argv[0] : __g_InfoX__[0];
    printf("\n\t%s Built on %s %s\n", __g_Info__, __g_InfoX__[1], __g_InfoX__[2]);
    if (selected >= 0) {
        printf("\n\t%s %s\n%s\n", program, topics[selected].usage, topics[selected].description);
    } else {
        for (const auto& t : topics) printf("\n\t%s %s\n%s", program, t.usage, t.description);
    }
    return 0;
}
