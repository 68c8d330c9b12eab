// SPDX-License-Identifier: Apache-2.0
// The command table: every command word with its options, usage and handler.
#include "main/command_table.h"

#include <cstring>

#include "commands/bl3_commands.h"
#include "commands/boot_commands.h"
#include "commands/efuse_commands.h"
#include "commands/image_commands.h"
#include "commands/key_commands.h"
#include "commands/stage_commands.h"
#include "commands/util_commands.h"
#include "info/info_commands.h"
#include "verify/verify_commands.h"

namespace {

// The usage texts that several command words share.
constexpr char stage_sign_usage[] = "--input file [--zetuserkey file] [--userkey file] [--keymax file] "
                                    "[--aeskey file] [--output file] [--efuse file] [--skipsector n] [--level v3]";
// Shared by bl2enc, bl2enc3, bl30enc and bl40enc, so an edit here changes the usage of all four.
// The signing usage above is shared in the same way by bl2sig, bl2sig3, bl30sig and bl40sig.
constexpr char stage_encrypt_usage[] = "--input file [--aeskey file] [--output file] [--level v3]";
// Shared by bootmk and bootmk3, which also take the same option list and differ only in their word
// and handler. The compiler joins the adjacent literals with nothing between them, so the space
// before a closing quote is what separates one option from the next.
constexpr char boot_make_usage[] =
    "--bl2 file [--bl30 file] [--bl31 file] [--bl32 file] [--bl33 file] [--bl3x file] [--userkey file] "
    "[--input file] [--bl2usb file] [--ddrfw0 file] .. [--ddrfw9 file] [--level v3] [--output file]";
// Shared by efsgen and efsgen3. Those two rows also have the same options, help text and handler,
// so the words are plain synonyms and a change to one row normally belongs in the other.
constexpr char efuse_gen_usage[] = "[--zetuserkey file] [--rootkeymax file] [--aeskey file] [--m4zetuserkey file] "
                                   "[--input pattern] [--debug enable] [--level v3] [--output file]";
// Used by bl2sig and bl2sig3, which run different handlers. Like every help text in the table, it
// brings its own two-tab indent and final newline; the usage strings end without a newline, and
// those of several lines carry their breaks inside.
constexpr char bl2_sign_text[] = "\t\tsigns (and with a key package encrypts) a BL2 stage\n";
// Used by bl3sig and bl3sig3. Only this text is shared: the two have separate option lists and
// usages, because bl3sig also offers --compress lz4.
constexpr char bl3_sign_text[] = "\t\tsigns (and with a key package encrypts) a BL3x image\n";
// Used by bootmk and bootmk3, so it has to stay true of both handlers.
constexpr char boot_make_text[] = "\t\tassembles a boot loader image from its stages\n";
// Used by efsgen and efsgen3. In the table that follows, the number before the handler is 1 to 6
// in the six rows with the long help texts and 0 in the others. It does not follow row order:
// binsig has 6 and stands before bootsig with 4. Moving a row therefore does not mean renumbering
// it.
constexpr char efuse_gen_text[] = "\t\tmakes an encrypted eFuse pattern from keys, or from a plain pattern\n";

}  // namespace

// The six long texts are the ones scripts have always parsed and the full help shows: their bytes
// stay. Every other word has a one-line usage of its own. The options a command cannot run without
// are marked in its option list (in its family's header), so that a failure without a better
// reason can name the one left out.
const zet_command zet_command_table[zet_command_count] = {
    {"sigchk", sigchk_options,
     "--efuse file --uboot file [--kernel file] [--level v3|V3]\n"
     "\t| --input file --zetuserkey package | --input file --rootkeymax keymax",
     "\t\tchecks before flashing that a signed boot loader passes the boot chain of an eFuse pattern;\n"
     "\t\twith --input, that every signed part of an artefact verifies with the keys of a package or keymax\n",
     0, zet_sig_check},
    {"rsacheck", rsacheck_options,
     "[--rsakey keyfile] [--pemkey file.pem]",
     "\t\tchecks that the key files hold working RSA keys\n",
     0, zet_rsa_check},
    {"rsagen", rsagen_options,
     "--keylen len --exp exp --ned rkey --nex puk --nxd prk --txt tkey --aes akey",
     "\t\tkeylen        : RSA key length:1024,2048,4096\n"
     "\t\texp           : Exponent of RSA:3,0x10001,0x1374B\n"
     "\t\tned           : RSA key file name\n"
     "\t\tnex           : RSA PUK file name\n"
     "\t\tnxd           : RSA PRVK file name\n"
     "\t\ttxt           : RSA key file with text format\n"
     "\t\taes           : AES key file without IV,TQ series used only\n"
     "\t\toutput        : signatured keymax\n",
     1, zet_rsa_gen},
    {"keysig", keysig_options,
     "--rkey1 rsakey [--rkey2 ..][--rkey3 ..][--rkey4 ..] --ukey1 rsakey --skey rsakey --output sig-rsa-key",
     "\t\trkey1[2,3,4]  : root RSA public key for create keymax\n"
     "\t\tukey1         : user RSA public key for create keymax\n"
     "\t\tskey          : root RSA private key for signature keymax\n"
     "\t\toutput        : signatured keymax\n",
     2, zet_key_sig},
    {"keybnd", keybnd_options,
     "--ukey file --rootkeymax file [--aeskey file] --output file",
     "\t\tukey       : user RSA key to be used for secure boot\n"
     "\t\trootkeymax : signatured keymax for secure boot\n"
     "\t\taeskey     : AES key to be used for secure boot\n"
     "\t\toutput     : keys package for secure boot\n",
     3, zet_key_bnd},
    {"keysig3", keysig_options,
     "--rkey1 rsakey [--rkey2 ..][--rkey3 ..][--rkey4 ..] --ukey1 rsakey [--ukey2 ..][--ukey3 ..][--ukey4 ..] "
     "--skey rsakey --output file [--level v3]\n"
     "\t| --rkey1 .. --ukey1 .. --skey public-key --request file | --request file --signature file --output file",
     "\t\tsigns a keymax of root and user public keys; offline: a signing request, then its signature\n",
     0, zet_key_sig_v3},
    {"keybnd3", keybnd_options,
     "--ukey file --rootkeymax file [--aeskey file] [--output file] [--level v3]",
     "\t\tbinds a user key, a signed keymax and an AES key into a key package\n",
     0, zet_key_bnd_v3},
    {"binsig", sign_options,
     "--input file --zetuserkey file --output file",
     "\t\tinput\t   : binary file to be processed for secure boot\n"
     "\t\tzetuserkey : zetorin key package for secure boot\n"
     "\t\toutput\t   : signatured and encrypted binary file\n",
     6, zet_bin_sig},
    {"bootsig", boot_sign_options,
     "--input file --zetuserkey file --output file ",
     "\t\tinput       : uboot image to be processed for normal or secure boot\n"
     "\t\tzetuserkey  : zetorin key package for secure boot\n"
     "\t\toutput      : signatured and encrypted uboot image\n",
     4, zet_boot_sig},
    {"bootsig3", boot_sign_options,
     "--input file [--zetuserkey file] [--userkey file] [--rootkeymax file] [--aeskey file] [--output file] "
     "[--efuse file] [--skipsector n] [--level v3]",
     "\t\tsigns and encrypts a boot loader image\n",
     0, zet_boot_sig_v3},
    {"imgsig", sign_options,
     "--input file --zetuserkey file --output file",
     "\t\tinput      : image to be processed for secure boot\n"
     "\t\tzetuserkey : zetorin key package for secure boot\n"
     "\t\toutput     : signatured and encrypted kernel image\n",
     5, zet_img_sig},
    {"mksd", mksd_options,
     "--input file --output file",
     "\t\tmakes an SD card image of a boot loader\n",
     0, zet_mk_sd},
    {"sha", {},
     "bootimage",
     "\t\tprints the digests of a boot image's payloads and creates bootimage.sha\n",
     0, zet_sha},
    {"upgsig", upgsig_options,
     "--input file --zetuserkey file [--option chk]",
     "\t\tappends an upgrade signature to a file, or checks it with --option chk\n",
     0, zet_upgrade_sig},
    {"mkpsd", mkpsd_options,
     "--password 16-characters --option jtag|usb|scan|jtagusb --output file",
     "\t\tmakes the plain eFuse pattern that protects a debug port with a password\n",
     0, zet_mk_password},
    {"mkcusid", mkcusid_options,
     "--customerid id --output file",
     "\t\tmakes the plain eFuse pattern of a customer id\n",
     0, zet_mk_customer_id},
    {"bl2sig", stage_sign_options,
     stage_sign_usage,
     bl2_sign_text,
     0, zet_bl2_sig},
    {"bl2enc", stage_encrypt_options,
     stage_encrypt_usage,
     "\t\tencrypts a BL2 stage\n",
     0, zet_bl2_enc},
    {"bl2sig3", stage_sign_options,
     stage_sign_usage,
     bl2_sign_text,
     0, zet_bl2_sig_v3},
    {"bl2enc3", stage_encrypt_options,
     stage_encrypt_usage,
     "\t\tencrypts a BL2 stage\n",
     0, zet_bl2_enc},
    {"bl3enc", bl3enc_options,
     "--input file [--aeskey file] [--output file] [--compress lz4] [--uclcompact value]",
     "\t\tencrypts (and compresses) a BL3x image\n",
     0, zet_bl3_enc},
    {"bl3sig", bl3sig_options,
     "--input file [--zetuserkey file] [--userkey file] [--output file] [--skipsector n] [--level v3] "
     "[--type bl30|bl301|bl31|bl32|bl33] [--compress lz4]",
     bl3_sign_text,
     0, zet_bl3_sig},
    {"bl3sig3", bl3sig3_options,
     "--input file [--zetuserkey file] [--userkey file] [--output file] [--skipsector n] [--level v3] "
     "[--type bl30|bl301|bl31|bl32|bl33]",
     bl3_sign_text,
     0, zet_bl3_sig_v3},
    {"bootmk", boot_make_options,
     boot_make_usage,
     boot_make_text,
     0, zet_boot_make},
    {"bootmk3", boot_make_options,
     boot_make_usage,
     boot_make_text,
     0, zet_boot_make_v3},
    {"efsgen", efsgen_options,
     efuse_gen_usage,
     efuse_gen_text,
     0, zet_efuse_gen},
    {"efsgen3", efsgen_options,
     efuse_gen_usage,
     efuse_gen_text,
     0, zet_efuse_gen},
    {"bin2hex", bin2hex_options,
     "--input file --output file [--size bytes-per-line]",
     "\t\twrites a file as lines of hexadecimal text\n",
     0, zet_bin2hex},
    {"efsproc", efsproc_options,
     "--input pattern [--output file] [--option debug|decrypt]",
     "\t\tencrypts a plain 512-byte eFuse pattern, or decrypts an encrypted one\n",
     0, zet_efuse_process},
    {"bl30sig", stage_sign_options,
     stage_sign_usage,
     "\t\tsigns (and with a key package encrypts) a BL30 stage\n",
     0, zet_bl30_sig},
    {"bl30enc", stage_encrypt_options,
     stage_encrypt_usage,
     "\t\tencrypts a BL30 stage\n",
     0, zet_bl30_enc},
    {"bl40sig", stage_sign_options,
     stage_sign_usage,
     "\t\tsigns (and with a key package encrypts) a BL40 stage\n",
     0, zet_bl40_sig},
    {"bl40enc", stage_encrypt_options,
     stage_encrypt_usage,
     "\t\tencrypts a BL40 stage\n",
     0, zet_bl40_enc},
    {"pxpproc", pxpproc_options,
     "[--input file]",
     "\t\tkept for the scripts that name it; it has no work to do and fails\n",
     0, zet_pxp_proc},
    {"info", info_options,
     "--input file [--json] [--zetuserkey package | --rootkeymax keymax | --efuse pattern]",
     "\t\tshows what an artefact holds and checks what can be checked; writes nothing\n",
     0, zet_info},
    {"help", {},
     "[--command]",
     "\t\tprints the usage of every command, or of one\n",
     0, zet_show_help},
    {"version", {},
     "",
     "\t\tprints the program's name and version on one line\n",
     0, zet_show_version},
};

// Finds a command by scanning the table from the top. The table's size is fixed by
// zet_command_count, so adding or removing a row means changing that count too: a row too many
// does not compile, while a row too few leaves an empty last entry that this scan would still
// visit.
const zet_command* zet_command_of(const char* word)
{
    // The loop variable must be a reference, because the address returned has to point into the
    // table and not at a copy that ends with the iteration. The comparison is exact and
    // case-sensitive: "bl2sig" does not match the row of "bl2sig3", and since words are stored
    // without dashes, "--info" matches nothing. A null `word` matches no row. If a word were
    // entered twice, the later row could never be reached.
    for (const auto& c : zet_command_table)
        if (word && strcmp(c.word, word) == 0) return &c;
    // An unknown word ends here, so callers have to test for null before they use the handler or
    // the options.
    return nullptr;
}

// Looks up an option by the number in its `required` field, which is how a message can name an
// option that was left out. The pointer returned refers to the entry in the command's own option
// list, so the caller must not free it.
const zet_option* zet_required_option(const zet_command& command, int place)
{
    // The first option in list order wins if two carry the same number. Several words share a
    // list, so a mark counts for all of them: bootsig and bootsig3 both read boot_sign_options
    // although their usages differ, and the pairs binsig and imgsig, keysig and keysig3, and
    // keybnd and keybnd3 are tied together in the same way.
    for (const zet_option& o : command.options)
        if (o.required == place) return &o;
    // Null means that no option has this place. For sha, help and version that is the answer
    // whatever `place` is, because their option lists are empty.
    return nullptr;
}
