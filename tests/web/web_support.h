// Helpers of the search page's tests: programs started in process groups of
// their own (kvxhost serve, chromedriver and the browser it starts), killed
// with their groups however a test ends; a watchdog that kills them and
// fails the test binary when a test runs past its deadline, so that a hang
// never stalls the suite; and a crawled site: a tree of files and a Babyl
// mailbox as drive C:, crawled into an index that `kvxhost serve` serves on
// a free loopback port.
#ifndef KVX_TESTS_WEB_WEB_SUPPORT_H
#define KVX_TESTS_WEB_WEB_SUPPORT_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fixtures.h"
#include "tests/support/host_run.h"
#include "tests/support/index_writer.h"

namespace webtest {

using Clock = std::chrono::steady_clock;

// Every process group a test started, for the watchdog.
class Groups {
public:
    static Groups &all() {
        static Groups g;
        return g;
    }
    void add(pid_t pgid) {
        std::lock_guard<std::mutex> lock(mutex_);
        groups_.insert(pgid);
    }
    void remove(pid_t pgid) {
        std::lock_guard<std::mutex> lock(mutex_);
        groups_.erase(pgid);
    }
    void kill_all() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (pid_t g : groups_) ::kill(-g, SIGKILL);
    }

private:
    std::mutex mutex_;
    std::set<pid_t> groups_;
};

// Ends the test binary, after killing every process group started, when the
// test that made it runs longer than `seconds`.
class Watchdog {
public:
    explicit Watchdog(int seconds) : thread_([this, seconds] {
        std::unique_lock<std::mutex> lock(mutex_);
        if (cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) return;
        std::fprintf(stderr, "test still running after its deadline of %d s: stopped\n", seconds);
        Groups::all().kill_all();
        std::_Exit(1);
    }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

// A program in a process group of its own, its stdout a pipe this process
// reads, its stderr a file. The group is killed when the Process ends, and
// the program itself when this test process dies.
class Process {
public:
    Process(const std::vector<std::string> &argv, const std::string &err_path)
        : err_path_(err_path) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(126);
            int in = open("/dev/null", O_RDONLY);
            int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || err < 0) _exit(126);
            dup2(in, 0);
            dup2(fds[1], 1);
            dup2(err, 2);
            std::vector<char *> args;
            for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(fds[1]);
        out_ = fds[0];
        if (pid_ > 0) {
            setpgid(pid_, pid_);
            Groups::all().add(pid_);
        }
    }
    ~Process() {
        if (pid_ > 0 && !reaped_) {
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            int st;
            waitpid(pid_, &st, 0);
        }
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);  // whatever the program left in its group
            Groups::all().remove(pid_);
        }
        if (out_ >= 0) close(out_);
    }
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // The next line of stdout, if one comes within `seconds`.
    std::optional<std::string> read_line(int seconds) {
        auto deadline = Clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p = {out_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }

    // Sends `sig` and waits up to `seconds` for the exit; the exit status,
    // 128 + signal when killed, or -1 when it had to be killed at the end.
    int stop(int sig, int seconds) {
        if (pid_ <= 0 || reaped_) return -1;
        ::kill(pid_, sig);
        auto deadline = Clock::now() + std::chrono::seconds(seconds);
        int st = 0;
        while (waitpid(pid_, &st, WNOHANG) == 0) {
            if (Clock::now() >= deadline) {
                ::kill(-pid_, SIGKILL);
                waitpid(pid_, &st, 0);
                reaped_ = true;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        reaped_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }

    std::string err() const { return kvxtest::read_file(err_path_); }

private:
    std::string err_path_;
    pid_t pid_ = -1;
    int out_ = -1;
    bool reaped_ = false;
    std::string buffer_;
};

// A query parameter value, percent-encoded.
inline std::string enc(const std::string &s) { return httplib::detail::encode_query_param(s); }

// An HTTP client of the site with time limits on every step.
inline std::unique_ptr<httplib::Client> client(int port) {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
    c->set_connection_timeout(5, 0);
    c->set_read_timeout(60, 0);
    c->set_write_timeout(10, 0);
    return c;
}

inline nlohmann::json json_of(const std::string &body) {
    return nlohmann::json::parse(body, nullptr, false);
}

constexpr time_t k2024 = 1714557600;  // 2024-05-01T10:00:00Z
constexpr time_t k2023 = 1683021600;  // 2023-05-02T10:00:00Z
constexpr time_t k2019 = 1556704800;  // 2019-05-01T10:00:00Z

// The markup in a title and in a file name, which the page must show as text.
inline const std::string kMarkupSubject = "<script>alert(\"x\")</script> & <b>ledger</b> notes";
inline const std::string kMarkupFile = "<img src=x onerror=alert(1)>.txt";

// A tree with 25 documents that hold "ledger": 15 in C:\docs\, 3 more in
// C:\docs\archive\ (2019), a file named with markup in C:\docs\, 4 German
// reports in C:\reports\ (2023) and 2 of the 3 messages of
// C:\mail\inbox.rmail\, one with markup in its subject.
class Site {
public:
    explicit Site(kvxtest::TempDir &dir) : dir_(dir) {}

    std::string tree() const { return dir_ / "tree"; }
    std::string db() const { return dir_ / "site.index"; }
    std::string at(const std::string &rel) const { return tree() + "/" + rel; }

    void configure(kvxtest::EnvGuard *env) const {
        env->set("KVX_DRIVES", "C=" + tree());
        env->set("KVX_RC_FILENAME", ".kvxrc");
        env->set("KVX_IGNORE_EXT", std::nullopt);
        env->set("KVX_HTML_FILTER", std::nullopt);
        env->set("TZ", "UTC0");
        tzset();
    }

    void write() const {
        auto put = [&](const std::string &rel, const std::string &text, time_t t) {
            kvxtest::write_file(at(rel), text);
            kvxtest::set_mtime(at(rel), t);
        };
        for (int i = 1; i <= 15; ++i) {
            std::string n = (i < 10 ? "0" : "") + std::to_string(i);
            put("docs/ledger-" + n + ".txt",
                "Ledger " + n + " of the accounts team.\nThe quarterly ledger lists every invoice "
                "of quarter " + n + ".\n", k2024 + i * 60);
        }
        for (int i = 1; i <= 3; ++i)
            put("docs/archive/ledger-old-" + std::to_string(i) + ".txt",
                "An old ledger, number " + std::to_string(i) + ", kept for the auditors.\n", k2019);
        put("docs/" + kMarkupFile, "A ledger under a name that holds markup.\n", k2024);
        put("reports/.kvxrc", "* d ascii\n", k2023);
        for (int i = 1; i <= 4; ++i)
            put("reports/bericht-" + std::to_string(i) + ".txt",
                "Der Bericht zum Ledger " + std::to_string(i) +
                    ": die Rechnungen des Quartals sind gepr\xC3\xBC" "ft und abgelegt.\n",
                k2023);
        put("notes/lunch.txt", "Lunch on Thursday, nothing about money.\n", k2024);
        std::vector<std::string> messages = {
            message("m1@example.org", kMarkupSubject, "Tue, 07 May 2024 09:00:00 +0000",
                    "The ledger of the week is attached to nothing at all."),
            message("m2@example.org", "Ledger closing in March", "Mon, 04 Mar 2024 08:00:00 +0000",
                    "Please send the ledger entries before Friday."),
            message("m3@example.org", "Lunch", "Wed, 08 May 2024 12:00:00 +0000",
                    "Lunch is on Thursday this week."),
        };
        put("mail/inbox.rmail", kvxtest::babyl_mailbox(messages), k2024);
    }

    static std::string message(const std::string &key, const std::string &subject,
                               const std::string &date, const std::string &body) {
        std::string h = "Date: " + date + "\nFrom: Ann Example <ann@example.org>\n"
                        "To: Team <team@example.org>\nMessage-Id: <" + key + ">\nSubject: " +
                        subject + "\n";
        return h + "*** EOOH ***\n" + h + "\n" + body + "\n";
    }

    // The settings, the tree and its crawl.
    void make(kvxtest::EnvGuard *env) const {
        configure(env);
        write();
        crawl();
    }

    // Crawls the tree into db(); fails the test when the crawl does.
    void crawl(const std::vector<std::string> &extra = {}) const {
        std::vector<std::string> args = {"crawl", "--db", db()};
        args.insert(args.end(), extra.begin(), extra.end());
        kvxtest::RunResult r = kvxtest::kvxhost(args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }

    // Starts kvxhost serve on a free loopback port; port() tells which.
    void serve(const std::vector<std::string> &extra = {}) {
        std::vector<std::string> argv = {KVX_HOST_PATH, "serve", "--db", db(), "--listen",
                                         "127.0.0.1:0"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        server_ = std::make_unique<Process>(argv, dir_ / "serve.err");
        ASSERT_TRUE(server_->started());
        std::optional<std::string> line = server_->read_line(30);
        ASSERT_TRUE(line) << "kvxhost serve printed no address: " << server_->err();
        const std::string lead = "kvxhost serve: listening on http://127.0.0.1:";
        ASSERT_EQ(line->rfind(lead, 0), 0u) << *line;
        port_ = std::atoi(line->c_str() + lead.size());
        ASSERT_GT(port_, 0) << *line;
    }

    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    Process &server() { return *server_; }

private:
    kvxtest::TempDir &dir_;
    std::unique_ptr<Process> server_;
    int port_ = -1;
};

}  // namespace webtest

#endif
