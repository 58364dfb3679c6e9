// The refresh's in-memory search of the previous index against the forward
// search on a stream, as the builder would run it: search from the resume
// position, on a hit resume after the record, on a miss go back to it.
#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "frame/file.h"
#include "mailindex/prev_index.h"
#include "tests/mailindex/mail_test_util.h"
#include "tests/support/fault_platform.h"

using namespace mailtest;

namespace {

// The builder's look-ups done on a stream with find_mail_index_record.
class StreamLookups {
public:
    explicit StreamLookups(const std::string &path)
        : f_(kvx::File::open(path.c_str(), kvx::File::Mode::read)) {}
    int find(const char *key, kvx::MailIndexRecord *r) {
        int rc = kvx::find_mail_index_record(f_.get(), key, r);
        if (rc == 0) {
            resume_ = f_->tell();
        } else {
            f_->seek(resume_, SEEK_SET);
        }
        return rc;
    }

private:
    std::unique_ptr<kvx::File> f_;
    int64_t resume_ = 0;
};

void expect_same(const kvx::MailIndexRecord &a, const kvx::MailIndexRecord &b) {
    EXPECT_EQ(a.key, b.key);
    EXPECT_EQ(a.subject, b.subject);
    EXPECT_EQ(a.key_length, b.key_length);
    EXPECT_EQ(a.subject_length, b.subject_length);
    EXPECT_EQ(a.language, b.language);
    EXPECT_EQ(bytes8(a.message_date), bytes8(b.message_date));
    EXPECT_EQ(bytes8(a.indexed_at), bytes8(b.indexed_at));
    EXPECT_EQ(a.content_offset, b.content_offset);
    EXPECT_EQ(a.content_length, b.content_length);
}

// Hashes that make distinct keys share one: every key the same, or keys of
// one length the same.
uint64_t one_hash(const char *, size_t) { return 42; }
uint64_t length_hash(const char *, size_t n) { return n; }

// Installs a key hash while it lives.
class KeyHashScope {
public:
    explicit KeyHashScope(kvx::PreviousIndex::KeyHash h)
        : previous_(kvx::PreviousIndex::set_key_hash(h)) {}
    ~KeyHashScope() { kvx::PreviousIndex::set_key_hash(previous_); }

private:
    kvx::PreviousIndex::KeyHash previous_;
};

// The two ways to load: the stream kept for reading records on a hash hit,
// or the bytes read into memory from a stream the caller keeps.
bool load(kvx::PreviousIndex *p, const std::string &path, bool keep_stream) {
    auto f = kvx::File::open(path.c_str(), kvx::File::Mode::read);
    if (!f) return false;
    return keep_stream ? p->load(std::move(f)) : p->load(f.get());
}

}  // namespace

TEST(PreviousIndex, AnswersAsTheForwardSearchOnRandomIndexes) {
    std::mt19937 rng(4711);
    kvxtest::TempDir dir;
    const std::vector<std::string> keys = {"a", "b", "ab", "ba", "abc", "", "A", "xyz", "a@b"};
    const kvx::PreviousIndex::KeyHash hashes[] = {nullptr, one_hash, length_hash};
    for (int round = 0; round < 600; ++round) {
        const bool keep_stream = round % 2 == 0;
        KeyHashScope hash(hashes[(round / 2) % 3]);
        // Some indexes larger than the window, so that lookups move it.
        const size_t subject_size = round % 5 == 0 ? 9000 : 0;
        // Records from a small key set, so keys repeat; sometimes a damaged
        // record, a cut-short tail or random bytes.
        std::string file;
        int n = static_cast<int>(rng() % 12);
        for (int i = 0; i < n; ++i) {
            const std::string &k = keys[rng() % keys.size()];
            std::string subject = "s" + std::to_string(i) + std::string(subject_size, 'x');
            switch (rng() % 20) {
                case 0: file += raw_header(-static_cast<int>(rng() % 3 + 1), 0); break;
                case 1: file += raw_header(0, -1); break;
                case 2: file += index_record(k, subject, 'e', i, i, std::string(8, 'd'),
                                             std::string(8, 'i'), kActual,
                                             static_cast<int>(rng() % 40)); break;
                case 3: for (int j = 0; j < 10; ++j) file += static_cast<char>(rng()); break;
                default:
                    file += index_record(k, subject, "de?"[rng() % 3], i * 10, i,
                                         std::string(8, static_cast<char>('0' + i)),
                                         std::string(8, static_cast<char>('a' + i)));
            }
        }
        if (rng() % 4 == 0 && !file.empty()) file.resize(rng() % file.size());
        std::string path = kvxtest::write_file(dir / "i.rdx", file);

        StreamLookups reference(path);
        kvx::PreviousIndex memory;
        ASSERT_TRUE(load(&memory, path, keep_stream));
        for (int q = 0; q < 30; ++q) {
            const std::string &k = keys[rng() % keys.size()];
            SCOPED_TRACE("round " + std::to_string(round) + " query " + std::to_string(q) +
                         " key '" + k + "'" + (keep_stream ? " from the file" : " in memory"));
            kvx::MailIndexRecord want, got;
            int rc_want = reference.find(k.c_str(), &want);
            int rc_got = memory.find(k.c_str(), &got);
            ASSERT_EQ(rc_got, rc_want);
            if (rc_want == 0) expect_same(got, want);
        }
    }
}

TEST(PreviousIndex, MissLeavesTheResumePositionAlone) {
    kvxtest::TempDir dir;
    std::string path = kvxtest::write_file(
        dir / "i.rdx", index_record("a", "1") + index_record("b", "2") + index_record("c", "3") +
                           index_record("a", "4"));
    for (bool keep_stream : {true, false}) {
        SCOPED_TRACE(keep_stream ? "from the file" : "in memory");
        kvx::PreviousIndex p;
        ASSERT_TRUE(load(&p, path, keep_stream));
        EXPECT_EQ(p.record_count(), 4u);
        kvx::MailIndexRecord r;
        ASSERT_EQ(p.find("b", &r), 0);
        EXPECT_EQ(p.find("zz", &r), 1);
        EXPECT_EQ(p.find("b", &r), 1);  // only once
        ASSERT_EQ(p.find("a", &r), 0);  // the second "a", after "b"
        EXPECT_EQ(r.subject, "4");
        EXPECT_EQ(p.find("c", &r), 1);  // "c" stands before the last hit
    }
}

// Every key sharing one hash: a search reads the records of that hash from
// the resume position on until one holds the key, and only those.
TEST(PreviousIndex, KeysSharingAHashAreToldApartByTheRecords) {
    kvxtest::TempDir dir;
    std::string file;
    for (int i = 0; i < 50; ++i) file += index_record("k" + std::to_string(i), "s" + std::to_string(i));
    file += index_record("k7", "again");
    std::string path = kvxtest::write_file(dir / "i.rdx", file);
    KeyHashScope hash(one_hash);
    kvx::PreviousIndex p;
    ASSERT_TRUE(load(&p, path, true));
    kvx::MailIndexRecord r;
    ASSERT_EQ(p.find("k7", &r), 0);
    EXPECT_EQ(r.subject, "s7");
    ASSERT_EQ(p.find("k7", &r), 0);  // the later record with the same key
    EXPECT_EQ(r.subject, "again");
    EXPECT_EQ(p.find("k8", &r), 1);  // before the resume position now
    EXPECT_EQ(p.find("k50", &r), 1);
}

// What stays in memory: 16 bytes per record and one window of the file,
// however long the records' strings are; a record is read from the file
// when a search compares it.
TEST(PreviousIndex, HoldsSixteenBytesPerRecordAndReadsRecordsOnAHit) {
    kvxtest::TempDir dir;
    std::string file;
    const int records = 5000;
    for (int i = 0; i < records; ++i)
        file += index_record("<" + std::to_string(i) + "@example.org>", std::string(200, 's'));
    ASSERT_GT(file.size(), 1000000u);
    std::string path = kvxtest::write_file(dir / "i.rdx", file);
    kvx::PreviousIndex p;
    ASSERT_TRUE(load(&p, path, true));
    EXPECT_EQ(p.record_count(), static_cast<size_t>(records));
    EXPECT_LE(p.memory_bytes(), 16u * records + kvx::PreviousIndex::kWindow);

    kvxtest::FaultPlatform fp;
    kvx::MailIndexRecord r;
    ASSERT_EQ(p.find("<4000@example.org>", &r), 0);
    EXPECT_EQ(r.subject, std::string(200, 's'));
    EXPECT_EQ(fp.calls(kvxtest::Op::read_file), 1);  // one window
    EXPECT_EQ(p.find("<absent@example.org>", &r), 1);
    EXPECT_EQ(fp.calls(kvxtest::Op::read_file), 1);  // no hash, no read
    ASSERT_EQ(p.find("<4001@example.org>", &r), 0);
    EXPECT_EQ(fp.calls(kvxtest::Op::read_file), 1);  // the same window
    // A record that cannot be read again is not found.
    fp.fail(kvxtest::Op::read_file, 1, EIO);
    EXPECT_EQ(p.find("<4999@example.org>", &r), 1);
}

TEST(PreviousIndex, ReadErrorKeepsWhatWasReadBeforeIt) {
    kvxtest::TempDir dir;
    std::string big = index_record("a", std::string(70000, 's'));
    std::string path = kvxtest::write_file(dir / "i.rdx", big + index_record("b", "2"));
    auto f = kvx::File::open(path.c_str(), kvx::File::Mode::read);
    kvxtest::FaultPlatform fp;
    fp.fail(kvxtest::Op::read_file, 2, EIO);
    kvx::PreviousIndex p;
    ASSERT_TRUE(p.load(f.get()));
    kvx::MailIndexRecord r;
    EXPECT_EQ(p.find("b", &r), 1);
}
