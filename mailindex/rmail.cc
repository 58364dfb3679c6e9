// Readers of the mailbox index file: open a mailbox's index and walk it record
// by record, or search it forward for one message key.
//
// A record is only handed out whole: a header cut short by the end of the
// file ends the index; a read error, a negative string length or a string
// cut short is a failure. No input makes a reader allocate more than one
// record's two strings (at most 32767 bytes each) or step backwards. Each
// stream serves one caller at a time.
// A lookup answers from the process's lookup cache while the index file is
// unchanged, with what the forward search from the start would give.
#include "mailindex/rmail.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "frame/config.h"
#include "frame/platform.h"
#include "mailindex/lookup_cache.h"

namespace kvx {

namespace {

uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void put16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v & 0xFF);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>((v >> (8 * i)) & 0xFF);
}

// Reads exactly n bytes into a string of that size; false when fewer arrive
// or the memory is refused.
bool read_string(File *stream, size_t n, std::string *out) {
    try {
        out->resize(n);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return n == 0 || stream->read(out->data(), n) == n;
}

// Steps over n bytes: inside the read buffer when they are there, by a
// relative seek otherwise. Either way the stream stands n bytes further on.
bool skip(File *stream, size_t n) {
    size_t available = 0;
    stream->peek(&available);
    if (n <= available) {
        stream->consume(n);
        return true;
    }
    return stream->seek(static_cast<int64_t>(n), SEEK_CUR);
}

// The file-system path of "<base>.rdx", the whole name judged in identifier
// form; false when it does not fit or names nothing.
bool index_file_path(const char *base, size_t base_length, std::string *path) {
    static const char kSuffix[] = ".rdx";
    if (base_length + sizeof kSuffix > static_cast<size_t>(kPathBuffer)) return false;
    char name[kPathBuffer];
    std::memcpy(name, base, base_length);
    std::memcpy(name + base_length, kSuffix, sizeof kSuffix);
    return identifier_to_path(name, path);
}

std::unique_ptr<File> open_index_file(const char *base, size_t base_length) {
    std::string path;
    if (!index_file_path(base, base_length, &path)) return nullptr;
    return File::open(path.c_str(), File::Mode::read);
}

}  // namespace

void encode_record_header(const MailIndexRecord &r, uint8_t out[kRecordHeader]) {
    std::memset(out, 0, kRecordHeader);
    put16(out + 0, static_cast<uint16_t>(r.key_length));
    out[2] = static_cast<uint8_t>(r.language);
    put16(out + 4, static_cast<uint16_t>(r.subject_length));
    std::memcpy(out + 6, r.message_date, 8);
    std::memcpy(out + 14, r.indexed_at, 8);
    put32(out + 24, static_cast<uint32_t>(r.content_offset));
    put32(out + 28, static_cast<uint32_t>(r.content_length));
}

void decode_record_header(const uint8_t in[kRecordHeader], MailIndexRecord *r) {
    r->key_length = static_cast<int16_t>(get16(in + 0));
    r->language = static_cast<char>(in[2]);
    r->subject_length = static_cast<int16_t>(get16(in + 4));
    std::memcpy(r->message_date, in + 6, 8);
    std::memcpy(r->indexed_at, in + 14, 8);
    r->content_offset = static_cast<int32_t>(get32(in + 24));
    r->content_length = static_cast<int32_t>(get32(in + 28));
}

int open_mail_index(const char *group_path, IndexStream *stream, MailIndexRecord *record) {
    stream->reset();
    size_t len = strnlen(group_path, kPathBuffer);
    if (len == static_cast<size_t>(kPathBuffer)) return kIndexFailed;  // no terminator in 260
    if (len > 0 && group_path[len - 1] == '\\') --len;
    *stream = open_index_file(group_path, len);
    if (!*stream) return kIndexFailed;
    return read_mail_index_record(stream->get(), record);
}

int read_mail_index_record(File *stream, MailIndexRecord *record) {
    uint8_t header[kRecordHeader];
    if (stream->read(header, kRecordHeader) != kRecordHeader) {
        // A header cut short by a read error is no end of the index: the
        // records behind it would go missing without a word.
        return stream->error() ? kIndexFailed : kIndexEnd;
    }
    MailIndexRecord r;
    decode_record_header(header, &r);
    if (r.key_length < 0 || r.subject_length < 0) return kIndexFailed;
    if (!read_string(stream, static_cast<size_t>(r.key_length), &r.key)) return kIndexFailed;
    if (!read_string(stream, static_cast<size_t>(r.subject_length), &r.subject)) {
        return kIndexFailed;
    }
    *record = std::move(r);
    return kIndexOk;
}

int close_mail_index(IndexStream *stream) {
    if (!*stream) return 0;
    int rc = (*stream)->close();
    stream->reset();
    return rc;
}

int find_mail_index_record(File *stream, const char *key, MailIndexRecord *record) {
    const size_t sought = std::strlen(key);
    // Two scratch strings that only grow during the search; the found record
    // takes them over.
    std::string key_buffer;
    std::string subject_buffer;
    try {
        key_buffer.reserve(80);
        subject_buffer.reserve(80);
    } catch (const std::bad_alloc &) {
        return kIndexFailed;
    }
    uint8_t header[kRecordHeader];
    while (!stream->eof() && !stream->error()) {
        if (stream->read(header, kRecordHeader) != kRecordHeader) break;
        MailIndexRecord r;
        decode_record_header(header, &r);
        if (r.key_length < 0 || r.subject_length < 0) break;
        const size_t key_length = static_cast<size_t>(r.key_length);
        const size_t subject_length = static_cast<size_t>(r.subject_length);
        if (key_length != sought) {
            if (!skip(stream, key_length + subject_length)) break;
            continue;
        }
        if (!read_string(stream, key_length, &key_buffer)) break;
        if (std::memcmp(key_buffer.data(), key, key_length) != 0) {
            if (!skip(stream, subject_length)) break;
            continue;
        }
        if (!read_string(stream, subject_length, &subject_buffer)) break;
        r.key = std::move(key_buffer);
        r.subject = std::move(subject_buffer);
        *record = std::move(r);
        return kIndexOk;
    }
    return kIndexFailed;
}

int lookup_mail_index_record(const char *mailbox_path, const char *key, MailIndexRecord *record) {
    size_t len = strnlen(mailbox_path, kPathBuffer);
    if (len == static_cast<size_t>(kPathBuffer)) return kIndexFailed;
    std::string path;
    if (!index_file_path(mailbox_path, len, &path)) return kIndexFailed;
    {
        // A status query tells whether the cache holds this very file; only
        // a file it does not hold is opened.
        FileInfo info;
        if (platform().stat_path(path.c_str(), &info) == 0) {
            int rc = cached_lookup_by_status(path, info, key, record);
            if (rc != kLookupNotCached) return rc;
        }
    }
    {
        // Next to no buffer: a cached answer reads nothing or a record at its
        // offset, and filling the cache reads the file in one piece past the
        // buffer or through a stream of its own.
        std::unique_ptr<File> probe = File::open(path.c_str(), File::Mode::read, nullptr, 1);
        if (!probe) return kIndexFailed;
        int rc = cached_lookup(path, probe.get(), key, record);
        if (rc != kLookupNotCached) return rc;
    }
    std::unique_ptr<File> stream = File::open(path.c_str(), File::Mode::read);
    if (!stream) return kIndexFailed;
    int rc = find_mail_index_record(stream.get(), key, record);
    stream->close();
    return rc;
}

}  // namespace kvx
