// --rsacheck: loads a key file and/or a PEM key file and runs the key self-test on each.
#include <cstdio>
#include <vector>

#include "keys/keys_errors.h"
#include "keys/pem_key.h"
#include "keys/rsa_commands.h"
#include "keys/rsa_key.h"
#include "keys/signer.h"
#include "util/failure.h"
#include "util/input_file.h"
#include "util/options.h"

namespace {
// Indexes both option_names and path, so the names must keep this order.
enum slot { rsakey, pemkey, slot_count };
const char* const option_names[slot_count] = {"rsakey", "pemkey"};
}  // namespace

// Tests the key file first, then the PEM file. A file that does not load ends the command at once,
// while a failed self-test of the first key still lets the PEM key be tested.
int zet_rsa_check(int argc, char** argv)
{
    const char* path[slot_count];
    if (int ret = zet_parse_options(argc, argv, option_names, path)) return ret;
    if (!path[rsakey] && !path[pemkey])
        return zet_fail_what(ZET_E_RSACHECK_NO_KEY, "neither --rsakey nor --pemkey is given");

    int result = 0;
    if (path[rsakey]) {
        // No newline yet: the verdict printed after the self-test completes this line.
        printf("zet log : verify key [%s] ...", path[rsakey]);
        zet_key_file key;
        if (int ret = key.load_path(path[rsakey], ZET_E_KEY_OPEN)) {
            printf("zet log : load file fail!\n");
            return ret;
        }
        result = zet_rsa_key_verify(key.key(), key.binary_form());
        printf(" %s!\n", result == 0 ? "pass" : "fail");
        // Reports the reason without returning; when no PEM file is given, this result becomes the
        // command's return value.
        if (result) zet_fail_what(result, "the key fails its self-test", path[rsakey]);
    }
    if (path[pemkey]) {
        printf("zet log : verify key [%s] ...", path[pemkey]);
        zet_rsa_holder key;
        std::vector<uint8_t> text;
        int ret = zet_read_file(path[pemkey], text, pem_key::file_max, ZET_E_PEM_OPEN);
        // Parsing runs only after a successful read and replaces ret, so the check below covers
        // both failures.
        if (ret == 0 && (ret = zet_pem_load_key_bytes(key.get(), text)) != 0)
            zet_fail_what(ret, "the PEM file holds no key that loads", path[pemkey]);
        if (ret) {
            printf("load file fail!\n");
            return ret;
        }
        // With both keys given, the PEM key's result decides; the first one is only reported.
        result = zet_rsa_key_verify(key.get(), false);
        printf(" %s!\n", result == 0 ? "pass" : "fail");
        if (result) zet_fail_what(result, "the key fails its self-test", path[pemkey]);
    }
    return result;
}
