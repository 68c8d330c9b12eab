// SPDX-License-Identifier: Apache-2.0
/*
 * A PKCS#11 module for the tests only: it hands every call on to Debian's SoftHSM2 and, when
 * ZET_TEST_TOKEN_FAULT asks for it, answers as a real token does when it fails in ways SoftHSM2
 * never shows by itself:
 *   pin-locked         C_Login answers CKR_PIN_LOCKED (SoftHSM2 never locks a PIN);
 *   removed-after=N    every C_Sign after the first N answers CKR_DEVICE_REMOVED, as a token
 *                      pulled out of its reader in the middle of a run;
 *   pin-pad            the token has its own PIN entry (CKF_PROTECTED_AUTHENTICATION_PATH): a
 *                      login without a PIN stands for the user typing ZET_TEST_TOKEN_PAD_PIN on it;
 *   raw-refused        a sign-only key: C_SignInit with CKM_RSA_X_509 answers
 *                      CKR_KEY_FUNCTION_NOT_PERMITTED, while PKCS#1 v1.5 signing works;
 *   raw-unlisted       a token without the raw operation: C_GetMechanismList leaves out
 *                      CKM_RSA_X_509 and C_SignInit with it answers CKR_MECHANISM_INVALID;
 *   rsa-unlisted       the same for CKM_RSA_PKCS as well: the token makes no RSA signature;
 *   login=RV           C_Login answers the CK_RV RV (a number), as a token out of session memory;
 *   init=RV            C_Initialize answers the CK_RV RV (a number);
 *   hang-init, hang-sign  C_Initialize or C_Sign never returns, as a stopped token's daemon;
 *   hang-close         C_CloseSession never returns, as a token that stops once its work is done.
 * And, whatever the fault, ZET_TEST_TOKEN_RAND=N makes C_Initialize seed the C library's generator
 * with N and draw N numbers from it, as modules that use rand() for their own nonces do.
 */
#include <dlfcn.h>
#include <unistd.h>
#include <stdlib.h>
#include <string.h>

#include <p11-kit/pkcs11.h>

static CK_FUNCTION_LIST_PTR inner;
static CK_FUNCTION_LIST ours;
static long signs;

static const char* fault(void) { return getenv("ZET_TEST_TOKEN_FAULT"); }

static CK_RV draw_initialize(CK_VOID_PTR args)
{
    const char* draws = getenv("ZET_TEST_TOKEN_RAND");
    if (draws) {
        const int n = atoi(draws);
        srand((unsigned)n);
        for (int i = 0; i < n; ++i) (void)rand();
    }
    const char* f = fault();
    if (f && strcmp(f, "hang-init") == 0)
        for (;;) pause();
    if (f && strncmp(f, "init=", 5) == 0) return (CK_RV)strtoul(f + 5, NULL, 0);
    return inner->C_Initialize(args);
}

static CK_RV fault_login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG len)
{
    const char* f = fault();
    if (f && strcmp(f, "pin-locked") == 0) return CKR_PIN_LOCKED;
    if (f && strncmp(f, "login=", 6) == 0) return (CK_RV)strtoul(f + 6, NULL, 0);
    if (f && strcmp(f, "pin-pad") == 0 && !pin) {
        const char* typed = getenv("ZET_TEST_TOKEN_PAD_PIN");
        if (len != 0 || !typed) return CKR_ARGUMENTS_BAD;
        return inner->C_Login(session, user, (CK_UTF8CHAR_PTR)typed, strlen(typed));
    }
    return inner->C_Login(session, user, pin, len);
}

static CK_RV fault_token_info(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info)
{
    const CK_RV rv = inner->C_GetTokenInfo(slot, info);
    const char* f = fault();
    if (rv == CKR_OK && f && strcmp(f, "pin-pad") == 0) info->flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
    return rv;
}

static CK_RV fault_sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig, CK_ULONG_PTR sig_len)
{
    const char* f = fault();
    static const char removed[] = "removed-after=";
    if (f && strncmp(f, removed, sizeof removed - 1) == 0 && signs++ >= atol(f + sizeof removed - 1))
        return CKR_DEVICE_REMOVED;
    if (f && strcmp(f, "hang-sign") == 0)
        for (;;) pause();
    return inner->C_Sign(session, data, len, sig, sig_len);
}

static CK_RV fault_close_session(CK_SESSION_HANDLE session)
{
    const char* f = fault();
    if (f && strcmp(f, "hang-close") == 0)
        for (;;) pause();
    return inner->C_CloseSession(session);
}

// True when the fault hides `mechanism`: from the mechanism list, and from the token's answers.
static int unlisted(CK_MECHANISM_TYPE mechanism)
{
    const char* f = fault();
    if (!f) return 0;
    if (strcmp(f, "raw-unlisted") == 0) return mechanism == CKM_RSA_X_509;
    if (strcmp(f, "rsa-unlisted") == 0) return mechanism == CKM_RSA_X_509 || mechanism == CKM_RSA_PKCS;
    return 0;
}

static CK_RV fault_sign_init(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key)
{
    const char* f = fault();
    if (f && strcmp(f, "raw-refused") == 0 && mechanism && mechanism->mechanism == CKM_RSA_X_509)
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    if (mechanism && unlisted(mechanism->mechanism)) return CKR_MECHANISM_INVALID;
    return inner->C_SignInit(session, mechanism, key);
}

static CK_RV fault_mechanism_list(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count)
{
    if (!count) return CKR_ARGUMENTS_BAD;
    // The whole list is read into a buffer of our own, so the caller's count is that of the
    // list it gets, whether it asks for the length first or not.
    CK_ULONG all = 0;
    CK_RV rv = inner->C_GetMechanismList(slot, NULL, &all);
    if (rv != CKR_OK) return rv;
    CK_MECHANISM_TYPE* mine = calloc(all ? all : 1, sizeof *mine);
    if (!mine) return CKR_HOST_MEMORY;
    rv = inner->C_GetMechanismList(slot, mine, &all);
    CK_ULONG kept = 0;
    for (CK_ULONG i = 0; rv == CKR_OK && i < all; ++i)
        if (!unlisted(mine[i])) mine[kept++] = mine[i];
    if (rv == CKR_OK && list) {
        if (*count < kept)
            rv = CKR_BUFFER_TOO_SMALL;
        else
            memcpy(list, mine, kept * sizeof *mine);
    }
    if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL) *count = kept;
    free(mine);
    return rv;
}

__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list)
{
    if (!list) return CKR_ARGUMENTS_BAD;
    if (!inner) {
        void* softhsm = dlopen(ZET_SOFTHSM_MODULE, RTLD_NOW | RTLD_LOCAL);
        CK_C_GetFunctionList get = softhsm ? (CK_C_GetFunctionList)dlsym(softhsm, "C_GetFunctionList") : NULL;
        if (!get || get(&inner) != CKR_OK) return CKR_GENERAL_ERROR;
        ours = *inner;
        ours.C_Initialize = draw_initialize;
        ours.C_Login = fault_login;
        ours.C_Sign = fault_sign;
        ours.C_CloseSession = fault_close_session;
        ours.C_SignInit = fault_sign_init;
        ours.C_GetTokenInfo = fault_token_info;
        ours.C_GetMechanismList = fault_mechanism_list;
    }
    *list = &ours;
    return CKR_OK;
}
