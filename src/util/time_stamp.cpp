// SPDX-License-Identifier: Apache-2.0
#include "util/time_stamp.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/text_printf.h"
#include "util/util_errors.h"

int zet_source_date_epoch(time_t* out)
{
    const char* s = getenv("SOURCE_DATE_EPOCH");
    if (!s) return 0;
    if (!*s) return -1;
    // Checked by hand because strtoull() would also accept leading blanks, a sign and trailing
    // text.
    for (const char* p = s; *p; ++p)
        if (*p < '0' || *p > '9') return -1;
    errno = 0;
    unsigned long long v = strtoull(s, nullptr, 10);
    if (errno || v > 253402300799ULL) return -1;  // beyond 9999-12-31 no date field fits
    if (out) *out = time_t(v);
    return 1;
}

struct tm zet_time_now()
{
    struct tm out;
    time_t t;
    if (zet_source_date_epoch(&t) == 1) {
        gmtime_r(&t, &out);
    } else {
        t = time(nullptr);
        localtime_r(&t, &out);
    }
    return out;
}

int zet_set_blk_time_stamp(int kind, uint8_t* block)
{
    if (!block || (kind != 0 && kind != 1)) return ZET_E_STAMP_ARG;
    struct tm t = zet_time_now();
    char text[64];
    snprintf(text, sizeof text, "%s%04d/%02d/%02d %02d:%02d:%02d", kind == 0 ? "AES-CBC" : "RSA-SIG",
             t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    // The 7-character tag, 10-character date, space and 8-character time make 26, and the
    // terminator brings the copy to text_size, 27.
    memcpy(block + (kind == 0 ? blk_time_stamp::enc_offset : blk_time_stamp::sig_offset), text,
           blk_time_stamp::text_size);
    return 0;
}

std::string zet_time_text(const struct tm& t, const char* fmt)
{
    return zet_text_printf(fmt, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}
