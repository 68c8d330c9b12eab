#include "efuse/device_key.h"

#include <cstdio>
#include <cstdlib>

#include "efuse/efuse_errors.h"
#include "keys/rsa_key.h"
#include "util/failure.h"

namespace {

// The note names the setting, never the file: the key's path stays out of build logs.
int refuse(int code, const char* why, int error = 0)
{
    printf("zet log : device-data key %s (%s)\n", why, zet_device_key_env);
    return zet_fail(code, code == ZET_E_DEVKEY_NOT_SET ? "" : zet_device_key_env, error);
}

}  // namespace

int zet_device_key_load(zet_key_file& file)
{
    const char* setting = getenv(zet_device_key_env);
    if (!setting || !*setting) return refuse(ZET_E_DEVKEY_NOT_SET, "not set");
    zet_failure_clear();
    if (file.load_path(setting, ZET_E_DEVKEY_LOAD) != 0) {
        // The reader's note of an unreadable file carries the system's reason; keep that.
        const zet_failure_note& note = zet_failure();
        return refuse(ZET_E_DEVKEY_LOAD, "cannot be loaded", note.code == ZET_E_DEVKEY_LOAD ? note.error : 0);
    }
    mbedtls_rsa_context* key = file.key();
    if (key->len != zet_device_key_len) return refuse(ZET_E_DEVKEY_SIZE, "is not a 2048-bit RSA key");
    // The binary forms compute with N and D alone, so a three-number file would seal too; the
    // setting asks for the complete pair so one file serves every tool that reads it.
    for (const mbedtls_mpi* x : {&key->D, &key->P, &key->Q, &key->DP, &key->DQ, &key->QP}) {
        if (zet_mpi_size(x) == 0) return refuse(ZET_E_DEVKEY_INCOMPLETE, "lacks private components");
    }
    // All eight numbers are there, so the self-check runs the CRT computation and checks them all.
    if (zet_rsa_key_check(key, false, zet_check_private) != 0)
        return refuse(ZET_E_DEVKEY_SELF_TEST, "fails its self-check");
    return 0;
}

