// The mailbox index readers on hand-written index files: the file name from a
// group path, record layout, the end and corruption of the file, and the
// forward search by key.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "mailindex/rmail.h"
#include "tests/mailindex/mail_test_util.h"
#include "tests/support/fault_platform.h"

using namespace mailtest;
using kvx::MailIndexRecord;

namespace {

class IndexFile : public ::testing::Test {
protected:
    void put(const std::string &bytes, const std::string &name = "inbox.rmail.rdx") {
        kvxtest::write_file(folder_.fs(name), bytes);
    }
    // The search result and what a read after it delivers (its key, or "#rc").
    std::pair<int, std::string> find_then_read(kvx::File *s, const char *key, MailIndexRecord *r) {
        int rc = kvx::find_mail_index_record(s, key, r);
        MailIndexRecord next;
        int rc2 = kvx::read_mail_index_record(s, &next);
        return {rc, rc2 == 0 ? next.key : "#" + std::to_string(rc2)};
    }
    kvx::IndexStream open() {
        kvx::IndexStream s;
        MailIndexRecord first;
        kvx::open_mail_index(kGroup, &s, &first);
        if (s) s->seek(0, SEEK_SET);
        return s;
    }
    MailFolder folder_;
};

}  // namespace

TEST_F(IndexFile, GroupPathNamesTheIndexByRemovingOneBackslash) {
    kvxtest::make_dirs(folder_.fs("MAIL/INBOX.RMAIL"));
    put(index_record("plain", "s"), "MAIL/INBOX.RMAIL.rdx");
    put(index_record("inside", "s"), "MAIL/INBOX.RMAIL/.rdx");
    struct Case {
        const char *group;
        int rc;
        const char *key;
    } cases[] = {
        {"C:\\MAIL\\INBOX.RMAIL\\", 0, "plain"},
        {"C:\\MAIL\\INBOX.RMAIL", 0, "plain"},
        {"c:\\MAIL\\INBOX.RMAIL\\", 0, "plain"},
        {"C:\\MAIL\\INBOX.RMAIL\\\\", 0, "inside"},  // only one backslash goes
        {"C:\\MAIL\\inbox.rmail\\", 1, ""},          // names are compared exactly
        {"D:\\MAIL\\INBOX.RMAIL\\", 1, ""},          // no such drive
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.group);
        kvx::IndexStream s;
        MailIndexRecord r;
        EXPECT_EQ(kvx::open_mail_index(c.group, &s, &r), c.rc);
        EXPECT_EQ(s != nullptr, c.rc == 0);
        if (c.rc == 0) {
            EXPECT_EQ(r.key, c.key);
        }
        EXPECT_EQ(kvx::close_mail_index(&s), 0);
        EXPECT_EQ(s, nullptr);
    }
    // The lookup takes the mailbox path as it is and removes nothing.
    MailIndexRecord r;
    EXPECT_EQ(kvx::lookup_mail_index_record("C:\\MAIL\\INBOX.RMAIL", "plain", &r), 0);
    EXPECT_EQ(kvx::lookup_mail_index_record("C:\\MAIL\\INBOX.RMAIL\\", "inside", &r), 0);
    EXPECT_EQ(kvx::lookup_mail_index_record("C:\\MAIL\\INBOX.RMAIL\\", "plain", &r), 1);
    EXPECT_EQ(kvx::lookup_mail_index_record("C:\\MAIL\\NONE.RMAIL", "plain", &r), 1);
}

TEST_F(IndexFile, NamesLongerThanThePathBufferCannotBeOpened) {
    // Judged on the identifier: "C:\" + folder + "\" + name + ".rdx" in 259 characters.
    std::string folder(120, 'f');
    kvxtest::make_dirs(folder_.fs(folder));
    for (size_t total : {259u, 260u}) {
        std::string name(total - 3 - folder.size() - 1 - 4, 'n');
        std::string mailbox = "C:\\" + folder + "\\" + name;
        ASSERT_EQ(mailbox.size() + 4, total);
        put(index_record("k", "s"), folder + "/" + name + ".rdx");
        kvx::IndexStream s;
        MailIndexRecord r;
        int expected = total == 259 ? 0 : 1;
        EXPECT_EQ(kvx::open_mail_index((mailbox + "\\").c_str(), &s, &r), expected) << total;
        EXPECT_EQ(kvx::lookup_mail_index_record(mailbox.c_str(), "k", &r), expected) << total;
        kvx::close_mail_index(&s);
    }
    // A group path without a terminator in 260 bytes.
    std::string endless(300, 'x');
    kvx::IndexStream s;
    MailIndexRecord r;
    EXPECT_EQ(kvx::open_mail_index(endless.c_str(), &s, &r), 1);
}

TEST_F(IndexFile, RecordsAreReadInTheirLittleEndianLayout) {
    // Written out byte by byte: lengths 3 and 5, language 'd', the two
    // timestamps, offset 0x01020304 and length 0x0A0B0C0D.
    std::string bytes = std::string("\x03\x00", 2) + "dX" + std::string("\x05\x00", 2) +
                        ts(1998, 3, 3, 14, 5, 9) + ts(2024, 12, 31, 23, 58, 0) + "XX" +
                        "\x04\x03\x02\x01" + "\x0D\x0C\x0B\x0A" + "k@xHello";
    put(bytes + index_record("", "", '?'));
    kvx::IndexStream s;
    MailIndexRecord r;
    ASSERT_EQ(kvx::open_mail_index(kGroup, &s, &r), 0);
    EXPECT_EQ(r.key_length, 3);
    EXPECT_EQ(r.subject_length, 5);
    EXPECT_EQ(r.language, 'd');
    EXPECT_EQ(bytes8(r.message_date), ts(1998, 3, 3, 14, 5, 9));
    EXPECT_EQ(bytes8(r.indexed_at), ts(2024, 12, 31, 23, 58, 0));
    EXPECT_EQ(r.content_offset, 0x01020304);
    EXPECT_EQ(r.content_length, 0x0A0B0C0D);
    EXPECT_EQ(r.key, "k@x");
    EXPECT_EQ(r.subject, "Hello");
    // Empty key and subject are two empty strings.
    ASSERT_EQ(kvx::read_mail_index_record(s.get(), &r), 0);
    EXPECT_EQ(r.key, "");
    EXPECT_EQ(r.subject, "");
    EXPECT_EQ(r.language, '?');
    EXPECT_EQ(kvx::read_mail_index_record(s.get(), &r), 18);
    EXPECT_EQ(kvx::close_mail_index(&s), 0);

    // The writer's encoding gives back the same bytes (reserved bytes zero).
    uint8_t header[32];
    MailIndexRecord decoded;
    kvx::decode_record_header(reinterpret_cast<const uint8_t *>(bytes.data()), &decoded);
    kvx::encode_record_header(decoded, header);
    std::string expected = bytes.substr(0, 32);
    expected[3] = expected[22] = expected[23] = '\0';
    EXPECT_EQ(std::string(reinterpret_cast<char *>(header), 32), expected);
}

TEST_F(IndexFile, EndAndDamageOfTheFile) {
    const std::string a = index_record("a@x", "first");
    const std::string b = index_record("b@x", "second");
    struct Case {
        const char *what;
        std::string bytes;
        std::vector<std::string> keys;  // delivered in order
        int last;                       // the result that ends the walk
    } cases[] = {
        {"empty file", "", {}, 18},
        {"header cut short", a + b.substr(0, 31), {"a@x"}, 18},
        {"key cut short", a + b.substr(0, 34), {"a@x"}, 1},
        {"subject cut short", a + b.substr(0, b.size() - 1), {"a@x"}, 1},
        {"negative key length", a + raw_header(-1, 0) + b, {"a@x"}, 1},
        {"negative subject length", a + raw_header(0, -300) + b, {"a@x"}, 1},
        {"lengths past the end", a + raw_header(32767, 32767), {"a@x"}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        put(c.bytes);
        int last = 0;
        auto got = records(kGroup, &last);
        ASSERT_EQ(got.size(), c.keys.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].key, c.keys[i]);
        EXPECT_EQ(last, c.last);
        // A search for a record behind the damage finds nothing.
        kvx::IndexStream s = open();
        ASSERT_NE(s, nullptr);
        MailIndexRecord r;
        EXPECT_EQ(kvx::find_mail_index_record(s.get(), "b@x", &r), 1);
        EXPECT_EQ(kvx::lookup_mail_index_record("C:\\inbox.rmail", "b@x", &r), 1);
        kvx::close_mail_index(&s);
    }
}

// A read error where a header should stand is a failure, not the end of the
// index: the records behind it would be lost without a word. The first two
// records fill the stream's 64 KB buffer exactly, so the third header is the
// stream's second read.
TEST_F(IndexFile, ReadErrorAtAHeaderIsAFailureNotTheEnd) {
    const std::string half = index_record("a@x", std::string(32768 - 32 - 3, 's'));
    ASSERT_EQ(half.size(), 32768u);
    put(half + half + index_record("b@x", "third"));
    struct Case {
        const char *what;
        int failing_read;  // 1-based among the stream's reads
        int open_rc;
        int next_rc;  // the read after the first record
    } cases[] = {
        {"at the first header", 1, 1, -1},
        {"at the third header", 2, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        kvx::IndexStream s;
        MailIndexRecord r;
        kvxtest::FaultPlatform fp;
        fp.fail(kvxtest::Op::read_file, c.failing_read, EIO);
        EXPECT_EQ(kvx::open_mail_index(kGroup, &s, &r), c.open_rc);
        ASSERT_NE(s, nullptr);
        if (c.next_rc >= 0) {
            ASSERT_EQ(kvx::read_mail_index_record(s.get(), &r), 0);
            EXPECT_EQ(kvx::read_mail_index_record(s.get(), &r), c.next_rc);
            EXPECT_EQ(r.key, "a@x");  // the caller's record stays as it was
        }
        kvx::close_mail_index(&s);
    }
    // Without the error the same file ends with 18 after its three records.
    int last = 0;
    EXPECT_EQ(records(kGroup, &last).size(), 3u);
    EXPECT_EQ(last, 18);
}

TEST_F(IndexFile, FailedReadLeavesTheCallersRecordAlone) {
    put(index_record("a@x", "first") + index_record("b@x", "second").substr(0, 36));
    kvx::IndexStream s;
    MailIndexRecord r;
    ASSERT_EQ(kvx::open_mail_index(kGroup, &s, &r), 0);
    EXPECT_EQ(kvx::read_mail_index_record(s.get(), &r), 1);
    EXPECT_EQ(r.key, "a@x");
    EXPECT_EQ(r.subject, "first");
    kvx::close_mail_index(&s);
}

TEST_F(IndexFile, SearchRunsForwardFromTheStreamPosition) {
    const std::string key200(200, 'k');
    put(index_record("a@x", "first", 'd', 10, 20) + index_record("abc", "other length") +
        index_record("A@x", "case differs") + index_record(key200, "long key") +
        index_record("b@x", "second") + index_record("a@x", "again", 'e', 30, 40) +
        index_record("c@x", "last"));
    kvx::IndexStream s = open();
    ASSERT_NE(s, nullptr);
    MailIndexRecord r;
    // The first record with the key is found; the stream stands behind it.
    auto got = find_then_read(s.get(), "a@x", &r);
    EXPECT_EQ(got, std::make_pair(0, std::string("abc")));
    EXPECT_EQ(r.subject, "first");
    EXPECT_EQ(r.content_offset, 10);
    EXPECT_EQ(r.language, 'd');
    // Case matters; a long key is found whole and terminated.
    ASSERT_EQ(kvx::find_mail_index_record(s.get(), key200.c_str(), &r), 0);
    EXPECT_EQ(r.key, key200);
    EXPECT_EQ(std::strlen(r.key.c_str()), 200u);
    EXPECT_EQ(r.subject, "long key");
    // A key before the position is not found again, and the failed search
    // ran to the end.
    EXPECT_EQ(find_then_read(s.get(), "A@x", &r), std::make_pair(1, std::string("#18")));
    ASSERT_TRUE(s->seek(0, SEEK_SET));
    // The same key further on is the next occurrence.
    ASSERT_EQ(kvx::find_mail_index_record(s.get(), "a@x", &r), 0);
    ASSERT_EQ(kvx::find_mail_index_record(s.get(), "a@x", &r), 0);
    EXPECT_EQ(r.subject, "again");
    EXPECT_EQ(r.content_length, 40);
    EXPECT_EQ(find_then_read(s.get(), "b@x", &r).first, 1);
    kvx::close_mail_index(&s);

    EXPECT_EQ(kvx::lookup_mail_index_record("C:\\inbox.rmail", "c@x", &r), 0);
    EXPECT_EQ(r.subject, "last");
    EXPECT_EQ(kvx::lookup_mail_index_record("C:\\inbox.rmail", "a@X", &r), 1);
    EXPECT_EQ(kvx::lookup_mail_index_record("C:\\inbox.rmail", "", &r), 1);
}

TEST_F(IndexFile, SearchComparesKeysOfTheSoughtLengthOnly) {
    // Records whose key length differs are stepped over by their lengths,
    // whatever their strings hold; a key with a NUL inside never matches.
    std::string nul_key("a\0x", 3);
    put(index_record("a@x@", std::string(5000, 'z')) + index_record(nul_key, "nul") +
        index_record("", "") + index_record("a@x", "found"));
    kvx::IndexStream s = open();
    MailIndexRecord r;
    ASSERT_EQ(kvx::find_mail_index_record(s.get(), "a@x", &r), 0);
    EXPECT_EQ(r.subject, "found");
    ASSERT_TRUE(s->seek(0, SEEK_SET));
    ASSERT_EQ(kvx::find_mail_index_record(s.get(), "", &r), 0);  // the empty key is a key
    EXPECT_EQ(r.key_length, 0);
    kvx::close_mail_index(&s);
}

TEST_F(IndexFile, FailingStreamEndsTheSearchAsNotFound) {
    // A failing seek (the skip of a long subject) and a failing read.
    put(index_record("other", std::string(100000, 's')) + index_record("a@x", "found"));
    for (kvxtest::Op op : {kvxtest::Op::seek_file, kvxtest::Op::read_file}) {
        kvx::IndexStream s = open();
        ASSERT_NE(s, nullptr);
        kvxtest::FaultPlatform fp;
        fp.fail(op, 1, EIO);
        MailIndexRecord r;
        EXPECT_EQ(kvx::find_mail_index_record(s.get(), "a@x", &r), 1);
        kvx::close_mail_index(&s);
    }
    MailIndexRecord r;
    kvxtest::FaultPlatform fp;
    fp.fail(kvxtest::Op::open_file, 1, EACCES);
    EXPECT_EQ(kvx::lookup_mail_index_record("C:\\inbox.rmail", "a@x", &r), 1);
    kvx::IndexStream s;
    fp.fail(kvxtest::Op::open_file, 1, EACCES);
    EXPECT_EQ(kvx::open_mail_index(kGroup, &s, &r), 1);
    EXPECT_EQ(s, nullptr);
}

TEST_F(IndexFile, CloseOfANullStreamIsZero) {
    kvx::IndexStream s;
    EXPECT_EQ(kvx::close_mail_index(&s), 0);
    put("");
    MailIndexRecord r;
    EXPECT_EQ(kvx::open_mail_index(kGroup, &s, &r), 18);
    ASSERT_NE(s, nullptr);  // an empty index is open and must be closed
    EXPECT_EQ(kvx::find_mail_index_record(s.get(), "a", &r), 1);
    EXPECT_EQ(kvx::close_mail_index(&s), 0);
    EXPECT_EQ(s, nullptr);
}
