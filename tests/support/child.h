// Test code run in a forked child: within a time limit, so that a hang fails
// the test instead of stalling the suite, and, where a case depends on
// permissions, under another user id. The child's process group is killed
// at the deadline, with any program it started.
#ifndef KVX_TESTS_SUPPORT_CHILD_H
#define KVX_TESTS_SUPPORT_CHILD_H

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/host_run.h"

namespace kvxtest {

// The user id of "nobody", for the permission cases run as root.
constexpr uid_t kOtherUser = 65534;

struct ChildResult {
    bool finished = false;  // false: killed at the deadline
    int status = -1;        // the child's exit status
    std::string out;        // what `fn` returned
};

// Runs `fn` in a forked child and returns what it returned, unless the child
// is still running after `seconds`. With `as_user` the child drops to that
// user and group id first (the caller must be root); it exits 125 when it
// cannot.
inline ChildResult run_in_child(const std::function<std::string()> &fn, int seconds,
                                std::optional<uid_t> as_user = std::nullopt) {
    ChildResult r;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        close(fds[0]);
        if (as_user && (setgroups(0, nullptr) != 0 || setresgid(*as_user, *as_user, *as_user) != 0 ||
                        setresuid(*as_user, *as_user, *as_user) != 0))
            _exit(125);
        std::string s = fn();
        for (size_t done = 0; done < s.size();) {
            ssize_t n = write(fds[1], s.data() + done, s.size() - done);
            if (n <= 0) _exit(126);
            done += static_cast<size_t>(n);
        }
        _exit(0);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return r;
    }
    setpgid(pid, pid);  // whichever of the two runs first
    struct timespec start {};
    clock_gettime(CLOCK_MONOTONIC, &start);
    bool eof = false;
    while (!eof) {
        struct timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        long left = seconds * 1000L - ((now.tv_sec - start.tv_sec) * 1000L +
                                       (now.tv_nsec - start.tv_nsec) / 1000000L);
        if (left <= 0) break;
        struct pollfd p = {fds[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[65536];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0)
            r.out.append(buf, static_cast<size_t>(n));
        else
            eof = true;
    }
    close(fds[0]);
    if (!eof) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    if (!eof) {
        kill(-pid, SIGKILL);  // whatever the child started and left behind
        return r;
    }
    r.finished = true;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

// kvxhost with `args`, stderr into the same output, killed after `seconds`;
// *finished tells whether it ended by itself.
inline RunResult kvxhost_within(const std::vector<std::string> &args, int seconds,
                                bool *finished) {
    ChildResult c = run_in_child(
        [&] {
            std::vector<std::string> argv = args;
            argv.insert(argv.begin(), KVX_HOST_PATH);
            RunResult r = run_program(argv, "", true);
            return std::to_string(r.status) + '\n' + r.out;
        },
        seconds);
    RunResult r;
    *finished = c.finished && c.status == 0;
    size_t nl = c.out.find('\n');
    if (*finished && nl != std::string::npos) {
        r.status = std::stoi(c.out.substr(0, nl));
        r.out = c.out.substr(nl + 1);
    }
    return r;
}

}  // namespace kvxtest

#endif
