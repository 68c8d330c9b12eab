// Failure codes of the eFuse and device-secret commands (range 5000-5999).
#pragma once

#include "util/error_codes.h"

// One X-macro table keeps every failure's name, number and text together, so each expansion of it
// is built from the same rows. A new row becomes an enumerator without further edits. Its number
// must be kept unique by hand, because C++ accepts two enumerators with the same value. Numbers
// run in blocks by command: 5301 to 5307 for mkpsd, 5311 to 5315 for mkcusid, 5321 for pxpproc.
#define ZET_EFUSE_ERRORS(X)                                                                         \
    X(ZET_E_MKPSD_NO_PASSWORD, 5301, "mkpsd: no --password given")                                  \
    X(ZET_E_MKPSD_PASSWORD_LENGTH, 5302, "mkpsd: the password is not exactly 16 characters")        \
    X(ZET_E_MKPSD_NO_PORT, 5303, "mkpsd: no --option (port selection) given")                       \
    X(ZET_E_MKPSD_PORT, 5304, "mkpsd: the port selection is not jtag, usb, scan or jtagusb")        \
    X(ZET_E_MKPSD_NO_OUTPUT, 5305, "mkpsd: no --output given")                                      \
    X(ZET_E_MKPSD_OPEN, 5306, "mkpsd: the pattern file cannot be created")                          \
    X(ZET_E_MKPSD_WRITE, 5307, "mkpsd: writing the pattern file failed")                            \
    X(ZET_E_MKCUSID_NO_ID, 5311, "mkcusid: no --customerid given")                                  \
    X(ZET_E_MKCUSID_INVALID, 5312, "mkcusid: the id is neither a nonzero 0x number nor 5-8 characters") \
    X(ZET_E_MKCUSID_NO_OUTPUT, 5313, "mkcusid: no --output given")                                  \
    X(ZET_E_MKCUSID_OPEN, 5314, "mkcusid: the pattern file cannot be created")                      \
    X(ZET_E_MKCUSID_WRITE, 5315, "mkcusid: writing the pattern file failed")                        \
    X(ZET_E_PXPPROC, 5321, "pxpproc: the command does no work and always fails")

// The enum is unscoped with int beneath it, so an enumerator can be returned directly from the
// functions that report 0 or a failure code as int.
enum zet_efuse_error : int { ZET_EFUSE_ERRORS(ZET_ERROR_ENUM) };

/** The eFuse module's failure codes with their names and descriptions. */
std::span<const zet_error_info> zet_efuse_error_list();
