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

// One line as MailboxLines hands it out: its bytes without the line
// end, where they lie. Only a line in the line buffer is NUL-terminated.
struct LineView {
    const char *text = nullptr;
    size_t length = 0;
    bool in_line_buffer = false;
};

// Hands out the lines of a stream as read_mailbox_line reads them (the same
// results, the line buffer growing through the same doublings and failing
// alike), but a line that the stream's buffer holds whole is not copied:
// the view points into the stream's buffer and stays valid until the next
// line is asked for. Line ends are found 64 bytes at a time, as a bit mask
// kept from one line to the next; so while it is in use, nothing else reads
// the stream.
class MailboxLines {
public:
    MailboxLines(LineBuffer *line, File *stream) : line_(line), stream_(stream) {}
    int64_t next(LineView *view);

    // The first bytes that end pass_lines: 0x1F always, and as asked '*'
    // and the letters S, M and D in either case.
    struct Stops {
        bool star = false;
        bool s = false;
        bool m = false;
        bool d = false;
    };
    // Passes by, without handing them out, the lines from here on that the
    // stream's buffer holds whole, up to the first that begins with a stop
    // byte or would make next() grow the line buffer. Returns the bytes
    // passed by (0 when the next line is not one to pass); *text_end is then
    // where the last passed line's text ends, counted from the first byte
    // passed (its CR LF or LF not included).
    size_t pass_lines(const Stops &stops, size_t *text_end);

private:
    // The first line feed at or after `from` and before `end` in the
    // stream's buffer, or null.
    const char *find_line_feed(const char *from, const char *end);
    template <bool kAll>
    size_t pass(const Stops &stops, size_t *text_end);

    LineBuffer *line_;
    File *stream_;
    const char *block_ = nullptr;  // bytes of the stream's buffer that lf_ describes
    size_t block_length_ = 0;
    uint64_t lf_ = 0;  // bit i: block_[i] is a line feed
};

// The view's text NUL-terminated in the line buffer, copied there unless it
// is there already; the buffer has grown for the line, so it has room.
const char *terminated_line(LineBuffer *line, LineView *view);

}  // namespace kvx

#endif
