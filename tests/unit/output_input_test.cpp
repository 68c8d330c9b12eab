// SPDX-License-Identifier: Apache-2.0
// The output writer commits whole files or nothing; the input reader refuses what is not a file;
// the signer signs as the key file's own key does.
#include <cerrno>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>

#include "keys/rsa_key.h"
#include "commands/key_sources.h"
#include "format/key_file.h"
#include "keys/signer.h"
#include "support/test_support.h"
#include "util/failure.h"
#include "util/input_file.h"
#include "util/output_file.h"

namespace {

using zt::bytes;

class output_writer : public zt::scratch_test {};

TEST_F(output_writer, commits_whole_and_a_failed_run_keeps_the_old_file)
{
    const std::string out = path("out.bin");
    zt::write_text(out, "old");
    {
        zet_output_file f;
        ASSERT_EQ(f.open(out, zet_output_mode::normal, 77), 0);
        ASSERT_EQ(f.write("new data", 8), 0);
        // Not committed: the name still holds the old file, and the temporary goes with the writer.
        EXPECT_EQ(zt::read_text(out), "old");
    }
    EXPECT_EQ(zt::read_text(out), "old");
    EXPECT_EQ(zt::list_dir(dir()), std::vector<std::string>{"out.bin"});

    zet_output_file f;
    ASSERT_EQ(f.open(out, zet_output_mode::secret, 77), 0);
    ASSERT_EQ(f.write("new data", 8), 0);
    ASSERT_EQ(f.commit(), 0);
    EXPECT_EQ(zt::read_text(out), "new data");
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(zt::list_dir(dir()), std::vector<std::string>{"out.bin"});
}

TEST_F(output_writer, refuses_a_directory_and_a_missing_folder_with_the_system_error)
{
    ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
    const struct {
        std::string name;
        int error;
    } cases[] = {{path("d"), EISDIR}, {path("nowhere/out.bin"), ENOENT}};
    for (const auto& c : cases) {
        zet_output_file f;
        EXPECT_EQ(f.open(c.name, zet_output_mode::normal, 77), 77) << c.name;
        EXPECT_EQ(zet_failure().code, 77);
        EXPECT_EQ(zet_failure().path, c.name);
        EXPECT_EQ(zet_failure().error, c.error) << c.name;
    }
    EXPECT_EQ(zt::list_dir(path("d")), std::vector<std::string>{});
}

TEST_F(output_writer, writes_a_device_in_place_and_never_removes_it)
{
    zet_output_file f;
    ASSERT_EQ(f.open("/dev/null", zet_output_mode::normal, 77), 0);
    EXPECT_TRUE(f.in_place());
    ASSERT_EQ(f.write("x", 1), 0);
    f.discard();
    EXPECT_TRUE(zt::exists("/dev/null"));

    zet_output_file full;
    ASSERT_EQ(full.open("/dev/full", zet_output_mode::normal, 77), 0);
    bytes data(1 << 16, 1);
    int ret = full.write(data.data(), data.size());
    if (ret == 0) ret = full.commit();
    EXPECT_EQ(ret, 77);
    EXPECT_EQ(zet_failure().error, ENOSPC);
    EXPECT_TRUE(zt::exists("/dev/full"));
}

// Outputs of one command are committed together: when the last cannot be written out, the first
// is not renamed into place either, and the failure carries the write code.
TEST_F(output_writer, outputs_committed_together_leave_none_when_one_fails)
{
    zet_output_file first, full;
    ASSERT_EQ(first.open(path("first.bin"), zet_output_mode::normal, 70, 71), 0);
    ASSERT_EQ(full.open("/dev/full", zet_output_mode::normal, 72, 73), 0);
    ASSERT_EQ(first.write("whole", 5), 0);
    ASSERT_EQ(full.write("x", 1), 0);  // held in the stream's buffer until it is written out
    EXPECT_EQ(zet_commit_outputs({&first, &full}), 73);
    EXPECT_EQ(zet_failure().error, ENOSPC);
    EXPECT_EQ(zt::list_dir(dir()), std::vector<std::string>{});

    zet_output_file a, b;
    ASSERT_EQ(a.open(path("a"), zet_output_mode::normal, 70), 0);
    ASSERT_EQ(b.open(path("b"), zet_output_mode::normal, 70), 0);
    ASSERT_EQ(a.write("1", 1), 0);
    ASSERT_EQ(b.write("2", 1), 0);
    ASSERT_EQ(zet_commit_outputs({&a, &b}), 0);
    EXPECT_EQ(zt::list_dir(dir()), (std::vector<std::string>{"a", "b"}));
}

TEST_F(output_writer, a_set_stopped_half_way_says_what_is_new_and_a_no_replace_set_takes_itself_back)
{
    // A set that replaces files: the second rename fails (a directory has taken the name), so the
    // first name holds its new file and the others their old ones, as the note says.
    const std::string side1 = path("o.side1"), side2 = path("o.side2"), main = path("o");
    for (const auto& n : {side1, side2, main}) zt::write_text(n, "old");
    zet_output_file f1, f2, f3;
    ASSERT_EQ(f1.open(side1, zet_output_mode::normal, 70), 0);
    ASSERT_EQ(f2.open(side2, zet_output_mode::normal, 71), 0);
    ASSERT_EQ(f3.open(main, zet_output_mode::normal, 72), 0);
    for (auto* f : {&f1, &f2, &f3}) ASSERT_EQ(f->write("new", 3), 0);
    ASSERT_EQ(unlink(side2.c_str()), 0);
    ASSERT_EQ(mkdir(side2.c_str(), 0755), 0);
    zt::write_text(side2 + "/keep", "x");
    EXPECT_EQ(zet_commit_outputs({&f1, &f2, &f3}), 71);
    EXPECT_EQ(zt::read_text(side1), "new");
    EXPECT_EQ(zt::read_text(main), "old");
    EXPECT_EQ(zt::list_dir(side2), std::vector<std::string>{"keep"});
    EXPECT_EQ(zet_failure().path, side2);
    EXPECT_EQ(zet_failure().error, EISDIR);
    EXPECT_NE(zet_failure().what.find("the set is not whole: new " + side1 + ", as before " + side2 + " and " + main),
              std::string::npos)
        << zet_failure().what;
    EXPECT_EQ(zt::list_dir(dir()), (std::vector<std::string>{"o", "o.side1", "o.side2"}));

    // A set that must replace nothing: the last name is taken after the outputs were opened, so
    // the names placed before it are removed again and the taker's file stays.
    const std::string a = path("k.a"), e = path("k.e"), t = path("k.txt");
    zet_output_file fa, fe, ft;
    for (auto [f, n] : {std::pair{&fa, a}, std::pair{&fe, e}, std::pair{&ft, t}}) {
        ASSERT_EQ(f->open(n, zet_output_mode::secret, 80), 0);
        f->no_replace(99);
        ASSERT_EQ(f->write("key", 3), 0);
    }
    zt::write_text(t, "someone else's");
    EXPECT_EQ(zet_commit_outputs({&fa, &fe, &ft}), 99);
    EXPECT_FALSE(zt::exists(a));
    EXPECT_FALSE(zt::exists(e));
    EXPECT_EQ(zt::read_text(t), "someone else's");
    EXPECT_EQ(zet_failure().path, t);
    EXPECT_EQ(zet_failure().error, EEXIST);
    EXPECT_NE(zet_failure().what.find("none of the set is kept (" + a + " and " + e + " removed again)"), std::string::npos)
        << zet_failure().what;
    EXPECT_EQ(zt::list_dir(dir()), (std::vector<std::string>{"k.txt", "o", "o.side1", "o.side2"}));
}

class input_reader : public zt::scratch_test {};

TEST_F(input_reader, refuses_a_fifo_at_once_and_reads_a_file_whole)
{
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    std::vector<uint8_t> got;
    EXPECT_EQ(zet_read_file(path("fifo"), got, 100, 55), 55);
    EXPECT_EQ(zet_failure().what, "not a regular file");
    EXPECT_EQ(zet_read_file(path("missing"), got, 100, 55), 55);
    EXPECT_EQ(zet_failure().error, ENOENT);

    zt::write_text(path("f"), "hello");
    EXPECT_EQ(zet_read_file(path("f"), got, 4, 55), 55);  // larger than the caller can take
    ASSERT_EQ(zet_read_file(path("f"), got, 5, 55), 0);
    EXPECT_EQ(std::string(got.begin(), got.end()), "hello");
}

// A binary key file with consistent CRT numbers signs through the CRT computation, one without
// them (or with a damaged one) through input^D mod N; the signatures are those of the plain form.
TEST(signer, takes_the_crt_computation_only_when_it_gives_the_same_result)
{
    zet_key_file full, three, damaged;
    ASSERT_EQ(zet_key_file_load_path(full, zt::fixture("keys/rsa2048.k2a"), 66), 0);
    ASSERT_EQ(zet_key_file_load_path(three, zt::fixture("keys/rsa2048.3num"), 66), 0);
    bytes bad = zt::read_file(zt::fixture("keys/rsa2048.k2a"));
    bad[4 * 552 + 7] ^= 0x40;  // a byte of Q
    ASSERT_EQ(damaged.load(bad), 0);
    EXPECT_FALSE(full.exponent_form());
    EXPECT_TRUE(three.exponent_form());
    EXPECT_TRUE(damaged.exponent_form());
    // Only a key whose numbers all fit together gets libcrypto's CRT computation.
    EXPECT_NE(full.fast(), nullptr);
    EXPECT_EQ(three.fast(), nullptr);
    EXPECT_EQ(damaged.fast(), nullptr);

    uint8_t hash[32] = {7};
    bytes a(256), b(256), c(256);
    ASSERT_EQ(full.signer().sign(hash, a.data()), 0);
    ASSERT_EQ(zet_rsa_pkcs1_sign_sha256(full.key(), true, hash, b.data()), 0);
    ASSERT_EQ(damaged.signer().sign(hash, c.data()), 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(c, b);
}

TEST(signer, signs_and_seals_as_the_key_files_own_key)
{
    for (const char* name : {"keys/rsa1024.k1a", "keys/rsa2048.txt", "keys/rsa4096.3num"}) {
        zet_key_file file;
        ASSERT_EQ(zet_key_file_load_path(file, zt::fixture(name), 66), 0) << name;
        zet_signer s = file.signer();
        ASSERT_TRUE(s.loaded());
        uint8_t hash[32] = {1, 2, 3};
        bytes sig(s.length), legacy(s.length);
        ASSERT_EQ(s.sign(hash, sig.data()), 0);

        // The signer may take the CRT shortcut; the result is that of the key file's own form.
        zet_key_file plain;
        ASSERT_EQ(zet_key_file_load_path(plain, zt::fixture(name), 66), 0);
        ASSERT_EQ(zet_rsa_pkcs1_sign_sha256(plain.key(), plain.binary_form(), hash, legacy.data()), 0);
        EXPECT_EQ(sig, legacy) << name;

        bytes block(s.length, 0x11), sealed(s.length), back(s.length);
        block[0] = 0;
        ASSERT_EQ(s.seal_block(block.data(), sealed.data()), 0);
        ASSERT_EQ(zet_rsa_public(s.public_key, sealed.data(), back.data()), 0);
        EXPECT_EQ(back, block) << name;
    }
}

}  // namespace

#include "commands/bl3_commands.h"
#include "format/bl3x_encrypted.h"
#include "util/file_handle.h"

namespace {

// The in-memory BL3x encryption gives the bytes of the file-based one (same clock, same fill
// sequence), and decrypts back to the padded payload.
TEST_F(output_writer, in_memory_bl3x_encryption_matches_the_file_form)
{
    setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
    const uint8_t key[32] = {9, 8, 7};
    zt::write_file(path("key.aes"), bytes(key, key + 32));
    struct {
        size_t size;
        bool header, lz4;
    } cases[] = {{1000, false, false}, {4096, true, false}, {3000, false, true}, {512 * 3 + 1, true, true}};
    for (const auto& c : cases) {
        bytes payload = zt::pattern_bytes(c.size, uint32_t(c.size));
        if (c.header) payload[0] = 0x65, payload[1] = 0x87, payload[2] = 0x34, payload[3] = 0x12;
        zt::write_file(path("in.bin"), payload);

        zet_run_fill_source().reseed(42);
        const char* slots[bl3enc_slot::count] = {};
        std::string in = path("in.bin"), out = path("out.enc"), aes = path("key.aes");
        slots[bl3enc_slot::input] = in.c_str();
        slots[bl3enc_slot::output] = out.c_str();
        slots[bl3enc_slot::aeskey] = aes.c_str();
        if (c.lz4) slots[bl3enc_slot::compress] = "lz4";
        ASSERT_EQ(zet_bl3_enc_file(slots), 0);

        zt::fill().reseed(42);
        zet_bl3_enc_request req;
        req.aes_key = key;
        req.compress_lz4 = c.lz4;
        bytes mem;
        bool already = true;
        ASSERT_EQ(zet_bl3_encrypt(payload, req, zt::fill(), mem, &already), 0);
        EXPECT_FALSE(already);
        // The IV is key-grade random and differs; everything else in the control block agrees, and
        // both decrypt to the same payload.
        bytes file = zt::read_file(out);
        ASSERT_EQ(mem.size(), file.size()) << c.size;
        const size_t iv_at = 64 + 32, digest_at = 32;
        for (size_t i = 0; i < 512; ++i) {
            const bool random = (i >= iv_at && i < iv_at + 16) || (i >= digest_at && i < digest_at + 32);
            if (!random) {
                EXPECT_EQ(mem[i], file[i]) << c.size << " at " << i;
            }
        }
        bytes plain, file_plain;
        ASSERT_EQ(zet_bl3_decrypt(mem, plain), 0);
        ASSERT_EQ(zet_bl3_decrypt(file, file_plain), 0);
        EXPECT_EQ(plain, file_plain) << c.size;
        bytes stored_order = zt::cat(zt::tail(mem, mem.size() - 512), zt::slice(mem, 512, mem.size() - 1024));
        EXPECT_EQ(zt::openssl_sha256(stored_order, dir()), zt::slice(mem, digest_at, 32));
        bytes expect = c.header ? zt::tail(payload, 512) : payload;
        if (c.lz4) {
            std::vector<uint8_t> back;
            ASSERT_EQ(zet_lz4c_decompress(plain.data(), plain.size(), back), 0);
            EXPECT_EQ(back, expect);
        } else {
            EXPECT_EQ(zt::slice(plain, 0, expect.size()), expect);
        }
    }
    unsetenv("SOURCE_DATE_EPOCH");
}

}  // namespace
