// Buffered file stream over platform descriptors.
#include "frame/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "frame/platform.h"

namespace kvx {

// The kind is judged from the open descriptor, not from the path, so a file swapped in under the
// name between two calls cannot slip past the check.
int open_regular_file(const char *path, FileInfo *info) {
    Platform &p = platform();
    int fd = p.open_file(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0);
    if (fd < 0) return fd;
    FileInfo status;
    int rc = p.fstat_file(fd, &status);
    if (rc == 0 && status.kind != FileKind::regular)
        rc = status.kind == FileKind::folder ? EISDIR : ENXIO;
    // Inside this function rc is a positive errno value, so the negative result of set_blocking is
    // turned round here and the final return negates whatever was collected.
    if (rc == 0) rc = -p.set_blocking(fd);
    if (rc != 0) {
        p.close_file(fd);
        return -rc;
    }
    if (info) *info = status;
    return fd;
}

std::unique_ptr<File> File::open(const char *path, Mode mode, int *error, size_t buffer_size) {
    int flags = O_RDONLY;
    switch (mode) {
        case Mode::read: break;
        case Mode::write: flags = O_WRONLY | O_CREAT | O_TRUNC; break;
        case Mode::write_new: flags = O_WRONLY | O_CREAT | O_EXCL; break;
    }
    FileInfo status;
    int fd = mode == Mode::read ? open_regular_file(path, &status)
                                : platform().open_file(path, flags, 0644);
    if (fd < 0) {
        if (error) *error = -fd;
        return nullptr;
    }
    std::unique_ptr<File> f;
    try {
        // The constructor allocates the buffer and may throw. No File owns the descriptor at that
        // point and no destructor will run, so the handler has to close it.
        f.reset(new File(fd, mode != Mode::read, buffer_size));
    } catch (...) {
        platform().close_file(fd);
        if (error) *error = ENOMEM;
        return nullptr;
    }
    f->status_ = status;
    if (error) *error = 0;
    return f;
}

File::File(int fd, bool writing, size_t buffer_size) : fd_(fd), writing_(writing) {
    // At least one byte is needed: with an empty buffer fill() would ask for 0 bytes and take the
    // 0 it gets back for end of file.
    buf_.resize(buffer_size ? buffer_size : 1);
}

File::~File() {
    if (fd_ >= 0) {
        if (writing_) flush();
        platform().close_file(fd_);
    }
}

// Buffered bytes count before the indicators do, so data already read is still delivered after an
// error. End of file is remembered and stops further system calls until seek() clears it.
bool File::fill() {
    if (pos_ < len_) return true;
    if (eof_ || error_ || fd_ < 0) return false;
    pos_ = len_ = 0;
    long n = platform().read_file(fd_, buf_.data(), buf_.size());
    if (n < 0) {
        error_ = true;
        return false;
    }
    if (n == 0) {
        eof_ = true;
        return false;
    }
    len_ = static_cast<size_t>(n);
    file_pos_ += n;
    return true;
}

int File::get_slow() {
    if (!fill()) return -1;
    return static_cast<unsigned char>(buf_[pos_++]);
}

// Drains the buffer first, then picks a route for the rest. With a 65536-byte buffer holding 10000
// bytes, a request for 100000 copies those 10000 and asks the descriptor directly for 90000; if
// 70000 arrive, the last 20000 go through fill().
size_t File::read(void *out, size_t n) {
    char *dst = static_cast<char *>(out);
    size_t done = 0;
    while (done < n) {
        size_t avail = len_ - pos_;
        if (avail > 0) {
            size_t take = avail < n - done ? avail : n - done;
            std::memcpy(dst + done, buf_.data() + pos_, take);
            pos_ += take;
            done += take;
            continue;
        }
        if (eof_ || error_ || fd_ < 0) break;
        // This point is reached only with an empty buffer, so reading straight into the caller's
        // memory cannot overtake buffered bytes.
        if (n - done >= buf_.size()) {
            // Large reads bypass the buffer.
            long r = platform().read_file(fd_, dst + done, n - done);
            if (r < 0) {
                error_ = true;
                break;
            }
            if (r == 0) {
                eof_ = true;
                break;
            }
            file_pos_ += r;
            done += static_cast<size_t>(r);
            continue;
        }
        if (!fill()) break;
    }
    return done;
}

// Leaves pos_, len_, file_pos_ and eof_ alone, so it can be mixed with sequential reads; a
// failure, however, sets the error_ they share.
size_t File::read_at(int64_t offset, void *out, size_t n) {
    char *dst = static_cast<char *>(out);
    size_t done = 0;
    while (done < n && !error_ && fd_ >= 0) {
        long r = platform().read_file_at(fd_, dst + done, n - done,
                                         offset + static_cast<int64_t>(done));
        if (r < 0) error_ = true;
        if (r <= 0) break;
        done += static_cast<size_t>(r);
    }
    return done;
}

bool File::write(const void *data, size_t n) {
    if (error_ || fd_ < 0) return false;
    const char *src = static_cast<const char *>(data);
    if (len_ + n > buf_.size()) {
        // Pending bytes must go out before the new ones to keep their order. With 60000 pending in
        // a 65536-byte buffer, 10000 more are buffered after this flush, while 70000 would be
        // written directly.
        if (!flush()) return false;
        if (n >= buf_.size()) {
            while (n > 0) {
                long w = platform().write_file(fd_, src, n);
                // A write of 0 bytes counts as a failure, as the loop would otherwise never end.
                if (w <= 0) {
                    error_ = true;
                    return false;
                }
                src += w;
                n -= static_cast<size_t>(w);
                file_pos_ += w;
            }
            return true;
        }
    }
    std::memcpy(buf_.data() + len_, src, n);
    len_ += n;
    return true;
}

// Repeats short writes until nothing is pending. On failure the unwritten bytes are dropped and
// error_ stays set, so later writes are refused.
bool File::flush() {
    if (!writing_ || fd_ < 0) return !error_;
    size_t off = 0;
    while (off < len_) {
        long w = platform().write_file(fd_, buf_.data() + off, len_ - off);
        if (w <= 0) {
            error_ = true;
            len_ = 0;
            return false;
        }
        off += static_cast<size_t>(w);
        file_pos_ += w;
    }
    len_ = 0;
    return !error_;
}

bool File::sync() {
    if (!flush()) return false;
    if (platform().sync_file(fd_) != 0) {
        error_ = true;
        return false;
    }
    return true;
}

// The descriptor is given up even when closing fails, so neither a second call nor the destructor
// closes it again. An error recorded earlier on the stream is reported as EIO even if this close
// succeeds.
int File::close() {
    if (fd_ < 0) return EBADF;
    bool ok = writing_ ? flush() : true;
    int rc = platform().close_file(fd_);
    fd_ = -1;
    if (rc != 0) return -rc > 0 ? -rc : EIO;
    return ok && !error_ ? 0 : EIO;
}

bool File::seek(int64_t offset, int whence) {
    if (fd_ < 0) return false;
    if (writing_) {
        if (!flush()) return false;
    } else if (whence == SEEK_CUR) {
        // The descriptor is ahead of the reader by the unread bytes. With 65536 bytes read and 100
        // consumed, a move of +10 becomes -65426 and lands at 110.
        offset -= static_cast<int64_t>(len_ - pos_);
    }
    int64_t r = platform().seek_file(fd_, offset, whence);
    if (r < 0) {
        error_ = true;
        return false;
    }
    file_pos_ = r;
    // The buffer belongs to the old position and is discarded; error_ is not cleared.
    pos_ = len_ = 0;
    eof_ = false;
    return true;
}

// Pending output lies beyond the descriptor position and is added, while unread input lies before
// it and is subtracted: 65536 read with 100 consumed gives 100.
int64_t File::tell() const {
    if (writing_) return file_pos_ + static_cast<int64_t>(len_);
    return file_pos_ - static_cast<int64_t>(len_ - pos_);
}

int64_t File::size() {
    FileInfo info;
    if (fd_ < 0 || platform().fstat_file(fd_, &info) != 0) return -1;
    return info.size + (writing_ ? static_cast<int64_t>(len_) : 0);
}

std::unique_ptr<File> File::create_new(const char *path, int *error, size_t buffer_size) {
    int fd = platform().open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (fd < 0) {
        if (error) *error = -fd;
        return nullptr;
    }
    std::unique_ptr<File> f;
    try {
        f.reset(new File(fd, true, buffer_size));
    } catch (...) {
        // The name was made by this call, so it goes with the descriptor.
        platform().close_file(fd);
        platform().remove_path(path);
        if (error) *error = ENOMEM;
        return nullptr;
    }
    if (error) *error = 0;
    return f;
}

}  // namespace kvx
