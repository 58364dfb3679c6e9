// The mailbox index file beside a Babyl mailbox ("<mailbox>.rdx") and its
// readers, present in both modules.
//
// The file is a run of records from offset 0 to its end, no header: a 32-byte
// little-endian header (key_length, language, reserved, subject_length,
// message_date, indexed_at, reserved, content_offset, content_length)
// followed by the key and the subject, without terminators. Readers open the
// file read-only; the builder replaces it by renaming, never writes into it.
#ifndef KVX_MAILINDEX_RMAIL_H
#define KVX_MAILINDEX_RMAIL_H

#include <cstdint>
#include <memory>
#include <string>

#include "frame/file.h"

namespace kvx {

constexpr int kIndexOk = 0;
constexpr int kIndexFailed = 1;  // also: not found
constexpr int kIndexEnd = 18;    // the same number a directory search ends with
constexpr size_t kRecordHeader = 32;

struct MailIndexRecord {
    int16_t key_length = 0;
    char language = '?';  // 'd' German, 'e' English, '?' undetermined
    int16_t subject_length = 0;
    uint8_t message_date[8] = {};
    uint8_t indexed_at[8] = {};
    int32_t content_offset = 0;
    int32_t content_length = 0;
    std::string key;      // owned by the record's receiver
    std::string subject;  // owned by the record's receiver
};

// Encodes / decodes the 32-byte header (the strings are not touched).
void encode_record_header(const MailIndexRecord &r, uint8_t out[kRecordHeader]);
void decode_record_header(const uint8_t in[kRecordHeader], MailIndexRecord *r);

using IndexStream = std::unique_ptr<File>;

// Opens the index of a group path (mailbox path, optionally followed by one
// backslash, in identifier form) and reads its first record. 1 when the index
// cannot be opened (*stream null), otherwise the result of the first read.
int open_mail_index(const char *group_path, IndexStream *stream, MailIndexRecord *record);
// 0 a record delivered; 18 no further complete header before the end of the
// file; 1 a read error, a string cut short, a corrupt header or no memory.
int read_mail_index_record(File *stream, MailIndexRecord *record);
// 0 for a null stream, otherwise the result of closing it (0 or an errno value).
int close_mail_index(IndexStream *stream);
// Forward search from the stream's position: 0 found (stream just after the
// record), 1 not found.
int find_mail_index_record(File *stream, const char *key, MailIndexRecord *record);
// Opens "<mailbox_path>.rdx" (no backslash removed), searches from its start,
// closes it. 0 found, 1 not found or not openable. The search is answered
// from the lookup cache (mailindex/lookup_cache.h) while the file is the one
// the cache read, so a lookup of every key of an index reads it once.
int lookup_mail_index_record(const char *mailbox_path, const char *key, MailIndexRecord *record);

}  // namespace kvx

#endif
