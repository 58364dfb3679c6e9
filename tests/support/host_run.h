// Running kvxhost (or any program) as a subprocess the way an administrator
// does, with its standard input empty and its output captured through files.
// The child inherits this process's environment, so an EnvGuard set before the
// run configures it. A run that outlives its time limit is killed with its
// whole process group (filters included) and reported as timed out, so a hang
// fails the test instead of stalling the suite.
#ifndef KVX_TESTS_SUPPORT_HOST_RUN_H
#define KVX_TESTS_SUPPORT_HOST_RUN_H

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fixtures.h"

namespace kvxtest {

struct RunResult {
    int status = -1;  // exit status, or 128 + signal when killed
    bool signaled = false;
    std::string out;
    std::string err;  // empty when stderr went into `out`
    bool timed_out = false;  // killed at the time limit (then signaled, status 137)
};

constexpr int kRunTimeLimitSeconds = 120;

// Runs `argv` (argv[0] a path) in `cwd` (empty: this process's folder). With
// `merge_stderr` the two streams go into `out` in the order they were written.
inline RunResult run_program(const std::vector<std::string> &argv, const std::string &cwd = "",
                             bool merge_stderr = false,
                             int time_limit_seconds = kRunTimeLimitSeconds) {
    TempDir capture;
    std::string out_path = capture / "out", err_path = capture / "err";
    RunResult r;
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        int in = open("/dev/null", O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = merge_stderr ? out : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int st = 0;
    if (pid > 0) {
        setpgid(pid, pid);  // also here, so that the group exists before any kill
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(time_limit_seconds);
        auto pause = std::chrono::milliseconds(1);
        while (waitpid(pid, &st, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                r.timed_out = true;
                kill(-pid, SIGKILL);
                waitpid(pid, &st, 0);
                break;
            }
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(20));
        }
    }
    if (WIFEXITED(st)) {
        r.status = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        r.signaled = true;
        r.status = 128 + WTERMSIG(st);
    }
    r.out = read_file(out_path);
    if (!merge_stderr) r.err = read_file(err_path);
    return r;
}

// The built kvxhost with `args`.
inline RunResult kvxhost(std::vector<std::string> args, const std::string &cwd = "") {
    args.insert(args.begin(), KVX_HOST_PATH);
    return run_program(args, cwd);
}

// The built kvxhost with `args` as one shell line, quotes and all, for tests
// that write the arguments the way they are typed.
inline RunResult kvxhost_line(const std::string &args, bool merge_stderr = false) {
    return run_program({"/bin/sh", "-c", std::string("exec '") + KVX_HOST_PATH + "' " + args},
                       "", merge_stderr);
}

}  // namespace kvxtest

#endif
