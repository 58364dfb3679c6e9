// The mailbox line reader, block-wise through the stream's read buffer, and
// its byte-wise reference.
#include "mailindex/scanner.h"

#include <cstring>

#include "frame/platform.h"

namespace kvx {

LineBuffer::~LineBuffer() { platform().release(data_); }

bool LineBuffer::allocate() {
    if (data_) return true;
    data_ = static_cast<char *>(platform().allocate(kInitialCapacity));
    if (!data_) return false;
    capacity_ = kInitialCapacity;
    data_[0] = '\0';
    length_ = 0;
    return true;
}

bool LineBuffer::grow() {
    if (!data_) return allocate();
    if (capacity_ > SIZE_MAX / 2) return false;
    size_t bigger = capacity_ * 2;
    auto *p = static_cast<char *>(platform().allocate(bigger));
    if (!p) return false;
    std::memcpy(p, data_, capacity_);
    platform().release(data_);
    data_ = p;
    capacity_ = bigger;
    return true;
}

namespace {

// Ends the stored text at `stored` bytes; a CR right before the LF is no text.
int64_t finish_line(LineBuffer *line, size_t stored, bool at_line_feed) {
    char *d = line->data();
    if (at_line_feed && stored > 0 && d[stored - 1] == '\r') {
        d[stored - 1] = '\0';
        line->set_length(stored - 1);
    } else {
        d[stored] = '\0';
        line->set_length(stored);
    }
    return static_cast<int64_t>(stored) + (at_line_feed ? 1 : 0);
}

}  // namespace

int64_t read_mailbox_line(LineBuffer *line, File *stream) {
    size_t stored = 0;
    for (;;) {
        size_t available = 0;
        const char *p = stream->peek(&available);
        if (available == 0) {
            if (stream->fill()) continue;
            while (stored >= line->capacity()) {
                if (!line->grow()) return -1;
            }
            return finish_line(line, stored, false);
        }
        const char *lf = static_cast<const char *>(std::memchr(p, '\n', available));
        size_t take = lf ? static_cast<size_t>(lf - p) : available;
        // Room for the bytes and the terminator, in the reference's doublings.
        while (stored + take >= line->capacity()) {
            if (!line->grow()) return -1;
        }
        std::memcpy(line->data() + stored, p, take);
        stored += take;
        if (lf) {
            stream->consume(take + 1);
            return finish_line(line, stored, true);
        }
        stream->consume(take);
    }
}

int64_t next_mailbox_line(LineBuffer *line, File *stream, LineView *view) {
    size_t available = 0;
    const char *p = stream->peek(&available);
    const char *lf = available ? static_cast<const char *>(std::memchr(p, '\n', available))
                               : nullptr;
    if (!lf) {
        // The line runs past the buffered bytes: it is gathered in the line
        // buffer.
        int64_t n = read_mailbox_line(line, stream);
        *view = LineView{line->data(), line->length(), true};
        return n;
    }
    const size_t stored = static_cast<size_t>(lf - p);  // a CR before the LF included
    while (stored >= line->capacity()) {
        if (!line->grow()) return -1;
    }
    const size_t length = stored > 0 && p[stored - 1] == '\r' ? stored - 1 : stored;
    *view = LineView{p, length, false};
    stream->consume(stored + 1);
    return static_cast<int64_t>(stored) + 1;
}

const char *terminated_line(LineBuffer *line, LineView *view) {
    if (!view->in_line_buffer) {
        std::memcpy(line->data(), view->text, view->length);
        line->data()[view->length] = '\0';
        line->set_length(view->length);
        view->text = line->data();
        view->in_line_buffer = true;
    }
    return view->text;
}

int64_t read_mailbox_line_bytewise(LineBuffer *line, File *stream) {
    size_t stored = 0;
    for (;;) {
        int c = stream->get();
        if (stored >= line->capacity()) {
            if (!line->grow()) return -1;
        }
        if (c < 0) return finish_line(line, stored, false);
        if (c == '\n') return finish_line(line, stored, true);
        line->data()[stored++] = static_cast<char>(c);
    }
}

}  // namespace kvx
