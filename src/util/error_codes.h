// SPDX-License-Identifier: Apache-2.0
// Failure codes: every failing step of the program has its own positive code.
//
// Each module declares its codes once, as an X-macro list of (name, value, description):
//
//   #define ZET_UTIL_ERRORS(X) X(ZET_E_SAME_FILE, 2004, "the output would overwrite an input file") ...
//
// The same list yields the enum constants and a table that tests and documentation read,
// so a value and its description can never drift apart.
#pragma once

#include <cstddef>
#include <span>

struct zet_error_info {
    int code;
    const char* name;
    const char* text;
};

#define ZET_ERROR_ENUM(name, value, text) name = (value),
#define ZET_ERROR_INFO(name, value, text) {(value), #name, (text)},

/**
 * What every module's list yields, from the list macro `LIST` of the module `module`: the enum
 * `zet_<module>_error` of its codes and `zet_<module>_error_list()`, the codes with their names
 * and descriptions.
 */
#define ZET_ERROR_LIST(module, LIST)                                        \
    enum zet_##module##_error : int { LIST(ZET_ERROR_ENUM) };               \
    inline std::span<const zet_error_info> zet_##module##_error_list()      \
    {                                                                       \
        static constexpr zet_error_info list[] = {LIST(ZET_ERROR_INFO)};   \
        return list;                                                        \
    }
