// The crawl: walks the groups through the server module, decides which
// documents to read and which are gone, and hands that to a sink
// (host/crawl/sink.h) that prepares the documents (host/crawl/prepare.h) and
// writes them, in batches, with the crawl state that describes them into
// the store: in this process, or in worker processes (host/crawl/workers.h).
//
// Incremental crawls. Every group remembers the start of the last crawl that
// walked it and read or removed any of its documents, taken the way
// LIB_INIT stamps its context (the start of the minute before), in each
// shard of the index for the documents that shard holds, and every document
// the timestamp it was listed with when it was read. (A crawl that changes
// nothing in a group leaves its time: every document there is older than
// it, so a later one would let no further document pass unread.) A group is listed once, with the earliest possible FID_DTMR,
// so that every entry carries its timestamp and the one list names both what
// the group holds now and what changed. Read again are documents the index
// does not hold or whose reading failed, documents whose timestamp differs
// from the stored one (also a file put back with an older time), and files
// whose timestamp is not earlier than the group's last crawl start - exactly
// what the product's FID_DTMR filter with that time would list, so a file
// written while that crawl ran, within the same two-second file time, is not
// missed. A message's timestamp is its indexed_at, which the index builder
// sets once, when the message first enters the index; an unchanged one means
// the same message, so messages are read once. A document that another
// version of the text extraction read is read again. Documents the list no
// longer names are removed. A group whose listing failed keeps its documents
// and its time, and a group no longer listed below a group that was listed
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
// commit of a shard together with the group times and removals before it in
// that shard. A group's time is written in a shard after its documents
// there, so an index as any commits left it (a crawl killed, a full disk)
// is one that the next crawl completes: it holds every document at most
// once, each with the timestamp it was read with, and no group time is
// later than the documents of its shard it vouches for.
#ifndef KVX_HOST_CRAWL_CRAWLER_H
#define KVX_HOST_CRAWL_CRAWLER_H

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "host/clock.h"
#include "host/crawl/sink.h"
#include "host/module.h"
#include "host/store/store.h"
#include "host/walk.h"

namespace kvxhost::crawl {

class Crawler {
public:
    // With o.jobs above 1 the documents are read and stored by worker
    // processes (w then writes no shard, see store::Writer::Options::write);
    // else in this process, through `w`.
    Crawler(Module &m, store::Writer &w, const Options &o, Events &events);
    ~Crawler();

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

    Module &m_;
    store::Writer &w_;
    const Options &o_;
    Events &events_;
    Stats stats_;
    std::unique_ptr<Sink> sink_;
    std::string start_iso_;
    std::unordered_set<std::string> visited_;  // groups walked by this crawl
    std::unordered_set<std::string> listed_;   // ... whose groups were listed completely
    std::unordered_set<std::string> removed_;  // groups this crawl removed
};

}  // namespace kvxhost::crawl

#endif
