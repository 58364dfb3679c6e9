// The previous index of a refresh, held in memory and searched forward.
#include "mailindex/prev_index.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace kvx {

namespace {
// Keys a builder can look for are at most this long.
constexpr size_t kLongestKey = 259;
}  // namespace

bool PreviousIndex::load(File *stream) {
    data_.clear();
    records_.clear();
    by_key_.clear();
    resume_ = 0;
    try {
        int64_t size = stream->size();
        if (size > 0) data_.reserve(static_cast<size_t>(size));
        char chunk[64 * 1024];
        for (;;) {
            size_t n = stream->read(chunk, sizeof chunk);
            data_.insert(data_.end(), chunk, chunk + n);
            if (n < sizeof chunk) break;
        }
        // Whatever was read before an error is the part a search could reach.
        size_t pos = 0;
        while (data_.size() - pos >= kRecordHeader) {
            MailIndexRecord r;
            decode_record_header(reinterpret_cast<const uint8_t *>(data_.data() + pos), &r);
            if (r.key_length < 0 || r.subject_length < 0) break;
            size_t end = pos + kRecordHeader + static_cast<size_t>(r.key_length) +
                         static_cast<size_t>(r.subject_length);
            if (end > data_.size()) break;
            if (records_.size() >= UINT32_MAX) break;
            auto index = static_cast<uint32_t>(records_.size());
            records_.push_back(Record{pos});
            if (static_cast<size_t>(r.key_length) <= kLongestKey) {
                by_key_.push_back(Entry{
                    std::string_view(data_.data() + pos + kRecordHeader,
                                     static_cast<size_t>(r.key_length)),
                    index});
            }
            pos = end;
        }
        std::sort(by_key_.begin(), by_key_.end(), [](const Entry &a, const Entry &b) {
            return a.key != b.key ? a.key < b.key : a.record < b.record;
        });
    } catch (const std::bad_alloc &) {
        data_.clear();
        records_.clear();
        by_key_.clear();
        return false;
    }
    return true;
}

int PreviousIndex::find(const char *key, MailIndexRecord *record) {
    std::string_view sought(key);
    auto it = std::lower_bound(by_key_.begin(), by_key_.end(), Entry{sought, resume_},
                               [](const Entry &a, const Entry &b) {
                                   return a.key != b.key ? a.key < b.key : a.record < b.record;
                               });
    if (it == by_key_.end() || it->key != sought) return kIndexFailed;
    const char *p = data_.data() + records_[it->record].offset;
    MailIndexRecord r;
    decode_record_header(reinterpret_cast<const uint8_t *>(p), &r);
    try {
        r.key.assign(p + kRecordHeader, static_cast<size_t>(r.key_length));
        r.subject.assign(p + kRecordHeader + r.key_length, static_cast<size_t>(r.subject_length));
    } catch (const std::bad_alloc &) {
        return kIndexFailed;
    }
    *record = std::move(r);
    resume_ = it->record + 1;
    return kIndexOk;
}

}  // namespace kvx
