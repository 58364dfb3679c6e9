// The crawl: walks the groups through the server module, decides which
// documents to read, has them prepared (host/crawl/prepare.h) and writes
// them, in batches, with the crawl state that describes them into the store.
//
// Incremental crawls. Every group remembers the start of the last crawl that
// walked it, taken the way LIB_INIT stamps its context (the start of the
// minute before), in each shard of the index for the documents that shard
// holds, and every document the timestamp it was listed with when it was
// read. A group is listed once, with the earliest possible FID_DTMR,
// so that every entry carries its timestamp and the one list names both what
// the group holds now and what changed. Read again are documents the index
// does not hold or whose reading failed, documents whose timestamp differs
// from the stored one (also a file put back with an older time), and files
// whose timestamp is not earlier than the group's last crawl start - exactly
// what the product's FID_DTMR filter with that time would list, so a file
// written while that crawl ran, within the same two-second file time, is not
// missed. A message's timestamp is its indexed_at, which the index builder
// sets once, when the message first enters the index; an unchanged one means
// the same message, so messages are read once. Documents the list no longer
// names are removed. A group whose listing failed keeps its documents and its
// time, and a group no longer listed below a group that was listed
// completely is removed with its documents.
//
// Drives. A drive that is not attached (its folder missing, say an unmounted
// share, or KVX_DRIVES wrong) is left out of the drive list, which is no
// sign that its documents are gone: the drive list never removes anything.
// Every drive the index holds groups of that the drive list does not name,
// and every given group on such a drive, is reported with the number of
// documents kept, and is not walked.
//
// Durability. Documents go to the store in batches, each made durable by one
// commit together with the group times and removals before it. A group's
// time is written after its documents, so an index as any commit left it
// (a crawl killed, a full disk) is one that the next crawl completes: it
// holds every document at most once, each with the timestamp it was read
// with, and no group time is later than the documents it vouches for.
#ifndef KVX_HOST_CRAWL_CRAWLER_H
#define KVX_HOST_CRAWL_CRAWLER_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "host/clock.h"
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
};

// What the store holds of this crawl's work.
struct Counts {
    uint64_t read = 0;
    uint64_t failed = 0;
    uint64_t removed = 0;
    uint64_t bytes = 0;
    std::map<uint32_t, uint64_t> failed_by_code;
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

class Crawler {
public:
    Crawler(Module &m, store::Writer &w, const Options &o, Events &events);

    // Walks every root and commits. Throws store::Error when the store
    // fails; what was committed before stays, and stats() counts it.
    void run(const Timestamp &crawl_start);
    const Stats &stats() const { return stats_; }

private:
    void walk(const std::string &root);
    bool list_drives(std::set<std::string> *drives, bool report);
    void report_missing(const std::string &drive, const std::string &group);
    void remove_vanished_groups(const std::string &root);
    void crawl_group(const std::string &group, bool groups_failed);
    void write(store::Document &&d);
    void commit();

    Module &m_;
    store::Writer &w_;
    const Options &o_;
    Events &events_;
    InlinePreparer preparer_;
    Stats stats_;
    std::string start_iso_;
    size_t batch_documents_ = 0;
    uint64_t batch_bytes_ = 0;
    std::unordered_set<std::string> visited_;  // groups walked by this crawl
    std::unordered_set<std::string> listed_;   // ... whose groups were listed completely
};

}  // namespace kvxhost::crawl

#endif
