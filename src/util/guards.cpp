#include "util/guards.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "util/file_handle.h"
#include "util/options.h"
#include "util/util_errors.h"

namespace {
// Enough draws that a collision streak means something else is wrong (a directory full of
// leftovers); the name space of a 16-bit number is 65536.
constexpr int max_temp_attempts = 1000;
}

zet_temp_file& zet_temp_file::operator=(zet_temp_file&& o) noexcept
{
    if (this != &o) {
        remove_now();
        path_ = std::move(o.path_);
        o.path_.clear();
    }
    return *this;
}

void zet_temp_file::adopt(std::string path)
{
    remove_now();
    path_ = std::move(path);
}

void zet_temp_file::remove_now()
{
    if (!path_.empty()) {
        // unlink, not remove: a directory that turned up at the name is never ours to delete.
        unlink(path_.c_str());
        path_.clear();
    }
}

int zet_temp_draw_rand() { return rand(); }
int zet_temp_draw_rand16() { return rand() & 0xFFFF; }

int zet_temp_create_set(std::vector<zet_temp_file>& out, const std::vector<zet_temp_namer>& namers,
                        int (*draw)(), int* number)
{
    out.clear();
    for (int attempt = 0; attempt < max_temp_attempts; ++attempt) {
        int r = draw();
        std::vector<zet_temp_file> made;
        bool taken = false;
        for (const auto& namer : namers) {
            std::string name = namer(r);
            if (name.size() > zet_name_max) return ZET_E_NAME_TOO_LONG;
            zet_file_ptr f = zet_create_file(name.c_str(), zet_create::exclusive_secret);
            if (!f) {
                if (errno == EEXIST) {
                    taken = true;
                    break;
                }
                return ZET_E_TEMP_CREATE;
            }
            made.emplace_back().adopt(name);
            if (!zet_close_checked(f)) return ZET_E_TEMP_CREATE;
        }
        if (taken) continue;  // `made` removes what this attempt created
        out = std::move(made);
        if (number) *number = r;
        return 0;
    }
    return ZET_E_TEMP_CREATE;
}

int zet_temp_create(zet_temp_file& out, const zet_temp_namer& namer, int (*draw)(), int* number)
{
    std::vector<zet_temp_file> set;
    int ret = zet_temp_create_set(set, {namer}, draw, number);
    if (ret == 0) out = std::move(set.front());
    return ret;
}

int zet_temp_create_named(zet_temp_file& out, const std::string& name)
{
    if (name.size() > zet_name_max) return ZET_E_NAME_TOO_LONG;
    zet_file_ptr f = zet_create_file(name.c_str(), zet_create::exclusive_secret);
    if (!f) {
        if (errno == EEXIST) printf("zet log : temporary file [%s] exists already!\n", name.c_str());
        return ZET_E_TEMP_CREATE;
    }
    out.adopt(name);
    return zet_close_checked(f) ? 0 : ZET_E_TEMP_CREATE;
}

zet_output_guard::~zet_output_guard()
{
    // unlink, not remove: when the output name is an empty directory, remove() would delete it.
    if (!done_ && !path_.empty()) unlink(path_.c_str());
}
