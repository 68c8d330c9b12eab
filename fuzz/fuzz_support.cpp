// SPDX-License-Identifier: Apache-2.0
#include "fuzz_support.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <getopt.h>
#include <iterator>
#include <system_error>

#include "main/dispatch.h"

namespace fs = std::filesystem;

namespace zet_fuzz {

namespace {

std::string make_work_dir(const char* parent = nullptr)
{
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(parent ? parent : tmp && *tmp ? tmp : "/tmp") + "/zet-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        perror("zet fuzz: mkdtemp");
        abort();
    }
    return pattern;
}

}  // namespace

void remove_work_dir()
{
    std::error_code ec;
    fs::remove_all(work_dir(), ec);
    fs::remove_all(fixed_dir(), ec);
    fs::remove_all(memory_dir(), ec);
}

const std::string& memory_dir()
{
    // scripts/fuzz.sh hands every target a parent of its own there (ZET_FUZZ_MEMORY) and removes it
    // at the end, so what a crashed run leaves does not stay in memory.
    static const std::string dir = [] {
        const char* parent = getenv("ZET_FUZZ_MEMORY");
        if (parent && *parent) return make_work_dir(parent);
        return make_work_dir(access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : nullptr);
    }();
    return dir;
}

std::string memory_path(const std::string& name) { return memory_dir() + "/" + name; }

std::string write_memory_file(const std::vector<uint8_t>& data, const std::string& name)
{
    const std::string path = memory_path(name);
    FILE* f = fopen(path.c_str(), "wb");
    if (!f || (!data.empty() && fwrite(data.data(), 1, data.size(), f) != data.size()) || fclose(f) != 0) {
        perror("zet fuzz: writing an input file");
        abort();
    }
    return path;
}

std::vector<std::string> memory_entries()
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(memory_dir())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void memory_clean()
{
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(memory_dir())) fs::remove_all(e.path(), ec);
}

const std::string& fixed_dir()
{
    static const std::string dir = make_work_dir();
    return dir;
}

std::string fixed_path(const std::string& name) { return fixed_dir() + "/" + name; }

std::string fixed_copy(const std::string& name, const std::string& as)
{
    const std::string to = fixed_path(as);
    std::error_code ec;
    // An existing target is kept without comparing contents, so two different fixtures need
    // different `as` names.
    if (!fs::exists(to, ec) && !fs::copy_file(fixture(name), to, ec)) {
        fprintf(stderr, "zet fuzz: cannot copy %s: %s\n", name.c_str(), ec.message().c_str());
        abort();
    }
    return to;
}

int run_main(std::vector<std::string> words)
{
    words.insert(words.begin(), "zet_encrypt_tqv");
    std::vector<char*> argv;
    // These pointers reach into the strings of words, which must not be changed or resized from
    // here on.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    optind = 0;  // glibc: start over, forgetting what an earlier parse left
    opterr = 0;
    return zet_main(int(words.size()), argv.data());
}

std::vector<uint8_t> read_bytes(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

const std::string& work_dir()
{
    static const std::string dir = make_work_dir();
    return dir;
}

std::string work_path(const std::string& name) { return work_dir() + "/" + name; }

std::string write_input(const uint8_t* data, size_t size, const std::string& name)
{
    std::string path = work_path(name);
    FILE* f = fopen(path.c_str(), "wb");
    // fclose is checked too, because buffered bytes may fail to reach the disk only then.
    if (!f || (size && fwrite(data, 1, size, f) != size) || fclose(f) != 0) {
        perror("zet fuzz: writing the input file");
        abort();
    }
    return path;
}

std::vector<std::string> entries()
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(work_dir())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void clean()
{
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(work_dir())) fs::remove_all(e.path(), ec);
}

bool holds_only(std::initializer_list<std::string> names)
{
    std::vector<std::string> want(names);
    std::sort(want.begin(), want.end());
    return entries() == want;
}

// abort() skips atexit handlers, so the directories stay on disk after a finding.
void finding(const char* what)
{
    fprintf(stderr, "zet fuzz: FINDING: %s\n", what);
    for (const auto& n : entries()) fprintf(stderr, "zet fuzz:   work dir holds %s\n", n.c_str());
    abort();
}

std::string fixture(const std::string& name) { return std::string(ZET_FUZZ_FIXTURES) + "/" + name; }

shaped_input shape(const uint8_t* data, size_t size, std::initializer_list<size_t> sizes)
{
    shaped_input in;
    if (size == 0) return in;
    const unsigned form = data[0] & 7u;
    in.flags = data[0] >> 3;
    in.body.assign(data + 1, data + size);
    // With two sizes, first byte 0x09 gives form 1 and flags 1, so the body takes the second size;
    // 0x0A gives form 2, which leaves it uncut.
    if (form < sizes.size()) in.body.resize(sizes.begin()[form], 0);
    return in;
}

}  // namespace zet_fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    zet_fuzz::work_dir();
    zet_fuzz::fixed_dir();
    zet_fuzz::memory_dir();
    atexit(zet_fuzz::remove_work_dir);
    // A key file that names a token key would otherwise load every PKCS#11 module the machine has
    // registered, a TPM's among them, whose failing start leaks inside its own library. The token
    // code's refusals are reached all the same through a module that does not load.
    setenv("ZET_PKCS11_MODULE", "/nonexistent/zet-fuzz-no-module.so", 0);
    // The commands print their progress to stdout; at thousands of runs a second that is noise.
    // libFuzzer reports on stderr, which stays.
    const char* verbose = getenv("ZET_FUZZ_VERBOSE");
    if (!verbose || !*verbose || *verbose == '0') {
        fflush(stdout);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            close(null);
        }
    }
    return 0;
}
