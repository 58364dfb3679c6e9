// The key table of an index file: made by walking the records, searched by
// hash, each candidate read back and its key compared.
#include "mailindex/key_table.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

namespace kvx {

namespace {

uint64_t standard_hash(const char *key, size_t n) {
    return static_cast<uint64_t>(std::hash<std::string_view>{}(std::string_view(key, n)));
}

KeyTable::KeyHash g_key_hash = standard_hash;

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

}  // namespace

KeyTable::KeyHash KeyTable::set_key_hash(KeyHash hash) {
    KeyHash previous = g_key_hash;
    g_key_hash = hash ? hash : standard_hash;
    return previous;
}

// Walks the records twice: once to count them, so that the table is made
// at its size, then to fill it.
template <typename Source>
KeyTable::Build KeyTable::fill(Source &source, uint64_t start, size_t max_records,
                               const std::function<bool()> &rewind) {
    entries_ = std::vector<Entry>();
    size_t count = 0;
    if (!walk_records(source, start, [&](const char *, size_t, uint64_t) { ++count; }))
        return Build::no_memory;
    if (count > max_records) return Build::too_many;
    if (!rewind()) return Build::done;  // no records a search could reach again
    try {
        entries_.reserve(count);
        if (!walk_records(source, start, [&](const char *key, size_t n, uint64_t offset) {
                if (entries_.size() < count) entries_.push_back(Entry{hash_key(key, n), offset});
            }))
            return Build::no_memory;
    } catch (const std::bad_alloc &) {
        entries_ = std::vector<Entry>();
        return Build::no_memory;
    }
    std::sort(entries_.begin(), entries_.end(), [](const Entry &a, const Entry &b) {
        return before(a.hash, a.offset, b.hash, b.offset);
    });
    return Build::done;
}

KeyTable::Build KeyTable::build(File *stream, size_t max_records) {
    StreamSource source{stream};
    const int64_t start = stream->tell();
    return fill(source, static_cast<uint64_t>(start), max_records,
                [stream, start] { return stream->seek(start, SEEK_SET); });
}

KeyTable::Build KeyTable::build(const char *data, size_t size, size_t max_records) {
    MemorySource source{data, size};
    return fill(source, 0, max_records, [&source] {
        source.pos = 0;
        return true;
    });
}

int KeyTable::find(const char *key, uint64_t from, const ReadAt &read_at, MailIndexRecord *record,
                   uint64_t *end) const {
    const size_t sought = std::strlen(key);
    const uint64_t hash = hash_key(key, sought);
    auto it = std::lower_bound(entries_.begin(), entries_.end(), Entry{hash, from},
                               [](const Entry &a, const Entry &b) {
                                   return before(a.hash, a.offset, b.hash, b.offset);
                               });
    // Every record with this hash at or after `from`, in file order, until
    // one holds the key itself.
    for (; it != entries_.end() && it->hash == hash; ++it) {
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
        *end = it->offset + kRecordHeader + sought + subject_length;
        *record = std::move(r);
        return kIndexOk;
    }
    return kIndexFailed;
}

}  // namespace kvx
