// Random and mutated mailboxes and index files through the builder and the
// readers, with a fixed seed and a bounded number of rounds: every call ends,
// every record the builder writes describes a range inside the mailbox that
// starts right after an "*** EOOH ***" line, and passing lines by in bulk
// changes nothing the builder writes or prints.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "mailindex/rmail.h"
#include "mailindex/rmailidx.h"
#include "tests/mailindex/mail_test_util.h"

using namespace mailtest;

namespace {

class Fuzzer {
public:
    explicit Fuzzer(uint32_t seed) : rng_(seed) {}

    std::string mailbox() {
        std::string s = pick(8) == 0 ? "junk" : (pick(2) ? "BABYL OPTIONS:" : "babyl options: x");
        int lines = static_cast<int>(pick(120));
        for (int i = 0; i < lines; ++i) s += line_end() + line();
        if (pick(2)) s += line_end();
        if (pick(2)) s += "\x1f";
        return s;
    }

    // Messages of the mailbox moved, dropped, doubled or edited.
    std::string mutate(const std::string &box) {
        std::string s = box;
        int edits = 1 + static_cast<int>(pick(4));
        for (int e = 0; e < edits && !s.empty(); ++e) {
            size_t at = pick(static_cast<uint32_t>(s.size()));
            switch (pick(5)) {
                case 0: s[at] = static_cast<char>(rng_()); break;
                case 1: s.erase(at, pick(200)); break;
                case 2: s.insert(at, line_end() + line() + line_end()); break;
                case 3: {
                    size_t from = pick(static_cast<uint32_t>(s.size()));
                    s.insert(at, s.substr(from, pick(400)));
                    break;
                }
                default: s.insert(at, "\n\x1f\x0c\n1,,\n" + line() + "\n*** EOOH ***\n" + line());
            }
        }
        return s;
    }

    std::string mutate_index(const std::string &idx) {
        std::string s = idx;
        switch (pick(4)) {
            case 0:
                for (int i = 0; i < 3 && !s.empty(); ++i) {
                    s[pick(static_cast<uint32_t>(s.size()))] = static_cast<char>(rng_());
                }
                break;
            case 1: if (!s.empty()) s.resize(pick(static_cast<uint32_t>(s.size()))); break;
            case 2: for (int i = 0; i < 40; ++i) s += static_cast<char>(rng_()); break;
            default: s += raw_header(static_cast<int16_t>(rng_()), static_cast<int16_t>(rng_()));
        }
        return s;
    }

    std::string key() { return "k" + std::to_string(pick(6)); }
    uint32_t pick(uint32_t n) { return n ? rng_() % n : 0; }

private:
    std::string line_end() { return pick(3) == 0 ? "\r\n" : "\n"; }
    std::string line() {
        static const char *const kDates[] = {"Tue, 3 Mar 1998 14:05:09 +0100", "3 Mar 98 14:05",
                                             "garbage", "", "Mar 3 1:2 1999"};
        switch (pick(16)) {
            case 0: case 1: return "\x1f\x0c";
            case 2: return "\x1f";
            case 3: return "1,,";
            case 4: case 5: return pick(4) ? "*** EOOH ***" : "*** eooh ***";
            case 6: return "Message-Id: <" + key() + ">";
            case 7: return "Subject: " + std::string(pick(300), 's');
            case 8: return std::string("Date: ") + kDates[pick(5)];
            case 9: return "das ist es, the end";
            case 10: return std::string(pick(3000), 'w');
            case 11: return std::string("a\0b", 3);
            case 12: return "\x1f\x0cjunk";
            case 13: {
                std::string r;
                for (uint32_t i = pick(40); i > 0; --i) r += static_cast<char>(rng_());
                return r;
            }
            default: return "";
        }
    }
    std::mt19937 rng_;
};

// One build, lines passed by in bulk or each handed to the rules: its
// result, what it printed and the index afterwards.
struct BuildResult {
    int rc;
    std::string printed;
    std::string index;  // "-" when there is none
    bool operator==(const BuildResult &o) const {
        return rc == o.rc && printed == o.printed && index == o.index;
    }
};

BuildResult build_once(const MailFolder &folder, bool bulk) {
    const std::string stamp = ts(2024, 1, 1, 0, 0, 0);
    const bool before = kvx::set_bulk_line_passing(bulk);
    BuildResult r;
    {
        StdoutCapture capture;
        r.rc = kvx::build_mail_index(kGroup, reinterpret_cast<const uint8_t *>(stamp.data()));
        r.printed = capture.text();
    }
    kvx::set_bulk_line_passing(before);
    r.index = kvxtest::file_exists(folder.index()) ? kvxtest::read_file(folder.index()) : "-";
    return r;
}

// Builds with stdout captured, once handing every line to the rules and
// once passing lines by in bulk, from the same previous index: the two give
// the same result, lines and index. Checks what the builder wrote.
int build_and_check(const MailFolder &folder, const std::string &box, bool check_language) {
    kvxtest::write_file(folder.fs(), box);
    const bool had_index = kvxtest::file_exists(folder.index());
    const std::string previous = had_index ? kvxtest::read_file(folder.index()) : "";
    const time_t previous_time = had_index ? kvxtest::get_mtime(folder.index()) : 0;
    const BuildResult each = build_once(folder, false);
    if (had_index) {
        kvxtest::write_file(folder.index(), previous);
        kvxtest::set_mtime(folder.index(), previous_time);
    } else {
        std::remove(folder.index().c_str());
    }
    const BuildResult bulk = build_once(folder, true);
    EXPECT_TRUE(bulk == each) << "rc " << bulk.rc << "/" << each.rc << ", printed\n"
                              << bulk.printed << "\ninstead of\n" << each.printed;
    const int rc = bulk.rc;
    EXPECT_TRUE(rc == 0 || rc == 1);
    EXPECT_FALSE(kvxtest::file_exists(folder.fs("inbox.rmail.rdx.new")));
    if (rc != 0) return rc;
    int last = 0;
    for (const auto &r : records(kGroup, &last)) {
        EXPECT_GE(r.content_offset, 13);
        EXPECT_GE(r.content_length, 0);
        EXPECT_LE(static_cast<size_t>(r.content_offset) + r.content_length, box.size());
        EXPECT_EQ(box[static_cast<size_t>(r.content_offset) - 1], '\n');
        EXPECT_LE(r.key_length, 259);
        EXPECT_LE(r.subject_length, 259);
        EXPECT_EQ(r.key.size(), static_cast<size_t>(r.key_length));
        if (check_language) {
            EXPECT_TRUE(r.language == 'd' || r.language == 'e' || r.language == '?');
        }
    }
    EXPECT_EQ(last, 18);
    return rc;
}

// Walks and searches an index of any content; every call must end.
void read_anything(const MailFolder &folder, Fuzzer &f) {
    const std::string bytes = kvxtest::read_file(folder.index());
    kvx::IndexStream s;
    kvx::MailIndexRecord r;
    int rc = kvx::open_mail_index(kGroup, &s, &r);
    size_t steps = 0;
    while (rc == 0) {
        ASSERT_LE(++steps, bytes.size() / 32 + 1);
        rc = kvx::read_mail_index_record(s.get(), &r);
    }
    EXPECT_TRUE(rc == 1 || rc == 18);
    if (s) {
        s->seek(0, SEEK_SET);
        for (int i = 0; i < 4; ++i) kvx::find_mail_index_record(s.get(), f.key().c_str(), &r);
    }
    kvx::close_mail_index(&s);
    kvx::lookup_mail_index_record("C:\\inbox.rmail", f.key().c_str(), &r);
}

}  // namespace

TEST(Fuzz, RandomAndMutatedMailboxesAndIndexes) {
    Fuzzer f(0x5eed);
    MailFolder folder;
    time_t t = 1700000000;
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::remove(folder.index().c_str());
        std::string box = f.mailbox();
        kvxtest::write_file(folder.fs(), box);
        kvxtest::set_mtime(folder.fs(), t);
        build_and_check(folder, box, true);
        kvxtest::set_mtime(folder.fs(), t);
        // Refreshes: of a changed mailbox, and over a damaged previous index.
        for (int step = 0; step < 3; ++step) {
            bool damaged = step == 2 && kvxtest::file_exists(folder.index());
            if (damaged) {
                kvxtest::write_file(folder.index(),
                                    f.mutate_index(kvxtest::read_file(folder.index())));
                read_anything(folder, f);
            }
            if (kvxtest::file_exists(folder.index())) kvxtest::set_mtime(folder.index(), t);
            box = f.mutate(box);
            t += 10;
            kvxtest::write_file(folder.fs(), box);
            kvxtest::set_mtime(folder.fs(), t);
            build_and_check(folder, box, !damaged);
            if (kvxtest::file_exists(folder.index())) read_anything(folder, f);
        }
        // Random bytes as an index.
        std::string junk;
        for (uint32_t i = f.pick(300); i > 0; --i) junk += static_cast<char>(f.pick(256));
        kvxtest::write_file(folder.index(), junk);
        read_anything(folder, f);
    }
}
