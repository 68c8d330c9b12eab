// SPDX-License-Identifier: Apache-2.0
// Bulk payloads read and written in pieces, so a step runs the same over bytes held in memory and
// over files of any size with one bounded buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

class zet_output_file;

/** The piece size of every bulk loop: memory stays flat in the payload size. */
constexpr size_t zet_bulk_piece = size_t(1) << 20;

/** A payload read in pieces: bytes in memory, or a range of a regular file opened for reading. */
class zet_bulk_source {
public:
    zet_bulk_source() = default;
    /** Bytes held in memory; they must outlive the source. */
    explicit zet_bulk_source(std::span<const uint8_t> bytes) : bytes_(bytes), size_((long long)bytes.size()) {}
    /** `size` bytes of `file` from `offset`; a failed read returns `code` with a note naming `path`. */
    zet_bulk_source(FILE* file, long long offset, long long size, std::string path, int code)
        : file_(file), offset_(offset), size_(size), path_(std::move(path)), code_(code)
    {
    }

    long long size() const { return size_; }
    /** The `count` bytes of the payload from `at`, both cut to what the payload holds. */
    zet_bulk_source range(long long at, long long count) const;
    /** Reads `len` bytes at `at`; bytes past the end read as zero. Returns 0 or the source's code. */
    int read(long long at, uint8_t* buf, size_t len) const;

private:
    std::span<const uint8_t> bytes_;
    FILE* file_ = nullptr;
    long long offset_ = 0;
    long long size_ = 0;
    std::string path_;
    int code_ = 0;
};

/** Where a bulk step writes, in order: a buffer, or an output file at its stream position. */
class zet_bulk_sink {
public:
    explicit zet_bulk_sink(std::vector<uint8_t>& out) : buffer_(&out), base_((long long)out.size()) {}
    /** An output opened for writing with `code`; the sink starts at its stream position. */
    zet_bulk_sink(zet_output_file& out, int code) : file_(&out), code_(code) { base_ = position(); }
    /** Appends `len` bytes. Returns 0 or the output's code (with its note). */
    int write(const uint8_t* data, size_t len);
    /**
     * Rewrites `len` bytes already written at `at` (from the sink's start) and goes back to the
     * end: for a header whose fields are known only once the payload went through.
     */
    int patch(long long at, const uint8_t* data, size_t len);
    /** Where the next write goes, from the sink's start. */
    long long position() const;

private:
    std::vector<uint8_t>* buffer_ = nullptr;
    zet_output_file* file_ = nullptr;
    long long base_ = 0;
    int code_ = 0;
};

/**
 * Runs `each(piece, len)` over `padded` bytes of `src` (zero past its end) in pieces of
 * zet_bulk_piece bytes, the last one shorter. Pieces are multiples of 16 whenever `padded` is.
 * Returns 0, the source's code, or what `each` returned.
 */
template <class Each>
int zet_bulk_each(const zet_bulk_source& src, long long padded, Each each)
{
    std::vector<uint8_t> buf(size_t(std::min<long long>(padded, (long long)zet_bulk_piece)));
    for (long long at = 0; at < padded;) {
        const size_t n = size_t(std::min<long long>(padded - at, (long long)zet_bulk_piece));
        if (int ret = src.read(at, buf.data(), n)) return ret;
        if (int ret = each(buf.data(), n)) return ret;
        at += (long long)n;
    }
    return 0;
}

/** The SHA-256 of `padded` bytes of `src` (zero past its end) into `digest`. Returns 0 or the source's code. */
int zet_bulk_sha256(const zet_bulk_source& src, long long padded, uint8_t digest[32]);
