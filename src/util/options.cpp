#include "util/options.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <vector>

#include "util/util_errors.h"

int zet_parse_options(int argc, char** argv, std::span<const char* const> names, std::span<const char*> slots)
{
    // Values above every character: the parser reports a bad argument as '?' or ':', and no
    // option of a long table may be taken for such a report.
    constexpr int first_value = 0x100;
    std::vector<option> table;
    table.reserve(names.size() + 1);
    for (size_t i = 0; i < names.size(); ++i)
        table.push_back({names[i], required_argument, nullptr, first_value + int(i)});
    table.push_back({nullptr, 0, nullptr, 0});

    for (auto& s : slots) s = nullptr;
    for (;;) {
        int index = -1;
        int c = getopt_long(argc, argv, "", table.data(), &index);
        if (c == -1) break;
        if (c == '?' || c == ':' || index < 0 || size_t(index) >= slots.size()) continue;
        if (optarg && strlen(optarg) > zet_name_max) {
            printf("zet log : value of --%s is longer than %zu characters!\n", names[index], zet_name_max);
            return ZET_E_OPT_TOO_LONG;
        }
        slots[index] = optarg;
    }
    return 0;
}

int zet_make_name(std::string& out, const char* fmt, ...)
{
    char buf[zet_name_max + 1];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0 || size_t(n) > zet_name_max) {
        out.clear();
        printf("zet log : file name too long (more than %zu characters)!\n", zet_name_max);
        return ZET_E_NAME_TOO_LONG;
    }
    out.assign(buf, size_t(n));
    return 0;
}
