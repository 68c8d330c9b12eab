// SPDX-License-Identifier: Apache-2.0
// Shared pieces of the test suite: a scratch directory per test, running the built program and
// other tools, and reading and writing whole files.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "util/fill_source.h"
// Defined in a build under AddressSanitizer, whichever compiler made it: g++ sets
// __SANITIZE_ADDRESS__, clang answers __has_feature(address_sanitizer).
#if defined(__SANITIZE_ADDRESS__)
#define ZT_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZT_ADDRESS_SANITIZER 1
#endif
#endif
#include "support/test_env.h"

namespace zt {

using bytes = std::vector<uint8_t>;

/** The fill source the tests hand to the library's builders: one per test process, seeded once. */
zet_fill_source& fill();

/** Path of the built program and of the committed fixtures. */
std::string program();
std::string fixture(const std::string& name);

/** What a command printed and how it ended. */
struct run_result {
    int status = -1;  ///< exit status, or -1 when it did not exit normally
    std::string out;  ///< standard output
    std::string err;  ///< standard error
};

/**
 * Runs a shell command line in `dir` (no standard input), capturing both output streams.
 * `env` entries ("NAME=value") are added to the environment of that command.
 */
run_result run_shell(const std::string& command, const std::string& dir = ".",
                     const std::vector<std::string>& env = {});

/** Runs the program with the given arguments (each passed as one word) in `dir`. */
run_result run_program(const std::vector<std::string>& args, const std::string& dir = ".",
                       const std::vector<std::string>& env = {});

/** Quotes one word for the shell. */
std::string shell_quote(const std::string& word);

bytes read_file(const std::string& path);
std::string read_text(const std::string& path);
void write_file(const std::string& path, const bytes& data);
void write_text(const std::string& path, const std::string& text);
bool exists(const std::string& path);
long long file_size(const std::string& path);
std::string to_hex(const uint8_t* p, size_t n);
inline std::string to_hex(const bytes& b) { return to_hex(b.data(), b.size()); }
bytes from_hex(const std::string& hex);

/** The fail line the program prints for `word` (the command word without dashes) and `code`. */
std::string fail_line(const std::string& word, int code);

/** `n` bytes of `b` from `from`; the bytes of `b` from `from` to its end; `a` followed by `b`. */
bytes slice(const bytes& b, size_t from, size_t n);
bytes tail(const bytes& b, size_t from);
bytes cat(const bytes& a, const bytes& b);

/** Lower-case hex without leading zero digits, in whole bytes ("0001f" gives "1f", "abc" "0abc"). */
std::string strip_zeros(std::string hex);

/**
 * The eight numbers N, E, D, P, Q, DP, DQ, QP of a PEM key file as `openssl rsa -text` reads them,
 * each as strip_zeros() hex.
 */
std::map<std::string, std::string> openssl_rsa_numbers(const std::string& pem, const std::string& dir = ".");

/** SHA-256 and AES-256-CBC decryption (no padding) of `data` by the openssl command line, in `dir`. */
bytes openssl_sha256(const bytes& data, const std::string& dir);
bytes openssl_aes_decrypt(const bytes& data, const bytes& key, const bytes& iv, const std::string& dir);

/** Bytes from a fixed-seed generator, so fixtures are the same on every run. */
bytes pattern_bytes(size_t n, uint32_t seed = 1);

// A second-generation BL3x image of `payload`, sealed with the key of the fixture `key_fixture`:
// the key record (1168 bytes), then the sealed encrypted file. A step that fails is a test failure.
bytes sealed_bl3_image(const bytes& payload, const std::string& key_fixture);

/**
 * Waits (up to five seconds) until process `pid` holds `path` open, as its /proc fd links show;
 * true when it does.
 */
bool wait_until_open(int pid, const std::string& path);

/** Names of the entries of a directory, sorted. */
std::vector<std::string> list_dir(const std::string& dir);

/** Every file of a directory with its bytes, to show a failed run left the directory as it was. */
std::map<std::string, bytes> snapshot_dir(const std::string& dir);

/**
 * Runs the program's front end in this process with the given arguments (without the program
 * name), so unit tests can arm the library's test hooks around a whole command. Returns its status.
 */
int run_in_process(std::vector<std::string> args);

/** The 512-byte sector of a leading image header (BL31/BL32 form) with the load words a and b. */
bytes leading_image_header(uint64_t a, uint64_t b);

/**
 * Boot stage inputs bl2.bin ... bl33.bin in `dir`, and from them (in process) the digest-only
 * stages (bl2.pkg, bl30.img, bl31.img ... bl33.img) and their boot loader u-boot.bin: no
 * private-key operation.
 */
void make_digest_only_boot_loader(const std::string& dir);

/**
 * The key-mode stages of `--bootmk --userkey` from the stage inputs, signed and encrypted with the
 * key package `pkg`: bl2.signed, bl2.enc, bl30.signed, bl30.enc, bl30.kimg, bl31.kimg ... bl33.kimg.
 */
void make_key_mode_stages(const std::string& dir, const std::string& pkg);

/**
 * A directory where writes run out of space after `bytes`: a size-limited tmpfs mounted there when
 * running as root, otherwise the file-size limit of the commands started through wrap().
 */
class small_disk {
public:
    small_disk(const std::string& dir, size_t bytes);
    ~small_disk();
    small_disk(const small_disk&) = delete;
    small_disk& operator=(const small_disk&) = delete;
    /** A shell command line that runs `command` under this disk's limit. */
    std::string wrap(const std::string& command) const;
    bool mounted() const { return mounted_; }

private:
    std::string dir_;
    size_t bytes_;
    bool mounted_ = false;
};

/**
 * A directory nothing can be written to, once seal() ran: a tmpfs remounted read-only when
 * running as root (writes fail with "Read-only file system"), otherwise a directory of mode 0555
 * with files of mode 0444 ("Permission denied"). Files are put there before seal().
 */
/**
 * A directory nobody can write to while this object lives: a read-only bind mount when running as
 * root (who writes through any mode bits), the mode bits otherwise.
 */
class locked_dir {
public:
    explicit locked_dir(const std::string& dir);
    ~locked_dir();
    locked_dir(const locked_dir&) = delete;
    locked_dir& operator=(const locked_dir&) = delete;
    /** True when a file cannot be made in the directory. */
    bool holds() const;

private:
    std::string dir_;
    bool mounted_ = false;
};

class read_only_dir {
public:
    explicit read_only_dir(const std::string& dir);
    ~read_only_dir();
    read_only_dir(const read_only_dir&) = delete;
    read_only_dir& operator=(const read_only_dir&) = delete;
    /** Makes the directory and its files read-only. Returns false when it could not. */
    bool seal();
    /** The system's text for a write refused here. */
    std::string error_text() const;

private:
    std::string dir_;
    bool mounted_ = false;
};

/**
 * True when `err` (a run's standard error) holds a reason line of `command`
 * ("zet_encrypt_tqv: <command>: ...") that contains every one of `parts`.
 */
bool has_reason_line(const std::string& err, const std::string& command, const std::vector<std::string>& parts);

/** Runs the program under a small_disk's limit. */
run_result run_program_on(const small_disk& disk, const std::vector<std::string>& args, const std::string& dir);

/** A test fixture that gives every test its own empty scratch directory, removed afterwards. */
class scratch_test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
};

/**
 * A scratch test whose runs of the program carry one environment (that of a build unless the
 * test names another): run() runs it in the scratch directory, ok() runs it and asserts success.
 */
class program_test : public scratch_test {
protected:
    explicit program_test(std::vector<std::string> env = build_env()) : env_(std::move(env)) {}
    run_result run(const std::vector<std::string>& args) const { return run_program(args, dir(), env_); }
    void ok(const std::vector<std::string>& args) const;
    const std::vector<std::string>& env() const { return env_; }

private:
    std::vector<std::string> env_;
};

/** A program_test whose scratch directory starts with the committed 2048-bit key package as user.pkg. */
class package_test : public program_test {
protected:
    using program_test::program_test;
    void SetUp() override;
};

/** Sets an environment variable (or unsets it, for null) while it lives, then puts the old value back. */
class scoped_env {
public:
    scoped_env(const char* name, const char* value);
    ~scoped_env();
    scoped_env(const scoped_env&) = delete;
    scoped_env& operator=(const scoped_env&) = delete;

private:
    std::string name_, old_;
    bool had_ = false;
};

}  // namespace zt
