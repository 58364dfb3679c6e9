// The mailbox line reader, block-wise through the stream's read buffer, the
// reader that hands lines out in place, and the byte-wise reference.
#include "mailindex/scanner.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

namespace {

// Bit i: p[i] is a line feed, for the n <= 64 bytes at p.
uint64_t line_feeds(const char *p, size_t n) {
    if (n < 64) {
        char padded[64] = {};
        std::memcpy(padded, p, n);
        return line_feeds(padded, 64);
    }
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n');
    uint64_t m = 0;
    for (int q = 0; q < 4; ++q) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * q));
        m |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf))))
             << (16 * q);
    }
    return m;
#else
    uint64_t m = 0;
    for (int i = 0; i < 64; ++i) m |= static_cast<uint64_t>(p[i] == '\n') << i;
    return m;
#endif
}

}  // namespace

const char *MailboxLines::find_line_feed(const char *from, const char *end) {
    if (block_ && from >= block_ && from < block_ + block_length_) {
        const uint64_t ahead = lf_ >> (from - block_);
        if (ahead) return from + __builtin_ctzll(ahead);
        from = block_ + block_length_;
    }
    while (from < end) {
        block_ = from;
        block_length_ = std::min<size_t>(64, static_cast<size_t>(end - from));
        lf_ = line_feeds(from, block_length_);
        if (lf_) return from + __builtin_ctzll(lf_);
        from += block_length_;
    }
    return nullptr;
}

int64_t MailboxLines::next(LineView *view) {
    size_t available = 0;
    const char *p = stream_->peek(&available);
    const char *lf = find_line_feed(p, p + available);
    if (!lf) {
        // The line runs past the buffered bytes: it is gathered in the line
        // buffer, and the stream's buffer is filled anew.
        block_ = nullptr;
        int64_t n = read_mailbox_line(line_, stream_);
        *view = LineView{line_->data(), line_->length(), true};
        return n;
    }
    const size_t stored = static_cast<size_t>(lf - p);  // a CR before the LF included
    while (stored >= line_->capacity()) {
        if (!line_->grow()) return -1;
    }
    const size_t length = stored > 0 && p[stored - 1] == '\r' ? stored - 1 : stored;
    *view = LineView{p, length, false};
    stream_->consume(stored + 1);
    return static_cast<int64_t>(stored) + 1;
}

namespace {

// The bytes compared for stop bytes: exactly (0x1F, '*'), and with 0x20 set
// (the letters in either case). One not asked for is 0x1F, which a byte with
// 0x20 set never is and which stops anyway.
struct StopBytes {
    unsigned char star, s, m, d;
};

#if defined(__SSE2__)
// The comparands, made once for a whole pass.
struct StopVectors {
    explicit StopVectors(const StopBytes &b)
        : star(_mm_set1_epi8(static_cast<char>(b.star))),
          s(_mm_set1_epi8(static_cast<char>(b.s))),
          m(_mm_set1_epi8(static_cast<char>(b.m))),
          d(_mm_set1_epi8(static_cast<char>(b.d))) {}
    __m128i lf = _mm_set1_epi8('\n'), unit = _mm_set1_epi8(0x1f), lower = _mm_set1_epi8(0x20);
    __m128i star, s, m, d;
};

// Bits 0-15: which of the 16 bytes are line feeds; bits 16-31: stop bytes.
// Without `kAll` only 0x1F stops, as for the text of a known message.
template <bool kAll>
[[gnu::always_inline]] inline uint32_t sixteen(const char *p, const StopVectors &c) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    __m128i hits = _mm_cmpeq_epi8(v, c.unit);
    if (kAll) {
        const __m128i x = _mm_or_si128(v, c.lower);
        hits = _mm_or_si128(hits, _mm_cmpeq_epi8(v, c.star));
        hits = _mm_or_si128(hits, _mm_or_si128(_mm_cmpeq_epi8(x, c.s), _mm_cmpeq_epi8(x, c.m)));
        hits = _mm_or_si128(hits, _mm_cmpeq_epi8(x, c.d));
    }
    const auto feeds = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, c.lf)));
    const auto stops = static_cast<uint32_t>(_mm_movemask_epi8(hits));
    return feeds | stops << 16;
}

// Bit i: p[i] is a line feed; bit i of *stops: p[i] is a stop byte.
template <bool kAll>
[[gnu::always_inline]] inline uint64_t line_feeds_and_stops(const char *p, const StopVectors &c,
                                                            uint64_t *stops) {
    const uint64_t a = sixteen<kAll>(p, c), b = sixteen<kAll>(p + 16, c),
                   e = sixteen<kAll>(p + 32, c), f = sixteen<kAll>(p + 48, c);
    *stops = (a >> 16) | (b >> 16) << 16 | (e >> 16) << 32 | (f >> 16) << 48;
    return (a & 0xffff) | (b & 0xffff) << 16 | (e & 0xffff) << 32 | (f & 0xffff) << 48;
}
#else
struct StopVectors {
    explicit StopVectors(const StopBytes &b) : bytes(b) {}
    StopBytes bytes;
};

template <bool kAll>
uint64_t line_feeds_and_stops(const char *p, const StopVectors &c, uint64_t *stops) {
    uint64_t feeds = 0, hits = 0;
    for (int i = 0; i < 64; ++i) {
        const auto v = static_cast<unsigned char>(p[i]);
        const auto x = static_cast<unsigned char>(v | 0x20);
        const StopBytes &b = c.bytes;
        feeds |= static_cast<uint64_t>(v == '\n') << i;
        hits |= static_cast<uint64_t>(v == 0x1f || v == b.star || x == b.s || x == b.m ||
                                      x == b.d)
                << i;
    }
    *stops = hits;
    return feeds;
}
#endif

}  // namespace

template <bool kAll>
size_t MailboxLines::pass(const Stops &stops, size_t *text_end) {
    size_t available = 0;
    const char *const p = stream_->peek(&available);
    const char *const end = p + available;
    const size_t capacity = line_->capacity();
    const StopVectors bytes(StopBytes{static_cast<unsigned char>(stops.star ? '*' : 0x1f),
                                      static_cast<unsigned char>(stops.s ? 's' : 0x1f),
                                      static_cast<unsigned char>(stops.m ? 'm' : 0x1f),
                                      static_cast<unsigned char>(stops.d ? 'd' : 0x1f)});
    // Whole lines only: `line` is where the line under way began, which is
    // as far as everything is passed. A line begins at p and after every
    // line feed.
    const char *line = p;
    uint64_t begins_first = 1;  // bit 0: a line begins at the block's first byte
    for (const char *q = p; q < end;) {
        const size_t n = std::min<size_t>(64, static_cast<size_t>(end - q));
        const uint64_t valid = n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
        uint64_t stop_bytes = 0, feeds = 0;
        if (n == 64) {
            feeds = line_feeds_and_stops<kAll>(q, bytes, &stop_bytes);
        } else {
            char padded[64] = {};
            std::memcpy(padded, q, n);
            feeds = line_feeds_and_stops<kAll>(padded, bytes, &stop_bytes) & valid;
            stop_bytes &= valid;
        }
        const uint64_t stopping = ((feeds << 1 | begins_first) & valid) & stop_bytes;
        // Only the line feeds before the first line that stops count.
        if (stopping) feeds &= (uint64_t{1} << __builtin_ctzll(stopping)) - 1;
        if (feeds) {
            // The line under way ends at the first; the lines after it that
            // end here are shorter than a block, and so than the buffer.
            const char *first = q + __builtin_ctzll(feeds);
            if (static_cast<size_t>(first - line) >= capacity) break;
            line = q + (63 - __builtin_clzll(feeds)) + 1;
        } else if (static_cast<size_t>(q + n - line) >= capacity) {
            break;  // a line that the buffer must grow for, at least this long
        }
        if (stopping) break;
        begins_first = feeds >> 63;
        q += n;
    }
    const auto passed = static_cast<size_t>(line - p);
    if (passed > 0) {
        const size_t lf = passed - 1;  // the last passed line's line feed
        *text_end = lf > 0 && p[lf - 1] == '\r' ? lf - 1 : lf;
        stream_->consume(passed);
    }
    return passed;
}

size_t MailboxLines::pass_lines(const Stops &stops, size_t *text_end) {
    return stops.star || stops.s || stops.m || stops.d ? pass<true>(stops, text_end)
                                                       : pass<false>(stops, text_end);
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
