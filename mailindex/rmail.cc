// Mailbox index readers (not built yet).
#include "mailindex/rmail.h"

namespace kvx {

void encode_record_header(const MailIndexRecord &, uint8_t *) {}
void decode_record_header(const uint8_t *, MailIndexRecord *) {}
int open_mail_index(const char *, IndexStream *stream, MailIndexRecord *) {
    stream->reset();
    return kIndexFailed;
}
int read_mail_index_record(File *, MailIndexRecord *) { return kIndexFailed; }
int close_mail_index(IndexStream *stream) {
    if (!*stream) return 0;
    int rc = (*stream)->close();
    stream->reset();
    return rc;
}
int find_mail_index_record(File *, const char *, MailIndexRecord *) { return kIndexFailed; }
int lookup_mail_index_record(const char *, const char *, MailIndexRecord *) { return kIndexFailed; }

}  // namespace kvx
