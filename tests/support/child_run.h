// Running a piece of a test in a forked child with a deadline, optionally
// under another user id, so that a call that hangs fails the test instead of
// stalling the suite and a permission case runs as an ordinary user. The
// child inherits everything the test set up (loaded modules, contexts,
// environment) and ends with _exit, so nothing of the parent is torn down
// twice.
#ifndef KVX_TESTS_SUPPORT_CHILD_RUN_H
#define KVX_TESTS_SUPPORT_CHILD_RUN_H

#include <grp.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>

namespace kvxtest {

// Unprivileged user ids for permission cases run as root.
constexpr uid_t kOtherUser = 65534;
constexpr uid_t kThirdUser = 65533;

struct ChildResult {
    bool finished = false;  // false: killed at the deadline
    int status = -1;        // the child's exit status; -1 when it did not exit
};

// Runs `body` in a child, as `uid` (with that group and no supplementary
// groups) when given, and waits at most `seconds` for it; the child's exit
// status is body's result (0-255). A child past the deadline is killed.
inline ChildResult run_in_child(const std::function<int()> &body, int seconds,
                                std::optional<uid_t> uid = std::nullopt) {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (uid && (setgroups(0, nullptr) != 0 || setgid(*uid) != 0 || setuid(*uid) != 0))
            _exit(254);
        const int rc = body();
        std::fflush(stdout);
        _exit(rc);
    }
    ChildResult r;
    if (pid < 0) return r;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int st = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &st, WNOHANG);
        if (done == pid) break;
        if (done < 0) return r;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            return r;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r.finished = true;
    if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
    return r;
}

}  // namespace kvxtest

#endif
