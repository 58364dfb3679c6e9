// kvxhost crawl --jobs N: worker processes read and index the documents,
// each into its shards of the index. The index they make holds what one
// process makes, document for document, also across incremental crawls
// with other numbers of jobs; a worker that crashes, hangs on a document or
// is killed is replaced, the document recorded as failed, the crawl goes on;
// workers end with the crawl. Every kvxhost run has a deadline.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xapian.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/host_test_util.h"
#include "tests/support/fixtures.h"

namespace {

using hosttest::JsonObject;
using hosttest::number;
using hosttest::Process;
using hosttest::RunResult;
using hosttest::text;

constexpr time_t kOld = 1583056800;  // 2020-03-01T10:00:00Z

// Everything the index holds of each document, by its identifier term:
// every term with its frequency and positions, the date and state values,
// and the stored record without the time it was crawled at (which differs
// from one crawl to the next).
std::map<std::string, std::string> index_content(const std::string &path) {
    Xapian::Database db(path);
    std::map<std::string, std::string> out;
    for (auto q = db.allterms_begin("Q"); q != db.allterms_end("Q"); ++q) {
        auto p = db.postlist_begin(*q);
        std::string &entry = out[*q];
        for (; p != db.postlist_end(*q); ++p) {
            Xapian::Document doc = db.get_document(*p);
            for (auto t = doc.termlist_begin(); t != doc.termlist_end(); ++t) {
                entry += *t + " " + std::to_string(t.get_wdf()) + ":";
                for (auto pos = t.positionlist_begin(); pos != t.positionlist_end(); ++pos)
                    entry += " " + std::to_string(*pos);
                entry += "\n";
            }
            entry += "date " + doc.get_value(0) + "\nstate " + doc.get_value(2) + "\n";
            // The record: a tag byte, a base-128 length, the bytes; 'a' is
            // the time it was crawled at.
            std::string data = doc.get_data();
            for (size_t i = 0; i < data.size();) {
                char tag = data[i++];
                uint64_t n = 0;
                for (int shift = 0; i < data.size(); shift += 7) {
                    auto b = static_cast<unsigned char>(data[i++]);
                    n |= static_cast<uint64_t>(b & 0x7F) << shift;
                    if (!(b & 0x80)) break;
                }
                if (tag != 'a') entry += std::string(1, tag) + "=" + data.substr(i, n) + "\n";
                i += n;
            }
        }
    }
    return out;
}

// Processes whose command line holds `needle`.
std::vector<pid_t> processes_with(const std::string &needle) {
    std::vector<pid_t> found;
    DIR *proc = opendir("/proc");
    if (!proc) return found;
    while (dirent *e = readdir(proc)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        std::string cmdline = kvxtest::read_file(std::string("/proc/") + e->d_name + "/cmdline");
        for (char &c : cmdline)
            if (c == '\0') c = ' ';
        if (cmdline.find(needle) != std::string::npos)
            found.push_back(static_cast<pid_t>(std::stol(e->d_name)));
    }
    closedir(proc);
    return found;
}

// Waits up to `seconds` for `done`.
bool eventually(const std::function<bool()> &done, double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A filter that copies every page but three: one crashes the worker process
// reading it, one never ends, one tells the test which worker reads it and
// waits to be killed with it.
const char kFilter[] = R"sh(#!/bin/sh
worker() {
  p=$$
  while [ "$p" -gt 1 ]; do
    p=$(sed -n 's/^PPid:[[:space:]]*//p' /proc/$p/status)
    case "$(tr '\0' ' ' < /proc/$p/cmdline)" in *crawl-worker*) echo "$p"; return;; esac
  done
}
if grep -q CRASHME "$1"; then kill -ABRT "$(worker)"; exit 1; fi
if grep -q HANGME "$1"; then exec sleep "$KVXTEST_HANG"; fi
if grep -q KILLME "$1"; then worker > "$KVXTEST_WORKER_FILE.new"; mv "$KVXTEST_WORKER_FILE.new" "$KVXTEST_WORKER_FILE"; exec sleep "$KVXTEST_KILLED"; fi
cat "$1" > "$2"
)sh";

class JobsTest : public hosttest::TreeTest {
protected:
    void SetUp() override {
        TreeTest::SetUp();
        std::string host = KVX_HOST_PATH;
        env_.set("KVX_HTML_FILTER", host.substr(0, host.rfind('/')) + "/kvx-html2text");
        env_.set("KVX_FILTER_TIMEOUT", std::nullopt);
        // The two sleeps of the test filter, told apart from any other's.
        std::string tag = std::to_string(getpid());
        hang_ = "600." + tag + "1";
        killed_ = "600." + tag + "2";
        env_.set("KVXTEST_HANG", hang_);
        env_.set("KVXTEST_KILLED", killed_);
    }
    void use_test_filter() {
        std::string filter = kvxtest::write_file(dir_ / "filter.sh", kFilter);
        ASSERT_EQ(chmod(filter.c_str(), 0755), 0);
        env_.set("KVX_HTML_FILTER", filter);
    }
    bool gone(const std::string &sleep) {
        return eventually([&] { return processes_with("sleep " + sleep).empty(); }, 5);
    }
    std::string hang_, killed_;

    void put(const std::string &rel, const std::string &content, time_t mtime = kOld) {
        kvxtest::write_file(tree() + "/" + rel, content);
        kvxtest::set_mtime(tree() + "/" + rel, mtime);
    }
    std::string db(const std::string &name) const { return dir_ / name; }

    RunResult crawl(const std::string &index, const std::string &jobs,
                    std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"crawl", "--db", index, "--json", "--jobs", jobs};
        args.insert(args.end(), extra.begin(), extra.end());
        RunResult r = hosttest::kvxhost(args);
        EXPECT_FALSE(r.timed_out) << "kvxhost crawl " << jobs << " jobs did not end";
        EXPECT_FALSE(r.signaled) << r.err;
        return r;
    }

    std::set<std::string> indexed(const std::string &index) {
        auto r = hosttest::kvxhost({"search", "--db", index, "kvxcommon", "--limit", "1000", "--json"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::set<std::string> out;
        for (const auto &h : hosttest::search_hits(r.out)) out.insert(text(h, "id"));
        return out;
    }
};

// A crawl's JSON lines as the user sees them, less the time it took.
std::string outcome(const RunResult &r) {
    std::set<std::string> lines;
    for (auto o : hosttest::parse_json_lines(r.out)) {
        o.erase("seconds");
        std::string line;
        for (const auto &[k, v] : o) line += k + "=" + v + " ";
        lines.insert(line);
    }
    std::string all = "status " + std::to_string(r.status) + "\n";
    for (const auto &l : lines) all += l + "\n";
    return all;
}

// "Grüße aus München" in the PC Latin-1 code page.
const char kGermanCp850[] = "Gr\x81\xE1" "e aus M\x81nchen";
const char kDamagedGzip[] = "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x07\xff\xff\xff\xff";

TEST_F(JobsTest, SeveralJobsMakeTheIndexOneProcessMakes) {
    for (int i = 0; i < 48; ++i)
        put("f" + std::to_string(i % 4) + "/doc" + std::to_string(i) + ".txt",
            "kvxcommon word" + std::to_string(i) + " shared text " + std::to_string(i * 7) + "\n");
    put("f1/de.txt", std::string("kvxcommon ") + kGermanCp850 + "\n");
    put("web/page.html", "<html><head><title>Birds</title></head><body><p>kvxcommon "
                         "<b>cormorant</b> &amp; gull</p></body></html>\n");
    put("broken.gz", std::string(kDamagedGzip, sizeof kDamagedGzip - 1));
    put("badrc/.kvxrc", "* x ascii\n");
    put("badrc/a.txt", "kvxcommon never indexed\n");
    put("mail/bad.rmail", "From nobody Mon May  3 08:00:00 2021\nnot a Babyl file\n");
    std::vector<std::string> messages;
    for (int i = 0; i < 10; ++i)
        messages.push_back(hosttest::mail("m" + std::to_string(i) + "@example.org",
                                          "Subject " + std::to_string(i),
                                          "Tue, 04 May 2021 09:30:00 +0000",
                                          "kvxcommon message " + std::to_string(i)));
    put("mail/box.rmail", hosttest::babyl(messages));

    // One process into one shard; three workers into three shards; eight.
    const std::vector<std::pair<std::string, std::string>> runs = {
        {"one", "1"}, {"three", "3"}, {"eight", "8"}};
    std::map<std::string, std::string> first_outcome;
    for (const auto &[name, jobs] : runs) {
        RunResult r = crawl(db(name), jobs, {"--batch", "5"});
        EXPECT_EQ(r.status, 1) << r.out << r.err;  // the failures
        first_outcome[name] = outcome(r);
    }
    EXPECT_EQ(first_outcome["three"], first_outcome["one"]);
    EXPECT_EQ(first_outcome["eight"], first_outcome["one"]);
    EXPECT_NE(first_outcome["one"].find("code=104"), std::string::npos) << first_outcome["one"];
    auto content = index_content(db("one"));
    EXPECT_EQ(content.size(), 49u + 1 + 1 + 1 + 10);  // files, page, broken.gz, badrc, messages
    EXPECT_EQ(index_content(db("three")), content);
    EXPECT_EQ(index_content(db("eight")), content);

    // Changes, crawled incrementally with other numbers of jobs than the
    // indexes were made with: the three shards by two workers and by this
    // process, the one shard by a worker.
    put("f0/doc0.txt", "kvxcommon rewritten okapi\n", kOld + 100);
    put("f2/new.txt", "kvxcommon brand new quokka\n", kOld - 100);
    ASSERT_EQ(unlink((tree() + "/f1/doc1.txt").c_str()), 0);
    kvxtest::remove_tree(tree() + "/f3");
    messages.erase(messages.begin());
    messages.push_back(hosttest::mail("m10@example.org", "Later", "Fri, 07 May 2021 18:00:00 +0000",
                                      "kvxcommon zanzibar"));
    put("mail/box.rmail", hosttest::babyl(messages), kOld + 200);
    for (const auto &[index, jobs] :
         std::vector<std::pair<std::string, std::string>>{{"one", "4"}, {"three", "2"}, {"eight", "8"}}) {
        SCOPED_TRACE(index + " with " + jobs + " jobs");
        RunResult r = crawl(db(index), jobs);
        EXPECT_EQ(r.status, 1) << r.err;
        JsonObject s = hosttest::of_type(hosttest::parse_json_lines(r.out), "summary").at(0);
        // Read: the rewritten and the new file, the new message, and the
        // two failures again; removed: a file, a folder of 12, a message.
        EXPECT_EQ(number(s, "read"), 3);
        EXPECT_EQ(number(s, "failed"), 2);
        EXPECT_EQ(number(s, "removed"), 14);
    }
    content = index_content(db("one"));
    EXPECT_EQ(index_content(db("three")), content);
    EXPECT_EQ(index_content(db("eight")), content);
    EXPECT_EQ(indexed(db("three")), indexed(db("one")));
    EXPECT_EQ(indexed(db("one")).count("C:\\f2\\new.txt"), 1u);

    // Three shards written by this process alone, --full.
    RunResult full = crawl(db("three"), "1", {"--full"});
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(index_content(db("three")), content);
}


TEST_F(JobsTest, AWorkerThatCrashesHangsOrIsKilledIsReplacedAndTheDocumentRecorded) {
    use_test_filter();
    std::string worker_file = dir_ / "worker.pid";
    env_.set("KVXTEST_WORKER_FILE", worker_file);
    std::set<std::string> expected;
    for (int i = 0; i < 40; ++i) {
        std::string rel = "docs/doc" + std::to_string(i) + (i % 8 == 0 ? ".html" : ".txt");
        put(rel, "kvxcommon document " + std::to_string(i) + "\n");
        expected.insert("C:\\docs\\doc" + std::to_string(i) + (i % 8 == 0 ? ".html" : ".txt"));
    }
    put("docs/crash.html", "kvxcommon CRASHME\n");
    put("docs/hang.html", "kvxcommon HANGME\n");
    put("docs/killed.html", "kvxcommon KILLME\n");

    // Small batches, so that each worker has committed some documents and
    // not others when it goes.
    auto started = std::chrono::steady_clock::now();
    Process p({KVX_HOST_PATH, "crawl", "--db", db("index"), "--json", "--jobs", "2", "--batch", "3",
               "--doc-timeout", "3"});
    ASSERT_TRUE(eventually([&] { return kvxtest::file_exists(worker_file); }, 60));
    pid_t victim = static_cast<pid_t>(std::stol(kvxtest::read_file(worker_file)));
    ASSERT_GT(victim, 1);
    ASSERT_EQ(kill(victim, SIGKILL), 0);
    RunResult r = p.wait(120);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_LT(seconds, 60) << "the hanging page was not given up after 3 s";

    std::map<std::string, JsonObject> failures;
    for (const auto &f : hosttest::of_type(hosttest::parse_json_lines(r.out), "failure"))
        failures[text(f, "id")] = f;
    ASSERT_EQ(failures.size(), 3u) << r.out;
    for (const auto &[id, f] : failures) {
        EXPECT_EQ(text(f, "call"), "worker") << id;
        EXPECT_EQ(number(f, "code"), 8) << id;
    }
    EXPECT_EQ(text(failures["C:\\docs\\crash.html"], "text"),
              "the worker process reading it was killed by signal 6 (Aborted)");
    EXPECT_EQ(text(failures["C:\\docs\\killed.html"], "text"),
              "the worker process reading it was killed by signal 9 (Killed)");
    EXPECT_EQ(text(failures["C:\\docs\\hang.html"], "text"),
              "no answer within 3 s: the worker process reading it was stopped");
    JsonObject s = hosttest::of_type(hosttest::parse_json_lines(r.out), "summary").at(0);
    EXPECT_EQ(number(s, "read"), 40);
    EXPECT_EQ(number(s, "failed"), 3);
    // Nothing read before a worker went was lost with it.
    EXPECT_EQ(indexed(db("index")), expected);
    // The filters the stopped workers ran are gone with them.
    EXPECT_TRUE(gone(hang_));
    EXPECT_TRUE(gone(killed_));

    // The next crawl tries the three again (and the plain text says why).
    unlink(worker_file.c_str());
    put("docs/killed.html", "kvxcommon no longer special\n", kOld + 10);
    expected.insert("C:\\docs\\killed.html");
    RunResult again = hosttest::kvxhost({"crawl", "--db", db("index"), "--jobs", "2",
                                         "--doc-timeout", "3"});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("kvxhost crawl: C:\\docs\\crash.html: not read: the worker process "
                             "reading it was killed by signal 6"),
              std::string::npos)
        << again.err;
    EXPECT_NE(again.out.find("1 read, 40 unchanged, 2 failed"), std::string::npos) << again.out;
    EXPECT_EQ(indexed(db("index")), expected);
    EXPECT_TRUE(gone(hang_));
}

TEST_F(JobsTest, WorkersEndWithTheCrawlHoweverItEnds) {
    use_test_filter();
    for (int i = 0; i < 10; ++i) put("doc" + std::to_string(i) + ".txt", "kvxcommon\n");
    put("hang.html", "kvxcommon HANGME\n");
    std::string index = db("index");
    Process p({KVX_HOST_PATH, "crawl", "--db", index, "--jobs", "3", "--doc-timeout", "600"});
    ASSERT_TRUE(eventually([&] { return !processes_with("sleep " + hang_).empty(); }, 60));
    EXPECT_GE(processes_with("crawl-worker --db " + index).size(), 1u);
    p.kill();
    p.wait();
    EXPECT_TRUE(eventually([&] { return processes_with("crawl-worker --db " + index).empty(); }, 10))
        << "workers outlived the crawl";
    // The filter the hanging worker ran has no crawl to clean up after it.
    for (pid_t orphan : processes_with("sleep " + hang_)) kill(orphan, SIGKILL);

    // The next crawl finds the index free, and completes it.
    RunResult r = hosttest::kvxhost({"crawl", "--db", index, "--jobs", "3", "--doc-timeout", "2"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.out.find(" 1 failed"), std::string::npos) << r.out;
    EXPECT_EQ(indexed(index).size(), 10u);
    EXPECT_TRUE(gone(hang_));

    // By hand the worker mode refuses to run.
    RunResult by_hand = hosttest::kvxhost({"crawl-worker", "--db", index});
    EXPECT_EQ(by_hand.status, 2);
    EXPECT_NE(by_hand.err.find("started by kvxhost crawl --jobs N"), std::string::npos);
}

TEST_F(JobsTest, JobsAndTimeLimitOutsideTheirRangeAreBadUsage) {
    for (const auto &bad : std::vector<std::vector<std::string>>{
             {"--jobs", "0"}, {"--jobs", "9"}, {"--jobs", "x"}, {"--doc-timeout", "0"}}) {
        std::vector<std::string> args = {"crawl", "--db", db("index")};
        args.insert(args.end(), bad.begin(), bad.end());
        RunResult r = hosttest::kvxhost(args);
        EXPECT_EQ(r.status, 2) << bad[0] << " " << bad[1];
        EXPECT_NE(r.err.find(bad[0]), std::string::npos) << r.err;
        EXPECT_FALSE(kvxtest::file_exists(db("index")));
    }
}

}  // namespace
