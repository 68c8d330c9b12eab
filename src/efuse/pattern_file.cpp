/*
 * Writes a finished pattern through open, write and commit, stopping at the first failure. The
 * writer does not compare paths itself, so callers run the output check before it.
 */
#include "efuse/pattern_file.h"

#include "util/failure.h"
#include "util/file_handle.h"

int zet_write_pattern_file(const std::string& path, std::span<const uint8_t> data, int open_code, int write_code)
{
    zet_output_file out;
    if (int ret = out.open(path, zet_output_mode::secret, open_code, write_code)) return ret;
    if (int ret = out.write(data.data(), data.size())) return ret;
    return out.commit();
}

int zet_check_pattern_output(const std::string& output, const char* input)
{
    int ret = zet_check_output_not_input(output.c_str(), input);
    return ret ? zet_fail_what(ret, "the output would replace an input", output) : 0;
}
