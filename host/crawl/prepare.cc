// Preparing one document: the module's reads, then the text.
#include "host/crawl/prepare.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "host/clock.h"
#include "host/fields.h"
#include "host/text.h"

namespace kvxhost::crawl {

namespace {

constexpr uint32_t kReadPiece = 4000;
// The language numbers the modules report.
constexpr int kLanguageGerman = 4841;
constexpr int kLanguageEnglish = 6011;

store::Language language_of(int code) {
    return code == kLanguageEnglish  ? store::Language::english
           : code == kLanguageGerman ? store::Language::german
                                     : store::Language::unknown;
}

// LIB_ACCESS_DOC, LIB_READ_DOC_CONTENT until 4, LIB_CLOSE_DOC. A failure is
// left in d->rc, d->failed_in and d->diag.
void read_content(Module &m, const std::string &id, uint64_t max_bytes, store::Document *d,
                  std::string *content) {
    uint8_t fields[64] = {};
    uint16_t fields_length = 0;
    void *handle = nullptr;
    char diag[16];
    uint32_t rc = m.access_doc(m.context, static_cast<uint32_t>(id.size()), id.data(),
                               &fields_length, fields, &handle, diag);
    if (rc != LIB_RC_OK) {
        // A failing access delivers no handle; there is nothing to close.
        d->rc = rc;
        d->failed_in = "access";
        d->diag = diag_text(diag);
        return;
    }
    d->format = 14;
    d->code_page = kCodePagePcLatin1;
    d->language_code = kLanguageEnglish;
    uint32_t n = std::min<uint32_t>(fields_length, sizeof fields);
    for_each_field(fields, n, [&](uint16_t fid, std::string_view data) {
        int value = data.size() == 2 ? field_number(data) : -1;
        if (fid == kvx::FID_DOC_FORMAT) d->format = value;
        if (fid == kvx::FID_CODE_PAGE) d->code_page = value;
        if (fid == kvx::FID_LANGUAGE) d->language_code = value;
    });
    std::vector<uint8_t> piece(kReadPiece);
    for (;;) {
        uint16_t delivered = 0;
        rc = m.read_doc_content(m.context, handle, 0, kReadPiece, &delivered, piece.data(), diag);
        size_t got = std::min<size_t>(delivered, kReadPiece);
        content->append(reinterpret_cast<const char *>(piece.data()), got);
        if (rc == LIB_RC_END_OF_CONTENT) break;
        if (rc != LIB_RC_OK) {
            d->rc = rc;
            d->failed_in = "read";
            d->diag = diag_text(diag);
            break;
        }
        if (got == 0) {
            // A read that succeeds without delivering anything would never
            // reach the end.
            d->rc = LIB_RC_ERROR;
            d->failed_in = "read";
            d->diag = "no progress";
            break;
        }
        if (max_bytes && content->size() >= max_bytes) {
            content->resize(max_bytes);
            d->diag = "truncated";
            break;
        }
    }
    d->bytes = content->size();
    m.close_doc(m.context, handle);
}

}  // namespace

bool is_mail_identifier(const std::string &id) { return id.find(".rmail\\") != std::string::npos; }

store::Document listed_document(const ReadJob &job) {
    store::Document d;
    d.id = job.id;
    d.group = job.group;
    d.kind = is_mail_identifier(job.id) ? store::Kind::mail : store::Kind::file;
    d.modified = job.modified;
    d.date = job.modified;
    d.crawled_at = timestamp_iso(local_now());
    return d;
}

store::Document prepare_document(Module &m, const ReadJob &job, uint64_t max_bytes) {
    store::Document d = listed_document(job);
    std::string content;
    read_content(m, job.id, max_bytes, &d, &content);
    d.language = language_of(d.language_code);
    int code_page = d.code_page >= 0                        ? d.code_page
                    : d.kind == store::Kind::mail ? kCodePageLatin1
                                                            : kCodePagePcLatin1;
    d.field(store::Field::title) = to_utf8(job.title, code_page);
    if (d.rc == 0) d.field(store::Field::text) = to_utf8(content, code_page);
    return d;
}

}  // namespace kvxhost::crawl
