// SPDX-License-Identifier: Apache-2.0
#include "crypto/bulk_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "crypto/crypto.h"
#include "util/failure.h"
#include "util/output_file.h"

zet_bulk_source zet_bulk_source::range(long long at, long long count) const
{
    zet_bulk_source s = *this;
    at = std::clamp(at, 0LL, size_);
    s.size_ = std::clamp(count, 0LL, size_ - at);
    if (file_)
        s.offset_ += at;
    else
        s.bytes_ = bytes_.subspan(size_t(at), size_t(s.size_));
    return s;
}

int zet_bulk_source::read(long long at, uint8_t* buf, size_t len) const
{
    const size_t have = at >= size_ ? 0 : size_t(std::min<long long>(size_ - at, (long long)len));
    if (have && !file_) memcpy(buf, bytes_.data() + at, have);
    if (have && file_) {
        errno = 0;
        if (fseeko(file_, off_t(offset_ + at), SEEK_SET) != 0) return zet_fail(code_, path_, errno);
        if (fread(buf, 1, have, file_) != have) {
            if (ferror(file_)) return zet_fail(code_, path_, errno ? errno : EIO);
            return zet_fail_what(code_, "changed while it was read", path_);
        }
    }
    memset(buf + have, 0, len - have);
    return 0;
}

int zet_bulk_sha256(const zet_bulk_source& src, long long padded, uint8_t digest[32])
{
    zet_sha256 sha;
    if (int ret = zet_bulk_each(src, padded, [&sha](const uint8_t* p, size_t n) {
            sha.update(p, n);
            return 0;
        }))
        return ret;
    sha.finish(digest);
    return 0;
}

int zet_bulk_sink::write(const uint8_t* data, size_t len)
{
    if (buffer_) {
        buffer_->insert(buffer_->end(), data, data + len);
        return 0;
    }
    return file_->write(data, len);
}

int zet_bulk_sink::patch(long long at, const uint8_t* data, size_t len)
{
    if (buffer_) {
        memcpy(buffer_->data() + base_ + at, data, len);
        return 0;
    }
    FILE* f = file_->stream();
    errno = 0;
    if (!f || fseeko(f, off_t(base_ + at), SEEK_SET) != 0) return zet_fail(code_, file_->path(), errno ? errno : ESPIPE);
    if (int ret = file_->write(data, len)) return ret;
    if (fseeko(f, 0, SEEK_END) != 0) return zet_fail(code_, file_->path(), errno ? errno : ESPIPE);
    return 0;
}

long long zet_bulk_sink::position() const
{
    if (buffer_) return (long long)buffer_->size() - base_;
    const off_t at = file_->stream() ? ftello(file_->stream()) : -1;
    return at < 0 ? 0 : (long long)at - base_;
}
