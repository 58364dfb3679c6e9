// File servers' indexes as the tests serve them: xapian-tcpsrv started on a
// loopback port chosen free at start, stopped with every process it forked
// when the guard goes, whatever the test's outcome (and killed by the
// kernel should the test process die first); and a port that accepts
// connections and never answers.
#ifndef KVX_TESTS_SUPPORT_INDEX_SERVER_H
#define KVX_TESTS_SUPPORT_INDEX_SERVER_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace kvxtest {

// A socket bound to a free loopback port (not yet listening); -1 on failure.
inline int bound_loopback_socket(int *port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

inline bool loopback_port_accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// xapian-tcpsrv serving one index read-only on 127.0.0.1, with `options`
// of its own (such as --idle-timeout MS).
class IndexServer {
public:
    explicit IndexServer(const std::string &index, std::vector<std::string> options = {})
        : index_(index), options_(std::move(options)) {
        for (int attempt = 0; attempt < 5 && !start(); ++attempt) {
        }
    }
    ~IndexServer() { stop(); }
    IndexServer(const IndexServer &) = delete;
    IndexServer &operator=(const IndexServer &) = delete;

    bool running() const { return pid_ > 0; }
    int port() const { return port_; }
    std::string address() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
    std::string stub_line() const { return "remote 127.0.0.1:" + std::to_string(port_) + "\n"; }

    // Ends it and every connection it serves.
    void stop() {
        if (pid_ <= 0) return;
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // Stops it and its connections without closing them: they accept and
    // never answer. stop() still ends them.
    void freeze() {
        if (pid_ > 0) kill(-pid_, SIGSTOP);
    }
    void thaw() {
        if (pid_ > 0) kill(-pid_, SIGCONT);
    }

private:
    bool start() {
        // The port is free now; the server binds it itself a moment later.
        int fd = bound_loopback_socket(&port_);
        if (fd < 0) return false;
        close(fd);
        std::vector<std::string> argv = {"xapian-tcpsrv", "--port", std::to_string(port_),
                                         "--interface", "127.0.0.1", "--quiet"};
        argv.insert(argv.end(), options_.begin(), options_.end());
        argv.push_back(index_);
        std::vector<char *> args;
        for (auto &a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        pid_t parent = getpid();
        pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            execvp(args[0], args.data());
            _exit(127);
        }
        if (pid < 0) return false;
        setpgid(pid, pid);
        pid_ = pid;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {  // it could not bind: another port
                pid_ = -1;
                return false;
            }
            if (loopback_port_accepts(port_)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        stop();
        return false;
    }

    std::string index_;
    std::vector<std::string> options_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// A loopback port whose connections the kernel completes and nobody ever
// accepts or answers.
class SilentPort {
public:
    SilentPort() {
        fd_ = bound_loopback_socket(&port_);
        if (fd_ >= 0 && listen(fd_, 16) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~SilentPort() {
        if (fd_ >= 0) close(fd_);
    }
    SilentPort(const SilentPort &) = delete;
    SilentPort &operator=(const SilentPort &) = delete;

    bool ok() const { return fd_ >= 0; }
    std::string address() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
    std::string stub_line() const { return "remote 127.0.0.1:" + std::to_string(port_) + "\n"; }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace kvxtest

#endif
