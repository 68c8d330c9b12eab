// SPDX-License-Identifier: Apache-2.0
#include "util/run_inputs.h"

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "util/failure.h"
#include "util/reporter.h"
#include "util/file_handle.h"
#include "util/util_errors.h"

namespace {

// Names, not identities: a file is compared as it is when the output is made.
std::vector<std::pair<std::string, std::string>> inputs;
// The outputs the writers of the run hold, each with its writer.
std::vector<std::pair<const void*, std::string>> outputs;

}  // namespace

void zet_run_inputs_reset()
{
    inputs.clear();
    outputs.clear();
    const char* device_key = getenv(zet_device_key_variable);
    if (device_key && *device_key) inputs.emplace_back(zet_device_key_variable, device_key);
}

void zet_run_input_add(const std::string& source, const char* path)
{
    if (path && *path) inputs.emplace_back(source, path);
}

int zet_refuse_input_clash(const std::string& output, const char* own_source)
{
    const zet_file_identity out = zet_identity_of(output.c_str());
    if (!out.known) return 0;
    for (const auto& [source, path] : inputs) {
        if (own_source && source == own_source) continue;
        // Only a file that is there can be lost: a device key that a run is about to make, or a
        // named file that is not there yet, is no input to protect.
        const zet_file_identity in = zet_identity_of(path.c_str());
        if (!in.exists || !zet_same_identity(out, in)) continue;
        zet_reporter().say("zet log : output [%s] is the input file [%s]!\n", output.c_str(), path.c_str());
        const std::string named = source == zet_device_key_variable ? source + "=" + path : source + " " + path;
        return zet_fail_what(ZET_E_SAME_FILE, "the output would replace an input",
                             output + " (the same file as " + named + ")");
    }
    return 0;
}

int zet_refuse_output_clash(const std::string& output, const void* owner)
{
    for (const auto& [holder, path] : outputs) {
        if (holder == owner) continue;
        // Two writers of one file: the later rename would throw away what the earlier one wrote,
        // or both would write into one device, and the set would not be what the run says it made.
        if (!zet_same_file(output.c_str(), path.c_str())) continue;
        zet_reporter().say("zet log : output [%s] is the output file [%s]!\n", output.c_str(), path.c_str());
        return zet_fail_what(ZET_E_SAME_OUTPUT, "two outputs of the run would be one file",
                             output + " (the same file as the output " + path + ")");
    }
    zet_run_output_drop(owner);
    outputs.emplace_back(owner, output);
    return 0;
}

void zet_run_output_drop(const void* owner)
{
    std::erase_if(outputs, [owner](const auto& o) { return o.first == owner; });
}
