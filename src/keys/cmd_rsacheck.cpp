// --rsacheck: loads a key file and/or a PEM key file and runs the key self-test on each.
#include <cstdio>

#include "keys/keys_errors.h"
#include "keys/pem_key.h"
#include "keys/rsa_check.h"
#include "keys/rsa_commands.h"
#include "keys/rsa_key.h"
#include "util/options.h"

namespace {
enum slot { rsakey, pemkey, slot_count };
const char* const option_names[slot_count] = {"rsakey", "pemkey"};
}  // namespace

int zet_rsa_check(int argc, char** argv)
{
    const char* path[slot_count];
    if (int ret = zet_parse_options(argc, argv, option_names, path)) return ret;
    if (!path[rsakey] && !path[pemkey]) return ZET_E_RSACHECK_NO_KEY;

    zet_rsa_holder key;
    int result = 0;
    if (path[rsakey]) {
        printf("zet log : verify key [%s] ...", path[rsakey]);
        if (int ret = zet_tq_load_rsa_key_file(key.get(), path[rsakey])) {
            printf("zet log : load file fail!\n");
            return ret;
        }
        result = zet_rsa_key_verify(key.get());
        printf(" %s!\n", result == 0 ? "pass" : "fail");
    }
    if (path[pemkey]) {
        printf("zet log : verify key [%s] ...", path[pemkey]);
        if (int ret = zet_q5_load_pem_key(key.get(), path[pemkey])) {
            printf("load file fail!\n");
            return ret;
        }
        // With both keys given, the PEM key's result decides; the first one is only reported.
        result = zet_rsa_key_verify(key.get());
        printf(" %s!\n", result == 0 ? "pass" : "fail");
    }
    return result;
}
