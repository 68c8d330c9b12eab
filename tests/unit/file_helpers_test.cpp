// Byte moving between files: counted copies, fill, duplicate, hex printing, and
// what each of them does when the disk refuses the bytes.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/test_support.h"
#include "util/file_handle.h"
#include "util/file_helpers.h"
#include "util/util_errors.h"

namespace {

using zt::slice;

using zt::bytes;

class file_helpers : public zt::scratch_test {
protected:
    // Writes `data` to a new file in the scratch directory and returns its path.
    std::string make(const std::string& name, const bytes& data)
    {
        std::string p = path(name);
        zt::write_file(p, data);
        return p;
    }
};

bytes concat(bytes a, const bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(file_helpers, copy_moves_exactly_count_bytes_between_current_positions)
{
    const bytes src_data = zt::pattern_bytes(3000, 1);
    const bytes dst_data = zt::pattern_bytes(40, 2);
    std::string src_path = make("src", src_data);
    std::string dst_path = make("dst", dst_data);

    // Runs of more than one 1024-byte chunk, the last one ending exactly at the source's end.
    struct {
        long src_at, dst_at;
        int count;
    } cases[] = {{100, 8, 1500}, {100, 40, 2900}, {2999, 0, 1}};
    for (const auto& c : cases) {
        zt::write_file(dst_path, dst_data);
        zet_file_ptr src = zet_open(src_path.c_str(), "rb");
        zet_file_ptr dst = zet_open(dst_path.c_str(), "rb+");
        ASSERT_TRUE(src && dst);
        fseek(src.get(), c.src_at, SEEK_SET);
        fseek(dst.get(), c.dst_at, SEEK_SET);
        EXPECT_EQ(zet_file_copy(src.get(), dst.get(), c.count), 0) << c.count;
        EXPECT_EQ(ftell(src.get()), c.src_at + c.count);
        EXPECT_EQ(ftell(dst.get()), c.dst_at + c.count);
        ASSERT_TRUE(zet_close_checked(dst));

        bytes want = slice(dst_data, 0, size_t(c.dst_at));
        want = concat(want, slice(src_data, size_t(c.src_at), size_t(c.count)));
        if (size_t(c.dst_at + c.count) < dst_data.size())
            want = concat(want, slice(dst_data, want.size(), dst_data.size() - want.size()));
        EXPECT_EQ(zt::read_file(dst_path), want) << c.count;
    }
}

TEST_F(file_helpers, copy_refuses_missing_streams_bad_counts_and_short_sources_without_writing)
{
    std::string src_path = make("src", zt::pattern_bytes(3000));
    std::string dst_path = make("dst", {});
    zet_file_ptr src = zet_open(src_path.c_str(), "rb");
    zet_file_ptr dst = zet_open(dst_path.c_str(), "rb+");
    ASSERT_TRUE(src && dst);

    struct {
        FILE* s;
        FILE* d;
        int count;
        int code;
    } cases[] = {
        {src.get(), dst.get(), 0, ZET_E_COPY_ARG},
        {src.get(), dst.get(), -5, ZET_E_COPY_ARG},
        {nullptr, dst.get(), 10, ZET_E_COPY_ARG},
        {src.get(), nullptr, 10, ZET_E_COPY_ARG},
        {src.get(), dst.get(), 2001, ZET_E_COPY_SHORT_SOURCE},  // 2000 remain after offset 1000
    };
    for (const auto& c : cases) {
        fseek(src.get(), 1000, SEEK_SET);
        EXPECT_EQ(zet_file_copy(c.s, c.d, c.count), c.code) << c.count;
    }
    // A short source is left at its end.
    EXPECT_EQ(ftell(src.get()), 3000);
    ASSERT_TRUE(zet_close_checked(dst));
    EXPECT_EQ(zt::file_size(dst_path), 0);
}

TEST_F(file_helpers, copy_and_duplicate_fail_when_the_source_cannot_be_read)
{
    // A write-only stream over a file with data: positioning works, reading does not.
    std::string src_path = make("src", zt::pattern_bytes(2048));
    std::string dst_path = make("dst", {});
    int fd = open(src_path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    zet_file_ptr src(fdopen(fd, "wb"));
    zet_file_ptr dst = zet_open(dst_path.c_str(), "wb");
    ASSERT_TRUE(src && dst);
    EXPECT_EQ(zet_file_copy(src.get(), dst.get(), 2048), ZET_E_COPY_READ);

    // A directory opens for reading but yields a read error instead of data.
    EXPECT_EQ(zet_file_duplicate(dir().c_str(), dst_path.c_str(), nullptr), ZET_E_DUP_READ);
}

TEST_F(file_helpers, pad_appends_full_chunks_then_the_remainder_at_the_end)
{
    const bytes head = zt::pattern_bytes(5);
    std::string p = make("f", head);
    zet_file_ptr f = zet_open(p.c_str(), "rb+");
    ASSERT_TRUE(f);
    // Positioned at the start: the fill still goes to the end.
    EXPECT_EQ(zet_file_pad(f.get(), 2 * 1024 + 300, 0xA5), 0);
    EXPECT_EQ(ftell(f.get()), 5 + 2 * 1024 + 300);
    EXPECT_EQ(zet_file_pad(f.get(), 0, 0x11), 0);
    EXPECT_EQ(zet_file_pad(f.get(), -3, 0x11), 0);
    ASSERT_TRUE(zet_close_checked(f));
    EXPECT_EQ(zt::read_file(p), concat(head, bytes(2 * 1024 + 300, 0xA5)));

    EXPECT_EQ(zet_file_pad(nullptr, 10, 0), ZET_E_PAD_ARG);
}

TEST_F(file_helpers, duplicate_copies_byte_for_byte_and_reports_the_size_early)
{
    const bytes data = zt::pattern_bytes(2500);
    std::string src = make("src", data);
    std::string dst = make("dst", zt::pattern_bytes(5000, 9));  // longer: must be emptied first

    int size = -7;
    EXPECT_EQ(zet_file_duplicate(src.c_str(), dst.c_str(), &size), 0);
    EXPECT_EQ(size, 2500);
    EXPECT_EQ(zt::read_file(dst), data);

    size = -7;
    EXPECT_EQ(zet_file_duplicate(src.c_str(), path("no-dir/dst").c_str(), &size), ZET_E_DUP_OPEN);
    EXPECT_EQ(size, 2500);

    size = -7;
    EXPECT_EQ(zet_file_duplicate(path("nothing").c_str(), dst.c_str(), &size), ZET_E_DUP_SOURCE);
    EXPECT_EQ(zet_file_duplicate(nullptr, dst.c_str(), &size), ZET_E_DUP_SOURCE);
    EXPECT_EQ(size, -7);

    std::string empty = make("empty", {});
    EXPECT_EQ(zet_file_duplicate(empty.c_str(), dst.c_str(), &size), 0);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(zt::file_size(dst), 0);
}

TEST_F(file_helpers, duplicate_onto_its_own_source_is_refused_and_keeps_the_data)
{
    // Opening the destination for writing would empty the very file being read.
    const bytes data = zt::pattern_bytes(2500);
    std::string src = make("src", data);
    ASSERT_EQ(symlink("src", path("link").c_str()), 0);
    for (const std::string& dst : {src, path("link"), dir() + "/./src"}) {
        EXPECT_EQ(zet_file_duplicate(src.c_str(), dst.c_str(), nullptr), ZET_E_DUP_SAME_FILE) << dst;
        EXPECT_EQ(zt::read_file(src), data) << dst;
    }
}

TEST(u8_printf, sixteen_bytes_a_line_and_a_partial_line_without_newline)
{
    bytes b(32);
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 0x11 + 0x0A);
    const std::string line1 = "0A 1B 2C 3D 4E 5F 70 81 92 A3 B4 C5 D6 E7 F8 09\n";
    const std::string line2 = "1A 2B 3C 4D 5E 6F 80 91 A2 B3 C4 D5 E6 F7 08 19\n";

    testing::internal::CaptureStdout();
    zet_u8_printf(b.data(), 32);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), line1 + line2);

    testing::internal::CaptureStdout();
    zet_u8_printf(b.data(), 20);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), line1 + "1A 2B 3C 4D ");

    testing::internal::CaptureStdout();
    zet_u8_printf(b.data(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// /dev/full takes every open and seek but refuses every byte written to it.
TEST_F(file_helpers, writes_refused_by_the_device_fail_each_helper_with_its_write_code)
{
    std::string src = make("src", zt::pattern_bytes(10000));
    zet_file_ptr in = zet_open(src.c_str(), "rb");
    ASSERT_TRUE(in);

    // Counts below and above the stream buffer: the small one would otherwise sit unwritten
    // in the buffer while the call reports success.
    for (int count : {100, 10000}) {
        fseek(in.get(), 0, SEEK_SET);
        zet_file_ptr full = zet_open("/dev/full", "wb");
        ASSERT_TRUE(full);
        EXPECT_EQ(zet_file_copy(in.get(), full.get(), count), ZET_E_COPY_WRITE) << count;

        zet_file_ptr full2 = zet_open("/dev/full", "wb");
        ASSERT_TRUE(full2);
        EXPECT_EQ(zet_file_pad(full2.get(), count, 0xFF), ZET_E_PAD_WRITE) << count;
    }
    EXPECT_EQ(zet_file_duplicate(src.c_str(), "/dev/full", nullptr), ZET_E_DUP_WRITE);
}

// Runs `fn` in a child process whose files may not grow beyond `limit` bytes (writes past it fail
// with EFBIG once the signal is ignored) and returns what it returned, or -1.
template <class F>
int with_file_size_limit(rlim_t limit, F fn)
{
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {limit, limit};
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(255);
        _exit(fn() & 0xFF);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(file_helpers, duplicate_fails_when_the_disk_fills_up)
{
    const bytes data = zt::pattern_bytes(200 * 1024);
    std::string src = make("src", data);
    std::string disk = path("disk");
    ASSERT_EQ(mkdir(disk.c_str(), 0700), 0);
    std::string dst = disk + "/dst";

    if (geteuid() == 0 && mount("zet-test-full", disk.c_str(), "tmpfs", 0, "size=64k") == 0) {
        struct unmount {
            std::string dir;
            ~unmount() { umount(dir.c_str()); }
        } mounted{disk};
        EXPECT_EQ(zet_file_duplicate(src.c_str(), dst.c_str(), nullptr), ZET_E_DUP_WRITE);
        EXPECT_LT(zt::file_size(dst), (long long)data.size());
    } else {
        int ret = with_file_size_limit(64 * 1024,
                                       [&] { return zet_file_duplicate(src.c_str(), dst.c_str(), nullptr); });
        EXPECT_EQ(ret, ZET_E_DUP_WRITE & 0xFF);
        EXPECT_EQ(zt::file_size(dst), 64 * 1024);
    }
}

}  // namespace
