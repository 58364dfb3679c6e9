// The worker processes of a crawl: starting them, the requests and replies,
// their deaths and time limits, and the processes they leave behind.
#include "host/crawl/workers.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <thread>

#include "host/crawl/wire.h"
#include "host/text.h"
#include "kvxlib.h"

namespace kvxhost::crawl {

namespace {

using Clock = std::chrono::steady_clock;
using wire::Reply;
using wire::Request;

constexpr size_t kWindow = 16;       // requests sent to a worker and not yet answered
constexpr size_t kWaiting = 4096;    // requests one worker may have waiting here
constexpr int kRestartsWithoutDocument = 3;
constexpr int kExitSeconds = 30;     // for a worker told to end, before it is killed
constexpr int kRequestFd = 3;        // the worker's request pipe ...
constexpr int kReplyFd = 4;          // ... and reply pipe

std::string describe_status(int status) {
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        const char *name = strsignal(sig);
        return "killed by signal " + std::to_string(sig) + (name ? std::string(" (") + name + ")" : "");
    }
    if (WIFEXITED(status)) return "ended with exit status " + std::to_string(WEXITSTATUS(status));
    return "ended";
}

void set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Puts `fd` at `target` in a child about to exec, without the close-on-exec
// flag, whatever number it has now (only calls a forked child may make).
bool place(int fd, int target) {
    if (fd == target) return fcntl(fd, F_SETFD, 0) == 0;
    return dup2(fd, target) == target;
}

}  // namespace

struct WorkerPool::Slot {
    unsigned index = 0;
    std::string shards;  // "0,2,4": the worker's argument
    pid_t pid = -1;
    int to = -1;    // requests (write end, non-blocking)
    int from = -1;  // replies (read end, non-blocking)
    std::string out;  // request bytes not yet written
    std::string in;   // reply bytes not yet a whole frame

    // Every request since the last commit that was answered, in order; the
    // first `answered` have their reply, the first `sent` were sent.
    struct Entry {
        Request request;
        bool reported = false;  // its failure was told already
    };
    std::deque<Entry> log;
    size_t sent = 0;
    size_t answered = 0;
    Counts pending;  // of the answered requests in the log

    size_t since_commit = 0;   // documents and removals sent since a commit was sent
    uint64_t text_bytes = 0;   // ... and text stored
    Clock::time_point busy_since;  // when its first unanswered request began
    std::string stop_reason;       // why this pool killed it, "" when it did not
    std::optional<int> reaped;     // its wait status, once waited for
    int restarts = 0;              // in a row, with no document to blame

    size_t unanswered() const { return log.size() - answered; }
    bool busy_with_document() const {
        return answered < sent &&
               (log[answered].request.kind == Request::read || log[answered].request.kind == Request::fail);
    }
};

WorkerPool::WorkerPool(const Options &o, unsigned shards, Stats &stats, Events &events)
    : o_(o), shards_(std::max(1u, shards)), stats_(stats), events_(events) {
    // Writing to a worker that died must not end this process.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &saved_pipe_);
    // What a dead worker leaves behind comes here, to be killed.
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    unsigned n = std::min(std::max(1u, o.jobs), shards_);
    for (unsigned i = 0; i < n; ++i) {
        auto s = std::make_unique<Slot>();
        s->index = i;
        for (unsigned k = i; k < shards_; k += n)
            s->shards += (s->shards.empty() ? "" : ",") + std::to_string(k);
        slots_.push_back(std::move(s));
    }
    // Each worker starts with its first request: a crawl that finds nothing
    // to do starts none.
}

WorkerPool::~WorkerPool() {
    stopping_ = true;
    for (auto &s : slots_) {
        if (s->pid > 0) {
            kill(s->pid, SIGKILL);
            waitpid(s->pid, nullptr, 0);
            s->pid = -1;
        }
        if (s->to >= 0) close(s->to);
        if (s->from >= 0) close(s->from);
        s->to = s->from = -1;
    }
    reap_orphans();
    prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    sigaction(SIGPIPE, &saved_pipe_, nullptr);
}

// --- the crawl's calls --------------------------------------------------------

WorkerPool::Slot &WorkerPool::slot_of(const std::string &id) {
    return *slots_[store::shard_of(id, shards_) % slots_.size()];
}

void WorkerPool::read(ReadJob job) {
    Slot &s = slot_of(job.id);
    send(s, std::move(job), Request::read);
}

void WorkerPool::remove(const std::string &id) {
    ReadJob job;
    job.id = id;
    send(slot_of(id), std::move(job), Request::remove);
}

void WorkerPool::remove_group(const std::string &group) {
    for (auto &s : slots_) {
        ReadJob job;
        job.group = group;
        send(*s, std::move(job), Request::remove_group);
    }
}

void WorkerPool::group_done(const std::string &group, const std::string &start) {
    for (auto &s : slots_) {
        ReadJob job;
        job.group = group;
        send(*s, std::move(job), Request::group_done, start);
    }
}

void WorkerPool::finish() {
    check_failed();
    for (auto &s : slots_)
        if (!s->log.empty()) commit(*s);
    // Every log empties when its commit is answered.
    for (;;) {
        check_failed();
        bool open = false;
        for (auto &s : slots_) open = open || !s->log.empty();
        if (!open) break;
        pump(true);
    }
    stop_all();
}

void WorkerPool::send(Slot &s, ReadJob job, uint8_t kind, std::string time) {
    check_failed();
    Request r;
    r.kind = static_cast<Request::Kind>(kind);
    r.seq = ++seq_;
    r.job = std::move(job);
    r.start = std::move(time);
    s.log.push_back({std::move(r), false});
    if (kind == Request::read || kind == Request::remove) ++s.since_commit;
    if (s.since_commit >= o_.batch_documents) commit(s);
    if (s.pid < 0) start(s);
    fill_window(s);
    // The walk waits for a worker that has too much to do.
    while (s.unanswered() > kWaiting) {
        pump(true);
        check_failed();
    }
    pump(false);
    check_failed();
}

void WorkerPool::commit(Slot &s) {
    Request r;
    r.kind = Request::commit;
    r.seq = ++seq_;
    s.log.push_back({std::move(r), false});
    s.since_commit = 0;
    s.text_bytes = 0;
    fill_window(s);
}

// --- processes ----------------------------------------------------------------

void WorkerPool::start(Slot &s) {
    int req[2], rep[2];
    if (pipe2(req, O_CLOEXEC) != 0) throw store::Error(store::Problem::failed, "cannot make a pipe");
    if (pipe2(rep, O_CLOEXEC) != 0) {
        close(req[0]);
        close(req[1]);
        throw store::Error(store::Problem::failed, "cannot make a pipe");
    }
    // Everything the child needs, made before the fork.
    std::string max_bytes = std::to_string(o_.max_bytes);
    std::vector<std::string> args = {"kvxhost",   "crawl-worker", "--db",        o_.db_path,
                                     "--shards",  s.shards,       "--module",    o_.module_path,
                                     "--max-bytes", max_bytes};
    if (!o_.stemming) args.push_back("--no-stemming");
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t parent = getpid();
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        // Only calls a forked child may make, up to the exec.
        prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        if (getppid() != parent) _exit(127);  // the crawl ended meanwhile
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigaction(SIGPIPE, &dfl, nullptr);
        int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        // Both ends above the two numbers they go to, so neither is in the
        // way of the other.
        int in = fcntl(req[0], F_DUPFD_CLOEXEC, 10);
        int out = fcntl(rep[1], F_DUPFD_CLOEXEC, 10);
        if (null < 0 || in < 0 || out < 0 || !place(null, 0) || !place(in, kRequestFd) ||
            !place(out, kReplyFd))
            _exit(127);
        // Nothing else of this process reaches the worker.
        syscall(SYS_close_range, kReplyFd + 1, ~0U, 4 /* CLOSE_RANGE_CLOEXEC */);
        execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    close(req[0]);
    close(rep[1]);
    if (pid < 0) {
        close(req[1]);
        close(rep[0]);
        throw store::Error(store::Problem::failed,
                           std::string("cannot start a worker process: ") + std::strerror(errno));
    }
    s.pid = pid;
    s.to = req[1];
    s.from = rep[0];
    set_nonblocking(s.to);
    set_nonblocking(s.from);
    s.out.clear();
    s.in.clear();
    s.sent = 0;
    s.answered = 0;
    s.pending = Counts{};
    s.stop_reason.clear();
    s.busy_since = Clock::now();
    update_pending();
    fill_window(s);
}

void WorkerPool::fill_window(Slot &s) {
    if (s.pid < 0) return;
    while (s.sent < s.log.size() && s.sent - s.answered < kWindow) {
        if (s.sent == s.answered) s.busy_since = Clock::now();
        s.out += wire::encode(s.log[s.sent].request);
        ++s.sent;
    }
    flush(s);
}

void WorkerPool::flush(Slot &s) {
    while (!s.out.empty() && s.to >= 0) {
        ssize_t n = write(s.to, s.out.data(), s.out.size());
        if (n > 0) {
            s.out.erase(0, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Full (EAGAIN): later. Gone (EPIPE): its replies end, and that tells.
        if (n < 0 && errno == EPIPE) s.out.clear();
        return;
    }
}

// Waits for replies (with `block`, until something happens or a time limit
// runs out; else only what is there) and handles them.
void WorkerPool::pump(bool block) {
    std::vector<pollfd> fds;
    std::vector<Slot *> of;
    auto now = Clock::now();
    int timeout = block ? -1 : 0;
    for (auto &s : slots_) {
        if (s->pid < 0) continue;
        short events = POLLIN;
        if (!s->out.empty()) events |= POLLOUT;
        fds.push_back({s->from, events, 0});
        of.push_back(s.get());
        if (block && s->busy_with_document() && s->stop_reason.empty()) {
            auto limit = s->busy_since + std::chrono::seconds(o_.doc_timeout);
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - now).count();
            int ms = static_cast<int>(std::clamp<long long>(left + 1, 0, 60000));
            timeout = timeout < 0 ? ms : std::min(timeout, ms);
        }
    }
    if (fds.empty()) return;
    if (block && timeout < 0) timeout = 60000;  // wake now and then whatever happens
    int n = poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) throw store::Error(store::Problem::failed, "poll failed");
    for (size_t i = 0; n > 0 && i < fds.size(); ++i) {
        Slot &s = *of[i];
        if (fds[i].revents & POLLOUT) flush(s);
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) take_replies(s);
    }
    // Workers that ended without their pipes telling (a program they
    // started still holds them).
    for (auto &s : slots_) {
        int status = 0;
        if (s->pid <= 0 || waitpid(s->pid, &status, WNOHANG) != s->pid) continue;
        s->reaped = status;
        take_replies(*s);  // what it answered before it went
        if (s->pid > 0) died(*s);
    }
    // Time limits.
    now = Clock::now();
    for (auto &s : slots_) {
        if (s->pid < 0 || !s->busy_with_document() || !s->stop_reason.empty()) continue;
        if (now - s->busy_since < std::chrono::seconds(o_.doc_timeout)) continue;
        stop(*s, "no answer within " + std::to_string(o_.doc_timeout) +
                     " s: the worker process reading it was stopped");
    }
}

// Kills a worker; its end, when the pipes tell, starts it again.
void WorkerPool::stop(Slot &s, const std::string &reason) {
    if (s.stop_reason.empty()) s.stop_reason = reason;
    if (!s.reaped) kill(s.pid, SIGKILL);  // else its number may be another's now
}

void WorkerPool::take_replies(Slot &s) {
    bool ended = false;
    for (;;) {
        char buf[65536];
        ssize_t n = ::read(s.from, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        if (n <= 0) {
            ended = true;
            break;
        }
        s.in.append(buf, static_cast<size_t>(n));
    }
    // What it answered before it ended counts, so that the document it was
    // busy with is the one to blame.
    handle_replies(s);
    if (ended && s.pid > 0) died(s);
}

void WorkerPool::handle_replies(Slot &s) {
    for (;;) {
        std::optional<Reply> r;
        try {
            r = wire::take_reply(&s.in);
        } catch (const std::runtime_error &e) {
            stop(s, std::string("the worker process reading it sent ") + e.what());
            return;
        }
        if (!r) break;
        if (s.answered >= s.sent || r->seq != s.log[s.answered].request.seq) {
            stop(s, "the worker process reading it answered out of turn");
            return;
        }
        Slot::Entry &e = s.log[s.answered];
        switch (r->kind) {
        case Reply::done: {
            store::Document d;
            d.id = r->id;
            d.group = r->group;
            d.rc = r->rc;
            d.failed_in = r->failed_in;
            d.diag = r->diag;
            d.extraction = r->extraction;
            d.truncated = r->truncated;
            d.bytes = r->bytes;
            count_stored(d, &s.pending);
            update_pending();
            if (d.rc != 0 && !e.reported) events_.document_failed(d);
            e.reported = true;
            events_.document_done(d.group, stats_);
            s.text_bytes += r->text_bytes;
            break;
        }
        case Reply::removed:
            s.pending.removed += r->count;
            update_pending();
            break;
        case Reply::ack: break;
        case Reply::committed:
            // Everything up to the commit is durable: out of the log.
            stats_.committed.add(s.pending);
            s.pending = Counts{};
            s.log.erase(s.log.begin(), s.log.begin() + static_cast<long>(s.answered) + 1);
            s.sent -= s.answered + 1;
            s.answered = 0;
            s.restarts = 0;
            update_pending();
            s.busy_since = Clock::now();
            fill_window(s);
            continue;
        case Reply::error:
            if (!failure_) failure_ = store::Error(r->problem, r->text);
            stopping_ = true;
            break;
        }
        ++s.answered;
        s.busy_since = Clock::now();
        if (s.text_bytes >= o_.batch_bytes && s.since_commit > 0) commit(s);
        fill_window(s);
    }
}

void WorkerPool::died(Slot &s) {
    int status = 0;
    if (s.reaped)
        status = *s.reaped;
    else
        waitpid(s.pid, &status, 0);
    s.reaped.reset();
    s.pid = -1;
    close(s.to);
    close(s.from);
    s.to = s.from = -1;
    reap_orphans();
    std::string reason = s.stop_reason.empty()
                             ? "the worker process reading it was " + describe_status(status)
                             : s.stop_reason;
    if (stopping_) return;
    // Its work since its last commit is lost with it: sent again, but the
    // document it was busy with is recorded as failed instead.
    if (s.busy_with_document() && s.log[s.answered].request.kind == Request::read) {
        Request &r = s.log[s.answered].request;
        r.kind = Request::fail;
        r.rc = LIB_RC_ERROR;
        r.diag = reason;
        s.restarts = 0;
    } else if (++s.restarts > kRestartsWithoutDocument) {
        failure_ = store::Error(store::Problem::failed,
                                "worker process " + std::to_string(s.index + 1) + " (shards " +
                                    s.shards + ") " + describe_status(status) + " " +
                                    std::to_string(s.restarts) + " times in a row");
        stopping_ = true;
        return;
    }
    start(s);
}

void WorkerPool::update_pending() {
    Counts all;
    for (const auto &s : slots_) all.add(s->pending);
    stats_.pending = all;
}

// When a worker failed the crawl: the others commit what they have, then
// every worker is told to end.
void WorkerPool::check_failed() {
    if (failure_) fail_crawl();
}

void WorkerPool::fail_crawl() {
    stopping_ = true;
    for (auto &s : slots_)
        if (s->pid >= 0 && !s->log.empty() &&
            (s->log.back().request.kind != Request::commit))
            commit(*s);
    auto until = Clock::now() + std::chrono::seconds(kExitSeconds);
    for (;;) {
        bool open = false;
        for (auto &s : slots_) open = open || (s->pid >= 0 && !s->log.empty());
        if (!open || Clock::now() > until) break;
        pump(true);
    }
    stop_all();
    store::Error e = *failure_;
    throw e;
}

void WorkerPool::stop_all() {
    stopping_ = true;
    // The end of its requests ends a worker.
    for (auto &s : slots_) {
        if (s->to >= 0) close(s->to);
        s->to = -1;
    }
    auto until = Clock::now() + std::chrono::seconds(kExitSeconds);
    for (auto &s : slots_) {
        if (s->pid < 0) continue;
        int status = 0;
        while (waitpid(s->pid, &status, WNOHANG) == 0) {
            if (Clock::now() > until) {
                kill(s->pid, SIGKILL);
                waitpid(s->pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        s->pid = -1;
        if (s->from >= 0) close(s->from);
        s->from = -1;
    }
    reap_orphans();
}

// Kills and reaps the processes that came to this one when a worker died:
// every child of this process that is no worker, with its process group
// when it leads one of its own. Their own children come here in turn, so
// again until none is left.
void WorkerPool::reap_orphans() {
    pid_t self = getpid(), own_group = getpgrp();
    for (int round = 0; round < 100; ++round) {
        std::vector<std::pair<pid_t, pid_t>> found;  // pid, process group
        DIR *proc = opendir("/proc");
        if (!proc) return;
        while (dirent *e = readdir(proc)) {
            if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
            pid_t pid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
            bool worker = false;
            for (const auto &s : slots_) worker = worker || s->pid == pid;
            if (worker) continue;
            char path[64];
            std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
            FILE *f = std::fopen(path, "re");
            if (!f) continue;
            char line[1024];
            size_t n = std::fread(line, 1, sizeof line - 1, f);
            std::fclose(f);
            line[n] = '\0';
            // "pid (name) state ppid pgrp ...": the name may hold anything.
            const char *close_paren = std::strrchr(line, ')');
            char state = 0;
            int ppid = 0, pgrp = 0;
            if (!close_paren || std::sscanf(close_paren + 1, " %c %d %d", &state, &ppid, &pgrp) != 3)
                continue;
            if (ppid == self) found.push_back({pid, static_cast<pid_t>(pgrp)});
        }
        closedir(proc);
        if (found.empty()) return;
        for (auto [pid, group] : found) {
            if (group == pid && group != own_group) kill(-group, SIGKILL);
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
}

// --- the worker ---------------------------------------------------------------

namespace {

void describe_stored(const store::Document &d, Reply *r) {
    r->kind = Reply::done;
    r->id = d.id;
    r->group = d.group;
    r->rc = d.rc;
    r->failed_in = d.failed_in;
    r->diag = d.diag;
    r->extraction = d.extraction;
    r->truncated = d.truncated;
    r->bytes = d.bytes;
    r->text_bytes = d.field(store::Field::text).size();
}

}  // namespace

int serve_worker(Module &m, store::Writer &w, uint64_t max_bytes, int in, int out) {
    std::string frame;
    while (wire::read_frame(in, &frame)) {
        std::optional<Request> r;
        try {
            r = wire::take_request(&frame);
        } catch (const std::runtime_error &) {
            return 2;
        }
        if (!r) return 2;
        Reply reply;
        reply.seq = r->seq;
        try {
            switch (r->kind) {
            case Request::read:
            case Request::fail: {
                store::Document d = r->kind == Request::read
                                        ? prepare_document(m, r->job, max_bytes)
                                        : unread_document(r->job, r->rc, r->diag);
                w.put(d);
                describe_stored(d, &reply);
                break;
            }
            case Request::remove:
                reply.kind = Reply::removed;
                reply.count = w.remove(r->job.id) ? 1 : 0;
                break;
            case Request::remove_group:
                reply.kind = Reply::removed;
                reply.count = w.remove_group(r->job.group);
                break;
            case Request::group_done:
                w.set_group_start(r->job.group, r->start);
                reply.kind = Reply::ack;
                break;
            case Request::commit:
                w.commit();
                reply.kind = Reply::committed;
                break;
            }
        } catch (const store::Error &e) {
            reply = Reply{};
            reply.kind = Reply::error;
            reply.seq = r->seq;
            reply.problem = e.problem();
            reply.text = e.what();
            wire::write_all(out, wire::encode(reply));
            return 1;
        }
        // The module's own lines (the index builder's) in step with the crawl.
        std::fflush(stdout);
        if (!wire::write_all(out, wire::encode(reply))) return 1;
    }
    return 0;
}

}  // namespace kvxhost::crawl
