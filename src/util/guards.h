// Temporary files and outputs that clean up after themselves.
#pragma once

#include <functional>
#include <string>
#include <vector>

/**
 * A temporary file owned by the worker that made it: removed when the guard goes out of scope,
 * on every path. Made by zet_temp_create() or zet_temp_create_set().
 */
class zet_temp_file {
public:
    zet_temp_file() = default;
    ~zet_temp_file() { remove_now(); }
    zet_temp_file(const zet_temp_file&) = delete;
    zet_temp_file& operator=(const zet_temp_file&) = delete;
    zet_temp_file(zet_temp_file&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
    zet_temp_file& operator=(zet_temp_file&& o) noexcept;

    const std::string& path() const { return path_; }
    const char* c_str() const { return path_.c_str(); }
    bool empty() const { return path_.empty(); }

    /** Takes over an existing file that this guard now removes. */
    void adopt(std::string path);
    /** Removes the file now (when there is one). */
    void remove_now();

private:
    std::string path_;
};

/** Builds a temporary name from one random number. */
using zet_temp_namer = std::function<std::string(int)>;

/** One `rand` draw, the number most temporary names carry. */
int zet_temp_draw_rand();
/** One `rand` draw masked to its low 16 bits. */
int zet_temp_draw_rand16();

/**
 * Creates a temporary file exclusively (an existing file or symlink at the name is never followed
 * or clobbered), with the name that `namer` builds from a number drawn by `draw`. A taken name
 * draws a new number and tries again, so parallel runs on the same inputs never share a file.
 * `number`, when given, receives the number in the name. The file is created empty with mode 0600
 * (temporary files often hold key material).
 * Returns 0, ZET_E_NAME_TOO_LONG, or ZET_E_TEMP_CREATE.
 */
int zet_temp_create(zet_temp_file& out, const zet_temp_namer& namer, int (*draw)() = zet_temp_draw_rand,
                    int* number = nullptr);

/**
 * As zet_temp_create() for a set of names that share one random number: all of them are created
 * with the same number, or, when any is taken, all are given up and a new number is drawn.
 */
int zet_temp_create_set(std::vector<zet_temp_file>& out, const std::vector<zet_temp_namer>& namers,
                        int (*draw)() = zet_temp_draw_rand, int* number = nullptr);

/**
 * Creates a temporary file whose name carries no random number, exclusively: an existing file or
 * symlink at the name fails the call (ZET_E_TEMP_CREATE) instead of being followed or clobbered.
 */
int zet_temp_create_named(zet_temp_file& out, const std::string& name);

/**
 * Guards an output file from the moment a worker starts writing it: unless finish() is called,
 * the file is removed when the guard goes out of scope, so a failed command never leaves a
 * half-written file that looks like a result.
 */
class zet_output_guard {
public:
    explicit zet_output_guard(std::string path) : path_(std::move(path)) {}
    ~zet_output_guard();
    zet_output_guard(const zet_output_guard&) = delete;
    zet_output_guard& operator=(const zet_output_guard&) = delete;

    void finish() { done_ = true; }
    const char* c_str() const { return path_.c_str(); }

private:
    std::string path_;
    bool done_ = false;
};
