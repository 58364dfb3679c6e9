// Helpers of the kvxhost tests: running kvxhost (tests/support/host_run.h),
// in the background, reading its one-object-a-line JSON output, and building
// Babyl mailboxes.
#ifndef KVX_TESTS_HOST_HOST_TEST_UTIL_H
#define KVX_TESTS_HOST_HOST_TEST_UTIL_H

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fixtures.h"
#include "tests/support/host_run.h"
#include "tests/support/index_writer.h"

namespace hosttest {

using kvxtest::kvxhost;
using kvxtest::kRunTimeLimitSeconds;
using kvxtest::run_program;
using kvxtest::RunResult;

// A program started in the background, its output captured in files that can
// be read while it runs; optionally under another user id (as root).
class Process {
public:
    explicit Process(const std::vector<std::string> &argv, uid_t uid = 0) {
        std::string out = capture_ / "out", err = capture_ / "err";
        pid_ = fork();
        if (pid_ == 0) {
            int in = open("/dev/null", O_RDONLY);
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || o < 0 || e < 0) _exit(126);
            dup2(in, 0);
            dup2(o, 1);
            dup2(e, 2);
            if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0))
                _exit(125);
            std::vector<char *> args;
            for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
    }
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    ~Process() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }
    std::string err_so_far() const { return kvxtest::read_file(capture_ / "err"); }
    bool running() {
        if (reaped_) return false;
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            reaped_ = true;
            status_ = st;
            return false;
        }
        return true;
    }
    void kill() {
        if (!reaped_) ::kill(pid_, SIGKILL);
    }
    // Waits for the end; a process still running after `seconds` is killed
    // and reported as hanging.
    RunResult wait(double seconds = kRunTimeLimitSeconds) {
        auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (running() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        RunResult r;
        if (!reaped_) {
            ADD_FAILURE() << "still running after " << seconds << " s: killed";
            kill();
            waitpid(pid_, &status_, 0);
            reaped_ = true;
        }
        if (WIFEXITED(status_)) {
            r.status = WEXITSTATUS(status_);
        } else if (WIFSIGNALED(status_)) {
            r.signaled = true;
            r.status = 128 + WTERMSIG(status_);
        }
        r.out = kvxtest::read_file(capture_ / "out");
        r.err = kvxtest::read_file(capture_ / "err");
        return r;
    }

private:
    kvxtest::TempDir capture_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

// A plain configuration for kvxhost runs: drive C: mapped to `folder`, no
// folder settings file, nothing ignored, no HTML filter, times in UTC.
inline void configure_plain(kvxtest::EnvGuard *env, const std::string &folder) {
    env->set("KVX_DRIVES", "C=" + folder);
    env->set("KVX_RC_FILENAME", std::nullopt);
    env->set("KVX_IGNORE_EXT", std::nullopt);
    env->set("KVX_HTML_FILTER", std::nullopt);
    env->set("TZ", "UTC0");
}

// A test with a folder of its own whose "tree" is drive C:, and the modules'
// settings as a plain installation has them (a settings file name of .kvxrc,
// local time UTC).
class TreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("KVX_DRIVES", "C=" + tree());
        env_.set("KVX_HTML_FILTER", std::nullopt);
        env_.set("KVX_RC_FILENAME", ".kvxrc");
        env_.set("KVX_IGNORE_EXT", std::nullopt);
        env_.set("TZ", "UTC0");
        tzset();
        kvxtest::make_dirs(tree());
    }
    std::string tree() const { return dir_ / "tree"; }

    kvxtest::TempDir dir_;
    kvxtest::EnvGuard env_;
};

// One flat JSON object: strings as their text, numbers, booleans and null as
// JSON writes them, nested objects and arrays as their JSON text.
using JsonObject = std::map<std::string, std::string>;

// Parses one line strictly; an empty map when it is not one JSON object.
inline JsonObject parse_json_object(const std::string &line) {
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(line, nullptr, false);
    JsonObject obj;
    if (!j.is_object()) return obj;
    for (const auto &[key, value] : j.items())
        obj[key] = value.is_string() ? value.get<std::string>() : value.dump();
    return obj;
}

// Every line of `text` as an object.
inline std::vector<JsonObject> parse_json_lines(const std::string &text) {
    std::vector<JsonObject> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty()) out.push_back(parse_json_object(line));
        start = end + 1;
    }
    return out;
}

// The objects whose "type" is `type`.
inline std::vector<JsonObject> of_type(const std::vector<JsonObject> &all, const std::string &type) {
    std::vector<JsonObject> out;
    for (const auto &o : all) {
        auto it = o.find("type");
        if (it != o.end() && it->second == type) out.push_back(o);
    }
    return out;
}

// The hits of kvxhost search --json output, in their order.
inline std::vector<JsonObject> search_hits(const std::string &out) {
    return of_type(parse_json_lines(out), "hit");
}

inline long number(const JsonObject &o, const std::string &key) {
    auto it = o.find(key);
    return it == o.end() ? -1 : std::strtol(it->second.c_str(), nullptr, 10);
}

inline std::string text(const JsonObject &o, const std::string &key) {
    auto it = o.find(key);
    return it == o.end() ? std::string("<missing>") : it->second;
}

// A Babyl mailbox of the given messages.
inline std::string babyl(const std::vector<std::string> &messages) {
    return kvxtest::babyl_mailbox(messages);
}

// One message: its headers before and after the EOOH line, then its body.
inline std::string mail(const std::string &key, const std::string &subject,
                        const std::string &date, const std::string &body) {
    std::string h = "Date: " + date + "\nFrom: someone@example.org\nMessage-Id: <" + key +
                    ">\nSubject: " + subject + "\n";
    return h + "*** EOOH ***\n" + h + "\n" + body + "\n";
}

}  // namespace hosttest

#endif
