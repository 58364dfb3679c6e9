// Helpers of the text extraction tests: fixture text in legacy character
// sets, extraction of a message, and extraction in a child process under a
// deadline for the inputs that could hang or exhaust memory.
#ifndef KVX_TESTS_TEXT_TEXT_TEST_UTIL_H
#define KVX_TESTS_TEXT_TEXT_TEST_UTIL_H

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "host/text/charset.h"
#include "host/text/extract.h"
#include "host/text/utf8.h"
#include "tests/support/charsets.h"

namespace texttest {

using kvxtest::encode;

// Extracts `bytes` with the facts marked as a message, so callers pass only the fixture text;
// without `limits` the defaults of ExtractLimits apply.
inline kvxhost::ExtractedText message(std::string_view bytes,
                                      const kvxhost::ExtractLimits &limits = {}) {
    kvxhost::DocumentFacts facts;
    facts.is_message = true;
    facts.code_page = 819;
    return kvxhost::extract_document(bytes, facts, limits);
}

// A case-sensitive substring test: it also matches inside a longer word, and an empty `word` is
// found in any field.
inline bool has(const std::string &field, std::string_view word) {
    return field.find(word) != std::string::npos;
}

// What a child's extraction came to, and what it cost.
struct ChildResult {
    bool finished = false;  // exited by itself before the deadline
    // To be read only when `finished` is true: after a short answer some fields may be filled and
    // the rest left at their defaults.
    kvxhost::ExtractedText x;
    long max_rss_kb = 0;    // the child's peak resident size
};

namespace detail {

// Writes the length as eight raw bytes, then the content, so a field may itself hold newlines or
// NULs: "abc" becomes 11 bytes. The host's byte order will do, as both ends are the same program.
inline void put(std::string *out, std::string_view s) {
    uint64_t n = s.size();
    out->append(reinterpret_cast<const char *>(&n), sizeof n);
    out->append(s);
}

// Takes one field written by put() off the front of `in`. Returns false, leaving `s` as it was,
// when the length or the content is cut short.
inline bool get(std::string_view *in, std::string *s) {
    uint64_t n = 0;
    if (in->size() < sizeof n) return false;
    std::memcpy(&n, in->data(), sizeof n);
    in->remove_prefix(sizeof n);
    if (in->size() < n) return false;
    s->assign(in->substr(0, n));
    in->remove_prefix(n);
    return true;
}

}  // namespace detail

// Runs extract_document in a forked child, which is killed after `seconds`.
inline ChildResult extract_in_child(std::string_view bytes, const kvxhost::DocumentFacts &facts,
                                    const kvxhost::ExtractLimits &limits, int seconds = 120) {
    ChildResult r;
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe";
        return r;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        kvxhost::ExtractedText x = kvxhost::extract_document(bytes, facts, limits);
        struct rusage ru {};
        // Taken before the answer is put together, so the buffers of the reply do not count
        // towards the peak.
        getrusage(RUSAGE_SELF, &ru);
        std::string out;
        // The order of the fields is the format: the parent's list of targets below must name them
        // in the same order.
        for (const std::string *f :
             {&x.title, &x.from, &x.to, &x.cc, &x.attachment, &x.text, &x.charset})
            detail::put(&out, *f);
        std::string notes;
        for (const auto &n : x.notes) notes += n + "\n";
        detail::put(&out, notes);
        detail::put(&out, std::to_string(static_cast<int>(x.status)) + " " +
                              std::to_string(x.truncated ? 1 : 0) + " " +
                              std::to_string(ru.ru_maxrss));
        const char *p = out.data();
        size_t left = out.size();
        // A pipe may take fewer bytes than offered, and a full one blocks until the parent reads;
        // hence the loop here, and a parent that reads before it waits for the exit.
        while (left > 0) {
            ssize_t n = write(fds[1], p, left);
            if (n <= 0) _exit(3);
            p += n;
            left -= static_cast<size_t>(n);
        }
        // Leaves without running the exit handlers and stream flushes that the child inherited
        // from the test program.
        _exit(0);
    }
    // While the parent held its own copy of the write end, read() would never report the end of
    // the data.
    close(fds[1]);
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    char buf[65536];
    bool ended = false;  // the child closed its end: it exits or has died
    while (!ended) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        struct pollfd p = {fds[0], POLLIN, 0};
        // Both a timeout and an interrupted poll come here; the time left is worked out anew, so
        // the deadline ends the loop.
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0)
            ended = true;
        else
            got.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    if (!ended) {
        // Killed first, so that the wait that reaps the child cannot block on a hung extraction.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the extraction did not finish within " << seconds << " s";
        return r;
    }
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "the extraction's child died (status " << status << ")";
        return r;
    }
    std::string_view in(got);
    kvxhost::ExtractedText &x = r.x;
    std::string notes, tail;
    bool ok = true;
    for (std::string *f :
         {&x.title, &x.from, &x.to, &x.cc, &x.attachment, &x.text, &x.charset, &notes, &tail})
        ok = ok && detail::get(&in, f);
    if (!ok) {
        ADD_FAILURE() << "short answer from the extraction's child";
        return r;
    }
    // Each note ends in a newline, so find() succeeds: "a\nb\n" gives "a" from 0 and "b" from 2,
    // and the loop ends at 4.
    for (size_t at = 0; at < notes.size();) {
        size_t lf = notes.find('\n', at);
        x.notes.push_back(notes.substr(at, lf - at));
        at = lf + 1;
    }
    int status_value = 0, truncated = 0;
    std::sscanf(tail.c_str(), "%d %d %ld", &status_value, &truncated, &r.max_rss_kb);
    x.status = static_cast<kvxhost::ExtractStatus>(status_value);
    x.truncated = truncated != 0;
    r.finished = true;
    return r;
}

}  // namespace texttest

#endif
