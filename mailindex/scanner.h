// The mailbox line reader of the index builder: one reusable line buffer that
// grows by doubling from 200 bytes, filled line by line from a mailbox stream.
//
// A line is everything up to and including the next LF, or up to the end of
// the file. The buffer then holds the line's bytes without its line end (LF,
// or CR LF) and a NUL; the result is the number of bytes the line took in the
// file. One LineBuffer serves one scan at a time. A line may also be handed
// out where the stream's buffer holds it, without a copy.
#ifndef KVX_MAILINDEX_SCANNER_H
#define KVX_MAILINDEX_SCANNER_H

#include <cstddef>
#include <cstdint>

#include "frame/file.h"

namespace kvx {

class LineBuffer {
public:
    static constexpr size_t kInitialCapacity = 200;

    LineBuffer() = default;
    ~LineBuffer();
    LineBuffer(const LineBuffer &) = delete;
    LineBuffer &operator=(const LineBuffer &) = delete;

    // Takes the first 200 bytes of platform memory; false when refused.
    bool allocate();
    // Doubles the capacity, keeping the contents; false when refused.
    bool grow();

    char *data() { return data_; }
    const char *data() const { return data_; }
    size_t capacity() const { return capacity_; }
    // Bytes of the last line without its line end (NUL bytes inside included).
    size_t length() const { return length_; }
    void set_length(size_t n) { length_ = n; }

private:
    char *data_ = nullptr;  // platform memory
    size_t capacity_ = 0;
    size_t length_ = 0;
};

// Reads the next line through the stream's buffer, block by block: the
// number of bytes the line took in the file, line end included (at least 1);
// 0 at the end of the file with nothing read; -1 when the buffer cannot grow.
// A read error ends the line like the end of the file; the caller asks
// stream->error().
int64_t read_mailbox_line(LineBuffer *line, File *stream);

// The same reader taking one byte at a time: the reference the block reader
// is tested against.
int64_t read_mailbox_line_bytewise(LineBuffer *line, File *stream);

// One line as next_mailbox_line hands it out: its bytes without the line
// end, where they lie. Only a line in the line buffer is NUL-terminated.
struct LineView {
    const char *text = nullptr;
    size_t length = 0;
    bool in_line_buffer = false;
};

// Reads the next line as read_mailbox_line does (the same result, the line
// buffer growing through the same doublings, failing alike), but a line
// that the stream's buffer holds whole is not copied: the view points into
// the stream's buffer and stays valid until the next read from the stream.
int64_t next_mailbox_line(LineBuffer *line, File *stream, LineView *view);

// The view's text NUL-terminated in the line buffer, copied there unless it
// is there already; the buffer has grown for the line, so it has room.
const char *terminated_line(LineBuffer *line, LineView *view);

}  // namespace kvx

#endif
