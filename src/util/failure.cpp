#include "util/failure.h"

namespace {
zet_failure_note last_note;
}

int zet_fail(int code, const std::string& path, int error) { return zet_fail_what(code, {}, path, error); }

int zet_fail_what(int code, const std::string& what, const std::string& path, int error)
{
    last_note.code = code;
    last_note.what = what;
    last_note.path = path;
    last_note.error = error;
    return code;
}

const zet_failure_note& zet_failure() { return last_note; }

void zet_failure_clear() { last_note = zet_failure_note{}; }

namespace {
bool fail_line_on_stderr = false;
}

void zet_failure_line_to_stderr() { fail_line_on_stderr = true; }
bool zet_failure_line_on_stderr() { return fail_line_on_stderr; }
