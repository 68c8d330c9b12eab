// SPDX-License-Identifier: Apache-2.0
#include "util/output_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "util/failure.h"
#include "util/run_inputs.h"

namespace {

// Numbers the temporary names of this process; the names never draw from the fill source, whose
// sequence belongs to the formats.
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

// The names committed so far; written only with the signals held back, read by their handler.
char committed_list[zet_cleanup_slots][PATH_MAX];
std::atomic<int> committed_count{0};

void note_committed(const std::string& path)
{
    const int n = committed_count.load();
    if (n < zet_cleanup_slots) {
        const size_t len = std::min(path.size(), size_t(PATH_MAX - 1));
        memcpy(committed_list[n], path.data(), len);
        committed_list[n][len] = '\0';
    }
    committed_count.store(n + 1);
}

void forget_committed(const std::string& path)
{
    const int n = std::min(committed_count.load(), zet_cleanup_slots);
    for (int i = n - 1; i >= 0; --i) {
        if (path.compare(committed_list[i]) != 0) continue;
        for (int j = i; j + 1 < n; ++j) memcpy(committed_list[j], committed_list[j + 1], PATH_MAX);
        committed_count.store(committed_count.load() - 1);
        return;
    }
}

// Holds back, while it lives, every signal that can be held (all but SIGKILL and SIGSTOP), except
// the faults a failing instruction raises: they still come through.
class signals_held {
public:
    signals_held()
    {
        sigset_t all;
        sigfillset(&all);
        for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&all, s);
        held_ = sigprocmask(SIG_BLOCK, &all, &before_) == 0;
    }
    ~signals_held()
    {
        if (held_) sigprocmask(SIG_SETMASK, &before_, nullptr);
    }
    signals_held(const signals_held&) = delete;
    signals_held& operator=(const signals_held&) = delete;

private:
    sigset_t before_;
    bool held_ = false;
};

// Exclusive advisory locks on the directories of an output set, taken in the order of their
// device and inode so that two runs can never each wait for the other. A directory that cannot be opened
// or locked (a file system without flock) is committed without: the lock only orders runs.
class directory_locks {
public:
    explicit directory_locks(const std::vector<std::string>& dirs)
    {
        std::vector<std::pair<std::pair<dev_t, ino_t>, int>> found;
        for (const auto& d : dirs) {
            int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) continue;
            struct stat st;
            const bool seen = fstat(fd, &st) != 0 ||
                              std::any_of(found.begin(), found.end(), [&](const auto& f) {
                                  return f.first == std::make_pair(st.st_dev, st.st_ino);
                              });
            if (seen) {
                close(fd);
                continue;
            }
            found.push_back({{st.st_dev, st.st_ino}, fd});
        }
        std::sort(found.begin(), found.end());
        for (const auto& f : found) {
            while (flock(f.second, LOCK_EX) != 0 && errno == EINTR) {
            }
            fds_.push_back(f.second);
        }
    }
    ~directory_locks()
    {
        for (int fd : fds_) close(fd);
    }
    directory_locks(const directory_locks&) = delete;
    directory_locks& operator=(const directory_locks&) = delete;

private:
    std::vector<int> fds_;
};

// Renames `from` to `to` unless `to` exists: atomically either way, so of two runs only one can
// take a name. A file system without the no-replace rename gets a hard link, which fails on an
// existing name just as atomically, and then loses the temporary name.
int rename_no_replace(const char* from, const char* to)
{
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
    if (link(from, to) != 0) return -1;
    unlink(from);
    return 0;
}

// "a, b and c" of the names, or "none".
std::string name_list(const std::vector<std::string>& names)
{
    if (names.empty()) return "none";
    std::string s;
    for (size_t i = 0; i < names.size(); ++i) s += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return s;
}

}  // namespace

void zet_committed_reset() { committed_count.store(0); }

int zet_committed_count() { return committed_count.load(); }

const char* zet_committed_name(int i)
{
    return i >= 0 && i < zet_cleanup_slots && i < committed_count.load() ? committed_list[i] : "";
}

int zet_cleanup_add(const std::string& path)
{
    // A path of PATH_MAX - 1 characters still fits, since the copy below includes the terminator.
    if (path.empty() || path.size() >= PATH_MAX) return -1;
    for (auto& s : cleanup_list) {
        // Reset for each slot, because a failed exchange overwrites it with the slot's current
        // state.
        int expected = 0;
        if (!s.state.compare_exchange_strong(expected, 1)) continue;
        memcpy(s.path, path.c_str(), path.size() + 1);
        // Published only after the whole path is copied, so zet_cleanup_run() never unlinks a
        // half-written name.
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

zet_output_file::~zet_output_file()
{
    discard();
    zet_run_output_drop(this);
}

int zet_output_file::open(const std::string& path, zet_output_mode mode, int code, int write_code)
{
    discard();
    path_ = path;
    code_ = write_code ? write_code : code;
    exists_code_ = 0;
    committed_ = false;
    const mode_t perms = mode == zet_output_mode::secret ? 0600 : 0666;
    if (int ret = zet_refuse_input_clash(path)) return ret;
    if (int ret = zet_refuse_output_clash(path, this)) return ret;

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
    // Cleared so that a short write that sets no errno is reported as EIO rather than as a stale
    // error.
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
    struct stat st;
    if (!err && fstat(fileno(stream_), &st) == 0) {
        made_dev_ = st.st_dev;
        made_ino_ = st.st_ino;
    }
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
    const bool renamed = !in_place_;
    {
        signals_held held;
        if (int ret = place()) return ret;
    }
    if (renamed) sync_directory(zet_directory_of(path_));
    return 0;
}

int zet_output_file::place()
{
    if (!finished_) return zet_fail(code_, path_, EBADF);
    finished_ = false;
    if (!in_place_) {
        const int moved = exists_code_ ? rename_no_replace(temp_.c_str(), path_.c_str())
                                       : rename(temp_.c_str(), path_.c_str());
        if (moved != 0) {
            int err = errno;
            discard();
            if (err == EEXIST && exists_code_)
                return zet_fail_what(exists_code_, "another file took this name while the run worked, and it stays",
                                     path_, err);
            return zet_fail(code_, path_, err);
        }
        zet_cleanup_drop(cleanup_slot_);
        cleanup_slot_ = -1;
        temp_.clear();
    }
    committed_ = true;
    note_committed(path_);
    return 0;
}

bool zet_output_file::take_back()
{
    if (!committed_ || in_place_ || !exists_code_) return false;
    struct stat st;
    if (lstat(path_.c_str(), &st) != 0 || st.st_dev != made_dev_ || st.st_ino != made_ino_) return false;
    if (unlink(path_.c_str()) != 0) return false;
    committed_ = false;
    forget_committed(path_);
    return true;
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
    if (ret) {
        for (zet_output_file* f : outputs) f->discard();
        return ret;
    }
    std::vector<std::string> dirs;
    for (zet_output_file* f : outputs)
        if (!f->in_place()) dirs.push_back(zet_directory_of(f->path()));
    {
        directory_locks locked(dirs);
        signals_held held;
        size_t placed = 0;
        for (zet_output_file* f : outputs) {
            if ((ret = f->place()) != 0) break;
            ++placed;
        }
        if (ret && placed > 0) {
            // Part of the set is in place. What must not replace a file replaced none and is taken
            // back, so the names are as before; what replaced a file stays, and the note says
            // exactly which names hold what.
            const zet_failure_note note = zet_failure();
            std::vector<std::string> kept, taken_back, as_before;
            size_t i = 0;
            for (zet_output_file* f : outputs) {
                if (i++ < placed) {
                    (f->exists_code_ && f->take_back() ? taken_back : kept).push_back(f->path());
                } else {
                    as_before.push_back(f->path());
                }
            }
            std::string what = note.what.empty() ? "renaming it into place failed" : note.what;
            if (kept.empty())
                what += "; none of the set is kept (" + name_list(taken_back) + " removed again)";
            else
                what += "; the set is not whole: new " + name_list(kept) +
                        (taken_back.empty() ? "" : ", removed again " + name_list(taken_back)) + ", as before " +
                        name_list(as_before);
            zet_fail_what(ret, what, note.path, note.error);
        }
        if (ret)
            for (zet_output_file* f : outputs)
                if (!f->committed()) f->discard();
    }
    for (zet_output_file* f : outputs)
        if (f->committed() && !f->in_place()) sync_directory(zet_directory_of(f->path()));
    return ret;
}
