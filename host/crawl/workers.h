// The crawl's worker processes. The walk stays in the crawl's own process,
// one list at a time through its server module; reading the documents
// (access, read, close, decoding, HTML to text), term generation and
// writing the index run in N worker processes. Each is kvxhost itself,
// started again in its hidden worker mode (fork and exec, so that it loads
// the server module and makes its module context afresh, sharing neither
// the module's process-wide state nor the engine's with this process), and
// writes the shards of the index that fall to it, shard k to worker
// k mod N; a document goes to the worker of its shard, so each document has
// one writer whatever N is. A worker starts with the first request for it
// (a crawl with nothing to read starts none), and gets SIGKILL when this
// process ends, however it ends.
//
// Requests and replies travel on two pipes per worker (host/crawl/wire.h),
// at most kWindow requests unanswered, more waiting here; the walk waits
// when one worker has too many waiting. Each worker commits when told,
// after --batch documents of its own; this process counts a document as
// committed when the commit after it is answered.
//
// A worker that dies (a crash, a signal) or takes longer than the document
// time limit on one document (it is then killed) is started again: the
// requests it had been sent since its last commit are sent again, with the
// document it was busy with replaced by a failure record that says why, so
// the crawl goes on and nothing it had read is lost. Processes a worker
// left behind (an HTML filter it ran) come to this process, which is their
// subreaper, and are killed. A worker that dies three times in a row with
// no document to blame, or whose store fails, stops the crawl: the others
// commit what they have, and finish() throws.
//
// One thread: the pool is driven by the crawl's calls, polling the pipes
// within each.
#ifndef KVX_HOST_CRAWL_WORKERS_H
#define KVX_HOST_CRAWL_WORKERS_H

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/crawl/sink.h"
#include "host/module.h"
#include "host/store/store.h"

namespace kvxhost::crawl {

class WorkerPool : public Sink {
public:
    // Starts min(o.jobs, shards) workers for the index o.db_path of
    // `shards` shards.
    WorkerPool(const Options &o, unsigned shards, Stats &stats, Events &events);
    ~WorkerPool() override;  // kills the workers that still run
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    void read(ReadJob job) override;
    void remove(const std::string &id) override;
    void remove_group(const std::string &group) override;
    void group_done(const std::string &group, const std::string &start) override;
    void finish() override;

    size_t workers() const { return slots_.size(); }

private:
    struct Slot;

    Slot &slot_of(const std::string &id);
    void send(Slot &s, ReadJob job, uint8_t kind, std::string time = {});
    void commit(Slot &s);
    void start(Slot &s);
    void fill_window(Slot &s);
    void flush(Slot &s);
    void pump(bool block);
    void stop(Slot &s, const std::string &reason);
    void take_replies(Slot &s);
    void handle_replies(Slot &s);
    void died(Slot &s);
    void stop_all();
    void reap_orphans();
    void update_pending();
    [[noreturn]] void fail_crawl();
    void check_failed();

    const Options &o_;
    unsigned shards_;
    Stats &stats_;
    Events &events_;
    std::vector<std::unique_ptr<Slot>> slots_;
    uint64_t seq_ = 0;
    std::optional<store::Error> failure_;  // stops the crawl
    bool stopping_ = false;                // workers that die are not started again
    struct sigaction saved_pipe_ {};
};

// The worker process: serves the requests arriving on `in` with replies on
// `out` until `in` ends, reading through `m` and storing with `w`. Returns
// the process's exit status.
int serve_worker(Module &m, store::Writer &w, uint64_t max_bytes, int in, int out);

}  // namespace kvxhost::crawl

#endif
