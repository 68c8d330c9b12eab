#include "efuse/pattern_file.h"

#include "util/failure.h"

int zet_pattern_output::open(const std::string& path, int open_code, int write_code)
{
    write_code_ = write_code;
    return file_.open(path, zet_output_mode::secret, open_code);
}

int zet_pattern_output::commit(std::span<const uint8_t> data)
{
    int ret = file_.write(data.data(), data.size());
    if (ret == 0) ret = file_.commit();
    if (ret == 0) return 0;
    file_.discard();
    const zet_failure_note& note = zet_failure();
    return zet_fail(write_code_, note.path, note.error);
}

int zet_write_pattern_file(const std::string& path, std::span<const uint8_t> data, int open_code, int write_code)
{
    zet_pattern_output out;
    if (int ret = out.open(path, open_code, write_code)) return ret;
    return out.commit(data);
}
