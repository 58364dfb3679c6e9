// Where the crawl's decisions go: the documents to read and store, the
// documents and groups to remove, and the groups' crawl times, each in the
// order the crawl gave it within the shard it touches (a group's documents
// and removals before its time). Two kinds: InlineSink stores in this
// process; WorkerPool (host/crawl/workers.h) has worker processes read and
// store, each into the shards that fall to it.
//
// A sink counts in the crawl's Stats what it stored (pending) and what of
// that was committed, and tells the Events of each document.
#ifndef KVX_HOST_CRAWL_SINK_H
#define KVX_HOST_CRAWL_SINK_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/crawl/prepare.h"
#include "host/module.h"
#include "host/store/store.h"
#include "host/walk.h"

namespace kvxhost::crawl {

struct Options {
    bool full = false;                 // read every document again
    uint32_t capacity = 65536;         // output buffer of each list call
    uint64_t max_bytes = 64ull << 20;  // of one document's content; 0 no bound
    size_t batch_documents = 1000;     // a commit after so many documents ...
    uint64_t batch_bytes = 64ull << 20;  // ... or so many bytes of text
    std::vector<std::string> roots;    // groups to walk; empty: every drive
    // Worker processes that read and store the documents (1: none, this
    // process does), each with the server module at `module_path` and the
    // shards of the index at `db_path` that fall to it.
    unsigned jobs = 1;
    std::string module_path;
    std::string db_path;
    bool stemming = true;  // see store::Writer::Options
    // A worker that has not stored a document after so many seconds is
    // stopped and the document recorded as failed.
    unsigned doc_timeout = 120;
};

// What the store holds of this crawl's work.
struct Counts {
    uint64_t read = 0;
    uint64_t failed = 0;
    uint64_t removed = 0;
    uint64_t bytes = 0;
    std::map<uint32_t, uint64_t> failed_by_code;
    // Of the documents read: messages with faults, indexed as far as they
    // could be read; messages no MIME parser reads, indexed as raw text;
    // documents a limit cut.
    uint64_t damaged = 0;
    uint64_t raw = 0;
    uint64_t truncated = 0;
    void add(const Counts &o);
};

struct Stats {
    // Of the walk.
    uint64_t groups = 0;
    uint64_t documents = 0;
    uint64_t unchanged = 0;
    uint64_t groups_failed = 0;
    uint64_t drives_missing = 0;  // drives (or given groups on them) not attached
    bool no_drives = false;       // the drive list named no drive
    // Committed to the index; `pending` is written but not yet committed.
    Counts committed;
    Counts pending;
};

// What the crawl tells as it goes; the command prints it.
class Events {
public:
    virtual ~Events() = default;
    virtual void group_started(const std::string &group, const Stats &s) = 0;
    virtual void document_done(const std::string &group, const Stats &s) = 0;
    virtual void document_failed(const store::Document &d) = 0;
    // `group` is "" for the drive list; `call` the list export that failed.
    virtual void group_failed(const std::string &group, const char *call, const CallError &e) = 0;
    // `drive` ("D:") is not attached; `group` (the drive's own group or a
    // given group on it) keeps its `documents`.
    virtual void drive_missing(const std::string &drive, const std::string &group,
                               uint64_t documents) = 0;
};

class Sink {
public:
    virtual ~Sink() = default;
    virtual void read(ReadJob job) = 0;
    virtual void remove(const std::string &id) = 0;
    virtual void remove_group(const std::string &group) = 0;
    virtual void group_done(const std::string &group, const std::string &start) = 0;
    // Commits everything. Throws store::Error when the store fails; what
    // was committed before stays, and the Stats count it.
    virtual void finish() = 0;
};

// Counts a stored document (`d` as stored, its fields need not be there).
void count_stored(const store::Document &d, Counts *c);

// Reads each document at once in this process and writes it with `w`,
// committing in batches.
class InlineSink : public Sink {
public:
    InlineSink(Module &m, store::Writer &w, const Options &o, Stats &stats, Events &events)
        : m_(m), w_(w), o_(o), stats_(stats), events_(events) {}
    void read(ReadJob job) override;
    void remove(const std::string &id) override;
    void remove_group(const std::string &group) override;
    void group_done(const std::string &group, const std::string &start) override;
    void finish() override { commit(); }

private:
    void commit();

    Module &m_;
    store::Writer &w_;
    const Options &o_;
    Stats &stats_;
    Events &events_;
    size_t batch_documents_ = 0;
    uint64_t batch_bytes_ = 0;
};

}  // namespace kvxhost::crawl

#endif
