// SPDX-License-Identifier: Apache-2.0
#include "util/failure.h"

namespace {
zet_failure_note last_note;
}

int zet_fail(int code, const std::string& path, int error) { return zet_fail_what(code, {}, path, error); }

int zet_fail_what(int code, const std::string& what, const std::string& path, int error)
{
    last_note.code = code;
    last_note.what = zet_masked_text(what);
    last_note.path = zet_masked_text(path);
    last_note.error = error;
    return code;
}

const zet_failure_note& zet_failure() { return last_note; }

void zet_failure_clear() { last_note = zet_failure_note{}; }

namespace {
bool fail_line_on_stderr = false;
size_t failed_allocation = 0;
}  // namespace

void zet_allocation_failed(size_t bytes) noexcept { failed_allocation = bytes; }
size_t zet_failed_allocation_size() noexcept { return failed_allocation; }

void zet_failure_line_to_stderr(bool on) { fail_line_on_stderr = on; }
bool zet_failure_line_on_stderr() { return fail_line_on_stderr; }

std::string zet_masked_text(const std::string& text)
{
    static const std::string key = "pin-value=";
    std::string out = text;
    for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) {
        const char before = at > 0 ? out[at - 1] : ' ';
        // Only a key right after one of these separators is an attribute, so "my-pin-value=1"
        // stays as it is.
        if (before != ':' && before != ';' && before != '?' && before != '&') continue;
        const size_t from = at + key.size();
        // The value runs to the next delimiter or the end of the text: "pkcs11:pin-value=12;id=1"
        // becomes "pkcs11:pin-value=***;id=1".
        const size_t end = out.find_first_of(";?& \t\n]", from);
        out.replace(from, (end == std::string::npos ? out.size() : end) - from, "***");
    }
    return out;
}
