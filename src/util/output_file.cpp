#include "util/output_file.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/failure.h"

namespace {

// Numbers the temporary names of this process; the names never draw from rand(), whose sequence
// belongs to the formats.
std::atomic<unsigned> temp_counter{0};

// Syncs the directory, so the rename itself survives a crash; a file system that cannot sync
// directories is not an error.
void sync_directory(const std::string& dir)
{
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

struct cleanup_slot {
    std::atomic<int> state{0};  // 0 free, 1 being filled, 2 a file
    char path[PATH_MAX];
};
cleanup_slot cleanup_list[zet_cleanup_slots];

}  // namespace

int zet_cleanup_add(const std::string& path)
{
    if (path.empty() || path.size() >= PATH_MAX) return -1;
    for (auto& s : cleanup_list) {
        int expected = 0;
        if (!s.state.compare_exchange_strong(expected, 1)) continue;
        memcpy(s.path, path.c_str(), path.size() + 1);
        s.state.store(2);
        return int(&s - cleanup_list);
    }
    return -1;
}

void zet_cleanup_drop(int slot)
{
    if (slot >= 0 && slot < zet_cleanup_slots) cleanup_list[slot].state.store(0);
}

void zet_cleanup_run()
{
    for (auto& s : cleanup_list) {
        if (s.state.load() != 2) continue;
        unlink(s.path);
        s.state.store(0);
    }
}

std::string zet_directory_of(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

zet_output_file::~zet_output_file() { discard(); }

int zet_output_file::open(const std::string& path, zet_output_mode mode, int code, int write_code)
{
    discard();
    path_ = path;
    code_ = write_code ? write_code : code;
    const mode_t perms = mode == zet_output_mode::secret ? 0600 : 0666;

    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return zet_fail(code, path, EISDIR);
        if (!S_ISREG(st.st_mode)) {
            // A device, a FIFO or a terminal: written where it is, and never removed.
            int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) return zet_fail(code, path, errno);
            stream_ = fdopen(fd, "wb");
            if (!stream_) {
                int e = errno;
                close(fd);
                return zet_fail(code, path, e);
            }
            in_place_ = true;
            return 0;
        }
    }

    const std::string dir = zet_directory_of(path);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::string name = dir + "/.zet-" + std::to_string(getpid()) + "-" + std::to_string(temp_counter++) + ".tmp";
        // An output name close to the path limit leaves no room for the temporary name beside it.
        if (name.size() >= PATH_MAX)
            return zet_fail_what(code,
                                 "the output cannot be written under a temporary name in its directory: that name (" +
                                     std::to_string(name.size()) + " bytes) would be longer than a path may be",
                                 path, ENAMETOOLONG);
        // On the cleanup list before it exists, so no moment leaves it behind.
        int slot = zet_cleanup_add(name);
        if (slot < 0) return zet_fail_what(code, "too many files open for writing in one run", path);
        int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, perms);
        if (fd < 0) {
            int e = errno;
            zet_cleanup_drop(slot);
            if (e == EEXIST) continue;
            return zet_fail(code, path, e);
        }
        stream_ = fdopen(fd, "w+b");
        if (!stream_) {
            int e = errno;
            close(fd);
            unlink(name.c_str());
            zet_cleanup_drop(slot);
            return zet_fail(code, path, e);
        }
        temp_ = name;
        cleanup_slot_ = slot;
        return 0;
    }
    return zet_fail(code, path, EEXIST);
}

int zet_output_file::write(const void* data, size_t len)
{
    if (!stream_) return zet_fail(code_, path_, EBADF);
    if (len == 0) return 0;
    errno = 0;
    if (fwrite(data, 1, len, stream_) != len) return zet_fail(code_, path_, errno ? errno : EIO);
    return 0;
}

int zet_output_file::start_writeback()
{
    if (!stream_) return zet_fail(code_, path_, EBADF);
    errno = 0;
    if (fflush(stream_) != 0) return zet_fail(code_, path_, errno ? errno : EIO);
    // Only a hint: where the kernel cannot start early, finish() still syncs all of it.
    if (!in_place_) sync_file_range(fileno(stream_), 0, 0, SYNC_FILE_RANGE_WRITE);
    return 0;
}

int zet_output_file::finish()
{
    if (finished_) return 0;
    if (!stream_) return zet_fail(code_, path_, EBADF);
    errno = 0;
    int err = 0;
    if (fflush(stream_) != 0 || ferror(stream_)) err = errno ? errno : EIO;
    // Devices and pipes cannot be synced; that is no failure of theirs.
    if (!err && fsync(fileno(stream_)) != 0 && errno != EINVAL && errno != EROFS && !in_place_) err = errno;
    if (fclose(stream_) != 0 && !err) err = errno ? errno : EIO;
    stream_ = nullptr;
    if (err) {
        discard();
        return zet_fail(code_, path_, err);
    }
    finished_ = true;
    return 0;
}

int zet_output_file::commit()
{
    if (int ret = finish()) return ret;
    finished_ = false;
    if (in_place_) return 0;
    if (rename(temp_.c_str(), path_.c_str()) != 0) {
        int err = errno;
        discard();
        return zet_fail(code_, path_, err);
    }
    zet_cleanup_drop(cleanup_slot_);
    cleanup_slot_ = -1;
    temp_.clear();
    sync_directory(zet_directory_of(path_));
    return 0;
}

void zet_output_file::discard()
{
    if (stream_) {
        fclose(stream_);
        stream_ = nullptr;
    }
    if (!temp_.empty()) {
        unlink(temp_.c_str());
        temp_.clear();
    }
    zet_cleanup_drop(cleanup_slot_);
    cleanup_slot_ = -1;
    in_place_ = false;
    finished_ = false;
}

int zet_commit_outputs(std::initializer_list<zet_output_file*> outputs)
{
    int ret = 0;
    for (zet_output_file* f : outputs)
        if (ret == 0) ret = f->finish();
    for (zet_output_file* f : outputs)
        if (ret == 0) ret = f->commit();
    if (ret)
        for (zet_output_file* f : outputs) f->discard();
    return ret;
}
