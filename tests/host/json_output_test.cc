// kvxhost's --json output: stdout carries JSON objects alone, one a line,
// whatever the modules print meanwhile. kvxhost runs as a subprocess, as an
// administrator runs it, with a time limit.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "tests/host/host_test_util.h"
#include "tests/support/fixtures.h"

namespace {

using hosttest::JsonObject;
using hosttest::text;

class KvxhostJson : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("KVX_DRIVES", "C=" + dir_.path());
        env_.set("KVX_RC_FILENAME", std::nullopt);
        env_.set("KVX_IGNORE_EXT", std::nullopt);
        env_.set("KVX_HTML_FILTER", std::nullopt);
        env_.set("TZ", "UTC0");
    }

    // Every line of stdout as a JSON object, failing for any that is not one.
    static std::vector<JsonObject> json_lines(const kvxtest::RunResult &r) {
        std::vector<JsonObject> out;
        size_t start = 0;
        while (start < r.out.size()) {
            size_t end = r.out.find('\n', start);
            EXPECT_NE(end, std::string::npos) << "unterminated line: " << r.out.substr(start);
            if (end == std::string::npos) end = r.out.size();
            std::string line = r.out.substr(start, end - start);
            JsonObject o = hosttest::parse_json_object(line);
            EXPECT_FALSE(o.empty()) << "not a JSON object: " << line;
            out.push_back(o);
            start = end + 1;
        }
        return out;
    }

    kvxtest::TempDir dir_;
    kvxtest::EnvGuard env_;
};

// A message whose first Date line the index builder cannot parse: it says so
// on stdout and takes the next one.
std::string oddly_dated(const std::string &key) {
    std::string h = "Date: sometime soon\nDate: Mon, 1 Jan 2024 10:00:00 +0000\n"
                    "Message-Id: <" + key + ">\nSubject: Oddly dated\n";
    return h + "*** EOOH ***\n" + h + "\nbody of " + key + "\n";
}

TEST_F(KvxhostJson, DocsJsonKeepsTheIndexBuildersLinesOffStdout) {
    // Built from scratch, the builder reports the date; refreshed after a
    // message was added, it reports the message it did not find before.
    // Without --json its lines stay on stdout with the listing.
    for (bool json : {true, false}) {
        SCOPED_TRACE(json ? "--json" : "plain");
        std::string name = json ? "json.rmail" : "plain.rmail";
        std::string box = dir_ / name;
        std::string group = "C:\\" + name + "\\";
        std::vector<std::string> messages = {oddly_dated("one@example.org")};
        kvxtest::write_file(box, hosttest::babyl(messages));
        kvxtest::set_mtime(box, 1700000000);
        std::vector<std::string> args = {"docs", group, "--capacity", "80"};
        if (json) args.push_back("--json");

        struct Round {
            std::string builder_line;
            std::set<std::string> ids;
        };
        const std::vector<Round> rounds = {
            {"Date <sometime soon> not parsable!\n", {group + "one@example.org"}},
            {"mail <two@example.org> not found!\n",
             {group + "one@example.org", group + "two@example.org"}},
        };
        for (const auto &round : rounds) {
            if (&round != &rounds.front()) {
                messages.push_back(oddly_dated("two@example.org"));
                kvxtest::write_file(box, hosttest::babyl(messages));
                kvxtest::set_mtime(box, 1700000100);
            }
            kvxtest::RunResult r = hosttest::kvxhost(args);
            ASSERT_FALSE(r.timed_out);
            EXPECT_EQ(r.status, 0) << r.err;
            if (json) {
                std::set<std::string> ids;
                for (const auto &o : json_lines(r)) ids.insert(text(o, "id"));
                EXPECT_EQ(ids, round.ids) << r.out;
                EXPECT_NE(r.err.find(round.builder_line), std::string::npos) << r.err;
            } else {
                EXPECT_NE(r.out.find(round.builder_line), std::string::npos) << r.out;
                EXPECT_EQ(r.err, "");
            }
        }
    }
}

}  // namespace
