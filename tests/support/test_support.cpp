// SPDX-License-Identifier: Apache-2.0
#include "support/test_support.h"

#include <dirent.h>
#include <getopt.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>

#include "commands/key_sources.h"
#include "format/bl3x_image.h"
#include "format/bl3x_encrypted.h"
#include "format/key_file.h"
#include "keys/signer.h"
#include "main/dispatch.h"
#include "util/le_bytes.h"

namespace zt {

// Gives the tests their common tools: running commands and capturing their output, file and byte
// helpers, openssl as an independent check, directories that refuse writes, and boot images made
// from fixed seeds. External commands go through run_shell(), which waits for a child shell, while
// run_in_process() calls zet_main() inside the test process. The directory classes change the file
// system when constructed and undo it when destroyed, with mounts as root and permissions or
// limits otherwise. fill() hands every caller the same object. make_key_mode_stages() reads the
// raw stages that make_digest_only_boot_loader() writes, so those must exist first.
zet_fill_source& fill()
{
    static zet_fill_source source(1);
    return source;
}

std::string program() { return ZET_PROGRAM; }
std::string fixture(const std::string& name) { return std::string(ZET_FIXTURES) + "/" + name; }

// Inside single quotes the shell treats every character literally except the quote itself, so each
// one closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. An
// empty word becomes '', which still counts as an argument.
std::string shell_quote(const std::string& word)
{
    std::string q = "'";
    for (char c : word) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

// Output goes to temporary files instead of pipes, so the parent can wait first and read
// afterwards without the child ever blocking on a full pipe. The directory and the extra
// environment entries are set in the child only, so the test process keeps its own.
run_result run_shell(const std::string& command, const std::string& dir, const std::vector<std::string>& env)
{
    char out_name[] = "/tmp/zet-test-out-XXXXXX";
    char err_name[] = "/tmp/zet-test-err-XXXXXX";
    int out_fd = mkstemp(out_name);
    int err_fd = mkstemp(err_name);
    run_result r;
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        // 126 means that the directory could not be entered and 127 that the shell could not be
        // started; a shell may also give 127 itself for an unknown command.
        if (chdir(dir.c_str()) != 0) _exit(126);
        for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
        execl("/bin/sh", "sh", "-c", command.c_str(), (char*)nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // -1 lies outside the exit codes 0 to 255, so a shell ended by a signal can't be taken for one
    // that exited.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    close(out_fd);
    close(err_fd);
    r.out = read_text(out_name);
    r.err = read_text(err_name);
    // A sanitizer report from a child must fail the test even where only files are checked.
    for (const char* marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"}) {
        if (r.err.find(marker) != std::string::npos) ADD_FAILURE() << "sanitizer report from: " << command << "\n" << r.err;
    }
    unlink(out_name);
    unlink(err_name);
    return r;
}

run_result run_program(const std::vector<std::string>& args, const std::string& dir,
                       const std::vector<std::string>& env)
{
    std::string cmd = shell_quote(program());
    // Quoting each argument separately keeps spaces, quotes and empty strings intact on the way
    // through the shell.
    for (const auto& a : args) cmd.append(" ").append(shell_quote(a));
    return run_shell(cmd, dir, env);
}

// A file that can't be opened gives no bytes, the same as an empty one; file_size() tells them
// apart with -1 and 0.
bytes read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const bytes& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

void write_text(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

bool exists(const std::string& path)
{
    struct stat st;
    // lstat() doesn't follow links, so a symbolic link counts as existing even when its target is
    // gone.
    return lstat(path.c_str(), &st) == 0;
}

long long file_size(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

std::string to_hex(const uint8_t* p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

bytes from_hex(const std::string& hex)
{
    bytes b;
    // Digits are taken in pairs and an odd last one is dropped: "0aff7" gives 0a ff. std::stoi
    // throws when a pair doesn't start with a hex digit.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return b;
}

std::string fail_line(const std::string& word, int code)
{
    return program() + " " + word + " fail[" + std::to_string(code) + "]!\n";
}

// The caller must keep from + n within the size of b, as the range isn't checked.
bytes slice(const bytes& b, size_t from, size_t n) { return bytes(b.begin() + long(from), b.begin() + long(from + n)); }
bytes tail(const bytes& b, size_t from) { return bytes(b.begin() + long(from), b.end()); }
bytes cat(const bytes& a, const bytes& b)
{
    bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Brings hex numbers to one form, without leading zero bytes but with an even number of digits:
// "00c3" becomes "c3" and "10001" becomes "010001". A number that is all zeros becomes empty.
std::string strip_zeros(std::string h)
{
    size_t i = 0;
    while (i < h.size() && h[i] == '0') ++i;
    h = h.substr(i);
    return h.size() % 2 ? "0" + h : h;
}

// Reads the text dump line by line. A line that starts in the first column names a number and sets
// current; the indented lines below it add their digits to that entry. An unknown label clears
// current, so its digits are skipped.
std::map<std::string, std::string> openssl_rsa_numbers(const std::string& pem, const std::string& dir)
{
    auto r = run_shell("openssl rsa -in " + shell_quote(pem) + " -noout -text", dir);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::map<std::string, std::string> label_of = {{"modulus", "N"},   {"privateExponent", "D"}, {"prime1", "P"},
                                                         {"prime2", "Q"},    {"exponent1", "DP"},      {"exponent2", "DQ"},
                                                         {"coefficient", "QP"}};
    std::map<std::string, std::string> out;
    std::string current;
    size_t pos = 0;
    while (pos < r.out.size()) {
        size_t end = r.out.find('\n', pos);
        if (end == std::string::npos) end = r.out.size();
        std::string line = r.out.substr(pos, end - pos);
        pos = end + 1;
        if (line.rfind("publicExponent:", 0) == 0) {
            // The public exponent stands on its label's own line: from "publicExponent: 65537
            // (0x10001)" this takes "10001", which strip_zeros() later makes "010001".
            size_t x = line.find("(0x");
            out["E"] = line.substr(x + 3, line.find(')') - x - 3);
            current.clear();
        } else if (!line.empty() && line[0] != ' ') {
            auto it = label_of.find(line.substr(0, line.find(':')));
            current = it == label_of.end() ? "" : it->second;
        } else if (!current.empty()) {
            // Keeping only the hex digits drops the indentation and the colons between bytes.
            for (char c : line)
                if (isxdigit((unsigned char)c)) out[current] += char(tolower((unsigned char)c));
        }
    }
    // openssl puts a 00 byte before a number whose top bit is set; removing it lets the values be
    // compared with plain big-endian ones.
    for (auto& [k, v] : out) v = strip_zeros(v);
    return out;
}

bytes openssl_sha256(const bytes& data, const std::string& dir)
{
    write_file(dir + "/sha.in", data);
    auto r = run_shell("openssl dgst -sha256 -binary sha.in > sha.out", dir);
    EXPECT_EQ(r.status, 0) << r.err;
    return read_file(dir + "/sha.out");
}

// With -nopad, data must be whole 16-byte blocks, and any padding stays in the result.
bytes openssl_aes_decrypt(const bytes& data, const bytes& key, const bytes& iv, const std::string& dir)
{
    write_file(dir + "/dec.in", data);
    auto r = run_shell("openssl enc -d -aes-256-cbc -nopad -K " + to_hex(key) + " -iv " + to_hex(iv) +
                           " -in dec.in -out dec.out",
                       dir);
    EXPECT_EQ(r.status, 0) << r.err;
    return read_file(dir + "/dec.out");
}

// The C++ standard fixes the sequence of mt19937, so a seed gives the same bytes with every
// library. Each byte is the low eight bits of one draw.
bytes pattern_bytes(size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    bytes b(n);
    for (auto& x : b) x = uint8_t(gen());
    return b;
}

std::vector<std::string> list_dir(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    // readdir() returns names in no set order, so sorting makes lists comparable. A directory that
    // can't be opened gives an empty list.
    std::sort(names.begin(), names.end());
    return names;
}

// Mounting needs root; when it isn't tried or fails, mounted_ stays false and wrap() applies a
// limit instead.
small_disk::small_disk(const std::string& dir, size_t bytes) : dir_(dir), bytes_(bytes)
{
    mkdir(dir.c_str(), 0755);
    if (geteuid() == 0) {
        auto r = run_shell("mount -t tmpfs -o size=" + std::to_string(bytes) + " zet-test-small " + shell_quote(dir));
        mounted_ = r.status == 0;
    }
}

small_disk::~small_disk()
{
    if (mounted_) run_shell("umount " + shell_quote(dir_));
}

// For 65536 bytes without a mount the prefix sets ulimit -f 128. That limit holds for each file
// separately, whereas the mount limits all files together.
std::string small_disk::wrap(const std::string& command) const
{
    if (mounted_) return command;
    // Without a mount, the file-size limit stands in: writes past it fail with EFBIG once the
    // signal it would raise is ignored. dash counts the limit in 512-byte blocks.
    return "trap '' XFSZ; ulimit -f " + std::to_string(bytes_ / 512) + "; " + command;
}

// The directory stays writable until seal() is called, so a test can put its files there first.
read_only_dir::read_only_dir(const std::string& dir) : dir_(dir)
{
    mkdir(dir.c_str(), 0755);
    if (geteuid() == 0) mounted_ = run_shell("mount -t tmpfs -o size=64m zet-test-ro " + shell_quote(dir)).status == 0;
}

read_only_dir::~read_only_dir()
{
    // Unmounting discards the tmpfs with its contents. Without a mount, write permission is given
    // back so that the directory can be removed.
    if (mounted_)
        run_shell("umount " + shell_quote(dir_));
    else
        run_shell("chmod -R u+w " + shell_quote(dir_));
}

// Root isn't held back by permission bits, hence the read-only remount. In the other case the
// directory and its visible entries lose write permission; with no such entry the pattern matches
// nothing, chmod fails and the result is false.
bool read_only_dir::seal()
{
    if (mounted_) return run_shell("mount -o remount,ro " + shell_quote(dir_)).status == 0;
    return run_shell("chmod a-w " + shell_quote(dir_) + " " + shell_quote(dir_) + "/*").status == 0;
}

std::string read_only_dir::error_text() const { return mounted_ ? "Read-only file system" : "Permission denied"; }

// All parts must stand on one line that begins with the program and command, in any order; parts
// spread over several lines don't count. With no parts, the beginning alone is enough.
bool has_reason_line(const std::string& err, const std::string& command, const std::vector<std::string>& parts)
{
    std::istringstream in(err);
    const std::string lead = "zet_encrypt_tqv: " + command + ": ";
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(lead, 0) != 0) continue;
        if (std::all_of(parts.begin(), parts.end(), [&](const std::string& p) { return line.find(p) != std::string::npos; }))
            return true;
    }
    return false;
}

run_result run_program_on(const small_disk& disk, const std::vector<std::string>& args, const std::string& dir)
{
    std::string cmd = shell_quote(program());
    for (const auto& a : args) cmd.append(" ").append(shell_quote(a));
    // The limit and the ignored signal are set in the same shell that starts the program, which
    // inherits both.
    return run_shell(disk.wrap(cmd), dir);
}

void scratch_test::SetUp()
{
    char tmpl[] = "/tmp/zet-test-XXXXXX";
    // mkdtemp() replaces the X characters in place. dir_ is set only after success, so after a
    // failure TearDown() finds it empty and removes nothing.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
}

void scratch_test::TearDown()
{
    // A directory without write permission can't be emptied by an ordinary user, so permissions
    // are restored before the removal.
    if (!dir_.empty()) run_shell("chmod -R u+rwX " + shell_quote(dir_) + " 2>/dev/null; rm -rf " + shell_quote(dir_));
}

void program_test::ok(const std::vector<std::string>& args) const
{
    const run_result r = run(args);
    ASSERT_EQ(r.status, 0) << args[0] << ": " << r.out << r.err;
}

void package_test::SetUp()
{
    program_test::SetUp();
    // Each test works on its own copy, so changing user.pkg leaves the fixture as it was.
    write_file(path("user.pkg"), read_file(fixture(package_fixture)));
}

scoped_env::scoped_env(const char* name, const char* value) : name_(name)
{
    // The old value is copied before setenv() can invalidate the pointer. had_ separates a
    // variable that was unset from one that was empty, so the destructor restores either state.
    if (const char* old = getenv(name)) old_ = old, had_ = true;
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
    // When the variable is TZ, the C library's local time takes up the change here.
    tzset();
}

scoped_env::~scoped_env()
{
    if (had_)
        setenv(name_.c_str(), old_.c_str(), 1);
    else
        unsetenv(name_.c_str());
    tzset();
}

locked_dir::locked_dir(const std::string& dir) : dir_(dir)
{
    if (geteuid() == 0) {
        const std::string q = shell_quote(dir);
        mounted_ = run_shell("mount --bind " + q + " " + q).status == 0;
        // The bind mount becomes read-only in a second step. If that is refused the bind is
        // undone, so mounted_ is true only for a directory that was really locked.
        if (mounted_ && run_shell("mount -o remount,bind,ro " + q).status != 0) {
            run_shell("umount " + q);
            mounted_ = false;
        }
    } else {
        chmod(dir.c_str(), 0555);
    }
}

locked_dir::~locked_dir()
{
    if (mounted_) run_shell("umount " + shell_quote(dir_));
    // This must follow the unmount, since a chmod on a read-only mount fails.
    chmod(dir_.c_str(), 0755);
}

// Tests the lock by trying to create a file, since the constructor reports no failure. The probe
// is removed again when it could be made.
bool locked_dir::holds() const
{
    const std::string probe = dir_ + "/.probe";
    FILE* f = fopen(probe.c_str(), "w");
    if (!f) return true;
    fclose(f);
    std::remove(probe.c_str());
    return false;
}

// Looks through the process's open descriptors up to 500 times, 10 ms apart, so it gives up after
// about five seconds. The links in /proc show absolute, resolved paths, so path must be given in
// that form.
bool wait_until_open(int pid, const std::string& path)
{
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    for (int i = 0; i < 500; ++i) {
        for (const auto& fd : list_dir(fd_dir)) {
            // readlink() adds no terminating null; the zeroed buffer and the byte held back
            // provide it.
            char target[4096] = {};
            if (readlink((fd_dir + "/" + fd).c_str(), target, sizeof target - 1) > 0 && std::string(target) == path)
                return true;
        }
        usleep(10000);
    }
    return false;
}

std::map<std::string, bytes> snapshot_dir(const std::string& dir)
{
    std::map<std::string, bytes> files;
    for (const auto& name : list_dir(dir)) files[name] = read_file(dir + "/" + name);
    return files;
}

// args is taken by value because argv needs writable strings. The pointers are collected after the
// insertion, which may move the strings.
int run_in_process(std::vector<std::string> args)
{
    args.insert(args.begin(), "zet_encrypt_tqv");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // glibc's getopt starts afresh when optind is 0; otherwise a second call in this process would
    // go on from where the first one stopped.
    optind = 0;
    return zet_main(int(args.size()), argv.data());
}

// The result is 512 bytes, zero outside the fields written here. The first argument goes in twice,
// at offsets 8 and 32, and the second once, at 16.
bytes leading_image_header(uint64_t a, uint64_t b)
{
    bytes h(512, 0);
    put_le32(h.data(), 0x12348765);
    put_le64(h.data() + 8, a);
    put_le64(h.data() + 16, b);
    put_le64(h.data() + 24, 0x200000);
    put_le64(h.data() + 32, a);
    put_le64(h.data() + 40, 0x100000);
    return h;
}

// A failed ASSERT_EQ returns from this function only, so a caller that depends on the files has to
// check for a fatal failure itself.
void make_digest_only_boot_loader(const std::string& dir)
{
    const auto at = [&](const std::string& name) { return dir + "/" + name; };
    write_file(at("bl2.bin"), pattern_bytes(8192, 11));
    write_file(at("bl30.bin"), pattern_bytes(4000, 12));
    // The header comes before the pattern, so this file has 512 + 6144 = 6656 bytes. The different
    // seeds keep the stages from sharing content.
    write_file(at("bl31.bin"), cat(leading_image_header(0x10100000, 0x10000000), pattern_bytes(6144, 13)));
    write_file(at("bl32.bin"), cat(leading_image_header(0x5300000, 0x32000000), pattern_bytes(4096, 14)));
    write_file(at("bl33.bin"), pattern_bytes(70000, 15));
    ASSERT_EQ(run_in_process({"--bl2sig", "--input", at("bl2.bin"), "--output", at("bl2.pkg")}), 0);
    ASSERT_EQ(run_in_process({"--bl30sig", "--input", at("bl30.bin"), "--output", at("bl30.pkg")}), 0);
    // bl30 passes through two commands: the package written by --bl30sig is the input of --bl3sig,
    // so their order matters.
    ASSERT_EQ(run_in_process({"--bl3sig", "--input", at("bl30.pkg"), "--output", at("bl30.img")}), 0);
    for (const std::string s : {"bl31", "bl32", "bl33"})
        ASSERT_EQ(run_in_process({"--bl3sig", "--input", at(s + ".bin"), "--output", at(s + ".img")}), 0);
    ASSERT_EQ(run_in_process({"--bootmk", "--bl2", at("bl2.pkg"), "--bl30", at("bl30.img"), "--bl31", at("bl31.img"),
                              "--bl32", at("bl32.img"), "--bl33", at("bl33.img"), "--output", at("u-boot.bin")}),
              0);
}

// Each command reads what an earlier one wrote, as in bl30.bin, bl30.signed, bl30.enc, bl30.kimg.
// The suffixes differ from .pkg and .img, so the digest-only results in the same directory aren't
// overwritten.
void make_key_mode_stages(const std::string& dir, const std::string& pkg)
{
    const auto at = [&](const std::string& name) { return dir + "/" + name; };
    ASSERT_EQ(run_in_process({"--bl2sig", "--input", at("bl2.bin"), "--zetuserkey", pkg, "--output", at("bl2.signed")}), 0);
    ASSERT_EQ(run_in_process({"--bl2enc", "--input", at("bl2.signed"), "--aeskey", pkg, "--output", at("bl2.enc")}), 0);
    ASSERT_EQ(run_in_process({"--bl30sig", "--input", at("bl30.bin"), "--zetuserkey", pkg, "--output", at("bl30.signed")}),
              0);
    ASSERT_EQ(run_in_process({"--bl30enc", "--input", at("bl30.signed"), "--aeskey", pkg, "--output", at("bl30.enc")}), 0);
    ASSERT_EQ(run_in_process({"--bl3sig", "--input", at("bl30.enc"), "--output", at("bl30.kimg")}), 0);
    for (const std::string s : {"bl31", "bl32", "bl33"})
        ASSERT_EQ(run_in_process({"--bl3sig", "--input", at(s + ".bin"), "--zetuserkey", pkg, "--type", s, "--output",
                                  at(s + ".kimg")}),
                  0);
}

// Encrypts the payload first and then seals the encrypted image with the fixture key. The checks
// are EXPECT_EQ because ASSERT_EQ can't be used in a function that returns a value; after a
// failure the test is marked failed and out is still returned.
bytes sealed_bl3_image(const bytes& payload, const std::string& key_fixture)
{
    bytes enc, out;
    bool already = true;
    EXPECT_EQ(zet_bl3_encrypt(payload, {}, fill(), enc, &already), 0);
    zet_key_file key;
    EXPECT_EQ(zet_key_file_load_path(key, fixture(key_fixture), 1), 0);
    const zet_signer signer = key.signer();
    EXPECT_EQ(zet_bl3_seal(enc, {&signer, key.bytes()}, fill(), out), 0);
    return out;
}

}  // namespace zt
