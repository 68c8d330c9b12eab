// The option-parsing helper every command handler uses, and the file-name length limit.
#pragma once

#include <cstddef>
#include <span>
#include <string>

/** File names are built in 256-byte buffers: at most 255 characters and the terminator. */
constexpr size_t zet_name_max = 255;

/**
 * Parses a command's long options into its path record with getopt_long: one slot per name in
 * table order, null when the option is absent, the last value when it is repeated. Every option
 * takes an argument. Parsing continues where the dispatcher left the parser (behind the command
 * word). An argument that is not one of the options gets the parser's diagnostic and is ignored.
 * Values longer than zet_name_max are refused with a message: they could not be used as names.
 * Returns 0 or ZET_E_OPT_TOO_LONG.
 */
int zet_parse_options(int argc, char** argv, std::span<const char* const> names, std::span<const char*> slots);

/**
 * printf-formats a file name into `out`. Returns 0, or ZET_E_NAME_TOO_LONG (with a message) when
 * the name would not fit the 256-byte name buffer; `out` is then left empty.
 */
int zet_make_name(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
