// --keysig and --keysig3: the signed keymax from up to four root and four user keys.
#include <cstdio>
#include <vector>

#include "keys/key_commands.h"
#include "keys/key_record.h"
#include "keys/keymax_errors.h"
#include "keys/keymax_sign.h"
#include "keys/rsa_key.h"
#include "util/failure.h"
#include "util/output_file.h"
#include "util/options.h"

namespace {

namespace keysig_slot {
// The loop in keysig depends on this order: root keys first, user keys right after, each run
// consecutive. option_names follows the same order.
enum : int { rkey1, rkey2, rkey3, rkey4, ukey1, ukey2, ukey3, ukey4, skey, output, level, count };
}

const char* const option_names[keysig_slot::count] = {"rkey1", "rkey2", "rkey3", "rkey4", "ukey1", "ukey2",
                                                      "ukey3", "ukey4", "skey",  "output", "level"};

// Reads the eight matrix keys, then the signing key, has zet_key_max_sig_v3 build and sign the
// keymax in memory, and writes it last.
int keysig(int argc, char** argv)
{
    if (argc < 8) return ZET_E_KEYSIG_ARGS;
    const char* path[keysig_slot::count];
    if (int ret = zet_parse_options(argc, argv, option_names, path)) return ret;

    // zet_key_max_sig_v3 reads the key files through spans, so these buffers must outlive that
    // call.
    std::vector<uint8_t> keys[keymax::records * 2];
    zet_keysig_request request;
    for (int i = keysig_slot::rkey1; i <= keysig_slot::ukey4; ++i) {
        // Missing keys of a matrix repeat its first key.
        if (!path[i]) path[i] = path[i < keysig_slot::ukey1 ? keysig_slot::rkey1 : keysig_slot::ukey1];
        // Only a matrix's first key can still be null here, because its fallback is itself; later
        // slots find it already checked.
        if (!path[i]) {
            printf("zet log: error! Illegal key file (null)\n");
            return zet_fail_what(ZET_E_KEYSIG_KEY_FILE, "--rkey1 or --ukey1 is missing");
        }
        if (zet_key_file_read(path[i], keys[i], ZET_E_KEYSIG_KEY_FILE) != 0) {
            printf("zet log: error! Illegal key file %s\n", path[i]);
            return ZET_E_KEYSIG_KEY_FILE;
        }
        const bool root = i < keysig_slot::ukey1;
        // Position within its own matrix: ukey3 is 6 in the enum, less ukey1 at 4, gives 2.
        const size_t at = size_t(root ? i - keysig_slot::rkey1 : i - keysig_slot::ukey1);
        (root ? request.root_keys : request.user_keys)[at] = keys[i];
        (root ? request.root_names : request.user_names)[at] = path[i];
    }
    if (!path[keysig_slot::skey]) return zet_fail_what(ZET_E_KEYSIG_NO_SKEY, "--skey is missing");
    if (!path[keysig_slot::output]) return zet_fail_what(ZET_E_KEYSIG_NO_SKEY, "--output is missing");

    std::vector<uint8_t> skey_bytes;
    if (int ret = zet_key_file_read(path[keysig_slot::skey], skey_bytes, ZET_E_SIGFIX_KEY_LOAD)) return ret;
    zet_key_file skey;
    if (skey.load(skey_bytes) != 0)
        return zet_fail_what(ZET_E_MEMBER_KEY_LOAD, "the key file holds no key that loads", path[keysig_slot::skey]);
    request.signing_key = &skey;
    // The signer compares this whole path with bl2.encrypt to choose the payload size, so it is
    // more than a label.
    request.output_name = path[keysig_slot::output];

    std::vector<uint8_t> signed_keymax;
    if (int ret = zet_key_max_sig_v3(request, signed_keymax)) {
        if (ret == ZET_E_MEMBER_NO_MATCH)
            zet_fail_what(ret, "the signing key is none of the root keys", path[keysig_slot::skey]);
        return ret;
    }
    zet_output_file out;
    // Opened only once signing has succeeded, so a refused key never touches the output file.
    if (int ret = out.open(path[keysig_slot::output], zet_output_mode::normal, ZET_E_KEYSIG_OUTPUT)) return ret;
    if (int ret = out.write(signed_keymax.data(), signed_keymax.size())) return ret;
    return out.commit();
}

}  // namespace

// Both commands share one path, so --keysig also produces a third-generation keymax.
int zet_key_sig(int argc, char** argv) { return keysig(argc, argv); }
int zet_key_sig_v3(int argc, char** argv) { return keysig(argc, argv); }
