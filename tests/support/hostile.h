// Hostile files for tests: names that are not regular files (a named pipe,
// a link to a character device, a UNIX socket, a folder), and a way to run
// a call that might wait forever in a forked child with a deadline, so that
// a hang fails the test instead of stalling the suite.
#ifndef KVX_TESTS_SUPPORT_HOSTILE_H
#define KVX_TESTS_SUPPORT_HOSTILE_H

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>

#include "tests/support/fixtures.h"

namespace kvxtest {

enum class Special { fifo, device_link, socket, folder };

constexpr Special kSpecials[] = {Special::fifo, Special::device_link, Special::socket,
                                 Special::folder};

inline const char *special_name(Special s) {
    switch (s) {
        case Special::fifo: return "named pipe";
        case Special::device_link: return "link to /dev/zero";
        case Special::socket: return "UNIX socket";
        case Special::folder: return "folder";
    }
    return "?";
}

// Puts `s` under `path`, replacing whatever is there; false when it could
// not be made.
inline bool make_special(const std::string &path, Special s) {
    remove_tree(path);
    switch (s) {
        case Special::fifo: return mkfifo(path.c_str(), 0666) == 0;
        case Special::device_link: return symlink("/dev/zero", path.c_str()) == 0;
        case Special::folder: return mkdir(path.c_str(), 0755) == 0;
        case Special::socket: {
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            if (path.size() >= sizeof addr.sun_path) return false;
            std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (fd < 0) return false;
            bool ok = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
            close(fd);  // the socket's name stays, with nobody listening
            return ok;
        }
    }
    return false;
}

// Runs `body` in a forked child and returns the text it returned; when the
// child gives no answer within `seconds` it is killed, with every process
// of its group, and the result says so, as it does when the child dies. The body must not use ASSERT macros:
// what fails in the child is seen only through the text it returns.
inline std::string run_in_child(const std::function<std::string()> &body, int seconds = 10) {
    int fds[2];
    if (pipe(fds) != 0) return "<no pipe>";
    pid_t pid = fork();
    if (pid < 0) return "<no fork>";
    if (pid == 0) {
        // A group of its own, so that whatever it starts is killed with it.
        setpgid(0, 0);
        close(fds[0]);
        std::string answer = body();
        size_t done = 0;
        while (done < answer.size()) {
            ssize_t w = write(fds[1], answer.data() + done, answer.size() - done);
            if (w <= 0) _exit(2);
            done += static_cast<size_t>(w);
        }
        _exit(0);
    }
    setpgid(pid, pid);  // as the child does, whichever comes first
    close(fds[1]);
    std::string answer;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    bool hung = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            hung = true;
            break;
        }
        struct pollfd p = {fds[0], POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        char buf[4096];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (hung) kill(-pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (hung) return "<no answer within " + std::to_string(seconds) + " s>";
    if (WIFSIGNALED(status)) return "<child killed by signal " + std::to_string(WTERMSIG(status)) + ">";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child failed>";
    return answer;
}

}  // namespace kvxtest

#endif
