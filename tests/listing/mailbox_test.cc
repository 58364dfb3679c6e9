// LIB_LIST_DOCUMENTS on mailbox groups: hand-written index files read by both
// modules (the server leaves an index alone that is newer than its mailbox),
// the client's reading only, and the server's index build before listing.
#include <algorithm>

#include "tests/listing/listing_support.h"

using namespace kvxtest;

namespace {

const std::string kGroup = "C:\\mail\\inbox.rmail\\";
const std::string kT2020 = timestamp(2020, 1, 1, 12, 0, 0);
const std::string kT2024 = timestamp(2024, 6, 15, 12, 0, 0);
const std::string kT2026 = timestamp(2026, 3, 1, 8, 30, 0);

class MailboxIndexTest : public ::testing::TestWithParam<ModuleKind> {
protected:
    void SetUp() override { env_.set("KVX_DRIVES", "C=" + c_.path()); }
    Lister &lister() {
        if (!lister_) lister_ = std::make_unique<Lister>(GetParam());
        return *lister_;
    }
    bool server() const { return GetParam() == ModuleKind::server; }
    // A mailbox with the given index beside it, the index the newer of the two.
    void mailbox(const std::string &index, const std::string &rel = "mail/inbox.rmail") {
        std::string box = write_file(c_ / rel, "BABYL OPTIONS: -*- rmail -*-\n\x1f");
        std::string rdx = write_file(c_ / (rel + ".rdx"), index);
        set_mtime(box, 1700000000);
        set_mtime(rdx, 1700000060);
    }
    static Entry mail(const std::string &group, const std::string &key,
                      const std::string &subject,
                      const std::optional<std::string> &at = std::nullopt) {
        return Entry{group + key, subject, at};
    }

    EnvGuard env_;
    TempDir c_;
    std::unique_ptr<Lister> lister_;
};

}  // namespace

TEST_P(MailboxIndexTest, ListsTheIndexedMessagesInIndexOrder) {
    mailbox(index_record("zz.9@example", "Last but first", kT2024) +
            index_record("a1b2c3.d4e5", "", kT2020) +
            index_record("m.2@example", "Kein Subject!", kT2026));
    uint32_t last = 0;
    EXPECT_EQ(lister().all(document_request(kGroup), 4096, false, &last),
              (std::vector<Entry>{mail(kGroup, "zz.9@example", "Last but first"),
                                  mail(kGroup, "a1b2c3.d4e5", ""),
                                  mail(kGroup, "m.2@example", "Kein Subject!")}));
    EXPECT_EQ(last, LIB_RC_OK);
}

TEST_P(MailboxIndexTest, MailboxTestIgnoresCaseAndKeepsTheGroupAsPassed) {
    mailbox(index_record("k1", "One", kT2020), "mail/OLD.RMAIL");
    uint32_t last = 0;
    EXPECT_EQ(lister().all(document_request("C:\\mail\\OLD.RMAIL\\"), 4096, false, &last),
              (std::vector<Entry>{mail("C:\\mail\\OLD.RMAIL\\", "k1", "One")}));
    EXPECT_EQ(last, LIB_RC_OK);
}

TEST_P(MailboxIndexTest, FilterComparesWithTheTimeAMessageWasFirstIndexed) {
    mailbox(index_record("k1", "old", kT2020) + index_record("k2", "mid", kT2024) +
            index_record("k3", "new", kT2026));
    uint32_t last = 0;
    EXPECT_EQ(lister().all(document_request(kGroup, kT2024), 4096, true, &last),
              (std::vector<Entry>{mail(kGroup, "k2", "mid", kT2024),
                                  mail(kGroup, "k3", "new", kT2026)}));
    EXPECT_EQ(last, LIB_RC_OK);
    lister().all(document_request(kGroup, timestamp(2027, 1, 1, 0, 0, 0)), 4096, true, &last);
    EXPECT_EQ(last, LIB_RC_NONE);
}

TEST_P(MailboxIndexTest, PassedOverMessagesLetTheFirstCallHoldAnEntryOverUnplaced) {
    std::string subject(200, 's');
    mailbox(index_record("k1", "old", kT2020) + index_record("k2", subject, kT2026));
    uint32_t len = entry_length(kGroup + "k2", subject) + 13;
    void *cont = nullptr;
    Call c = lister().call(document_request(kGroup, kT2024), len - 1, LIB_REQ_FIRST, &cont, true);
    EXPECT_EQ(c.rc, LIB_RC_MORE);
    EXPECT_EQ(c.length, 0u);
    ASSERT_NE(cont, nullptr);
    c = lister().call("", len - 1, LIB_REQ_NEXT, &cont, true);
    EXPECT_EQ(c.rc, LIB_RC_ERROR);
    EXPECT_EQ(c.diag, "DBUF TOO SMALL");
    EXPECT_EQ(cont, nullptr);

    // The same with room in the next call: the held-over entry comes first.
    c = lister().call(document_request(kGroup, kT2024), len - 1, LIB_REQ_FIRST, &cont, true);
    ASSERT_EQ(c.rc, LIB_RC_MORE);
    c = lister().call("", len, LIB_REQ_NEXT, &cont, true);
    EXPECT_EQ(c.rc, LIB_RC_OK);
    EXPECT_EQ(c.entries, (std::vector<Entry>{mail(kGroup, "k2", subject, kT2026)}));
    EXPECT_EQ(cont, nullptr);

    // Unfiltered, nothing is passed over: the same entry is simply too big.
    c = lister().call(document_request(kGroup), entry_length(kGroup + "k1", "old") - 1,
                      LIB_REQ_FIRST, &cont);
    EXPECT_EQ(c.rc, LIB_RC_ERROR);
    EXPECT_EQ(c.diag, "DBUF TOO SMALL");
}

TEST_P(MailboxIndexTest, LongestEntryIsDeliveredWhole) {
    // A group of 250 characters, a key and a subject of 259 bytes each, filtered.
    std::string a(127, 'a'), b(106, 'b');
    std::string group = "C:\\" + a + "\\" + b + "\\inbox.rmail\\";
    ASSERT_EQ(group.size(), 250u);
    std::string key(259, 'k'), subject(259, 'S');
    mailbox(index_record(key, subject, kT2026) + index_record("k2", "short", kT2026),
            a + "/" + b + "/inbox.rmail");
    uint32_t len = entry_length(group + key, subject) + 13;
    ASSERT_EQ(len, 250u + 259 + 5 + 259 + 5 + 13);
    uint32_t last = 0;
    int calls = 0;
    EXPECT_EQ(lister().all(document_request(group, kT2020), len, true, &last, &calls),
              (std::vector<Entry>{mail(group, key, subject, kT2026),
                                  mail(group, "k2", "short", kT2026)}));
    EXPECT_EQ(last, LIB_RC_OK);
    EXPECT_EQ(calls, 2);
}

TEST_P(MailboxIndexTest, IndexWithoutRecordsIsAnEmptyGroup) {
    mailbox("");
    void *cont = nullptr;
    Call c = lister().call(document_request(kGroup), 4096, LIB_REQ_FIRST, &cont);
    EXPECT_EQ(c.rc, LIB_RC_NONE);
    EXPECT_EQ(c.length, 0u);
    EXPECT_EQ(c.diag_raw, std::string(16, ' '));
}

TEST_P(MailboxIndexTest, HeaderCutShortEndsTheIndex) {
    mailbox(index_record("k1", "one", kT2020) + index_record("k2", "two", kT2020) +
            index_record("k3", "three", kT2020).substr(0, 20));
    uint32_t last = 0;
    EXPECT_EQ(lister().all(document_request(kGroup), 4096, false, &last),
              (std::vector<Entry>{mail(kGroup, "k1", "one"), mail(kGroup, "k2", "two")}));
    EXPECT_EQ(last, LIB_RC_OK);
}

// A record whose strings are cut short, or whose key is longer than an
// identifier may hold, cannot be listed: the client treats the mailbox as
// ending there with 3; the server reports the failed step. The entries
// before it stay in the output.
TEST_P(MailboxIndexTest, UnreadableRecordInTheFirstCall) {
    std::string good = index_record("k1", "one", kT2020) + index_record("k2", "two", kT2020);
    std::string bad_records[] = {
        index_record("k3", "three", kT2020).substr(0, 32 + 3),  // subject cut short
        index_record(std::string(260, 'k'), "s", kT2020),       // key beyond 259 bytes
    };
    for (const auto &bad : bad_records) {
        mailbox(good + bad);
        void *cont = nullptr;
        Call c = lister().call(document_request(kGroup), 4096, LIB_REQ_FIRST, &cont);
        EXPECT_EQ(c.entries,
                  (std::vector<Entry>{mail(kGroup, "k1", "one"), mail(kGroup, "k2", "two")}));
        EXPECT_EQ(c.length, 2 * entry_length(kGroup + "k1", "one"));
        EXPECT_EQ(cont, nullptr);
        if (server()) {
            EXPECT_EQ(c.rc, LIB_RC_ERROR);
            EXPECT_EQ(c.diag, "DosFindFirst/Nex");
        } else {
            EXPECT_EQ(c.rc, LIB_RC_NONE);
            EXPECT_EQ(c.diag_raw, std::string(16, ' '));
        }
    }
}

// A subject longer than 259 bytes (an index written by another builder may
// hold one, up to the 32767 bytes of its length field) is listed whole as
// the title, filtered or not, in one call and one entry per call; the records
// after it follow.
TEST_P(MailboxIndexTest, LongSubjectIsListedWholeAsTitle) {
    // The longest mailbox path whose new index (".rdx.new") the server can name.
    const std::string long_group = "C:\\" + std::string(235, 'g') + "\\inbox.rmail\\";
    const std::string long_key(259, 'k');
    struct Record {
        std::string key, subject;
    } records[] = {
        {"k1", "one"},
        {"k2", std::string(260, 'a')},
        {long_key, std::string(4000, 'b')},
        {"k4", std::string(32767, 'c')},  // the longest a record can hold
        {"k5", "five"},
    };
    std::string index;
    for (const auto &r : records) index += index_record(r.key, r.subject, kT2024);
    for (const std::string &group : {kGroup, long_group}) {
        std::string rel = group.substr(3, group.size() - 4);
        std::replace(rel.begin(), rel.end(), '\\', '/');
        mailbox(index, rel);
        for (bool filtered : {false, true}) {
            std::vector<Entry> expected;
            uint32_t largest = 0;
            for (const auto &r : records) {
                expected.push_back(mail(group, r.key, r.subject,
                                        filtered ? std::optional<std::string>(kT2024)
                                                 : std::nullopt));
                largest = std::max(largest, entry_length(group + r.key, r.subject) +
                                                (filtered ? 13u : 0u));
            }
            for (uint32_t capacity : {200000u, largest}) {
                SCOPED_TRACE(group.size());
                SCOPED_TRACE(capacity);
                uint32_t last = 0;
                int calls = 0;
                std::string request = filtered ? document_request(group, kT2020)
                                               : document_request(group);
                EXPECT_EQ(lister().all(request, capacity, filtered, &last, &calls), expected);
                EXPECT_EQ(last, LIB_RC_OK);
                // With room for the largest entry alone, the 32767-byte one is
                // held over into a call of its own.
                EXPECT_EQ(calls, capacity == largest ? 3 : 1);
            }
        }
    }
}

TEST_P(MailboxIndexTest, UnreadableRecordInAContinuationFails) {
    mailbox(index_record("k1", "one", kT2020) + index_record("k2", "two", kT2020) +
            index_record("k3", "three", kT2020).substr(0, 34));
    uint32_t len = entry_length(kGroup + "k1", "one");
    int fds = open_descriptor_count();
    void *cont = nullptr;
    Call c = lister().call(document_request(kGroup), len, LIB_REQ_FIRST, &cont);
    ASSERT_EQ(c.rc, LIB_RC_MORE);
    c = lister().call("", 4096, LIB_REQ_NEXT, &cont);
    EXPECT_EQ(c.rc, LIB_RC_ERROR);
    EXPECT_EQ(c.diag, "DosFindNext 1");
    EXPECT_EQ(c.entries, (std::vector<Entry>{mail(kGroup, "k2", "two")}));
    EXPECT_EQ(cont, nullptr);
    EXPECT_EQ(open_descriptor_count(), fds);
}

TEST_P(MailboxIndexTest, CloseReleasesTheOpenIndex) {
    mailbox(index_record("k1", "one", kT2020) + index_record("k2", "two", kT2020));
    int fds = open_descriptor_count();
    void *cont = nullptr;
    ASSERT_EQ(lister().call(document_request(kGroup), entry_length(kGroup + "k1", "one"),
                            LIB_REQ_FIRST, &cont).rc,
              LIB_RC_MORE);
    EXPECT_EQ(open_descriptor_count(), fds + 1);
    EXPECT_EQ(lister().call("", 0, LIB_REQ_CLOSE, &cont).rc, LIB_RC_OK);
    EXPECT_EQ(cont, nullptr);
    EXPECT_EQ(open_descriptor_count(), fds);
}

// A message whose key holds a backslash cannot be accessed (its identifier
// is split at its last backslash): it is passed by, like a file with a
// backslash in its name, in the first call, in a continuation and in a
// filtered list.
TEST_P(MailboxIndexTest, MessageWhoseKeyHoldsABackslashIsPassedBy) {
    struct Case {
        const char *what;
        std::vector<Mail> mails;
        std::vector<std::string> listed;  // keys
    } cases[] = {
        {"among others",
         {{"one@example.org", "One"}, {"in\\between@example.org", "Hidden"},
          {"two@example.org", "Two"}, {"trailing\\", "Hidden too"},
          {"\\leading@example.org", "And this"}, {"three@example.org", "Three"}},
         {"one@example.org", "two@example.org", "three@example.org"}},
        {"alone", {{"only\\one@example.org", "Hidden"}}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string box = write_file(c_ / "mail/inbox.rmail", babyl(c.mails));
        set_mtime(box, 1700000000);
        std::remove((box + ".rdx").c_str());
        // The index as the server module builds it, whichever module lists.
        Lister builder(ModuleKind::server);
        std::vector<Entry> expected;
        for (const auto &key : c.listed) {
            for (const auto &m : c.mails)
                if (m.key == key) expected.push_back(mail(kGroup, key, *m.subject));
        }
        uint32_t last = 0;
        builder.all(document_request(kGroup), 4096, false, &last);
        ASSERT_EQ(kvxtest::decode_index(read_file(box + ".rdx")).size(), c.mails.size());
        for (uint32_t capacity : {4096u, entry_length(kGroup + "three@example.org", "Three")}) {
            SCOPED_TRACE(capacity);
            EXPECT_EQ(lister().all(document_request(kGroup), capacity, false, &last), expected);
            EXPECT_EQ(last, expected.empty() ? LIB_RC_NONE : LIB_RC_OK);
        }
        std::vector<Entry> got = lister().all(document_request(kGroup, kT2020), 4096, true, &last);
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_EQ(last, expected.empty() ? LIB_RC_NONE : LIB_RC_OK);
    }
}

INSTANTIATE_TEST_SUITE_P(BothModules, MailboxIndexTest,
                         ::testing::Values(ModuleKind::server, ModuleKind::client),
                         [](const auto &info) { return std::string(kind_name(info.param)); });

// The client module only reads: a mailbox without a readable index is empty,
// and no index is written for it.
TEST(ClientMailbox, MissingIndexIsAnEmptyGroupAndNoIndexIsBuilt) {
    TempDir c;
    EnvGuard env;
    env.set("KVX_DRIVES", "C=" + c.path());
    write_file(c / "mail/inbox.rmail", babyl({{"k1@x", "Hello"}}));
    Lister l(ModuleKind::client);
    void *cont = nullptr;
    Call r = l.call(document_request(kGroup), 4096, LIB_REQ_FIRST, &cont);
    EXPECT_EQ(r.rc, LIB_RC_NONE);
    EXPECT_EQ(r.diag_raw, std::string(16, ' '));
    EXPECT_EQ(r.length, 0u);
    EXPECT_FALSE(file_exists(c / "mail/inbox.rmail.rdx"));
}

class ServerMailbox : public ::testing::Test {
protected:
    void SetUp() override { env_.set("KVX_DRIVES", "C=" + c_.path()); }
    EnvGuard env_;
    TempDir c_;
};

TEST_F(ServerMailbox, BuildsTheIndexBeforeListingAndStampsNewMessages) {
    std::string box = write_file(c_ / "mail/inbox.rmail",
                                 babyl({{"first.1@example.org", "First"},
                                        {"second.2@example.org", std::nullopt},
                                        {"third.3@example.org", "Third one"}}));
    Lister l(ModuleKind::server);
    std::string at = l.context_timestamp();
    uint32_t last = 0;
    EXPECT_EQ(l.all(document_request(kGroup, kT2020), 4096, true, &last),
              (std::vector<Entry>{{kGroup + "first.1@example.org", "First", at},
                                  {kGroup + "second.2@example.org", "Kein Subject!", at},
                                  {kGroup + "third.3@example.org", "Third one", at}}));
    EXPECT_EQ(last, LIB_RC_OK);
    EXPECT_TRUE(file_exists(c_ / "mail/inbox.rmail.rdx"));

    // A later filter than the stamp passes every message over.
    std::string later = at;
    later[4] = static_cast<char>(later[4] + 1);
    l.all(document_request(kGroup, later), 4096, true, &last);
    EXPECT_EQ(last, LIB_RC_NONE);

    // A message appended to the mailbox is listed by the next list.
    write_file(box, babyl({{"first.1@example.org", "First"},
                           {"second.2@example.org", std::nullopt},
                           {"third.3@example.org", "Third one"},
                           {"fourth.4@example.org", "Fourth"}}));
    set_mtime(box, get_mtime(c_ / "mail/inbox.rmail.rdx") + 10);
    std::vector<Entry> got = l.all(document_request(kGroup), 4096, false, &last);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[3], (Entry{kGroup + "fourth.4@example.org", "Fourth", std::nullopt}));
}

TEST_F(ServerMailbox, MailboxWhoseIndexCannotBeBuiltGives104WithABlankArea) {
    write_file(c_ / "mail/inbox.rmail", "From someone@example.org\nnot a Babyl file\n");
    Lister l(ModuleKind::server);
    void *cont = nullptr;
    Call r = l.call(document_request(kGroup), 4096, LIB_REQ_FIRST, &cont);
    EXPECT_EQ(r.rc, LIB_RC_UNREADABLE);
    EXPECT_EQ(r.diag_raw, std::string(16, ' '));
    EXPECT_EQ(r.length, 0u);
    EXPECT_EQ(cont, nullptr);
}

TEST_F(ServerMailbox, WithoutAContextNewMessagesGetTheStampOfTheClock) {
    write_file(c_ / "mail/inbox.rmail", babyl({{"k1@x", "Hello"}}));
    Lister l(ModuleKind::server);
    std::string before = l.context_timestamp();
    void *cont = nullptr;
    Call r = l.call(document_request(kGroup, kT2020), 4096, LIB_REQ_FIRST, &cont, true, nullptr);
    EXPECT_EQ(r.rc, LIB_RC_OK);
    ASSERT_EQ(r.entries.size(), 1u);
    const std::string &at = *r.entries[0].modified;
    EXPECT_GE(at, before);   // the start of a minute no earlier than LIB_INIT's
    EXPECT_EQ(at.substr(6), std::string(2, '\0'));
}
