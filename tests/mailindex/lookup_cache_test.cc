// The lookup cache of the index readers against the plain forward search:
// random and damaged index files, keys present and absent, the index
// replaced or edited between lookups, and the fallbacks when the cache
// cannot hold a file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "mailindex/key_table.h"
#include "mailindex/lookup_cache.h"
#include "mailindex/rmail.h"
#include "tests/mailindex/mail_test_util.h"
#include "tests/support/fault_platform.h"

using namespace mailtest;
using kvx::MailIndexRecord;

namespace {

const char kMailbox[] = "C:\\inbox.rmail";

// What a lookup gave, all of it, for comparing two lookups.
struct Answer {
    int rc = 0;
    std::string header, key, subject;
    bool operator==(const Answer &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Answer &a) {
    return os << "rc " << a.rc << " key <" << a.key << "> subject <" << a.subject << ">";
}

Answer answer_of(int rc, const MailIndexRecord &r) {
    Answer a;
    a.rc = rc;
    if (rc != 0) return a;
    uint8_t h[32];
    kvx::encode_record_header(r, h);
    a.header.assign(reinterpret_cast<char *>(h), 32);
    a.key = r.key;
    a.subject = r.subject;
    return a;
}

Answer cached(const char *key) {
    MailIndexRecord r;
    int rc = kvx::lookup_mail_index_record(kMailbox, key, &r);
    return answer_of(rc, r);
}

// The specified search: open, search forward from the start, close.
Answer plain(const std::string &file, const char *key) {
    auto stream = kvx::File::open(file.c_str(), kvx::File::Mode::read);
    if (!stream) return Answer{1, "", "", ""};
    MailIndexRecord r;
    int rc = kvx::find_mail_index_record(stream.get(), key, &r);
    return answer_of(rc, r);
}

void set_mtime_ns(const std::string &path, time_t sec, long nsec) {
    struct timespec t[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

ino_t inode_of(const std::string &path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_ino;
}

// Writes under another name and renames, as the builder does: a new inode.
void replace_by_rename(const std::string &path, const std::string &bytes) {
    kvxtest::write_file(path + ".tmp", bytes);
    ASSERT_EQ(rename((path + ".tmp").c_str(), path.c_str()), 0);
}

// Writes into the existing file without making a new one.
void rewrite_in_place(const std::string &path, const std::string &bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

class IndexGenerator {
public:
    explicit IndexGenerator(uint32_t seed) : rng_(seed) {}
    uint32_t pick(uint32_t n) { return n ? static_cast<uint32_t>(rng_() % n) : 0; }

    // A key from a small pool, so that keys repeat, share lengths, and
    // differ only in letter case.
    std::string key() {
        switch (pick(6)) {
            case 0: return "";
            case 1: return std::string(1 + pick(300), 'k');
            case 2: return "M" + std::to_string(pick(30)) + "@x";
            default: return "m" + std::to_string(pick(30)) + "@x";
        }
    }

    // Records, then perhaps damage: `keys` gets every key written, also
    // those behind the damage.
    std::string index(std::vector<std::string> *keys) {
        std::string bytes;
        size_t n = pick(60);
        for (size_t i = 0; i < n; ++i) {
            std::string k = key();
            keys->push_back(k);
            bytes += index_record(k, std::string(pick(120), static_cast<char>('a' + pick(26))),
                                  "de?"[pick(3)], static_cast<int32_t>(rng_()),
                                  static_cast<int32_t>(rng_()));
        }
        switch (pick(6)) {
            case 0:  // cut anywhere
                bytes.resize(pick(static_cast<uint32_t>(bytes.size()) + 1));
                break;
            case 1: {  // a corrupt header in the chain, records behind it
                std::string tail;
                for (int i = 0; i < 3; ++i) {
                    keys->push_back(key());
                    tail += index_record(keys->back(), "behind");
                }
                bytes += (pick(2) ? raw_header(-1 - static_cast<int>(pick(5)), 0)
                                  : raw_header(0, -1 - static_cast<int>(pick(300)))) + tail;
                break;
            }
            case 2:  // lengths past the end
                bytes += raw_header(static_cast<int>(pick(32768)), static_cast<int>(pick(32768)));
                break;
            case 3:  // random bytes anywhere
                for (int i = 0; i < 4 && !bytes.empty(); ++i)
                    bytes[pick(static_cast<uint32_t>(bytes.size()))] = static_cast<char>(rng_());
                break;
            default: break;
        }
        return bytes;
    }

private:
    std::mt19937 rng_;
};

class LookupCache : public ::testing::Test {
protected:
    void SetUp() override { kvx::clear_lookup_cache(); }
    void TearDown() override {
        kvx::set_lookup_cache_budget(0);
        kvx::clear_lookup_cache();
    }
    void expect_same(const char *key, const std::string &what) {
        EXPECT_EQ(cached(key), plain(folder_.index(), key)) << what << ", key <" << key << ">";
    }
    MailFolder folder_;
};

}  // namespace

TEST_F(LookupCache, AnswersAsTheForwardSearchOnRandomAndDamagedIndexes) {
    IndexGenerator g(0xCAC4E);
    const std::string file = folder_.index();
    struct timespec last = {1700000000, 0};
    // With the default budget every index is held whole; with a small one
    // most are held as key tables, made from the file or from its bytes.
    for (int round = 0; round < 600; ++round) {
        if (round % 300 == 0) kvx::set_lookup_cache_budget(round == 0 ? 0 : 1024);
        std::vector<std::string> keys;
        std::string bytes = g.index(&keys);
        for (int i = 0; i < 5; ++i) keys.push_back(g.key());  // mostly absent
        // A rename brings a new inode, so it may keep the time of the file
        // it replaces to the nanosecond; a write into the file gets another
        // time, often in the same second.
        const bool existed = kvxtest::file_exists(file);
        struct timespec next = {last.tv_sec + (g.pick(4) == 0 ? 1 : 0), round + 1};
        if (g.pick(2) && existed) {
            replace_by_rename(file, bytes);
            if (g.pick(2)) next = last;
        } else if (existed) {
            rewrite_in_place(file, bytes);
        } else {
            kvxtest::write_file(file, bytes);
        }
        set_mtime_ns(file, next.tv_sec, next.tv_nsec);
        last = next;
        const std::string what = "round " + std::to_string(round) +
                                 (round < 300 ? "" : ", small budget");
        for (int pass = 0; pass < 2; ++pass) {
            for (const auto &k : keys) expect_same(k.c_str(), what);
        }
        if (::testing::Test::HasFailure()) return;
    }
}

TEST_F(LookupCache, SeesEveryChangeOfTheIndexFile) {
    const std::string file = folder_.index();
    const std::string one = index_record("a@x", "first") + index_record("b@x", "one");
    const std::string two = index_record("a@x", "first") + index_record("b@x", "two");
    ASSERT_EQ(one.size(), two.size());
    enum class Change { in_place, renamed, removed };
    struct Case {
        const char *what;
        Change change;
        std::string bytes;
        long nsec;            // the time afterwards, in the same second
        const char *subject;  // of b@x afterwards, "" when not found
    } cases[] = {
        {"same size, same second, other nanoseconds", Change::in_place, two, 2, "two"},
        // Only the status-change time tells this one.
        {"same size, time put back to the nanosecond", Change::in_place, two, 1, "two"},
        {"renamed over, same size and time to the nanosecond", Change::renamed, two, 1, "two"},
        {"grown, time kept", Change::in_place, one + index_record("c@x", "c"), 1, "one"},
        {"cut short, time kept", Change::in_place, one.substr(0, one.size() - 1), 1, ""},
        {"removed", Change::removed, "", 1, ""},
    };
    time_t second = 1700000000;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a file the cache has not seen.
        ++second;
        kvxtest::write_file(file, one);
        set_mtime_ns(file, second, 1);
        ASSERT_EQ(cached("b@x").subject, "one");
        ASSERT_EQ(cached("b@x").subject, "one");  // from the cache now
        const ino_t before = inode_of(file);
        switch (c.change) {
            case Change::in_place: rewrite_in_place(file, c.bytes); break;
            case Change::renamed: replace_by_rename(file, c.bytes); break;
            case Change::removed: ASSERT_EQ(unlink(file.c_str()), 0); break;
        }
        if (c.change != Change::removed) {
            set_mtime_ns(file, second, c.nsec);
            EXPECT_EQ(inode_of(file) != before, c.change == Change::renamed);
        }
        Answer got = cached("b@x");
        EXPECT_EQ(got.rc, *c.subject ? 0 : 1);
        EXPECT_EQ(got.subject, c.subject);
        EXPECT_EQ(got, plain(file, "b@x"));
        EXPECT_EQ(cached("c@x"), plain(file, "c@x"));
    }
}

TEST_F(LookupCache, ReadsAnUnchangedIndexOnceAndQueriesItsStatusEveryTime) {
    std::string bytes;
    for (int i = 0; i < 500; ++i) bytes += index_record("m" + std::to_string(i) + "@x", "s");
    bytes += index_record("m7@x", "a later duplicate");
    kvxtest::write_file(folder_.index(), bytes);
    kvxtest::FaultPlatform fp;
    EXPECT_EQ(cached("m0@x").rc, 0);
    const int reads = fp.calls(kvxtest::Op::read_file);
    EXPECT_GT(reads, 0);
    for (int i = 499; i >= 0; --i) {
        std::string key = "m" + std::to_string(i) + "@x";
        ASSERT_EQ(cached(key.c_str()).key, key);
    }
    EXPECT_EQ(cached("m7@x").subject, "s");  // the first record with the key
    EXPECT_EQ(cached("m500@x").rc, 1);
    EXPECT_EQ(fp.calls(kvxtest::Op::read_file), reads);
    EXPECT_EQ(fp.calls(kvxtest::Op::open_file), 1);
    EXPECT_EQ(fp.calls(kvxtest::Op::stat_path), 503);
    EXPECT_EQ(kvx::lookup_cache_entries(), 1u);
    // An index whose status changed (a new mode, say, that may forbid
    // reading it) is opened again, and not answered from memory when that
    // fails.
    ASSERT_EQ(chmod(folder_.index().c_str(), 0400), 0);
    fp.fail(kvxtest::Op::open_file, 1, EACCES);
    EXPECT_EQ(cached("m1@x").rc, 1);
    EXPECT_EQ(cached("m1@x").rc, 0);
    // Its status unknown, the index is opened as without the cache.
    fp.fail(kvxtest::Op::stat_path, 1, EIO);
    fp.fail(kvxtest::Op::open_file, 1, EACCES);
    EXPECT_EQ(cached("m1@x").rc, 1);
}

TEST_F(LookupCache, FallsBackToThePlainSearchWhenItCannotHoldTheIndex) {
    std::string bytes;
    for (int i = 0; i < 200; ++i) bytes += index_record("m" + std::to_string(i) + "@x", "s");
    kvxtest::write_file(folder_.index(), bytes);
    struct Case {
        const char *what;
        kvxtest::Op op;
        int nth;
        bool sticky;
        size_t budget = 0;  // 0: the default
    } cases[] = {
        {"file memory refused", kvxtest::Op::allocate, 1, true},
        {"table memory refused", kvxtest::Op::allocate, 2, false},
        // The first status is the open's own check that the index is a regular file.
        {"status refused", kvxtest::Op::fstat_file, 2, false},
        {"status after the read refused", kvxtest::Op::fstat_file, 3, false},
        {"read failed", kvxtest::Op::read_file, 1, false},
        // A budget smaller than the file: its key table is made by a walk
        // of the file through a stream of its own.
        {"walk not opened", kvxtest::Op::open_file, 2, false, 5000},
        {"walk's status refused", kvxtest::Op::fstat_file, 2, false, 5000},
        {"status after the walk refused", kvxtest::Op::fstat_file, 3, false, 5000},
        {"walk's read failed", kvxtest::Op::read_file, 1, false, 5000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        kvx::set_lookup_cache_budget(c.budget);
        ASSERT_LT(c.budget, bytes.size());
        const Answer expected = plain(folder_.index(), "m150@x");
        ASSERT_EQ(expected.rc, 0);
        {
            kvxtest::FaultPlatform fp;
            fp.fail(c.op, c.nth, c.op == kvxtest::Op::allocate ? ENOMEM : EIO, c.sticky);
            EXPECT_EQ(cached("m150@x"), expected);
            EXPECT_EQ(cached("m150@x"), expected);
            EXPECT_EQ(cached("nope").rc, 1);
        }
        // Nothing half-made stays behind: the next lookups fill the cache.
        EXPECT_EQ(cached("m3@x").rc, 0);
        EXPECT_EQ(kvx::lookup_cache_entries(), 1u);
        if (c.budget) {
            EXPECT_EQ(kvx::lookup_cache_bytes(), 200 * kvx::KeyTable::kBytesPerRecord);
        }
    }
}

TEST_F(LookupCache, StaysWithinItsBudgetAndEntryCount) {
    // Six mailboxes of 100 records; the budget holds three of their indexes.
    std::vector<std::string> boxes;
    size_t one_index = 0;
    for (int b = 0; b < 6; ++b) {
        std::string bytes;
        for (int i = 0; i < 100; ++i) {
            bytes += index_record("k" + std::to_string(i), "box " + std::to_string(b));
        }
        boxes.push_back("C:\\box" + std::to_string(b) + ".rmail");
        kvxtest::write_file(folder_.fs("box" + std::to_string(b) + ".rmail.rdx"), bytes);
        one_index = bytes.size() + 256 * 8;  // the file and its table of 256 slots
    }
    const size_t budget = 3 * one_index + 10;
    kvx::set_lookup_cache_budget(budget);
    std::mt19937 rng(3);
    for (int step = 0; step < 400; ++step) {
        size_t b = rng() % boxes.size();
        std::string key = "k" + std::to_string(rng() % 120);
        MailIndexRecord r;
        int rc = kvx::lookup_mail_index_record(boxes[b].c_str(), key.c_str(), &r);
        ASSERT_EQ(rc, std::stoi(key.substr(1)) < 100 ? 0 : 1) << key;
        if (rc == 0) {
            ASSERT_EQ(r.subject, "box " + std::to_string(b));
        }
        ASSERT_LE(kvx::lookup_cache_bytes(), budget);
        ASSERT_LE(kvx::lookup_cache_entries(), 3u);
    }
    kvx::set_lookup_cache_budget(0);
    for (const auto &box : boxes) {
        MailIndexRecord r;
        ASSERT_EQ(kvx::lookup_mail_index_record(box.c_str(), "k1", &r), 0);
    }
    EXPECT_EQ(kvx::lookup_cache_entries(), kvx::kLookupCacheEntries);

    // An index that the budget cannot hold with its hash table is kept as
    // its key table alone, 16 bytes a record, made from the one read of the
    // file; each lookup then opens the file once, searching nothing.
    auto six_lookups = [&] {
        MailIndexRecord r;
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(kvx::lookup_mail_index_record(boxes[0].c_str(), "k99", &r), 0);
            EXPECT_EQ(r.subject, "box 0");
            EXPECT_EQ(kvx::lookup_mail_index_record(boxes[0].c_str(), "k100", &r), 1);
        }
    };
    kvx::set_lookup_cache_budget(one_index - 100);
    {
        kvxtest::FaultPlatform fp;
        six_lookups();
        EXPECT_EQ(kvx::lookup_cache_bytes(), 100 * kvx::KeyTable::kBytesPerRecord);
        EXPECT_EQ(fp.calls(kvxtest::Op::allocate), 1);   // the one read of the file
        EXPECT_EQ(fp.calls(kvxtest::Op::open_file), 6);  // a probe each
    }
    // One whose key table the budget cannot hold either is searched plainly
    // every time, and is not walked again just to be refused.
    kvx::set_lookup_cache_budget(100 * kvx::KeyTable::kBytesPerRecord - 1);
    {
        kvxtest::FaultPlatform fp;
        six_lookups();
        EXPECT_EQ(kvx::lookup_cache_bytes(), 0u);
        EXPECT_EQ(fp.calls(kvxtest::Op::open_file), 1 + 6 * 2);  // one walk; a probe and a search each
    }
}

// Counts the bytes that reads of any kind bring.
class ReadBytes : public kvx::PlatformWrapper {
public:
    ReadBytes() : PlatformWrapper(kvx::posix_platform()) { previous_ = kvx::set_platform(this); }
    ~ReadBytes() override { kvx::set_platform(previous_); }
    long read_file(int fd, void *b, size_t n) override { return count(target_.read_file(fd, b, n)); }
    long read_file_at(int fd, void *b, size_t n, int64_t o) override {
        return count(target_.read_file_at(fd, b, n, o));
    }
    uint64_t bytes = 0;

private:
    long count(long r) {
        if (r > 0) bytes += static_cast<uint64_t>(r);
        return r;
    }
    kvx::Platform *previous_ = nullptr;
};

TEST_F(LookupCache, IndexLargerThanTheBudgetIsNeverSearchedFromItsStartAgain) {
    // Looking up every message of an index beyond the budget reads the file
    // while the key table is made, then for each lookup the record found
    // and nothing else: the reading grows with the messages, not with their
    // square.
    constexpr int kRecords = 5000;
    std::string bytes;
    std::vector<std::string> keys;
    std::vector<Answer> expected;  // each key's record, the first one with it
    uint64_t record_bytes = 0;     // of every record a lookup delivers
    for (int i = 0; i < kRecords; ++i) {
        keys.push_back("message." + std::to_string(i) + "@example.org");
        const std::string subject = "subject " + std::to_string(i);
        const std::string r = index_record(keys.back(), subject);
        MailIndexRecord record;
        kvx::decode_record_header(reinterpret_cast<const uint8_t *>(r.data()), &record);
        record.key = keys.back();
        record.subject = subject;
        expected.push_back(answer_of(0, record));
        record_bytes += r.size();
        bytes += r;
    }
    bytes += index_record(keys[17], "a later duplicate");
    kvxtest::write_file(folder_.index(), bytes);
    ASSERT_EQ(plain(folder_.index(), keys[17].c_str()), expected[17]);

    // Too small for the file, big enough for its key table.
    kvx::set_lookup_cache_budget(bytes.size() / 2);
    ASSERT_LT((kRecords + 1) * kvx::KeyTable::kBytesPerRecord, bytes.size() / 2);
    std::vector<size_t> order(keys.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(5));
    ReadBytes reads;
    for (size_t i : order) ASSERT_EQ(cached(keys[i].c_str()), expected[i]) << keys[i];
    EXPECT_EQ(cached("absent@example.org").rc, 1);
    // The walk reads the file twice, to count the records and to fill the
    // table; a lookup reads its record's header, key and subject.
    EXPECT_LE(reads.bytes, 2 * bytes.size() + record_bytes);
    EXPECT_EQ(kvx::lookup_cache_bytes(), (kRecords + 1) * kvx::KeyTable::kBytesPerRecord);
}
