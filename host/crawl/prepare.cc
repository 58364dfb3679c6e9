// Preparing one document: the module's reads, then the text extraction.
#include "host/crawl/prepare.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "host/clock.h"
#include "host/fields.h"
#include "host/text/charset.h"
#include "host/text/extract.h"
#include "host/text/library.h"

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
            d->truncated = true;
            break;
        }
    }
    d->bytes = content->size();
    m.close_doc(m.context, handle);
}

}  // namespace

bool is_mail_identifier(const std::string &id) { return id.find(".rmail\\") != std::string::npos; }

int extraction_version() {
    static const int version = [] {
        const char *off = std::getenv("KVX_NO_EXTRACT");
        return off && *off && std::strcmp(off, "0") != 0 ? 0 : kExtractionVersion;
    }();
    return version;
}

namespace {

// The diagnostic: the raw bytes as text, decoded from the reported code page.
void take_raw(const ReadJob &job, const std::string &content, store::Document *d) {
    int code_page = d->code_page >= 0               ? d->code_page
                    : d->kind == store::Kind::mail ? kCodePageLatin1
                                                   : kCodePagePcLatin1;
    const TextFunctions &text = text_library();
    d->field(store::Field::title) = text.to_utf8(job.title, code_page);
    if (d->rc == 0) d->field(store::Field::text) = text.to_utf8(content, code_page);
}

// The fields as the text extraction makes them from the bytes read. A
// document whose reading failed gets its title alone.
void take_extracted(const ReadJob &job, const std::string &content, store::Document *d) {
    DocumentFacts facts;
    facts.is_message = d->kind == store::Kind::mail;
    facts.format = d->format;
    facts.code_page = d->code_page;
    facts.language = d->language_code;
    facts.identifier = job.id;
    facts.title = job.title;
    const TextFunctions &text = text_library();
    ExtractedText x = text.extract_document(
        d->rc == 0 ? std::string_view(content) : std::string_view(), facts, ExtractLimits());
    d->extraction_version = x.version;
    d->field(store::Field::title) = std::move(x.title);
    if (d->rc != 0) return;
    d->field(store::Field::from) = std::move(x.from);
    d->field(store::Field::to) = std::move(x.to);
    d->field(store::Field::cc) = std::move(x.cc);
    d->field(store::Field::attachment) = std::move(x.attachment);
    d->field(store::Field::text) = std::move(x.text);
    // A message is dated by its Date header, as the client module dates it;
    // the listed time of a message is when it entered the mailbox's index.
    if (d->kind == store::Kind::mail && !x.date.empty()) d->date = std::move(x.date);
    d->charset = std::move(x.charset);
    d->extraction = text.status_name(x.status);
    d->truncated = d->truncated || x.truncated;
    for (const auto &note : x.notes) d->diag += (d->diag.empty() ? "" : "; ") + note;
}

}  // namespace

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

store::Document unread_document(const ReadJob &job, uint32_t rc, const std::string &diag) {
    store::Document d = listed_document(job);
    d.rc = rc;
    d.failed_in = "worker";
    d.diag = diag;
    if (extraction_version() == 0)
        take_raw(job, "", &d);
    else
        take_extracted(job, "", &d);
    return d;
}

store::Document prepare_document(Module &m, const ReadJob &job, uint64_t max_bytes) {
    store::Document d = listed_document(job);
    std::string content;
    read_content(m, job.id, max_bytes, &d, &content);
    d.language = language_of(d.language_code);
    if (extraction_version() == 0)
        take_raw(job, content, &d);
    else
        take_extracted(job, content, &d);
    return d;
}

}  // namespace kvxhost::crawl
