// Counting what is stored, and the sink that stores in this process.
#include "host/crawl/sink.h"

#include "host/text/library.h"

namespace kvxhost::crawl {

// The map merges by code: a code that is new here starts at zero through `operator[]`, so neither
// side needs the other's codes beforehand.
void Counts::add(const Counts &o) {
    read += o.read;
    failed += o.failed;
    removed += o.removed;
    bytes += o.bytes;
    for (const auto &[code, n] : o.failed_by_code) failed_by_code[code] += n;
    damaged += o.damaged;
    raw += o.raw;
    truncated += o.truncated;
}

// Bytes count for failed documents too, since a read that broke off may have delivered some. The
// damaged, raw and truncated counts cover only documents with rc 0, so they stay subsets of
// `read`.
void count_stored(const store::Document &d, Counts *c) {
    c->bytes += d.bytes;
    if (d.rc == 0) {
        ++c->read;
        const TextFunctions &text = text_library();
        if (d.extraction == text.status_name(ExtractStatus::damaged_message)) ++c->damaged;
        if (d.extraction == text.status_name(ExtractStatus::raw_message)) ++c->raw;
        if (d.truncated) ++c->truncated;
    } else {
        ++c->failed;
        ++c->failed_by_code[d.rc];
    }
}

// A failed document is stored as well, with its rc. Counting follows `put`, so a document whose
// `put` throws is not counted.
void InlineSink::read(ReadJob job) {
    store::Document d = prepare_document(m_, job, o_.max_bytes);
    w_.put(d);
    count_stored(d, &stats_.pending);
    if (d.rc != 0) events_.document_failed(d);
    events_.document_done(d.group, stats_);
    batch_bytes_ += d.field(store::Field::text).size();
    // Either limit ends the batch. The test comes after the document is written, so a batch may
    // exceed batch_bytes by part of its last document.
    if (++batch_documents_ >= o_.batch_documents || batch_bytes_ >= o_.batch_bytes) commit();
}

void InlineSink::remove(const std::string &id) {
    if (w_.remove(id)) ++stats_.pending.removed;
}

void InlineSink::remove_group(const std::string &group) {
    stats_.pending.removed += w_.remove_group(group);
}

void InlineSink::group_done(const std::string &group, const std::string &start) {
    w_.set_group_start(group, start);
}

// The store commits first: if that throws, the counts stay in `pending` and `committed` claims
// nothing that is not durable.
void InlineSink::commit() {
    w_.commit();
    stats_.committed.add(stats_.pending);
    stats_.pending = Counts{};
    batch_documents_ = 0;
    batch_bytes_ = 0;
}

}  // namespace kvxhost::crawl
