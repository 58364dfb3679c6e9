// The previous index of a refresh: a table of key hashes and record offsets,
// searched forward, the records read back from the file on a hash hit.
#include "mailindex/prev_index.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <string_view>

namespace kvx {

namespace {

uint64_t standard_hash(const char *key, size_t n) {
    return static_cast<uint64_t>(std::hash<std::string_view>{}(std::string_view(key, n)));
}

PreviousIndex::KeyHash g_key_hash = standard_hash;

uint64_t hash_key(const char *key, size_t n) { return g_key_hash(key, n); }

// Sequential reading for the walk: from the stream through its buffer,
// every byte read, so that a string cut short by the end of the file is
// seen as such.
struct StreamSource {
    File *stream;
    bool take(char *out, size_t n) { return stream->read(out, n) == n; }
    bool skip(size_t n) {
        while (n > 0) {
            size_t available = 0;
            stream->peek(&available);
            if (available == 0) {
                if (!stream->fill()) return false;
                continue;
            }
            const size_t step = std::min(n, available);
            stream->consume(step);
            n -= step;
        }
        return true;
    }
};

struct MemorySource {
    const char *data;
    size_t size;
    size_t pos = 0;
    bool take(char *out, size_t n) {
        if (size - pos < n) return false;
        std::memcpy(out, data + pos, n);
        pos += n;
        return true;
    }
    bool skip(size_t n) {
        if (size - pos < n) return false;
        pos += n;
        return true;
    }
};

bool before(const uint64_t hash_a, const uint64_t offset_a, const uint64_t hash_b,
            const uint64_t offset_b) {
    return hash_a != hash_b ? hash_a < hash_b : offset_a < offset_b;
}

}  // namespace

PreviousIndex::KeyHash PreviousIndex::set_key_hash(KeyHash hash) {
    KeyHash previous = g_key_hash;
    g_key_hash = hash ? hash : standard_hash;
    return previous;
}

// Calls visit(key, key_length, offset) for every record a forward search
// can deliver, in file order; false when the memory is refused.
template <typename Source, typename Visit>
bool walk_records(Source &source, uint64_t offset, Visit visit) {
    try {
        std::string key;
        uint8_t header[kRecordHeader];
        for (;;) {
            if (!source.take(reinterpret_cast<char *>(header), kRecordHeader)) break;
            MailIndexRecord r;
            decode_record_header(header, &r);
            if (r.key_length < 0 || r.subject_length < 0) break;
            const auto key_length = static_cast<size_t>(r.key_length);
            const auto subject_length = static_cast<size_t>(r.subject_length);
            key.resize(key_length);
            if (!source.take(key.data(), key_length)) break;
            if (!source.skip(subject_length)) break;
            visit(key.data(), key_length, offset);
            offset += kRecordHeader + key_length + subject_length;
        }
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// Walks the records twice: once to count them, so that the table is made
// at its size, then to fill it.
template <typename Source>
bool PreviousIndex::fill_table(Source &source, uint64_t start, const std::function<bool()> &rewind) {
    size_t count = 0;
    if (!walk_records(source, start, [&](const char *, size_t, uint64_t) { ++count; }))
        return false;
    if (!rewind()) return true;  // no records a search could reach again
    try {
        table_.reserve(count);
        if (!walk_records(source, start, [&](const char *key, size_t n, uint64_t offset) {
                table_.push_back(Entry{hash_key(key, n), offset});
            }))
            return false;
    } catch (const std::bad_alloc &) {
        table_ = std::vector<Entry>();
        return false;
    }
    std::sort(table_.begin(), table_.end(), [](const Entry &a, const Entry &b) {
        return before(a.hash, a.offset, b.hash, b.offset);
    });
    return true;
}

bool PreviousIndex::load(std::unique_ptr<File> stream) {
    *this = PreviousIndex();
    try {
        window_.resize(kWindow);
    } catch (const std::bad_alloc &) {
        return false;
    }
    StreamSource source{stream.get()};
    const int64_t start = stream->tell();
    File *f = stream.get();
    if (!fill_table(source, static_cast<uint64_t>(start),
                    [f, start] { return f->seek(start, SEEK_SET); }))
        return false;
    stream_ = std::move(stream);
    return true;
}

bool PreviousIndex::load(File *stream) {
    *this = PreviousIndex();
    in_memory_ = true;
    try {
        int64_t size = stream->size();
        if (size > 0) bytes_.reserve(static_cast<size_t>(size));
        char chunk[64 * 1024];
        for (;;) {
            size_t n = stream->read(chunk, sizeof chunk);
            bytes_.insert(bytes_.end(), chunk, chunk + n);
            if (n < sizeof chunk) break;
        }
    } catch (const std::bad_alloc &) {
        bytes_ = std::vector<char>();
        return false;
    }
    // Whatever was read before an error is the part a search could reach.
    MemorySource source{bytes_.data(), bytes_.size()};
    return fill_table(source, 0, [&source] {
        source.pos = 0;
        return true;
    });
}

size_t PreviousIndex::memory_bytes() const {
    return table_.capacity() * sizeof(Entry) + window_.capacity() + bytes_.capacity();
}

bool PreviousIndex::read_at(uint64_t offset, size_t n, char *out) {
    if (n == 0) return true;
    if (in_memory_) {
        if (offset > bytes_.size() || bytes_.size() - offset < n) return false;
        std::memcpy(out, bytes_.data() + offset, n);
        return true;
    }
    if (!stream_) return false;
    if (offset < window_start_ || offset - window_start_ > window_length_ ||
        window_length_ - (offset - window_start_) < n) {
        // Lookups mostly move forward through the file: one read brings the
        // records of the next window.
        window_length_ = 0;
        if (n > window_.size() || !stream_->seek(static_cast<int64_t>(offset), SEEK_SET))
            return false;
        const size_t got = stream_->read(window_.data(), window_.size());
        if (stream_->error()) return false;
        window_start_ = offset;
        window_length_ = got;
        if (got < n) return false;
    }
    std::memcpy(out, window_.data() + (offset - window_start_), n);
    return true;
}

int PreviousIndex::find(const char *key, MailIndexRecord *record) {
    const size_t sought = std::strlen(key);
    const uint64_t hash = hash_key(key, sought);
    auto it = std::lower_bound(table_.begin(), table_.end(), Entry{hash, resume_},
                               [](const Entry &a, const Entry &b) {
                                   return before(a.hash, a.offset, b.hash, b.offset);
                               });
    // Every record with this hash at or after the resume position, in file
    // order, until one holds the key itself.
    for (; it != table_.end() && it->hash == hash; ++it) {
        uint8_t header[kRecordHeader];
        if (!read_at(it->offset, kRecordHeader, reinterpret_cast<char *>(header)))
            return kIndexFailed;
        MailIndexRecord r;
        decode_record_header(header, &r);
        if (r.key_length < 0 || r.subject_length < 0 ||
            static_cast<size_t>(r.key_length) != sought)
            continue;
        const auto subject_length = static_cast<size_t>(r.subject_length);
        try {
            r.key.resize(sought);
            if (!read_at(it->offset + kRecordHeader, sought, r.key.data())) return kIndexFailed;
            if (std::memcmp(r.key.data(), key, sought) != 0) continue;
            r.subject.resize(subject_length);
        } catch (const std::bad_alloc &) {
            return kIndexFailed;
        }
        if (!read_at(it->offset + kRecordHeader + sought, subject_length, r.subject.data()))
            return kIndexFailed;
        resume_ = it->offset + kRecordHeader + sought + subject_length;
        *record = std::move(r);
        return kIndexOk;
    }
    return kIndexFailed;
}

}  // namespace kvx
