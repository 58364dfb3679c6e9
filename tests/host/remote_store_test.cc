// The index store's Reader over remote indexes, kept open as a long-running
// search page keeps it: each search sees the latest commit of every index,
// a server that closed an idle connection is connected again, one that
// stops answering during a search is left out of it and comes back when it
// answers; one that answers a new connection and stalls in every search is
// found and left out; the searched servers restricted by name. Each index
// is served by its own xapian-tcpsrv on a free loopback port, and each
// search runs in a child with a deadline.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/store/sources.h"
#include "host/store/store.h"
#include "tests/support/child.h"
#include "tests/support/fixtures.h"
#include "tests/support/index_server.h"

namespace {

namespace store = kvxhost::store;

constexpr int kDeadline = 60;  // seconds a child's searches may take in all

// An index of `server` holding one document per name, each holding "otter".
void write_index(const std::string &path, const std::string &server,
                 const std::vector<std::string> &names) {
    store::Writer w = store::Writer::open(path, store::Writer::Options{});
    w.set_host_name(server);
    for (const auto &n : names) {
        store::Document d;
        d.group = "C:\\docs\\";
        d.id = d.group + n;
        d.date = d.modified = "2024-05-01T10:00:00";
        d.field(store::Field::title) = n;
        d.field(store::Field::text) = "an otter called " + n;
        w.put(d);
    }
    w.commit();
}

store::Source remote(const std::string &address) {
    return store::read_sources({address}).at(0);
}

// A search for "otter" as one line: each hit as server:identifier, then
// each index left out as "missing SERVER SOURCE: REASON".
std::string otters(store::Reader &r, std::vector<std::string> servers = {}) {
    store::Query q;
    q.text = "otter";
    q.limit = 100;
    q.servers = std::move(servers);
    store::Result res = r.search(q);
    std::set<std::string> hits;
    for (const auto &h : res.hits) hits.insert(h.server + ":" + h.id.substr(8));
    std::string out;
    for (const auto &h : hits) out += h + " ";
    for (const auto &m : res.missing)
        out += "missing " + m.server + " " + m.source + ": " + m.reason + " ";
    return out;
}

// Forwards connections to a server; past `stall_after` bytes from its
// client, a connection passes nothing more on and answers nothing, open
// all the same.
class StallingProxy {
public:
    explicit StallingProxy(int target) : target_(target) {
        listen_ = kvxtest::bound_loopback_socket(&port_);
        if (listen_ >= 0) listen(listen_, 16);
        thread_ = std::thread([this] { loop(); });
    }
    ~StallingProxy() {
        stop_ = true;
        thread_.join();
        for (auto &c : conns_) {
            close(c.client);
            close(c.server);
        }
        if (listen_ >= 0) close(listen_);
    }
    std::string address() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
    void stall_after(size_t bytes) { limit_ = bytes; }
    size_t last_client_bytes() const { return last_client_bytes_; }

private:
    struct Conn {
        int client, server;
        size_t from_client = 0;
    };

    static int connect_to(int port) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
        return fd;
    }
    static bool pass(int from, int to, size_t most, size_t *count) {
        char buf[65536];
        ssize_t n = read(from, buf, std::min(most, sizeof buf));
        if (n <= 0) return false;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(to, buf + done, static_cast<size_t>(n - done));
            if (w <= 0) return false;
            done += w;
        }
        if (count) *count += static_cast<size_t>(n);
        return true;
    }
    void loop() {
        while (!stop_) {
            std::vector<pollfd> fds = {{listen_, POLLIN, 0}};
            for (auto &c : conns_) {
                fds.push_back({c.client, static_cast<short>(c.from_client < limit_ ? POLLIN : 0), 0});
                fds.push_back({c.server, POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), 50) <= 0) continue;
            std::vector<Conn> kept;
            for (size_t i = 0; i < conns_.size(); ++i) {
                Conn &c = conns_[i];
                bool ok = true;
                if (fds[1 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR))
                    ok = pass(c.client, c.server, limit_ - c.from_client, &c.from_client);
                if (ok && (fds[2 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)))
                    ok = pass(c.server, c.client, SIZE_MAX, nullptr);
                last_client_bytes_ = c.from_client;
                if (ok) {
                    kept.push_back(c);
                } else {
                    close(c.client);
                    close(c.server);
                }
            }
            conns_ = std::move(kept);
            if (fds[0].revents & POLLIN) {
                int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                int server = client >= 0 ? connect_to(target_) : -1;
                if (server >= 0) {
                    conns_.push_back({client, server});
                } else if (client >= 0) {
                    close(client);
                }
            }
        }
    }

    int target_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> limit_{std::numeric_limits<size_t>::max()};
    std::atomic<size_t> last_client_bytes_{0};
    std::vector<Conn> conns_;
    std::thread thread_;
};

class RemoteReaderTest : public ::testing::Test {
protected:
    std::string index(const std::string &n) const { return dir_ / (n + ".index"); }

    // The searches of `fn` in a child; what it returned, or why it failed.
    static std::string in_child(const std::function<std::string()> &fn) {
        kvxtest::ChildResult c = kvxtest::run_in_child(
            [&] {
                try {
                    return fn();
                } catch (const std::exception &e) {
                    return std::string("threw: ") + e.what();
                }
            },
            kDeadline);
        if (!c.finished) return "still searching at the deadline";
        return c.out;
    }

    kvxtest::TempDir dir_;
};

TEST_F(RemoteReaderTest, AReaderKeptOpenSeesEachCommitAndLosesAndRegainsAServer) {
    write_index(index("a"), "srvA", {"a1"});
    write_index(index("b"), "srvB", {"b1"});
    kvxtest::IndexServer a(index("a"));
    kvxtest::IndexServer b(index("b"), {"--idle-timeout", "300"});
    ASSERT_TRUE(a.running() && b.running());
    store::ReadOptions o;
    o.remote_timeout = std::chrono::milliseconds(1000);

    std::string steps = in_child([&] {
        std::ostringstream out;
        store::Reader r = store::Reader::open({remote(a.address()), remote(b.address())}, o);
        auto step = [&](const char *what, const std::function<void()> &before = nullptr) {
            if (before) before();
            try {
                out << what << ": " << otters(r) << "\n";
            } catch (const std::exception &e) {
                out << what << " threw: " << e.what() << "\n";
            }
        };
        step("first");
        // A crawl commits while the index is served.
        step("after a commit", [&] { write_index(index("a"), "srvA", {"a2"}); });
        // b gives the idle connection up.
        step("after b's idle time",
             [] { std::this_thread::sleep_for(std::chrono::milliseconds(700)); });
        step("a frozen", [&] { a.freeze(); });
        step("a back", [&] { a.thaw(); });
        return out.str();
    });
    EXPECT_EQ(steps, "first: srvA:a1 srvB:b1 \n"
                     "after a commit: srvA:a1 srvA:a2 srvB:b1 \n"
                     "after b's idle time: srvA:a1 srvA:a2 srvB:b1 \n"
                     "a frozen: srvB:b1 missing srvA " + a.address() + ": no answer within 1 s \n"
                     "a back: srvA:a1 srvA:a2 srvB:b1 \n");
}

TEST_F(RemoteReaderTest, AServerThatAnswersEachNewConnectionButStallsInSearchesIsLeftOut) {
    write_index(index("a"), "srvA", {"a1"});
    write_index(index("b"), "srvB", {"b1"});
    kvxtest::IndexServer a(index("a"));
    kvxtest::IndexServer b(index("b"));
    ASSERT_TRUE(a.running() && b.running());
    StallingProxy proxy(a.port());
    store::ReadOptions o;
    o.remote_timeout = std::chrono::milliseconds(1000);
    auto sources = std::vector<store::Source>{remote(proxy.address()), remote(b.address())};

    // What opening sends passes; the first search's request does not.
    EXPECT_EQ(in_child([&] {
                  store::Reader::open({sources[0]}, o);
                  return "opened";
              }),
              "opened");
    size_t opening = proxy.last_client_bytes();
    ASSERT_GT(opening, 0u);
    proxy.stall_after(opening);
    EXPECT_EQ(in_child([&] {
                  store::Reader r = store::Reader::open(sources, o);
                  return otters(r);
              }),
              "srvB:b1 missing srvA " + proxy.address() +
                  ": during the search: no answer within 1 s ");
}

TEST_F(RemoteReaderTest, OnlyTheServersAskedForAreSearched) {
    write_index(index("a"), "srvA", {"a1"});
    write_index(index("b"), "srvB", {"b1"});
    write_index(index("c"), "srvC", {"c1"});
    kvxtest::IndexServer c(index("c"));
    kvxtest::SilentPort silent;
    ASSERT_TRUE(c.running() && silent.ok());
    store::ReadOptions o;
    o.remote_timeout = std::chrono::milliseconds(1000);
    std::string got = in_child([&] {
        store::Reader r = store::Reader::open(
            store::read_sources({index("a"), index("b"), c.address(), silent.address()}), o);
        // The silent one never told its name: it may be one of those asked for.
        return otters(r, {"srvb", "SRVC"}) + "| " + otters(r, {"srvA"});
    });
    std::string silent_missing =
        "missing  " + silent.address() + ": no answer within 1 s ";
    EXPECT_EQ(got, "srvB:b1 srvC:c1 " + silent_missing + "| srvA:a1 " + silent_missing);
}

}  // namespace
