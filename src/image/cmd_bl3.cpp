// --bl3enc: encrypt a payload into an encrypted BL3x file. --bl3sig and --bl3sig3: third-generation
// BL3x images, signed and encrypted or unsigned.
#include <cerrno>
#include <span>
#include <string>

#include "image/bl3_sig.h"
#include "image/ctrl_blk.h"
#include "image/image_commands.h"
#include "image/image_errors.h"
#include "util/failure.h"
#include "util/file_handle.h"
#include "util/options.h"

namespace {

const char* const bl3enc_options[bl3enc_slot::count] = {"input", "aeskey", "output", "uclcompact", "compress"};

// The table position is the slot number: entries must stay in bl3sig_slot order, with compress
// last, so that cutting the table at v3_option_count drops just that option.
const char* const bl3sig_options[bl3sig_slot::count] = {"input", "zetuserkey", "userkey", "output",
                                                        "skipsector", "level", "type", "compress"};
// --bl3sig3 has every option but --compress, so it never compresses.
constexpr size_t v3_option_count = bl3sig_slot::compress;

constexpr int min_args = 4;  // program name, command word and one option with its value

// Shared worker of both commands: checks the input, fills in a default output name and hands the
// path record on. The key and type slots are left for zet_bl3_sig_file_v3 to judge.
int run_bl3sig(int argc, char** argv, size_t option_count, bool pkg_when_unsigned)
{
    if (argc < min_args) return ZET_E_BL3SIG_ARGS;
    // Zeroed because --bl3sig3 lets the parser see 7 of the 8 slots; the compress slot must still
    // read as null.
    const char* path[bl3sig_slot::count] = {};
    if (int ret = zet_parse_options(argc, argv, std::span(bl3sig_options, option_count),
                                    std::span(path, option_count)))
        return ret;
    if (!path[bl3sig_slot::input]) return zet_missing_option(ZET_E_BL3SIG_INPUT, "input");
    if (!zet_file_exists(path[bl3sig_slot::input])) return zet_fail(ZET_E_BL3SIG_INPUT, path[bl3sig_slot::input], ENOENT);

    // Declared at function scope since path may keep a pointer into it until the worker returns.
    std::string output;
    if (!path[bl3sig_slot::output]) {
        bool keyed = zet_file_exists(path[bl3sig_slot::zetuserkey]) || zet_file_exists(path[bl3sig_slot::userkey]);
        // For a.bin without an existing key file, --bl3sig yields a.bin.pkg and --bl3sig3 yields
        // a.bin.sig; with one, both yield a.bin.sig.
        const char* suffix = keyed || !pkg_when_unsigned ? "sig" : "pkg";
        if (int ret = zet_make_name(output, "%s.%s", path[bl3sig_slot::input], suffix)) return ret;
        path[bl3sig_slot::output] = output.c_str();
    }
    return zet_bl3_sig_file_v3(path);
}

}  // namespace

int zet_bl3_enc(int argc, char** argv)
{
    const char* path[bl3enc_slot::count];
    if (int ret = zet_parse_options(argc, argv, bl3enc_options, path)) return ret;
    // The input is the one slot checked here; the others are passed on as parsed.
    if (!path[bl3enc_slot::input]) return zet_missing_option(ZET_E_BL3ENC_INPUT, "input");
    return zet_bl3_enc_file(path);
}

int zet_bl3_sig(int argc, char** argv) { return run_bl3sig(argc, argv, bl3sig_slot::count, true); }

int zet_bl3_sig_v3(int argc, char** argv) { return run_bl3sig(argc, argv, v3_option_count, false); }
