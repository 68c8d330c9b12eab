// The output writer commits whole files or nothing; the input reader refuses what is not a file;
// the signer signs as the key file's own key does.
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "keys/rsa_key.h"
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

TEST(signer, signs_and_seals_as_the_key_files_own_key)
{
    for (const char* name : {"keys/rsa1024.k1a", "keys/rsa2048.txt", "keys/rsa4096.3num"}) {
        zet_key_file file;
        ASSERT_EQ(file.load_path(zt::fixture(name), 66), 0) << name;
        zet_signer s = file.signer();
        ASSERT_TRUE(s.loaded());
        uint8_t hash[32] = {1, 2, 3};
        bytes sig(s.length), legacy(s.length);
        ASSERT_EQ(s.sign(hash, sig.data()), 0);

        zet_rsa_holder key;
        ASSERT_EQ(zet_tq_load_rsa_key_file(key.get(), zt::fixture(name).c_str()), 0);
        ASSERT_EQ(zet_rsa_pkcs1_sign_sha256(key.get(), hash, legacy.data()), 0);
        EXPECT_EQ(sig, legacy) << name;

        bytes block(s.length, 0x11), sealed(s.length), back(s.length);
        block[0] = 0;
        ASSERT_EQ(s.seal_block(block.data(), sealed.data()), 0);
        ASSERT_EQ(zet_rsa_public(s.public_key, sealed.data(), back.data()), 0);
        EXPECT_EQ(back, block) << name;
    }
}

}  // namespace
