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
    void SetUp() override { hosttest::configure_plain(&env_, dir_.path()); }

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

// The bytes of `s` in hex, as kvxhost writes an identifier's id_hex.
std::string hex(const std::string &s) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += kDigits[c >> 4];
        out += kDigits[c & 0xF];
    }
    return out;
}

TEST_F(KvxhostJson, IdentifiersThatAreNotUtf8RoundTripThroughHex) {
    // Latin-1 names, a folder and a mail key among them: not UTF-8. JSON
    // shows each with U+FFFD in "id" and whole in "id_hex", and docs, read
    // and attrs take that back with --hex.
    const std::string folder = "gr\xfc\xdf";  // "grüß" in Latin-1
    const std::string file = "caf\xe9.txt";
    const std::string key = "k\xe9y@example.org";
    const std::string in = dir_ / folder;
    kvxtest::write_file(in + "/" + file, "un caf\xe9\n");
    kvxtest::write_file(dir_ / "plain/plain.txt", "plain\n");
    std::string h = "Date: Mon, 1 Jan 2024 10:00:00 +0000\nMessage-Id: <" + key +
                    ">\nSubject: Gr\xfc\xdf" "e\n";
    kvxtest::write_file(in + "/box.rmail",
                        hosttest::babyl({h + "*** EOOH ***\n" + h + "\nthe message body\n"}));

    const std::string group = "C:\\" + folder + "\\";
    const std::string fffd = "\xef\xbf\xbd";
    struct Case {
        std::string group;     // listed with --hex
        std::string id;        // the document's identifier, bytes as they are
        std::string readable;  // what "id" shows
        std::string title;     // Latin-1 taken as such
        std::string content;   // a part of what read delivers
    };
    const std::vector<Case> cases = {
        {group, group + file, "C:\\gr" + fffd + fffd + "\\caf" + fffd + ".txt",
         "caf\xc3\xa9.txt", "un caf\xe9\n"},
        {"C:\\plain\\", "C:\\plain\\plain.txt", "", "plain.txt", "plain\n"},
        {group + "box.rmail\\", group + "box.rmail\\" + key,
         "C:\\gr" + fffd + fffd + "\\box.rmail\\k" + fffd + "y@example.org",
         "Gr\xc3\xbc\xc3\x9f" "e", "\nthe message body"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(hex(c.id));
        kvxtest::RunResult r = hosttest::kvxhost({"docs", "--json", "--hex", hex(c.group)});
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 0) << r.err;
        const JsonObject *entry = nullptr;
        auto listed = json_lines(r);
        for (const auto &o : listed)
            if (o.count("id_hex") ? text(o, "id_hex") == hex(c.id) : text(o, "id") == c.id)
                entry = &o;
        ASSERT_NE(entry, nullptr) << r.out;
        if (c.readable.empty()) {
            // A UTF-8 identifier has no id_hex, and --hex takes it all the same.
            EXPECT_EQ(entry->count("id_hex"), 0u);
            continue;
        }
        EXPECT_EQ(text(*entry, "id"), c.readable);
        EXPECT_EQ(text(*entry, "title"), c.title);

        r = hosttest::kvxhost({"read", "--hex", text(*entry, "id_hex")});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(c.content), std::string::npos) << r.out;

        r = hosttest::kvxhost({"attrs", "--json", "--hex", text(*entry, "id_hex")});
        EXPECT_EQ(r.status, 0) << r.err;
        auto answers = json_lines(r);
        ASSERT_EQ(answers.size(), 1u) << r.out;
        EXPECT_EQ(text(answers[0], "status"), "found");
        EXPECT_EQ(text(answers[0], "id"), c.readable);
        EXPECT_EQ(text(answers[0], "id_hex"), hex(c.id));
        EXPECT_EQ(text(answers[0], "name"), c.title);
    }
    // The identifiers given in hex must be hex, and hold no NUL byte.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"read", "--hex", "433a5"},
          std::vector<std::string>{"read", "--hex", "433a5g"},
          std::vector<std::string>{"read", "--hex", "433a5c00"},
          std::vector<std::string>{"docs", "--hex", "00"},
          std::vector<std::string>{"attrs", "--hex", "433a5c", "xy"}}) {
        kvxtest::RunResult r = hosttest::kvxhost(args);
        EXPECT_EQ(r.status, 2) << args.back();
        EXPECT_EQ(r.out, "") << args.back();
    }
}

}  // namespace
