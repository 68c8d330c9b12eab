// SPDX-License-Identifier: Apache-2.0
#include "util/file_handle.h"

#include "util/failure.h"
#include "util/reporter.h"
#include "util/util_errors.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

bool zet_file_exists(const char* path)
{
    struct stat st;
    return path && stat(path, &st) == 0;
}

long long zet_file_size(const char* path)
{
    struct stat st;
    if (!path || stat(path, &st) != 0) return -1;
    return (long long)st.st_size;
}

zet_file_identity zet_identity_of(const char* path)
{
    zet_file_identity id;
    if (!path || !*path) return id;
    struct stat st;
    if (stat(path, &st) == 0) {
        id.known = id.exists = true;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        return id;
    }
    // Not there: the name a write would make, following a dangling link as far as it goes (as
    // many links as the system itself follows).
    std::string name = path;
    for (int hops = 0; hops < 40; ++hops) {
        char target[PATH_MAX];
        const ssize_t n = readlink(name.c_str(), target, sizeof target - 1);
        if (n <= 0) break;
        const std::string to(target, size_t(n));
        name = to[0] == '/' ? to : zet_directory_of(name) + "/" + to;
    }
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    if (stat(zet_directory_of(name).c_str(), &st) != 0) return id;
    id.known = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.name = name.substr(name.find_last_of('/') == std::string::npos ? 0 : name.find_last_of('/') + 1);
    return id;
}

bool zet_same_identity(const zet_file_identity& a, const zet_file_identity& b)
{
    return a.known && b.known && a.exists == b.exists && a.dev == b.dev && a.ino == b.ino && a.name == b.name;
}

bool zet_same_file(const char* a, const char* b) { return zet_same_identity(zet_identity_of(a), zet_identity_of(b)); }

int zet_check_output_not_input(const char* output, const char* input)
{
    // Only a file that is there can be lost; a name that is not there yet is no input.
    const zet_file_identity in = zet_identity_of(input);
    if (!in.exists || !zet_same_identity(zet_identity_of(output), in)) return 0;
    zet_reporter().say("zet log : output [%s] is the input file [%s]!\n", output, input);
    return zet_fail_what(ZET_E_SAME_FILE, "the output would replace an input",
                         std::string(output) + " (the same file as the input " + input + ")");
}

std::string zet_directory_of(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}
