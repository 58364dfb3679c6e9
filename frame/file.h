// A buffered file stream over the platform's descriptors, owning its descriptor.
//
// It stands where the modules would use a C stdio stream: byte and block
// reads with end-of-file and error indicators, buffered writes, seek and tell.
// Every system call goes through platform(). One File serves one user at a time.
#ifndef KVX_FRAME_FILE_H
#define KVX_FRAME_FILE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "frame/platform.h"

namespace kvx {

// Opens an existing regular file for reading without ever waiting on the
// name: the open does not block (a named pipe without a writer, a device),
// whatever is not a regular file once open (a folder, a pipe, a socket, a
// device, also one put under the name after a caller looked at it) is
// closed again and refused (EISDIR for a folder, ENXIO for the others), and
// only a regular file is made blocking again. Returns the descriptor, with
// its status in *info when given, or -errno.
int open_regular_file(const char *path, FileInfo *info = nullptr);

class File {
public:
    enum class Mode {
        read,         // existing regular file, read only (see open_regular_file)
        write,        // create or truncate, write only
        write_new,    // create exclusively (fails when the name exists), write only
    };

    // Opens `path`; null on failure, with the errno value in *error when given.
    static std::unique_ptr<File> open(const char *path, Mode mode, int *error = nullptr,
                                      size_t buffer_size = 64 * 1024);
    // Creates `path` afresh for writing, exclusively and without following
    // a link under the name (O_CREAT | O_EXCL | O_NOFOLLOW): a regular file
    // of mode 0666 less the umask that nobody else has had. Null when
    // anything already stands under the name (EEXIST) or it cannot be made.
    static std::unique_ptr<File> create_new(const char *path, int *error = nullptr,
                                            size_t buffer_size = 64 * 1024);
    ~File();  // closes; a failure here is lost, call close() to see it
    File(const File &) = delete;
    File &operator=(const File &) = delete;

    // Reads up to n bytes; fewer only at end of file or on error (see eof(), error()).
    size_t read(void *buf, size_t n);
    // Reads up to n bytes at `offset`, past the buffer and without moving the
    // stream's position; fewer only at end of file or on error (error() set).
    size_t read_at(int64_t offset, void *buf, size_t n);
    // One byte, or -1 at end of file or on error.
    int get() {
        if (pos_ < len_) return static_cast<unsigned char>(buf_[pos_++]);
        return get_slow();
    }
    // Bytes now buffered and not yet consumed, without reading more.
    const char *peek(size_t *available) const {
        *available = len_ - pos_;
        return buf_.data() + pos_;
    }
    // Consumes n of the bytes peek() showed.
    void consume(size_t n) { pos_ += n; }
    // Refills the read buffer when it is empty; false at end of file or on error.
    bool fill();

    // Buffered write; false on failure (error() is then set).
    bool write(const void *buf, size_t n);
    bool flush();
    bool sync();  // flush, then force to disk
    // Flushes and closes; 0 or an errno value. The File is then closed.
    int close();

    // Repositions (whence as lseek); false on failure. Clears end of file.
    bool seek(int64_t offset, int whence);
    int64_t tell() const;
    int64_t size();  // current size of the file, -1 on failure

    // The status of a file opened for reading, as it was at the open.
    const FileInfo &status() const { return status_; }

    bool eof() const { return eof_; }
    bool error() const { return error_; }
    int descriptor() const { return fd_; }

private:
    File(int fd, bool writing, size_t buffer_size);
    int get_slow();

    int fd_;
    bool writing_;
    bool eof_ = false;
    bool error_ = false;
    int64_t file_pos_ = 0;  // descriptor position
    FileInfo status_;       // read mode: the status at the open
    std::vector<char> buf_;
    size_t pos_ = 0;  // next unread byte in buf_ (reading)
    size_t len_ = 0;  // valid bytes in buf_ (reading), bytes pending (writing)
};

}  // namespace kvx

#endif
