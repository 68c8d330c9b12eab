// SPDX-License-Identifier: Apache-2.0
// --efsgen, --efsgen3 and --efsproc as a user runs them. Encrypted patterns are opened without the
// program: the control block is unsealed with openssl's raw public-key operation and the pattern
// decrypted with openssl enc; the root-key hash is recomputed with openssl dgst.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "support/test_support.h"
#include "util/le_bytes.h"

namespace {

using zt::fail_line;
using zt::slice;

using zt::bytes;
using zt::fixture;
using zt::run_program;
using zt::run_shell;

// The length of one plain pattern. The encrypted form adds a control block of the same length,
// which is why openssl_open() expects 1024 bytes: 512 for the block and 512 for the pattern behind
// it.
constexpr size_t pattern_size = 512;

const std::string device_key = fixture(zt::device_key_fixture);

// The mask drops the file type and keeps the permission, set-id and sticky bits. A file that
// cannot be examined gives 0, so comparing the result with 0600 also fails when the file is
// missing.
mode_t file_mode(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A directory made read-only for the length of a test: a read-only bind mount of itself as root
// (who writes through file modes), the write bits taken away otherwise.
class read_only_dir {
public:
    explicit read_only_dir(const std::string& dir) : dir_(dir)
    {
        if (geteuid() == 0) {
            const std::string q = zt::shell_quote(dir);
            // The bind mount has to exist before it can be turned read-only, because the remount
            // changes the flags of that mount and leaves the underlying file system alone. If the
            // second step fails, the first is undone here and mounted_ is cleared, so the
            // destructor does not unmount again and locked() reports false.
            mounted_ = run_shell("mount --bind " + q + " " + q).status == 0;
            if (mounted_ && run_shell("mount -o remount,bind,ro " + q).status != 0) {
                run_shell("umount " + q);
                mounted_ = false;
            }
            locked_ = mounted_;
        } else {
            // Mode 0555 keeps reading and searching possible, so the program can still open its
            // inputs by name while creating or renaming entries fails.
            locked_ = chmod(dir.c_str(), 0555) == 0;
        }
    }
    // Undoes what the constructor did. As root both flags are set after a success, so mounted_ is
    // tested first and the mode is left alone; the mode is put back to 0755 when chmod was the
    // means used. This has to happen before the directory is to be written to or cleared again.
    ~read_only_dir()
    {
        if (mounted_)
            run_shell("umount " + zt::shell_quote(dir_));
        else if (locked_)
            chmod(dir_.c_str(), 0755);
    }
    // A copy would undo the same mount or mode change a second time, so the object has exactly one
    // owner.
    read_only_dir(const read_only_dir&) = delete;
    read_only_dir& operator=(const read_only_dir&) = delete;
    /** False when the directory could not be made read-only (the test is then skipped). */
    bool locked() const { return locked_; }

private:
    std::string dir_;
    bool mounted_ = false;
    bool locked_ = false;
};

// The names that appear in `dirs` while `run` runs (created, or renamed there), watched through
// inotify, so a working file that is made and removed again is seen too. The output writer's own
// temporary names (".zet-<pid>-<n>.tmp", renamed over the outputs) are left out.
std::vector<std::string> names_made_during(const std::vector<std::string>& dirs, const std::function<void()>& run)
{
    // Non-blocking, because the events are read after the run has ended: once the queue is
    // drained, read() returns -1 and the loop below stops instead of waiting for more.
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd, 0);
    // The watches must be in place before run() is called, since inotify reports nothing that
    // happened earlier. A watch does not reach into subdirectories, so each directory of interest
    // has to be listed in dirs itself.
    for (const auto& d : dirs) EXPECT_GE(inotify_add_watch(fd, d.c_str(), IN_CREATE | IN_MOVED_TO), 0) << d;
    run();
    std::vector<std::string> names;
    // The buffer is aligned for the event header because the loop reads headers in place through a
    // cast pointer. One read() can return many events, and it returns whole ones.
    alignas(inotify_event) char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        for (const char* p = buf; p < buf + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            const std::string name = e->len ? e->name : "";
            if (!name.empty() && !(name.starts_with(".zet-") && name.ends_with(".tmp"))) names.push_back(name);
            // Events vary in length: a fixed header is followed by e->len bytes of name, padding
            // included. With a 16-byte header and a len of 16 the next event starts 32 bytes on.
            // An event without a name has len 0, and its name field must not be read.
            p += sizeof(inotify_event) + e->len;
        }
    }
    close(fd);
    // Sorting first is what lets unique() drop repeats, as it compares neighbours only. A name
    // made twice, or made in two of the directories, is therefore reported once, and callers must
    // list the names they expect in sorted order.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// What a pattern should carry, laid out from the eFuse map.
struct expected_pattern {
    // SHA-256 over the root matrix's record bodies, 32 bytes, as efuse::root_hash() computes it.
    // It fills bytes 320 to 351, directly before the M4 hash.
    bytes root_hash;
    bytes aes;      // empty: no AES key
    bytes m4_hash;  // empty: no M4 package
    bytes m4_aes;

    // Starts from the bytes that are set in every pattern and ORs in more for each optional key,
    // so the contributions add up. Byte 160 is 0x05 alone, 0x0F with an AES key and 0x3F with an
    // M4 package as well; byte 176 goes 0x00, 0x0C, 0x2C, and byte 178 goes from 0x30 to 0xF0 once
    // the M4 package is there.
    bytes build() const
    {
        bytes p(pattern_size, 0);
        p[160] = 0x05;
        p[165] = 0x07;
        p[178] = 0x30;
        std::copy(root_hash.begin(), root_hash.end(), p.begin() + 320);
        if (!aes.empty()) {
            std::copy(aes.begin(), aes.end(), p.begin() + 32);
            p[160] |= 0x0A;
            p[176] |= 0x0C;
        }
        if (!m4_hash.empty()) {
            std::copy(m4_hash.begin(), m4_hash.end(), p.begin() + 352);
            // Just the first 16 bytes of the M4 package's 32-byte key go into the pattern, at 80
            // to 95. A case that sets m4_hash must therefore set m4_aes too, or this copy reads
            // past an empty vector.
            std::copy(m4_aes.begin(), m4_aes.begin() + 16, p.begin() + 80);
            p[160] |= 0x30;
            p[176] |= 0x20;
            p[178] |= 0xC0;
        }
        return p;
    }
};

// Gives each test a directory with known key files and the means to judge the program's output
// independently. openssl_open() unseals the control block, checks it and decrypts the pattern,
// while package_root_hash() and package_aes() take the expected contents straight from the package
// bytes; expected_pattern::build() joins the two sides for comparison.
class efuse : public zt::scratch_test {
protected:
    void SetUp() override
    {
        zt::scratch_test::SetUp();
        for (const char* f : {"packages/rsa2048.pkg", "packages/keymax.bin", "packages/aes.key", "efuse/m4.pkg"})
            run_shell("cp " + zt::shell_quote(fixture(f)) + " .", dir());
        pub_pem_ = work("device-pub.pem");
        // Exports the public half that openssl_unseal() needs. The checks hold only while this PEM
        // file is the same key pair as the device key the runs get from zt::device_env(); if one
        // fixture is replaced, the other must follow.
        auto r = run_shell("openssl rsa -in " + zt::shell_quote(fixture("keys/rsa2048.k2a.pem")) + " -pubout -out " +
                               zt::shell_quote(pub_pem_) + " 2>&1",
                           dir());
        ASSERT_EQ(r.status, 0) << r.out;
    }

    std::string make(const std::string& name, const bytes& data)
    {
        zt::write_file(path(name), data);
        return path(name);
    }

    // Scratch files of the checks live in a subdirectory, so listings of the test directory show
    // only what the program left.
    std::string work(const std::string& name)
    {
        // Creating the directory on every call, with -p, spares callers any set-up order. The
        // files inside have fixed names and are overwritten by the next check, so a result has to
        // be read back before the same helper runs again.
        run_shell("mkdir -p .check", dir());
        return path(".check/" + name);
    }

    bytes sha256(const bytes& data)
    {
        zt::write_file(work("sha.in"), data);
        auto r = run_shell("openssl dgst -sha256 -binary .check/sha.in > .check/sha.out", dir());
        EXPECT_EQ(r.status, 0) << r.err;
        return zt::read_file(work("sha.out"));
    }

    // Root-key hash of a signed keymax (2264 bytes): SHA-256 of the bodies of the root matrix's
    // four records (the matrix at 1848, records at 16 + 48 i, bodies at 16 within a record).
    bytes root_hash(const bytes& signed_keymax)
    {
        // Collects 4 x 32 = 128 bytes and hashes them once. The first body starts at 1848 + 16 +
        // 16 = 1880 and the last at 1880 + 3 * 48 = 2024. The 16 bytes in front of each body are
        // left out, so a change there does not alter the hash.
        bytes digests;
        for (size_t i = 0; i < 4; ++i) {
            bytes body = slice(signed_keymax, 1848 + 16 + 48 * i + 16, 32);
            digests.insert(digests.end(), body.begin(), body.end());
        }
        return sha256(digests);
    }
    // The signed keymax lies at 4680 in a package and is 2264 bytes long, so it ends at 6944,
    // exactly where package_aes() finds the 32-byte AES key. The key ends at 6976, which makes a
    // file of 6975 bytes one byte too short to be a package.
    bytes package_root_hash(const std::string& pkg) { return root_hash(slice(zt::read_file(path(pkg)), 4680, 2264)); }
    bytes package_aes(const std::string& pkg) { return slice(zt::read_file(path(pkg)), 6944, 32); }

    // The control block unsealed by openssl: the raw public-key operation on both 256-byte halves.
    bytes openssl_unseal(const bytes& file)
    {
        bytes blk;
        // A 2048-bit RSA operation works on 256 bytes at a time, so the 512-byte block is opened
        // in two halves and joined in file order. Without padding openssl hands back the full 256
        // bytes, leading zeros included; the size check below guards that, because every later
        // offset depends on it.
        for (size_t at : {size_t(0), size_t(256)}) {
            zt::write_file(work("chunk"), slice(file, at, 256));
            auto r = run_shell("openssl pkeyutl -verifyrecover -pubin -inkey " + zt::shell_quote(pub_pem_) +
                                   " -pkeyopt rsa_padding_mode:none -in .check/chunk -out .check/chunk.plain",
                               dir());
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            bytes plain = zt::read_file(work("chunk.plain"));
            EXPECT_EQ(plain.size(), 256u);
            blk.insert(blk.end(), plain.begin(), plain.end());
        }
        return blk;
    }

    // Opens an encrypted pattern with openssl alone and checks its control block on the way.
    bytes openssl_open(const std::string& name)
    {
        const bytes f = zt::read_file(path(name));
        EXPECT_EQ(f.size(), 1024u) << name;
        // The function returns a value, so a fatal ASSERT cannot be used here. Leaving early keeps
        // the fixed offsets below inside the file, and the empty result makes the caller's
        // comparison fail as well.
        if (f.size() != 1024) return {};
        const bytes blk = openssl_unseal(f);
        EXPECT_EQ(std::string(blk.begin() + 12, blk.begin() + 16), "ZETC");
        EXPECT_EQ(std::string(blk.begin() + 252, blk.begin() + 256), "ZETC");
        EXPECT_EQ(get_le16(&blk[2]), 512u);
        EXPECT_EQ(get_le16(&blk[250]), 512u);
        EXPECT_EQ(get_le32(&blk[20]), 512u);
        EXPECT_EQ(get_le32(&blk[16]), 512u) << "payload length";
        EXPECT_EQ(get_le32(&blk[28]), 512u) << "encrypted length";
        EXPECT_EQ(slice(blk, 256, 81), bytes(81, 0)) << "header copy cleared, first fill byte zero";
        const bytes stored = slice(f, 512, 512);  // one sector: moved behind the block
        // The digest in the block covers the payload as stored, that is, still encrypted, so it is
        // compared before anything is decrypted.
        EXPECT_EQ(slice(blk, 32, 32), sha256(stored));

        zt::write_file(work("enc.in"), stored);
        // The block itself carries what is needed to decrypt: the 32-byte key at 64 and the
        // 16-byte IV at 96. Padding is switched off because 512 is a multiple of the 16-byte AES
        // block and the pattern fills it completely; otherwise openssl would treat the last bytes
        // as padding and reject or shorten the result.
        auto r = run_shell("openssl enc -d -aes-256-cbc -nopad -K " + zt::to_hex(slice(blk, 64, 32)) + " -iv " +
                               zt::to_hex(slice(blk, 96, 16)) + " -in .check/enc.in -out .check/enc.out",
                           dir());
        EXPECT_EQ(r.status, 0) << r.err;
        return zt::read_file(work("enc.out"));
    }

    std::vector<std::string> listing()
    {
        auto names = zt::list_dir(dir());
        std::erase(names, ".check");
        return names;
    }

    // What SetUp() copies in, kept in sorted order because it is compared directly with listing().
    // A file added to the copies there has to be added here too.
    const std::vector<std::string> inputs = {"aes.key", "keymax.bin", "m4.pkg", "rsa2048.pkg"};

private:
    std::string pub_pem_;
};

TEST_F(efuse, pattern_from_a_package_opens_with_openssl_and_with_efsproc)
{
    auto r = run_program({"--efsgen", "--zetuserkey", "rsa2048.pkg"}, dir(), zt::device_env());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(file_mode(path("rsa2048.pkg.efuse")), 0600u);

    const expected_pattern want{package_root_hash("rsa2048.pkg"), package_aes("rsa2048.pkg"), {}, {}};
    const bytes plain = openssl_open("rsa2048.pkg.efuse");
    EXPECT_EQ(zt::to_hex(plain), zt::to_hex(want.build()));
    // Checks the key against its own fixture file as well. The expected pattern took it from
    // offset 6944 of the package, so a wrong offset in package_aes() would show up here.
    EXPECT_EQ(slice(plain, 32, 32), zt::read_file(fixture("packages/aes.key")));
    // The flag bytes are written out as numbers, so that a mistake in build() cannot hide behind a
    // matching one in the program.
    EXPECT_EQ(plain[160], 0x0F);
    EXPECT_EQ(plain[165], 0x07);
    EXPECT_EQ(plain[176], 0x0C);
    EXPECT_EQ(plain[178], 0x30);

    r = run_program({"--efsproc", "--input", "rsa2048.pkg.efuse", "--option", "decrypt"}, dir(), zt::device_env());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(zt::read_file(path("rsa2048.pkg.efuse.dec")), plain);
    EXPECT_EQ(file_mode(path("rsa2048.pkg.efuse.dec")), 0600u);
    auto names = inputs;
    names.insert(names.end(), {"rsa2048.pkg.efuse", "rsa2048.pkg.efuse.dec"});
    std::sort(names.begin(), names.end());
    EXPECT_EQ(listing(), names) << "no working copies or package-check files are left";
}

TEST_F(efuse, key_sources_and_the_m4_package)
{
    make("short.pkg", slice(zt::read_file(path("rsa2048.pkg")), 0, 6975));
    const bytes aes = package_aes("rsa2048.pkg"), m4_aes = package_aes("m4.pkg");
    const bytes hash = package_root_hash("rsa2048.pkg"), m4_hash = package_root_hash("m4.pkg");
    // If both packages had the same root hash, a pattern with the two hashes swapped would still
    // match, and the M4 cases below would prove less than they seem to.
    ASSERT_NE(hash, m4_hash);
    const struct {
        std::vector<std::string> args;
        std::string output;
        expected_pattern want;
    } cases[] = {
        {{"--efsgen3", "--zetuserkey", "rsa2048.pkg"}, "rsa2048.pkg.efuse", {hash, aes, {}, {}}},
        {{"--efsgen", "--rootkeymax", "keymax.bin"}, "keymax.bin.efuse", {hash, {}, {}, {}}},
        {{"--efsgen", "--rootkeymax", "keymax.bin", "--aeskey", "aes.key"}, "keymax.bin.efuse", {hash, aes, {}, {}}},
        {{"--efsgen", "--zetuserkey", "rsa2048.pkg", "--m4zetuserkey", "m4.pkg"},
         "rsa2048.pkg.efuse",
         {hash, aes, m4_hash, m4_aes}},
        {{"--efsgen3", "--rootkeymax", "keymax.bin", "--m4zetuserkey", "m4.pkg", "--output", "named.bin", "--level",
          "v3"},
         "named.bin",
         {hash, {}, m4_hash, m4_aes}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2] + " -> " + c.output);
        auto r = run_program(c.args, dir(), zt::device_env());
        ASSERT_EQ(r.status, 0) << r.out;
        const bytes plain = openssl_open(c.output);
        // Traced for the last case, with an M4 package but no AES key: byte 160 is 0x05 | 0x30 =
        // 0x35, byte 176 is 0x20 and byte 178 is 0x30 | 0xC0 = 0xF0, while bytes 32 to 63 stay
        // zero.
        EXPECT_EQ(zt::to_hex(plain), zt::to_hex(c.want.build()));
        // Several cases write to the same name. Removing the output each time means that a later
        // case cannot pass on the file an earlier one left.
        remove(path(c.output).c_str());
    }
    // The bits with both packages, spelled out.
    ASSERT_EQ(run_program({"--efsgen", "--zetuserkey", "rsa2048.pkg", "--m4zetuserkey", "m4.pkg"}, dir(), zt::device_env())
                  .status,
              0);
    const bytes plain = openssl_open("rsa2048.pkg.efuse");
    EXPECT_EQ(plain[160], 0x3F);
    EXPECT_EQ(plain[176], 0x2C);
    EXPECT_EQ(plain[178], 0xF0);
    EXPECT_EQ(slice(plain, 80, 16), slice(m4_aes, 0, 16));
}

// Burnt eFuses cannot be changed: a key that is named and would not be used (a package that is no
// package beside a keymax, an AES key beside the package that gives one, any key beside a ready
// pattern) stops the run before anything is written, naming the option.
TEST_F(efuse, a_key_that_would_not_be_used_is_refused)
{
    // A package is 6976 bytes long, so this one lacks the last byte of its AES key.
    make("short.pkg", slice(zt::read_file(path("rsa2048.pkg")), 0, 6975));
    make("plain.bin", zt::pattern_bytes(512, 4));
    const struct {
        std::vector<std::string> args;
        std::string unused;
    } cases[] = {
        {{"--efsgen", "--zetuserkey", "short.pkg", "--rootkeymax", "keymax.bin"}, "--rootkeymax keymax.bin"},
        {{"--efsgen", "--zetuserkey", "rsa2048.pkg", "--rootkeymax", "keymax.bin"}, "--rootkeymax keymax.bin"},
        {{"--efsgen3", "--zetuserkey", "rsa2048.pkg", "--aeskey", "aes.key"}, "--aeskey aes.key"},
        {{"--efsgen", "--input", "plain.bin", "--aeskey", "aes.key", "--output", "p.efuse"}, "--aeskey aes.key"},
        {{"--efsgen", "--input", "plain.bin", "--zetuserkey", "rsa2048.pkg", "--output", "p.efuse"},
         "--zetuserkey rsa2048.pkg"},
    };
    // Lists the directory with .check included. That is harmless here: SetUp() has already created
    // it, and no check inside the loop adds an entry to the directory.
    const auto before = zt::list_dir(dir());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[2] + " " + c.args[3]);
        const auto r = run_program(c.args, dir(), zt::device_env());
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        // The fail line carries the command word without its dashes, so "--efsgen3" must be
        // reported as efsgen3 and not as efsgen.
        const std::string word = c.args[0].substr(2);
        EXPECT_NE(r.out.find(fail_line(word, 5401)), std::string::npos) << r.out;
        // Splits the entry at its first space: "--aeskey aes.key" becomes the option and the file.
        // The two are looked for separately because the explanation the program prints between
        // them is not fixed by this test.
        const std::string option = c.unused.substr(0, c.unused.find(' '));
        const std::string file = c.unused.substr(c.unused.find(' ') + 1);
        EXPECT_NE(r.err.find(option + " is not used: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(": " + file + "\n"), std::string::npos) << r.err;
        EXPECT_EQ(zt::list_dir(dir()), before) << "nothing is written";
    }
}

TEST_F(efuse, debug_copy_is_the_private_plain_pattern)
{
    auto r = run_program({"--efsgen", "--zetuserkey", "rsa2048.pkg", "--debug", "enable"}, dir(), zt::device_env());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(zt::read_file(path("rsa2048.pkg.efuse.debug")), openssl_open("rsa2048.pkg.efuse"));
    EXPECT_EQ(file_mode(path("rsa2048.pkg.efuse.debug")), 0600u);

    // The value is compared exactly. Another word, another case or an empty value is accepted and
    // the run succeeds, but no plain copy is written, so key material does not reach the disk by a
    // near miss.
    for (const char* value : {"yes", "Enable", ""}) {
        r = run_program({"--efsgen", "--rootkeymax", "keymax.bin", "--debug", value}, dir(), zt::device_env());
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(zt::exists(path("keymax.bin.efuse")));
        EXPECT_FALSE(zt::exists(path("keymax.bin.efuse.debug"))) << value;
    }
}

TEST_F(efuse, refusals_leave_no_pattern)
{
    bytes broken = zt::read_file(path("keymax.bin"));
    // This is byte 1921, the tenth of the 16 bytes in front of the second record's body, which
    // starts at 1928. The bodies are unchanged, so the root hash would come out the same; the run
    // has to refuse the file for what the record says about itself.
    broken[1848 + 16 + 48 + 9] = 2;  // the root matrix's second record claims to be a full key
    make("broken.kmx", broken);
    // A package whose user key is not in its keymax.
    bytes foreign = zt::read_file(path("rsa2048.pkg"));
    bytes other_key = zt::read_file(fixture("keymax/rsa2048e3.k2a"));
    // Overwrites the start of the package and leaves its length as it was, so the size gives no
    // ground for refusing it.
    std::copy(other_key.begin(), other_key.end(), foreign.begin());
    make("foreign.pkg", foreign);
    make("aes31.key", zt::pattern_bytes(31, 3));

    const struct {
        std::vector<std::string> args;
        int code;  // -1: any failure
    } cases[] = {
        {{}, 5104},
        {{"--rootkeymax", "none.kmx"}, 5104},
        {{"--zetuserkey", "none.pkg"}, 5104},
        {{"--rootkeymax", "aes.key"}, 5105},
        {{"--rootkeymax", "keymax.bin", "--aeskey", "aes31.key"}, 5106},
        {{"--rootkeymax", "broken.kmx"}, 5108},
        {{"--zetuserkey", "rsa2048.pkg", "--m4zetuserkey", "keymax.bin"}, 5109},
        {{"--zetuserkey", "foreign.pkg"}, -1},
        {{"--zetuserkey", "rsa2048.pkg", "--m4zetuserkey", "foreign.pkg"}, -1},
        {{"--zetuserkey", "rsa2048.pkg", "--output", "rsa2048.pkg"}, 2004},
        {{"--rootkeymax", "keymax.bin", "--aeskey", "aes.key", "--output", "aes.key"}, 2004},
        {{"--zetuserkey", "rsa2048.pkg", "--output", "no/such/dir/p.efuse"}, 5112},
        // Named key files that are not there never give a pattern without their keys.
        {{"--rootkeymax", "keymax.bin", "--aeskey", "none.key"}, 5116},
        {{"--zetuserkey", "rsa2048.pkg", "--m4zetuserkey", "none.pkg"}, 5116},
    };
    // Taken after the damaged files are made, so they count as present. The runs may add nothing
    // to this list and remove nothing from it.
    const auto before = listing();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "no options" : c.args[0] + " " + c.args[1]);
        std::vector<std::string> args = {"--efsgen"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run_program(args, dir(), zt::device_env());
        EXPECT_NE(r.status, 0);
        if (c.code > 0) {
            EXPECT_NE(r.out.find(fail_line("efsgen", c.code)), std::string::npos) << r.out;
        }
        if (c.code == 2004) {
            EXPECT_NE(r.err.find("efsgen: the output would replace an input: "), std::string::npos) << r.err;
        }
        EXPECT_EQ(listing(), before);
    }
    // The listings compare names alone. Two of the cases name an input as the output, so the
    // contents are compared with the fixtures as well, to show that neither file was overwritten
    // before the refusal.
    EXPECT_EQ(zt::read_file(path("rsa2048.pkg")), zt::read_file(fixture("packages/rsa2048.pkg")));
    EXPECT_EQ(zt::read_file(path("aes.key")), zt::read_file(fixture("packages/aes.key")));
}

TEST_F(efuse, device_key_problems_fail_with_one_line_and_leave_no_output)
{
    const struct {
        std::vector<std::string> env;
        std::string line;
        int code;
    } cases[] = {
        {{}, "zet log : device-data key not set (ZET_DEVICE_KEY)\n", 5001},
        {{"ZET_DEVICE_KEY="}, "zet log : device-data key not set (ZET_DEVICE_KEY)\n", 5001},
        {{"ZET_DEVICE_KEY=" + path("none.k2a")}, "zet log : device-data key cannot be loaded (ZET_DEVICE_KEY)\n", 5002},
        {{"ZET_DEVICE_KEY=" + fixture("keys/rsa4096.k4a")},
         "zet log : device-data key is not a 2048-bit RSA key (ZET_DEVICE_KEY)\n",
         5003},
        {{"ZET_DEVICE_KEY=" + fixture("keys/rsa2048.3num")},
         "zet log : device-data key lacks private components (ZET_DEVICE_KEY)\n",
         5004},
        {{"ZET_DEVICE_KEY=" + fixture("keys/rsa2048.k2e")},
         "zet log : device-data key fails its self-check (ZET_DEVICE_KEY)\n",
         5005},
    };
    // The variable may be set where the tests run; the first case must not see it.
    const std::string unset = "env -u ZET_DEVICE_KEY ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        std::string cmd = zt::shell_quote(zt::program()) + " --efsgen --zetuserkey rsa2048.pkg --debug enable";
        auto r = run_shell((c.env.empty() ? unset : "") + cmd, dir(), c.env);
        EXPECT_NE(r.status, 0);
        // The whole of standard output is compared: one log line, then the fail line. A second
        // message, or the same one printed twice, fails the test.
        EXPECT_EQ(r.out, c.line + fail_line("efsgen", c.code));
        // The reason names the setting; the key file's path stays out of build logs.
        EXPECT_NE(r.err.find("zet_encrypt_tqv: efsgen: device-data key: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("ZET_DEVICE_KEY"), std::string::npos) << r.err;
        // The prefix "ZET_DEVICE_KEY=" is 15 characters long, so what follows it is the key file's
        // path. The case with an empty value is exactly 15 long and must be skipped, because
        // searching for an empty string finds it at position 0 and the check would fail.
        if (!c.env.empty() && c.env[0].size() > 15) {
            EXPECT_EQ(r.err.find(c.env[0].substr(15)), std::string::npos) << r.err;
        }
        // A failed run commits no output: neither the pattern nor the plain copy asked for.
        EXPECT_FALSE(zt::exists(path("rsa2048.pkg.efuse")));
        EXPECT_FALSE(zt::exists(path("rsa2048.pkg.efuse.debug")));

        // The same key problem has to stop efsproc with the same log line. The input is made anew
        // and removed in each round, so that the listing at the end can be compared with the
        // original inputs.
        make("plain.bin", zt::pattern_bytes(512, 8));
        r = run_shell((c.env.empty() ? unset : "") + zt::shell_quote(zt::program()) + " --efsproc --input plain.bin",
                      dir(), c.env);
        EXPECT_EQ(r.out, c.line + fail_line("efsproc", c.code));
        EXPECT_FALSE(zt::exists(path("plain.bin.efuse")));
        remove(path("plain.bin").c_str());
        EXPECT_EQ(listing(), inputs);
    }
}

TEST_F(efuse, efsgen_input_encrypts_a_ready_pattern)
{
    const bytes plain = zt::pattern_bytes(512, 11);
    make("ready.bin", plain);
    auto r = run_program({"--efsgen", "--input", "ready.bin", "--output", "ready.efuse", "--debug", "enable"}, dir(),
                         zt::device_env());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(openssl_open("ready.efuse"), plain) << "the ready pattern as it is";
    EXPECT_EQ(zt::read_file(path("ready.efuse.debug")), plain);
    EXPECT_EQ(file_mode(path("ready.efuse.debug")), 0600u);
    EXPECT_EQ(zt::read_file(path("ready.bin")), plain);

    // Taken after the successful run, so ready.efuse and its debug copy are part of it and the
    // refused runs below are measured against that state.
    const auto before = listing();
    const struct {
        std::vector<std::string> args;
        int code;
    } cases[] = {
        {{"--input", "ready.bin"}, 5102},
        {{"--input", "none.bin", "--output", "x.efuse"}, 5101},
        {{"--input", "ready.bin", "--output", "ready.bin"}, 2004},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--efsgen"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        r = run_program(args, dir(), zt::device_env());
        EXPECT_NE(r.out.find(fail_line("efsgen", c.code)), std::string::npos) << r.out;
        EXPECT_EQ(listing(), before);
    }
    EXPECT_EQ(zt::read_file(path("ready.bin")), plain);
}

// An encrypted BL3x file is sealed as it is; one cut short is refused, naming it, and leaves
// nothing (its control block once ran past the data, and the sealing wrote behind it).
TEST_F(efuse, efsgen_input_refuses_an_encrypted_file_cut_short)
{
    const bytes payload = zt::pattern_bytes(512, 12);
    make("payload.bin", payload);
    auto r = run_program({"--bl3enc", "--input", "payload.bin", "--output", "whole.enc"}, dir());
    ASSERT_EQ(r.status, 0) << r.out;
    const bytes whole = zt::read_file(path("whole.enc"));
    // The cut sizes below rely on this layout of a 512-byte control block followed by 512 bytes of
    // payload.
    ASSERT_EQ(whole.size(), 1024u);
    // 511 bytes stop one short of a complete control block. 700 bytes hold the whole block but
    // just 188 of the 512 payload bytes it announces, so the length has to be checked against the
    // block's contents too.
    for (size_t size : {511u, 700u}) {
        SCOPED_TRACE(size);
        make("cut.enc", slice(whole, 0, size));
        const auto before = listing();
        r = run_program({"--efsgen", "--input", "cut.enc", "--output", "cut.efuse"}, dir(), zt::device_env());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, fail_line("efsgen", 5400));
        EXPECT_NE(r.err.find("cut.enc"), std::string::npos) << r.err;
        EXPECT_EQ(listing(), before);
    }
    r = run_program({"--efsgen", "--input", "whole.enc", "--output", "whole.efuse"}, dir(), zt::device_env());
    ASSERT_EQ(r.status, 0) << r.out;
    // One decryption gives the original payload back, which shows that the already encrypted data
    // was sealed and not encrypted a second time.
    EXPECT_EQ(openssl_open("whole.efuse"), payload);
}

TEST_F(efuse, efsproc_encrypts_512_and_decrypts_1024_bytes)
{
    // A password pattern, the kind of plain pattern efsproc exists for.
    auto r = run_program({"--mkpsd", "--password", "0123456789abcdef", "--output", "psd.bin", "--option", "jtag"},
                         dir());
    ASSERT_EQ(r.status, 0) << r.out;
    const bytes plain = zt::read_file(path("psd.bin"));

    r = run_program({"--efsproc", "--input", "psd.bin", "--option", "debug"}, dir(), zt::device_env());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    // For a 512-byte input, "debug" means encrypt and also keep the plain pattern beside the
    // output as .dec. The run below leaves the option out and must not produce that copy.
    EXPECT_EQ(openssl_open("psd.bin.efuse"), plain);
    EXPECT_EQ(zt::read_file(path("psd.bin.efuse.dec")), plain);
    EXPECT_EQ(file_mode(path("psd.bin.efuse.dec")), 0600u);

    r = run_program({"--efsproc", "--input", "psd.bin", "--output", "second.efuse"}, dir(), zt::device_env());
    ASSERT_EQ(r.status, 0) << r.out;
    // Two runs over the same plain pattern must give different files that both open to it. Equal
    // files would mean that the key and IV were repeated.
    EXPECT_NE(zt::read_file(path("second.efuse")), zt::read_file(path("psd.bin.efuse")));
    EXPECT_EQ(openssl_open("second.efuse"), plain);
    EXPECT_FALSE(zt::exists(path("second.efuse.dec")));

    // 1024 bytes without "decrypt": nothing to do.
    auto before = listing();
    r = run_program({"--efsproc", "--input", "second.efuse", "--output", "x.bin", "--option", "debug"}, dir(),
                    zt::device_env());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(listing(), before);

    r = run_program({"--efsproc", "--input", "second.efuse", "--output", "second.plain", "--option", "decrypt"}, dir(),
                    zt::device_env());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(zt::read_file(path("second.plain")), plain);

    // Another device key cannot open it, leaves an existing output as it was and nothing behind.
    zt::write_file(path("old.dec"), bytes{1, 2, 3});
    before = listing();
    // The first name does not exist yet, so a partial output would show in the listing. The second
    // does exist, so damage to it would show in its contents, compared after the loop.
    for (const char* output : {"second.efuse.dec", "old.dec"}) {
        r = run_program({"--efsproc", "--input", "second.efuse", "--output", output, "--option", "decrypt"}, dir(),
                        {"ZET_DEVICE_KEY=" + fixture("keymax/rsa2048e3.k2a")});
        EXPECT_NE(r.status, 0) << output;
        EXPECT_EQ(listing(), before) << output;
    }
    EXPECT_EQ(zt::read_file(path("old.dec")), (bytes{1, 2, 3}));
}

TEST_F(efuse, efsproc_refusals)
{
    // The sizes lie on both sides of the two accepted lengths, 512 and 1024, along with an empty
    // file and a larger multiple. Neither option may make any of them acceptable.
    for (size_t n : {0, 100, 511, 513, 1023, 1025, 2048}) make("size" + std::to_string(n), zt::pattern_bytes(n, 12));
    const auto before = listing();
    for (size_t n : {0, 100, 511, 513, 1023, 1025, 2048}) {
        for (const char* option : {"debug", "decrypt"}) {
            SCOPED_TRACE(std::to_string(n) + " " + option);
            auto r = run_program({"--efsproc", "--input", "size" + std::to_string(n), "--option", option}, dir(),
                                 zt::device_env());
            EXPECT_EQ(r.out, fail_line("efsproc", 5203));
        }
    }
    for (const auto& args : std::vector<std::vector<std::string>>{{"--efsproc"}, {"--efsproc", "--input", "none"}}) {
        auto r = run_program(args, dir(), zt::device_env());
        EXPECT_EQ(r.out, fail_line("efsproc", 5201));
    }
    EXPECT_EQ(listing(), before);
}

// The inputs in ro/, made read-only; the outputs go to out/.
class efuse_read_only : public efuse {
protected:
    struct run_case {
        std::vector<std::string> args;
        std::vector<std::string> outputs;  // in out/
    };

    // The order matters: everything in ro/, the sealed pattern included, has to be written before
    // the lock is taken, since nothing can be added afterwards. The listing is taken just before
    // it as the state each run must preserve. When the lock fails, the skip keeps the test body
    // from running, and TearDown() still follows.
    void SetUp() override
    {
        efuse::SetUp();
        run_shell("mkdir ro out && cp keymax.bin aes.key rsa2048.pkg m4.pkg ro/", dir());
        make("ro/ready.bin", plain);
        ASSERT_EQ(
            run_program({"--efsproc", "--input", "ro/ready.bin", "--output", "ro/sealed.efuse"}, dir(), zt::device_env()).status,
            0);
        inputs_ro = zt::list_dir(path("ro"));
        lock = std::make_unique<read_only_dir>(path("ro"));
        if (!lock->locked()) GTEST_SKIP() << "the directory cannot be made read-only here";
    }
    void TearDown() override
    {
        // The directory must be writable again before the base class takes over, so the lock is
        // dropped first. If SetUp() stopped before creating it, the pointer is empty and this does
        // nothing.
        lock.reset();
        efuse::TearDown();
    }

    // Each run succeeds, and the only names that ever appear are its declared outputs.
    void expect_runs(const std::vector<run_case>& cases)
    {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.args[0] + " " + c.args[2]);
            zt::run_result r;
            // Watches the working directory and the input directory as well as out/, so a
            // temporary copy is caught wherever it is made. The result is sorted, so each case
            // must give its outputs in sorted order.
            const auto made = names_made_during({dir(), path("ro"), path("out")},
                                                [&] { r = run_program(c.args, dir(), zt::device_env()); });
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(made, c.outputs) << "no working file, not even for a moment";
            EXPECT_EQ(zt::list_dir(path("out")), c.outputs) << "the declared outputs and nothing else";
            EXPECT_EQ(zt::list_dir(path("ro")), inputs_ro);
            for (const auto& name : c.outputs) EXPECT_EQ(file_mode(path("out/" + name)), 0600u) << name;
            // Empties out/ so that the next case starts from nothing and its listing can be
            // compared exactly.
            run_shell("rm -f out/*", dir());
        }
    }

    const bytes plain = zt::pattern_bytes(512, 13);
    std::vector<std::string> inputs_ro;
    // Held by pointer because the lock can be taken only once ro/ is filled, and has to be
    // released before the object itself is destroyed.
    std::unique_ptr<read_only_dir> lock;
};

TEST_F(efuse_read_only, inputs_work_and_nothing_is_created_beside_them)
{
    const std::vector<run_case> cases = {
        {{"--efsgen", "--rootkeymax", "ro/keymax.bin", "--aeskey", "ro/aes.key", "--output", "out/a.efuse", "--debug",
          "enable"},
         {"a.efuse", "a.efuse.debug"}},
        {{"--efsgen", "--input", "ro/ready.bin", "--output", "out/b.efuse"}, {"b.efuse"}},
        {{"--efsproc", "--input", "ro/ready.bin", "--output", "out/c.efuse", "--option", "debug"},
         {"c.efuse", "c.efuse.dec"}},
        {{"--efsproc", "--input", "ro/sealed.efuse", "--output", "out/d.bin", "--option", "decrypt"}, {"d.bin"}},
    };
    expect_runs(cases);
    // The same runs as pattern checks: the bytes are what a writable directory gives.
    const expected_pattern want{package_root_hash("rsa2048.pkg"), package_aes("rsa2048.pkg"), {}, {}};
    // expect_runs() has emptied out/, so the two cases whose bytes are checked are run again. The
    // expected pattern is read from rsa2048.pkg although the run uses keymax.bin and aes.key,
    // because those carry the same root hash and AES key.
    ASSERT_EQ(run_program(cases[0].args, dir(), zt::device_env()).status, 0);
    EXPECT_EQ(zt::to_hex(openssl_open("out/a.efuse")), zt::to_hex(want.build()));
    EXPECT_EQ(zt::read_file(path("out/a.efuse.debug")), want.build());
    ASSERT_EQ(run_program(cases[3].args, dir(), zt::device_env()).status, 0);
    EXPECT_EQ(zt::read_file(path("out/d.bin")), plain);

    // A default output beside a read-only input cannot be made; the run says so and leaves nothing.
    auto r = run_program({"--efsgen", "--rootkeymax", "ro/keymax.bin"}, dir(), zt::device_env());
    EXPECT_NE(r.out.find(fail_line("efsgen", 5112)), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(": ro/keymax.bin.efuse: Read-only file system\n"), std::string::npos) << r.err;
    r = run_program({"--efsproc", "--input", "ro/ready.bin"}, dir(), zt::device_env());
    EXPECT_NE(r.out.find(fail_line("efsproc", 5202)), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(": ro/ready.bin.efuse: Read-only file system\n"), std::string::npos) << r.err;
    EXPECT_EQ(zt::list_dir(path("ro")), inputs_ro);
}

TEST_F(efuse_read_only, key_packages_work_and_nothing_is_created_beside_them)
{
    expect_runs({
        {{"--efsgen", "--zetuserkey", "ro/rsa2048.pkg", "--output", "out/a.efuse", "--debug", "enable"},
         {"a.efuse", "a.efuse.debug"}},
        {{"--efsgen3", "--zetuserkey", "ro/rsa2048.pkg", "--m4zetuserkey", "ro/m4.pkg", "--output", "out/b.efuse"},
         {"b.efuse"}},
    });
}

TEST_F(efuse, fifo_inputs_are_refused_at_once)
{
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    make("plain.bin", zt::pattern_bytes(512, 14));
    const struct {
        std::vector<std::string> args;
        std::string command;
        int code;
    } cases[] = {
        {{"--efsgen", "--zetuserkey", "fifo"}, "efsgen", 5107},
        {{"--efsgen", "--rootkeymax", "fifo"}, "efsgen", 5104},
        {{"--efsgen", "--rootkeymax", "keymax.bin", "--aeskey", "fifo"}, "efsgen", 5107},
        {{"--efsgen", "--zetuserkey", "rsa2048.pkg", "--m4zetuserkey", "fifo"}, "efsgen", 5110},
        {{"--efsgen", "--input", "fifo", "--output", "x.efuse"}, "efsgen", 5101},
        {{"--efsproc", "--input", "fifo"}, "efsproc", 5201},
        {{"--efsproc", "--input", "fifo", "--option", "decrypt"}, "efsproc", 5201},
    };
    auto before = listing();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[2] + " " + c.args.back());
        // Nobody writes to the FIFO: a run that opened it for reading would wait forever.
        std::string cmd = "timeout 20 " + zt::shell_quote(zt::program());
        for (const auto& a : c.args) cmd.append(" ").append(zt::shell_quote(a));
        auto r = run_shell(cmd, dir(), zt::device_env());
        // timeout exits with 124 when the time runs out, which tells a run that hung on the FIFO
        // from one that refused it. The assertion is fatal, so a program that hangs costs one wait
        // and not one for each case.
        ASSERT_NE(r.status, 124) << "the run waited on the FIFO";
        EXPECT_NE(r.status, 0);
        // The code depends on which option named the FIFO, while the reason line checked next is
        // the same for each of them apart from the command word.
        EXPECT_NE(r.out.find(fail_line(c.command, c.code)), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.command + ": not a regular file: fifo\n"), std::string::npos) << r.err;
        EXPECT_EQ(listing(), before);
    }
}

}  // namespace
