// The previous index of a refresh: a table of key hashes and record offsets,
// searched forward, the records read back from the file on a hash hit.
#include "mailindex/prev_index.h"

#include <cstring>
#include <new>

namespace kvx {

bool PreviousIndex::load(std::unique_ptr<File> stream) {
    *this = PreviousIndex();
    try {
        window_.resize(kWindow);
    } catch (const std::bad_alloc &) {
        return false;
    }
    if (table_.build(stream.get()) != KeyTable::Build::done) return false;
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
    return table_.build(bytes_.data(), bytes_.size()) == KeyTable::Build::done;
}

size_t PreviousIndex::memory_bytes() const {
    return table_.memory_bytes() + window_.capacity() + bytes_.capacity();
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
    return table_.find(
        key, resume_,
        [this](uint64_t offset, size_t n, char *out) { return read_at(offset, n, out); }, record,
        &resume_);
}

}  // namespace kvx
