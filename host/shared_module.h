// One loaded module shared by several threads. A module serves one call at
// a time per process, so every call (or every run of calls that belongs
// together, such as one list continued to its end) is made while holding a
// turn. A turn can be waited for without bound or within a time limit, so a
// caller that has something better to do than wait (a search that can show
// the index's stored values) is never held up long by another's slow call.
//
// A module also keeps one document open at a time: its content buffer is
// one for the process, so a document is accessed, read and closed before the
// next is accessed. A reading holds the document turn from its access to its
// close and takes a call turn for each of its calls, so that other calls
// (attribute requests, lists) may come between them.
//
// Concurrency: take() may be called from any thread; a Turn belongs to the
// thread that took it and must be released (destroyed) by it. The Module
// must outlive the SharedModule and every Turn.
#ifndef KVX_HOST_SHARED_MODULE_H
#define KVX_HOST_SHARED_MODULE_H

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "host/module.h"

namespace kvxhost {

class SharedModule {
public:
    explicit SharedModule(Module &m) : module_(m) {}
    SharedModule(const SharedModule &) = delete;
    SharedModule &operator=(const SharedModule &) = delete;

    Module &module() { return module_; }

    // The right to call the module while it lives; empty when none came in time.
    class Turn {
    public:
        Turn() = default;
        explicit operator bool() const { return lock_.owns_lock(); }

    private:
        friend class SharedModule;
        explicit Turn(std::unique_lock<std::timed_mutex> lock) : lock_(std::move(lock)) {}
        std::unique_lock<std::timed_mutex> lock_;
    };

    // Waits for a turn, at most `wait` (nullopt: as long as it takes).
    Turn take(std::optional<std::chrono::milliseconds> wait = std::nullopt) {
        if (!wait) return Turn(std::unique_lock<std::timed_mutex>(mutex_));
        std::unique_lock<std::timed_mutex> lock(mutex_, std::defer_lock);
        (void)lock.try_lock_for(*wait);
        return Turn(std::move(lock));
    }
    // Waits for a turn until `deadline` at the latest.
    Turn take_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::timed_mutex> lock(mutex_, std::defer_lock);
        (void)lock.try_lock_until(deadline);
        return Turn(std::move(lock));
    }

    // The right to have a document open, waited for until `deadline` (none:
    // as long as it takes); empty when it did not come in time.
    Turn take_document(std::optional<std::chrono::steady_clock::time_point> deadline) {
        std::unique_lock<std::timed_mutex> lock(document_, std::defer_lock);
        if (!deadline)
            lock.lock();
        else
            (void)lock.try_lock_until(*deadline);
        return Turn(std::move(lock));
    }

private:
    Module &module_;
    std::timed_mutex mutex_;     // one call at a time
    std::timed_mutex document_;  // one open document at a time
};

}  // namespace kvxhost

#endif
