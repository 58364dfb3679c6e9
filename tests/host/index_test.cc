// The index under bad conditions, through kvxhost as an operator runs it: a
// crawl killed at random moments, two crawls at once, a crawl that finds the
// index held, searches while a crawl writes, a user who may only read it, a
// user who may not read it, a full file system, and a database of the
// earlier version. Every kvxhost run has a deadline: a hang fails the test.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/host_test_util.h"
#include "tests/support/fixtures.h"

namespace {

using hosttest::JsonObject;
using hosttest::number;
using hosttest::RunResult;
using hosttest::text;

constexpr time_t kOld = 1583056800;  // 2020-03-01T10:00:00Z
constexpr uid_t kNobody = 65534;
using hosttest::Process;

std::vector<std::string> host_args(std::vector<std::string> args) {
    args.insert(args.begin(), KVX_HOST_PATH);
    return args;
}

RunResult kvxhost(const std::vector<std::string> &args, uid_t uid = 0) {
    Process p(host_args(args), uid);
    return p.wait();
}

// A program of the engine's tools, found on PATH.
std::string tool(const std::string &name) {
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "/usr/bin/" + name;
}

bool as_root() { return geteuid() == 0; }

// The engine's own check of an index: of its one database, or of each of
// its shards (the tool does not follow the stub that names them). The
// status is the worst, the output of every run.
RunResult check_index(const std::string &index) {
    std::vector<std::string> parts;
    for (const auto &name : kvxtest::list_dir(index))
        if (name.rfind("shard-", 0) == 0) parts.push_back(index + "/" + name);
    if (parts.empty()) parts.push_back(index);
    RunResult all;
    all.status = 0;
    for (const auto &part : parts) {
        RunResult r = kvxtest::run_program({tool("xapian-check"), part});
        all.status = std::max(all.status, r.status);
        all.out += part + ": " + r.out;
        all.err += r.err;
    }
    return all;
}

class IndexTest : public hosttest::TreeTest {
protected:
    void SetUp() override {
        TreeTest::SetUp();
        // HTML pages through the shipped filter, built beside kvxhost.
        std::string host = KVX_HOST_PATH;
        env_.set("KVX_HTML_FILTER", host.substr(0, host.rfind('/')) + "/kvx-html2text");
    }

    std::string db() const { return dir_ / "index"; }

    // Adds a file holding `word` and the word every document holds.
    void put_file(const std::string &rel, const std::string &word, time_t mtime = kOld) {
        std::string at = tree() + "/" + rel;
        bool html = rel.size() > 5 && rel.substr(rel.size() - 5) == ".html";
        kvxtest::write_file(at, html ? "<html><body><p>kvxcommon <b>" + word +
                                           "</b></p></body></html>\n"
                                     : "kvxcommon " + word + " and some words\n");
        kvxtest::set_mtime(at, mtime);
        expected_.insert("C:\\" + backslashed(rel));
    }
    void remove_file(const std::string &rel) {
        ASSERT_EQ(unlink((tree() + "/" + rel).c_str()), 0);
        expected_.erase("C:\\" + backslashed(rel));
    }
    // The mailbox mail/box.rmail with messages first..last-1.
    void put_mailbox(int first, int last) {
        std::vector<std::string> messages;
        for (int i = first; i < last; ++i) {
            std::string key = "m" + std::to_string(i) + "@example.org";
            messages.push_back(hosttest::mail(key, "Message " + std::to_string(i),
                                              "Tue, 04 May 2021 09:30:00 +0000",
                                              "kvxcommon message body number " +
                                                  std::to_string(i)));
        }
        std::string at = tree() + "/mail/box.rmail";
        kvxtest::write_file(at, hosttest::babyl(messages));
        kvxtest::set_mtime(at, kOld + last);
        for (auto it = expected_.begin(); it != expected_.end();)
            it = it->find("box.rmail\\") != std::string::npos ? expected_.erase(it) : ++it;
        for (int i = first; i < last; ++i)
            expected_.insert("C:\\mail\\box.rmail\\m" + std::to_string(i) + "@example.org");
    }
    static std::string backslashed(std::string s) {
        for (char &c : s)
            if (c == '/') c = '\\';
        return s;
    }

    // File number i of the tree: every tenth an HTML page (through the filter).
    static std::string file_name(int i) {
        return "f" + std::to_string(i % 6) + "/doc" + std::to_string(i) +
               (i % 10 == 0 ? ".html" : ".txt");
    }
    // `files` files in six folders and a mailbox of half as many messages.
    void make_tree(int files) {
        for (int i = 0; i < files; ++i) put_file(file_name(i), "word" + std::to_string(i));
        put_mailbox(0, files / 2);
    }

    std::vector<std::string> crawl_args(std::vector<std::string> extra = {}) const {
        std::vector<std::string> a = {"crawl", "--db", db(), "--json"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }

    JsonObject summary(const RunResult &r) {
        auto s = hosttest::of_type(hosttest::parse_json_lines(r.out), "summary");
        return s.empty() ? JsonObject{} : s.back();
    }

    // The identifiers every search for the common word finds, in a list (so
    // a document held twice would show).
    std::vector<std::string> all_hits(uid_t uid = 0) {
        auto r = kvxhost({"search", "--db", db(), "kvxcommon", "--limit", "100000", "--json"}, uid);
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> out;
        for (const auto &h : hosttest::search_hits(r.out)) out.push_back(text(h, "id"));
        return out;
    }

    // The engine's own count of documents.
    long document_count() {
        auto r = kvxtest::run_program({tool("xapian-delve"), db()});
        size_t at = r.out.find("number of documents = ");
        if (at == std::string::npos) {
            ADD_FAILURE() << r.out << r.err;
            return -1;
        }
        return std::strtol(r.out.c_str() + at + 22, nullptr, 10);
    }

    void expect_index_intact() {
        auto r = check_index(db());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("No errors found"), std::string::npos) << r.out;
    }

    // The index holds exactly the documents of the tree, each once.
    void expect_exact() {
        expect_index_intact();
        std::vector<std::string> hits = all_hits();
        std::set<std::string> unique(hits.begin(), hits.end());
        EXPECT_EQ(hits.size(), unique.size()) << "a document is held twice";
        EXPECT_EQ(unique, expected_);
        if (document_count() != static_cast<long>(expected_.size())) {
            // Name the identifier terms of the documents no search found.
            auto terms = kvxtest::run_program({tool("xapian-delve"), "-1", "-a", db()});
            std::string extra;
            size_t start = 0;
            while (start < terms.out.size()) {
                size_t end = terms.out.find('\n', start);
                if (end == std::string::npos) end = terms.out.size();
                std::string line = terms.out.substr(start, end - start);
                if (line.rfind("Q", 0) == 0 && !expected_.count(line.substr(1))) extra += line + "\n";
                start = end + 1;
            }
            ADD_FAILURE() << "the index holds documents no search finds:\n" << extra;
        }
    }

    std::set<std::string> expected_;
};

// ---------------------------------------------------------------------------
// Durability.

// In one process, and with two worker processes that die with the crawl
// (each writing a shard of its own).
class KilledCrawlTest : public IndexTest, public ::testing::WithParamInterface<const char *> {
protected:
    std::vector<std::string> crawl_args(std::vector<std::string> extra = {}) const {
        extra.push_back("--jobs");
        extra.push_back(GetParam());
        return IndexTest::crawl_args(extra);
    }
};

INSTANTIATE_TEST_SUITE_P(Jobs, KilledCrawlTest, ::testing::Values("1", "2"),
                         [](const auto &info) { return std::string("jobs") + info.param; });

TEST_P(KilledCrawlTest, ACrawlKilledAtAnyMomentLeavesAnIndexTheNextCrawlMakesExact) {
    // The server module lists the mailbox index builder's temporary
    // <mailbox>.rdx.new as a file while it exists, and a kill during a build
    // can leave one until the next build: it is no document of the tree.
    env_.set("KVX_IGNORE_EXT", ".rdx.new");
    // The temporary folders of the documents being prepared, where the test
    // can see what killed crawls leave.
    std::string tmp = dir_ / "tmp";
    kvxtest::make_dirs(tmp);
    env_.set("TMPDIR", tmp);
    make_tree(240);
    ASSERT_EQ(kvxhost(crawl_args({"--batch", "7"})).status, 0);
    expect_exact();
    // How long a crawl that reads everything takes here, so that the kills
    // land all over it.
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(kvxhost(crawl_args({"--batch", "7", "--full"})).status, 0);
    double whole = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    unsigned seed = static_cast<unsigned>(std::random_device{}());
    SCOPED_TRACE("seed " + std::to_string(seed) + ", whole crawl " + std::to_string(whole) + " s");
    std::mt19937 random(seed);
    // Early enough in a crawl that even one that runs faster than the one
    // timed is still running.
    std::uniform_real_distribution<double> moment(0, whole * 0.7);
    int next_file = 240, next_message = 120, first_message = 0;
    int killed = 0;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Between rounds a file goes, one comes, one is rewritten, and the
        // mailbox gains a message and loses its oldest; every third round
        // nothing changes.
        if (round % 3 != 2) {
            remove_file(file_name(round * 7 + 1));
            put_file(file_name(next_file++), "fresh" + std::to_string(round));
            put_file(file_name(round * 6 + 6), "rewritten" + std::to_string(round),
                     kOld + 1000 + round * 2);
            put_mailbox(++first_message, ++next_message);
        }
        // Killed while it reads, writes, commits, removes what is gone and
        // records the groups' times: a crawl that reads everything does all
        // of these all along.
        Process crawl(host_args(
            crawl_args({"--full", "--batch", std::to_string(1 + random() % 9)})));
        std::this_thread::sleep_for(std::chrono::duration<double>(moment(random)));
        crawl.kill();
        RunResult r = crawl.wait();
        if (r.signaled) {
            ++killed;
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
        }

        // The index opens and passes the engine's check as the kill left it.
        expect_index_intact();
        auto search = kvxhost({"search", "--db", db(), "kvxcommon", "--limit", "1"});
        EXPECT_EQ(search.status, 0) << search.err;

        // The next crawl, an incremental one, makes it exact.
        auto again = kvxhost(crawl_args());
        ASSERT_EQ(again.status, 0) << again.out << again.err;
        expect_exact();
        if (round % 3 != 2) {
            auto found = kvxhost({"search", "--db", db(), "rewritten" + std::to_string(round),
                                  "--json"});
            EXPECT_EQ(hosttest::search_hits(found.out).size(), 1u) << found.out;
        }
        if (HasFailure()) break;
    }
    // Most kills land while the crawl runs.
    EXPECT_GE(killed, 6);

    // What the killed crawls left in TMPDIR goes at the next start of the
    // module once it is over a minute old (its processes are gone).
    for (const auto &name : kvxtest::list_dir(tmp))
        if (name.rfind("kvx-", 0) == 0) kvxtest::set_mtime(tmp + "/" + name, time(nullptr) - 120);
    ASSERT_EQ(kvxhost(crawl_args()).status, 0);
    for (const auto &name : kvxtest::list_dir(tmp))
        EXPECT_NE(name.rfind("kvx-", 0), 0u) << name << " was left in TMPDIR";
}

// ---------------------------------------------------------------------------
// Two crawls.

TEST_F(IndexTest, TwoCrawlsStartedTogetherOnANewIndexNeverRace) {
    make_tree(60);
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        kvxtest::remove_tree(db());
        bool wait = round % 2 == 1;
        std::vector<std::string> extra = {"--batch", "5"};
        if (wait) extra.push_back("--wait");
        Process a(host_args(crawl_args(extra)));
        Process b(host_args(crawl_args(extra)));
        RunResult ra = a.wait(), rb = b.wait();
        int done = 0;
        for (auto [r, other] : {std::pair{&ra, b.pid()}, std::pair{&rb, a.pid()}}) {
            if (r->status == 0) {
                ++done;
                continue;
            }
            // The one that lost is told at once who holds the index.
            EXPECT_FALSE(wait) << r->err;
            EXPECT_EQ(r->status, 2) << r->err;
            EXPECT_NE(r->err.find("another crawl (process " + std::to_string(other) +
                                  ") is writing the index " + db()),
                      std::string::npos)
                << r->err;
            EXPECT_NE(r->err.find("--wait"), std::string::npos) << r->err;
        }
        EXPECT_GE(done, 1);
        if (wait) {
            EXPECT_EQ(done, 2);
        }
        expect_exact();
        struct stat st {};
        ASSERT_EQ(stat(db().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        // No temporary folder of the one that lost the creation is left.
        EXPECT_EQ(kvxtest::list_dir(dir_.path()), (std::vector<std::string>{"index", "tree"}));
        if (HasFailure()) break;
    }
}

// Holds the crawl lock of an index as a crawl would.
class HeldLock {
public:
    explicit HeldLock(const std::string &index) {
        fd_ = open((index + "/kvxhost.lock").c_str(), O_RDWR | O_CLOEXEC);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        held_ = fd_ >= 0 && fcntl(fd_, F_SETLK, &fl) == 0;
    }
    ~HeldLock() { release(); }
    bool held() const { return held_; }
    void release() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    bool held_ = false;
};

TEST_F(IndexTest, ASecondCrawlSaysWhoHoldsTheIndexOrWaitsForIt) {
    make_tree(12);
    ASSERT_EQ(kvxhost(crawl_args()).status, 0);
    HeldLock lock(db());
    ASSERT_TRUE(lock.held());

    auto refused = kvxhost({"crawl", "--db", db()});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "kvxhost crawl: another crawl (process " + std::to_string(getpid()) +
                               ") is writing the index " + db() +
                               "; run this crawl when it is done, or give --wait to wait for it\n");
    // Searches are not held up.
    EXPECT_EQ(all_hits().size(), expected_.size());

    put_file("late.txt", "latecomer");
    Process waiting(host_args({"crawl", "--db", db(), "--wait"}));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (waiting.err_so_far().find("waiting for it") == std::string::npos &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(waiting.err_so_far(), "kvxhost crawl: another crawl (process " +
                                        std::to_string(getpid()) + ") is writing the index " +
                                        db() + "; waiting for it\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(waiting.running());
    lock.release();
    auto r = waiting.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("1 read, 18 unchanged"), std::string::npos) << r.out;
    expect_exact();
}

TEST_F(IndexTest, SearchesRunWhileACrawlWrites) {
    make_tree(240);
    Process crawl(host_args(crawl_args({"--batch", "3"})));
    // Searches from the moment the crawl has made the index.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!kvxtest::file_exists(db()) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    size_t last = 0, during = 0;
    do {
        std::vector<std::string> hits = all_hits();
        EXPECT_GE(hits.size(), last) << "a search found fewer documents than the one before";
        last = hits.size();
        ++during;
    } while (crawl.running() && !HasFailure());
    RunResult r = crawl.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GE(during, 1u);
    expect_exact();
}

// ---------------------------------------------------------------------------
// Permissions.

TEST_F(IndexTest, ANewIndexIsPrivateUnlessAskedOtherwise) {
    make_tree(3);
    struct Case {
        std::vector<std::string> extra;
        mode_t mode;
    };
    // A strict umask, as a careful administrator has: the index's files
    // still follow the folder's mode, so its group can read them.
    mode_t saved = umask(077);
    for (const auto &c : std::vector<Case>{{{}, 0700}, {{"--db-mode", "0750"}, 0750},
                                           {{"--db-mode=755"}, 0755}}) {
        SCOPED_TRACE(c.mode);
        kvxtest::remove_tree(db());
        // Made, then written again by a second crawl's commit.
        ASSERT_EQ(kvxhost(crawl_args(c.extra)).status, 0);
        put_file("another.txt", "more", kOld + c.mode);
        auto r = kvxhost(crawl_args());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(number(summary(r), "read"), 1);
        struct stat st {};
        ASSERT_EQ(stat(db().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        // Its files, and the folders of its shards and their files.
        std::vector<std::string> entries;
        for (const auto &name : kvxtest::list_dir(db())) {
            if (name == "kvxhost.lock") continue;  // only crawls open it
            entries.push_back(name);
            for (const auto &inner : kvxtest::list_dir(db() + "/" + name))
                entries.push_back(name + "/" + inner);
        }
        EXPECT_GT(entries.size(), 2u);
        for (const auto &name : entries) {
            ASSERT_EQ(stat((db() + "/" + name).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, S_ISDIR(st.st_mode) ? c.mode : c.mode & 0666) << name;
        }
    }
    umask(saved);
    for (const char *bad : {"0800", "rw-", "", "07777"}) {
        auto r = kvxhost({"crawl", "--db", dir_ / "other", "--db-mode", bad});
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_NE(r.err.find("--db-mode needs an octal mode"), std::string::npos) << r.err;
        EXPECT_FALSE(kvxtest::file_exists(dir_ / "other"));
    }
}

TEST_F(IndexTest, AUserWhoMayOnlyReadTheIndexSearchesItAndCannotCrawlIntoIt) {
    if (!as_root()) GTEST_SKIP() << "needs root to run kvxhost as another user";
    // The folders down to the tree and the index may be entered by anyone.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    make_tree(10);
    ASSERT_EQ(kvxhost(crawl_args({"--db-mode", "0755"})).status, 0);

    std::vector<std::string> hits = all_hits(kNobody);
    EXPECT_EQ(std::set<std::string>(hits.begin(), hits.end()), expected_);
    auto plain = kvxhost({"search", "--db", db(), "word3"}, kNobody);
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_NE(plain.out.find("doc3.txt  C:\\f3  "), std::string::npos) << plain.out;

    // A crawl without write access is refused before it reads anything.
    put_file("new.txt", "unwelcome");
    auto crawl = kvxhost({"crawl", "--db", db()}, kNobody);
    EXPECT_EQ(crawl.status, 2);
    EXPECT_EQ(crawl.out, "");
    EXPECT_NE(crawl.err.find("kvxhost crawl: cannot write the index " + db()), std::string::npos)
        << crawl.err;
    EXPECT_NE(crawl.err.find("Permission denied"), std::string::npos) << crawl.err;
    EXPECT_NE(crawl.err.find("needs write access"), std::string::npos) << crawl.err;
    expected_.erase("C:\\new.txt");
    expect_exact();
    // Nor may that user make an index where it cannot write.
    auto elsewhere = kvxhost({"crawl", "--db", dir_ / "theirs"}, kNobody);
    EXPECT_EQ(elsewhere.status, 2);
    EXPECT_NE(elsewhere.err.find("Permission denied"), std::string::npos) << elsewhere.err;
}

TEST_F(IndexTest, APrivateIndexCannotBeSearchedByAnotherUser) {
    if (!as_root()) GTEST_SKIP() << "needs root to run kvxhost as another user";
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    make_tree(4);
    ASSERT_EQ(kvxhost(crawl_args()).status, 0);
    auto r = kvxhost({"search", "--db", db(), "kvxcommon"}, kNobody);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("kvxhost search: cannot read the index " + db()), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
}

// ---------------------------------------------------------------------------
// A full file system.

// A small tmpfs mounted for the test's life, when this process may mount.
class SmallFileSystem {
public:
    SmallFileSystem(const std::string &at, const char *size) : at_(at) {
        kvxtest::make_dirs(at);
        mounted_ = mount("tmpfs", at.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
    }
    ~SmallFileSystem() {
        if (mounted_) umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    std::string at_;
    bool mounted_ = false;
};

TEST_F(IndexTest, OnAFullFileSystemTheCrawlStopsAndTheIndexHoldsWhatItCounted) {
    if (!as_root()) GTEST_SKIP() << "needs root to mount a small file system";
    // Documents of words found nowhere else, far more than the file system holds.
    std::mt19937 random(7);
    for (int i = 0; i < 400; ++i) {
        std::string words;
        for (int w = 0; w < 800; ++w) words += "w" + std::to_string(random()) + " ";
        kvxtest::write_file(tree() + "/big/doc" + std::to_string(i) + ".txt",
                            "kvxcommon " + words + "\n");
    }
    // In this process, and with two worker processes that commit on their
    // own, into two shards (which take more room before their first commit).
    for (const char *jobs : {"1", "2"}) {
        SCOPED_TRACE(std::string("--jobs ") + jobs);
        // Room for a few batches of these documents (each word indexed as
        // written and under two stems), far from all of them.
        SmallFileSystem fs(dir_ / "small", std::string(jobs) == "1" ? "3m" : "6m");
        if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
        std::string index = dir_ / "small/index";
        auto r = kvxhost({"crawl", "--db", index, "--json", "--batch", "10", "--jobs", jobs});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("kvxhost crawl: index " + index + ": the file system holding it is full"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("the crawl stopped"), std::string::npos) << r.err;
        JsonObject s = summary(r);
        long read = number(s, "read");
        EXPECT_GT(read, 0) << r.out;
        EXPECT_LT(read, 400) << r.out;
        // One process commits in batches of 10; workers commit in batches of
        // their own and what they have when another one stops the crawl.
        if (std::string(jobs) == "1") {
            EXPECT_EQ(read % 10, 0) << "commits come in batches of 10";
        }

        // The index as the last commit left it: intact, and holding exactly what
        // the summary counted.
        auto check = check_index(index);
        EXPECT_EQ(check.status, 0) << check.out << check.err;
        auto found = kvxhost({"search", "--db", index, "kvxcommon", "--limit", "1000", "--json"});
        EXPECT_EQ(found.status, 0) << found.err;
        EXPECT_EQ(static_cast<long>(hosttest::search_hits(found.out).size()), read);

        // Once more, in plain text: the same stop with its summary, and the
        // index still intact.
        auto again = kvxhost({"crawl", "--db", index, "--batch", "10", "--jobs", jobs});
        EXPECT_EQ(again.status, 1) << again.err;
        EXPECT_NE(again.err.find("the file system holding it is full"), std::string::npos)
            << again.err;
        EXPECT_EQ(again.out.rfind("crawled 2 groups, ", 0), 0u) << again.out;
        EXPECT_EQ(check_index(index).status, 0);
        found = kvxhost({"search", "--db", index, "kvxcommon", "--limit", "1000", "--json"});
        EXPECT_EQ(found.status, 0) << found.err;
        EXPECT_GE(static_cast<long>(hosttest::search_hits(found.out).size()), read);
    }
}

// ---------------------------------------------------------------------------
// The earlier version's database.

TEST_F(IndexTest, ADatabaseOfTheEarlierVersionIsRecognisedAndLeftAlone) {
    make_tree(2);
    std::string old = std::string("SQLite format 3\0", 16) + std::string(4080, '\0');
    std::string path = kvxtest::write_file(dir_ / "crawl.db", old);
    for (const char *command : {"crawl", "search"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> args = {command, "--db", path};
        if (std::string(command) == "search") args.push_back("anything");
        auto r = kvxhost(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("kvxhost " + std::string(command) + ": " + path +
                             " is a crawl database of an earlier kvxhost version"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("crawl again into a new index with a new --db path"),
                  std::string::npos)
            << r.err;
    }
    EXPECT_EQ(kvxtest::read_file(path), old);
}

}  // namespace
