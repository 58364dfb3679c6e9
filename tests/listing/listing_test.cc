// LIB_LIST_DOCUMENTS on folder groups through both built modules: entries,
// skip rules, the timestamp filter, request errors, buffer sizes, the
// continuation protocol, handles, and a folder of 100,000 files.
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "tests/listing/listing_support.h"

using namespace kvxtest;

namespace {

// Calls the document listing of the server and the client module directly and checks return code,
// diagnostic text, output bytes and continuation handle. A test fills a temporary folder that
// stands for drive C:, adjusts the environment if needed, and then has the Lister make single
// calls or walk a whole list. A first request either finishes the list or leaves a handle, which
// next requests carry on and a close request gives up. Entries are mostly compared sorted, since
// folder order is not fixed. A second fixture shares one very large folder between both modules
// and measures the heap while listing it.
class DocumentsTest : public ::testing::TestWithParam<ModuleKind> {
protected:
    void SetUp() override {
        env_.set("KVX_DRIVES", "C=" + c_.path());
        env_.set("KVX_RC_FILENAME", std::nullopt);
        env_.set("KVX_IGNORE_EXT", std::nullopt);
    }
    // Starts the module after the environment is set.
    Lister &lister() {
        // Created on first use and then kept, so a test changes env_ before its first call here,
        // and a handle from one call meets the same context in the next.
        if (!lister_) lister_ = std::make_unique<Lister>(GetParam());
        return *lister_;
    }
    std::string file(const std::string &rel, const std::string &content = "x") {
        return write_file(c_ / rel, content);
    }

    EnvGuard env_;
    TempDir c_;
    // Declared last and so destroyed first: the module is ended while the folder and the
    // environment still stand.
    std::unique_ptr<Lister> lister_;
};

// Builds the timestamp a listing should report for a file: its local modification time with the
// second rounded down to an even one, 59 becoming 58. struct tm counts years from 1900 and months
// from 0, hence the two additions.
std::string stamp_of(const std::string &path) {
    struct tm tm = local_mtime(path);
    return timestamp(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec - tm.tm_sec % 2);
}

}  // namespace

TEST_P(DocumentsTest, ListsThePlainFilesOfAFolderWithIdentifierAndTitle) {
    file("docs/readme.txt");
    file("docs/b.TXT");
    file("docs/sub/inner.txt");  // a subfolder is a group of its own
    void *cont = nullptr;
    Call c = lister().call(document_request("C:\\docs\\"), 4096, LIB_REQ_FIRST, &cont);
    EXPECT_EQ(c.rc, LIB_RC_OK);
    // Success leaves the diagnostic area as 16 blanks, not zero bytes, and a null handle says that
    // nothing is left to fetch or close.
    EXPECT_EQ(c.diag_raw, std::string(16, ' '));
    EXPECT_EQ(cont, nullptr);
    EXPECT_EQ(sorted(c.entries), (std::vector<Entry>{plain("C:\\docs\\", "b.TXT"),
                                                     plain("C:\\docs\\", "readme.txt")}));
    // Each entry is two fields with a 5-byte header each: 13 + 5 + 5 + 5 = 28 bytes for b.TXT and
    // 18 + 5 + 10 + 5 = 38 for readme.txt, 66 together.
    EXPECT_EQ(c.length, entry_length("C:\\docs\\b.TXT", "b.TXT") +
                            entry_length("C:\\docs\\readme.txt", "readme.txt"));
}

TEST_P(DocumentsTest, PassesFilesByUnderTheSkipRules) {
    // The doubled and outer semicolons produce empty tokens. They have to be dropped, because
    // every name ends in an empty string and nothing would be listed.
    env_.set("KVX_RC_FILENAME", ".kvxrc");
    env_.set("KVX_IGNORE_EXT", ";.bak;;tmp;");
    struct Case {
        const char *name;
        bool listed;
    } cases[] = {
        {".kvxrc", false},               // the settings file itself
        {".KVXRC", true},                // the name is compared case-sensitively
        {".rmail", true},                // 6 characters: no mailbox name
        {"a.rmail", false},              // a mailbox, listed as a group
        {"b.RMAIL", false},
        {"inbox.rmail.rdx", false},      // a mailbox index
        {"x.RMAIL.RDX", false},
        {".rmail.rdx", true},            // 10 characters: no index name
        {"inbox.rmail.rdx.new", true},   // a leftover of the builder is an ordinary file
        {"report.BAK", false},           // token .bak, any case
        {"notetmp", false},              // a token is a plain ending
        {"tmp", false},                  // a token as long as the name
        {"bak", true},                   // shorter than the token .bak
        {"report.bak.txt", true},
        {"back\\slash", false},          // cannot be written as an identifier
        {"plain.txt", true},
    };
    // The expected list grows from the same table that creates the files, so a new rule needs one
    // new row and no second edit.
    std::vector<Entry> expected;
    for (const auto &k : cases) {
        file(std::string("f/") + k.name);
        if (k.listed) expected.push_back(plain("C:\\f\\", k.name));
    }
    ASSERT_EQ(symlink((c_ / "f/plain.txt").c_str(), (c_ / "f/link.txt").c_str()), 0);
    // The dangling link and the FIFO are created but not added to the expected list: neither leads
    // to a plain file, so both must be left out without ending the list in an error.
    ASSERT_EQ(symlink((c_ / "f/gone").c_str(), (c_ / "f/broken.txt").c_str()), 0);
    ASSERT_EQ(mkfifo((c_ / "f/pipe").c_str(), 0600), 0);
    expected.push_back(plain("C:\\f\\", "link.txt"));  // links are followed
    uint32_t last = 0;
    EXPECT_EQ(sorted(lister().all(document_request("C:\\f\\"), 4096, false, &last)),
              sorted(expected));
    EXPECT_EQ(last, LIB_RC_OK);
}

TEST_P(DocumentsTest, IgnoreListOfSeparatorsOnlyPassesNothingBy) {
    // With no usable token the list has to behave as if no ending were ignored.
    env_.set("KVX_IGNORE_EXT", ";;;");
    file("f/a.bak");
    file("f/b");
    uint32_t last = 0;
    EXPECT_EQ(sorted(lister().all(document_request("C:\\f\\"), 4096, false, &last)),
              (std::vector<Entry>{plain("C:\\f\\", "a.bak"), plain("C:\\f\\", "b")}));
}

TEST_P(DocumentsTest, PassesByFilesWhoseIdentifierWouldExceed259Characters) {
    // C:\ + 127 + \ + 124 + \ = 257 characters of group identifier.
    std::string a(127, 'a'), b(125, 'b');
    std::string group = "C:\\" + a + "\\" + b + "\\";
    // Both boundary cases count from this length: 257 + 2 = 259 characters is still listed, 257 +
    // 3 = 260 is not. The longer file is left out silently, and the list still ends with
    // LIB_RC_OK.
    ASSERT_EQ(group.size(), 257u);
    file(a + "/" + b + "/xy");   // 259: listed
    file(a + "/" + b + "/xyz");  // 260: passed by
    uint32_t last = 0;
    EXPECT_EQ(lister().all(document_request(group), 4096, false, &last),
              (std::vector<Entry>{plain(group, "xy")}));
    EXPECT_EQ(last, LIB_RC_OK);
}

// An empty result has a return code of its own and is no error: no output, a blank diagnostic and
// no handle to close. The first folder is not empty on disk, but holds just a mailbox and a
// subfolder, which belong to the group listing.
TEST_P(DocumentsTest, AnswersNoneForAFolderWithoutListableFiles) {
    file("e/a.rmail");
    make_dirs(c_ / "e/sub");
    make_dirs(c_ / "empty");
    for (const char *group : {"C:\\e\\", "C:\\empty\\"}) {
        void *cont = nullptr;
        Call c = lister().call(document_request(group), 4096, LIB_REQ_FIRST, &cont);
        EXPECT_EQ(c.rc, LIB_RC_NONE) << group;
        EXPECT_EQ(c.length, 0u);
        EXPECT_EQ(c.diag_raw, std::string(16, ' '));
        EXPECT_EQ(cont, nullptr);
    }
}

TEST_P(DocumentsTest, FolderNamedLikeAMailboxIsAFolderGroup) {
    // The name ends like a mailbox but is a directory on disk, so the kind of the file has to
    // decide and not its name.
    file("m/box.rmail/note.txt");
    uint32_t last = 0;
    EXPECT_EQ(lister().all(document_request("C:\\m\\box.rmail\\"), 4096, false, &last),
              (std::vector<Entry>{plain("C:\\m\\box.rmail\\", "note.txt")}));
    EXPECT_EQ(last, LIB_RC_OK);
}

TEST_P(DocumentsTest, FilterListsDocumentsNotOlderThanItWithTheirTimestamps) {
    std::string old_file = file("t/old.txt"), mid = file("t/mid.txt"), fresh = file("t/new.txt");
    set_mtime(old_file, local_epoch(2020, 1, 1, 12, 0, 0));
    set_mtime(mid, local_epoch(2024, 6, 15, 12, 30, 59));  // odd second: listed as :58
    set_mtime(fresh, local_epoch(2026, 1, 1, 12, 0, 0));
    // Makes sure the helper itself drops the odd second before its results serve as expected
    // values.
    ASSERT_EQ(stamp_of(mid), timestamp(2024, 6, 15, 12, 30, 58));
    auto with_time = [&](const std::string &name, const std::string &path) {
        return Entry{"C:\\t\\" + name, name, stamp_of(path)};
    };
    // The filter is compared with the rounded timestamp: mid.txt, changed at second 59, passes a
    // filter of 58 and fails one of 59. The last two rows test the year as a two-byte number. 2026
    // is 0x07EA and 2048 is 0x0800, so a comparison of the low bytes alone would put 2048 first.
    struct Case {
        std::string filter;
        std::vector<Entry> expected;
    } cases[] = {
        {timestamp(1999, 1, 1, 0, 0, 0),
         {with_time("mid.txt", mid), with_time("new.txt", fresh), with_time("old.txt", old_file)}},
        // equal to mid's timestamp: listed
        {timestamp(2024, 6, 15, 12, 30, 58), {with_time("mid.txt", mid), with_time("new.txt", fresh)}},
        {timestamp(2024, 6, 15, 12, 30, 59), {with_time("new.txt", fresh)}},
        // years differing in their low byte only, and in their high byte only
        {timestamp(2025, 12, 31, 23, 59, 58), {with_time("new.txt", fresh)}},
        {timestamp(2048, 1, 1, 0, 0, 0), {}},
    };
    for (const auto &k : cases) {
        uint32_t last = 0;
        EXPECT_EQ(sorted(lister().all(document_request("C:\\t\\", k.filter), 4096, true, &last)),
                  sorted(k.expected));
        // A filter that leaves nothing over answers like an empty folder.
        EXPECT_EQ(last, k.expected.empty() ? LIB_RC_NONE : LIB_RC_OK);
    }
}

TEST_P(DocumentsTest, MalformedOrMisplacedFilterIsIgnored) {
    file("t/a.txt");
    file("t/b.txt");
    std::string late = timestamp(2100, 1, 1, 0, 0, 0);  // would pass everything over
    // A filter counts when it has exactly 8 data bytes, type 193 and a place directly after the
    // group. The rows break this with 7 bytes, 9 bytes, a field in between, type 0x40, and a
    // 13-byte field cut to 9.
    std::string cases[] = {
        field(kDgid, "C:\\t\\") + field(kDtmr, late.substr(0, 7)),
        field(kDgid, "C:\\t\\") + field(kDtmr, late + "x"),
        field(kDgid, "C:\\t\\") + field(kDid, "C:\\t\\a.txt") + field(kDtmr, late),
        field(kDgid, "C:\\t\\") + field(kDtmr, late, 0x40),
        field(kDgid, "C:\\t\\") + field(kDtmr, late).substr(0, 9),  // cut short
    };
    for (const auto &input : cases) {
        uint32_t last = 0;
        // Passing false makes the entry splitter expect two fields per entry, so a timestamp added
        // on account of the ignored filter would fail the test.
        EXPECT_EQ(sorted(lister().all(input, 4096, false, &last)),
                  (std::vector<Entry>{plain("C:\\t\\", "a.txt"), plain("C:\\t\\", "b.txt")}));
        EXPECT_EQ(last, LIB_RC_OK);
    }
}

TEST_P(DocumentsTest, IdentifierEndsAtItsFirstNul) {
    file("d/a.txt");
    uint32_t last = 0;
    // The explicit length 10 carries the NUL and the four letters behind it into the field;
    // without it the string would end after the 5 characters of C:\d\.
    EXPECT_EQ(lister().all(field(kDgid, std::string("C:\\d\\\0junk", 10)), 4096, false, &last),
              (std::vector<Entry>{plain("C:\\d\\", "a.txt")}));
}

TEST_P(DocumentsTest, GroupIdentifierOf260BytesIsAcceptedAnd261Refused) {
    std::string a(127, 'a'), b(128, 'b');
    std::string group = "C:\\" + a + "\\" + b + "\\";
    // 3 + 127 + 1 + 128 + 1 = 260. The group itself is accepted, but no file below it can have a
    // short enough identifier, which is why the answer is LIB_RC_NONE.
    ASSERT_EQ(group.size(), 260u);
    file(a + "/" + b + "/x");  // its identifier would have 261 characters
    void *cont = nullptr;
    Call c = lister().call(document_request(group), 4096, LIB_REQ_FIRST, &cont);
    EXPECT_EQ(c.rc, LIB_RC_NONE);
    EXPECT_EQ(c.diag, "");
    // There is no folder of this name either, so the length text shows that the length is checked
    // before the folder is looked up.
    c = lister().call(document_request(group + "y"), 4096, LIB_REQ_FIRST, &cont);
    EXPECT_EQ(c.rc, LIB_RC_ERROR);
    EXPECT_EQ(c.diag, "DGID LEN ERROR");
    EXPECT_EQ(cont, nullptr);
}

TEST_P(DocumentsTest, RefusesRequestsWithTheirTexts) {
    make_dirs(c_ / "d");
    // A request whose first field is not a usable group gets LIB_RC_BAD_REQUEST; a well-formed
    // request that cannot be carried out gets LIB_RC_ERROR. A timestamp placed before the group
    // therefore spoils the request. "DosFindFirst/Nex" fills the 16-byte diagnostic area
    // completely.
    struct Case {
        std::string input;
        uint32_t type;
        uint32_t rc;
        std::string diag;
    } cases[] = {
        {"", LIB_REQ_FIRST, LIB_RC_BAD_REQUEST, "INVALID DGID"},
        {field(kDgid, ""), LIB_REQ_FIRST, LIB_RC_BAD_REQUEST, "INVALID DGID"},
        {field(kDgid, "C:\\d\\", 0x40), LIB_REQ_FIRST, LIB_RC_BAD_REQUEST, "INVALID DGID"},
        {field(kDtmr, timestamp(2020, 1, 1, 0, 0, 0)) + field(kDgid, "C:\\d\\"), LIB_REQ_FIRST,
         LIB_RC_BAD_REQUEST, "INVALID DGID"},
        {field(kDgid, "C:\\d\\").substr(0, 7), LIB_REQ_FIRST, LIB_RC_BAD_REQUEST,
         "INVALID DGID"},  // cut short: LL beyond the input
        {document_request("C:\\d\\"), 200, LIB_RC_ERROR, "INVALID REQTYPE"},
        {document_request("C:\\nosuch\\"), LIB_REQ_FIRST, LIB_RC_ERROR, "DosFindFirst/Nex"},
        {document_request("Q:\\d\\"), LIB_REQ_FIRST, LIB_RC_ERROR, "DosFindFirst/Nex"},
        {document_request("C:\\nosuch.rmail\\"), LIB_REQ_FIRST, LIB_RC_ERROR, "stat = -1"},
    };
    for (const auto &k : cases) {
        void *cont = nullptr;
        Call c = lister().call(k.input, 4096, k.type, &cont);
        EXPECT_EQ(c.rc, k.rc) << k.diag;
        EXPECT_EQ(c.diag, k.diag);
        EXPECT_EQ(c.length, 0u);
        // A refused first request must not leave a handle behind, since the caller would have no
        // reason to close it.
        EXPECT_EQ(cont, nullptr);
    }
}

TEST_P(DocumentsTest, FirstEntryMustFitAndAnEntryOfExactlyTheCapacityDoes) {
    file("one/a.txt");
    // 12 + 5 + 5 + 5 = 27 bytes, so a capacity of 26 is refused and 27 is enough.
    uint32_t len = entry_length("C:\\one\\a.txt", "a.txt");
    void *cont = nullptr;
    Call c = lister().call(document_request("C:\\one\\"), len - 1, LIB_REQ_FIRST, &cont);
    EXPECT_EQ(c.rc, LIB_RC_ERROR);
    EXPECT_EQ(c.diag, "DBUF TOO SMALL");
    EXPECT_EQ(c.length, 0u);
    EXPECT_EQ(cont, nullptr);
    c = lister().call(document_request("C:\\one\\"), len, LIB_REQ_FIRST, &cont);
    EXPECT_EQ(c.rc, LIB_RC_OK);
    EXPECT_EQ(c.length, len);
    // A filtered entry is 13 bytes longer.
    c = lister().call(document_request("C:\\one\\", timestamp(1990, 1, 1, 0, 0, 0)), len + 12,
                      LIB_REQ_FIRST, &cont, true);
    EXPECT_EQ(c.diag, "DBUF TOO SMALL");
    c = lister().call(document_request("C:\\one\\", timestamp(1990, 1, 1, 0, 0, 0)), len + 13,
                      LIB_REQ_FIRST, &cont, true);
    EXPECT_EQ(c.rc, LIB_RC_OK);
    EXPECT_EQ(cont, nullptr);
}

// An entry read but not fitting is kept for the next call, so none is lost or repeated at the
// seams.
TEST_P(DocumentsTest, ContinuesInPiecesWithOneHeldOverEntryPerCall) {
    for (const char *n : {"a.txt", "b.txt", "c.txt"}) file(std::string("three/") + n);
    uint32_t len = entry_length("C:\\three\\a.txt", "a.txt");
    std::vector<Entry> expected = {plain("C:\\three\\", "a.txt"), plain("C:\\three\\", "b.txt"),
                                   plain("C:\\three\\", "c.txt")};
    // An entry has 29 bytes. Capacity 57 holds one and needs three calls, 58 holds two and needs
    // two. At 87 all three fit exactly, and the list has to end in that same call instead of
    // answering LIB_RC_MORE with nothing left.
    struct Case {
        uint32_t capacity;
        int calls;
    } cases[] = {{3 * len, 1}, {len, 3}, {2 * len - 1, 3}, {2 * len, 2}, {100 * len, 1}};
    for (const auto &k : cases) {
        uint32_t last = 0;
        int calls = 0;
        EXPECT_EQ(sorted(lister().all(document_request("C:\\three\\"), k.capacity, false, &last,
                                      &calls)),
                  expected)
            << k.capacity;
        EXPECT_EQ(last, LIB_RC_OK);
        EXPECT_EQ(calls, k.calls) << k.capacity;
    }
}

TEST_P(DocumentsTest, HeldOverEntryThatDoesNotFitTheNextCallEndsTheList) {
    for (const char *n : {"a.txt", "b.txt"}) file(std::string("two/") + n);
    uint32_t len = entry_length("C:\\two\\a.txt", "a.txt");
    // Counted before lister() first loads the module, so neither the loading nor the failed list
    // may leave a descriptor open.
    int fds = open_descriptor_count();
    void *cont = nullptr;
    Call c = lister().call(document_request("C:\\two\\"), len, LIB_REQ_FIRST, &cont);
    ASSERT_EQ(c.rc, LIB_RC_MORE);
    EXPECT_EQ(c.entries.size(), 1u);
    ASSERT_NE(cont, nullptr);
    // The capacity may change between calls. The held-over entry needs 27 bytes and gets 26, and
    // this error ends the list for good: the handle is cleared and the folder closed, with no
    // close request needed.
    c = lister().call("", len - 1, LIB_REQ_NEXT, &cont);
    EXPECT_EQ(c.rc, LIB_RC_ERROR);
    EXPECT_EQ(c.diag, "DBUF TOO SMALL");
    EXPECT_EQ(c.length, 0u);
    EXPECT_EQ(cont, nullptr);
    EXPECT_EQ(open_descriptor_count(), fds);
}

TEST_P(DocumentsTest, CloseAbandonsAListAndStaleOrForeignHandlesAreRefused) {
    for (const char *n : {"a.txt", "b.txt", "c.txt"}) file(std::string("h/") + n);
    uint32_t len = entry_length("C:\\h\\a.txt", "a.txt");
    int fds = open_descriptor_count();
    void *cont = nullptr;
    ASSERT_EQ(lister().call(document_request("C:\\h\\"), len, LIB_REQ_FIRST, &cont).rc,
              LIB_RC_MORE);
    // A copy is needed because the close request sets cont to null.
    void *stale = cont;
    Call c = lister().call("", 4096, LIB_REQ_CLOSE, &cont);
    EXPECT_EQ(c.rc, LIB_RC_OK);
    EXPECT_EQ(c.diag_raw, std::string(16, ' '));
    EXPECT_EQ(cont, nullptr);
    EXPECT_EQ(open_descriptor_count(), fds);

    // A null handle: closing it is a no-op, continuing it is refused.
    EXPECT_EQ(lister().call("", 4096, LIB_REQ_CLOSE, &cont).rc, LIB_RC_OK);
    EXPECT_EQ(lister().call("", 4096, LIB_REQ_CLOSE, nullptr).rc, LIB_RC_OK);
    c = lister().call("", 4096, LIB_REQ_NEXT, &cont);
    EXPECT_EQ(c.rc, LIB_RC_ERROR);
    EXPECT_EQ(c.diag, "INVALID HANDLE");
    EXPECT_EQ(lister().call("", 4096, LIB_REQ_NEXT, nullptr).diag, "INVALID HANDLE");

    // A block already released, and a block of the group listing.
    for (uint32_t type : {LIB_REQ_NEXT, LIB_REQ_CLOSE}) {
        // Each request type gets a fresh copy, so that what one call does to the handle cannot
        // influence the next.
        void *h = stale;
        c = lister().call("", 4096, type, &h);
        EXPECT_EQ(c.rc, LIB_RC_ERROR);
        EXPECT_EQ(c.diag, "INVALID HANDLE");
    }
    make_dirs(c_ / "g/s1");
    make_dirs(c_ / "g/s2");
    void *groups = nullptr;
    uint32_t glen = 0;
    char diag[16];
    std::vector<uint8_t> out(16);
    // The group listing takes the bare 5-byte identifier instead of a field. With two subfolders
    // and 13 bytes of output it has to stop at LIB_RC_MORE, which leaves a live handle of the
    // wrong kind to try.
    ASSERT_EQ(lister().module().list_doc_groups(lister().context(), 5, "C:\\g\\", 13,
                                                LIB_REQ_FIRST, &groups, &glen, out.data(), diag),
              LIB_RC_MORE);
    // The document listing gets a copy, since the original is still needed to close the group
    // list. That close returning LIB_RC_OK shows the refused call left the block intact.
    void *h = groups;
    EXPECT_EQ(lister().call("", 4096, LIB_REQ_NEXT, &h).diag, "INVALID HANDLE");
    EXPECT_EQ(lister().module().list_doc_groups(lister().context(), 0, nullptr, 0, LIB_REQ_CLOSE,
                                                &groups, &glen, out.data(), diag),
              LIB_RC_OK);
}

// Both lists belong to one context, so any position kept there instead of in the handle would mix
// up their entries.
TEST_P(DocumentsTest, TwoListsInterleavedCallByCallEachDeliverTheirOwn) {
    std::vector<Entry> want_a, want_b;
    for (int i = 0; i < 40; ++i) {
        std::string n = "a" + std::to_string(100 + i);
        file("A/" + n);
        want_a.push_back(plain("C:\\A\\", n));
    }
    for (int i = 0; i < 65; ++i) {
        std::string n = "b" + std::to_string(1000 + i);
        file("B/" + n);
        want_b.push_back(plain("C:\\B\\", n));
    }
    // Two entries of B take 50 of the 53 bytes, two of A take 46, so each call delivers at most
    // two. A needs 20 calls and B 33, which lets B go on alone after A has ended.
    uint32_t capacity = 2 * entry_length("C:\\B\\b1000", "b1000") + 3;
    void *ca = nullptr, *cb = nullptr;
    Call a = lister().call(document_request("C:\\A\\"), capacity, LIB_REQ_FIRST, &ca);
    Call b = lister().call(document_request("C:\\B\\"), capacity, LIB_REQ_FIRST, &cb);
    std::vector<Entry> got_a = a.entries, got_b = b.entries;
    while (a.rc == LIB_RC_MORE || b.rc == LIB_RC_MORE) {
        // A finished list has no handle any more, so a next request for it would be refused as
        // invalid.
        if (a.rc == LIB_RC_MORE) {
            a = lister().call("", capacity, LIB_REQ_NEXT, &ca);
            got_a.insert(got_a.end(), a.entries.begin(), a.entries.end());
        }
        if (b.rc == LIB_RC_MORE) {
            b = lister().call("", capacity, LIB_REQ_NEXT, &cb);
            got_b.insert(got_b.end(), b.entries.begin(), b.entries.end());
        }
    }
    EXPECT_EQ(a.rc, LIB_RC_OK);
    EXPECT_EQ(b.rc, LIB_RC_OK);
    EXPECT_EQ(ca, nullptr);
    EXPECT_EQ(cb, nullptr);
    EXPECT_EQ(sorted(got_a), sorted(want_a));
    EXPECT_EQ(sorted(got_b), sorted(want_b));
}

INSTANTIATE_TEST_SUITE_P(BothModules, DocumentsTest,
                         ::testing::Values(ModuleKind::server, ModuleKind::client),
                         [](const auto &info) { return std::string(kind_name(info.param)); });

// 100,000 files through a 4 KB buffer: every file exactly once, and the
// memory the list holds does not depend on the folder's size.
namespace {

// Names are "f" and six digits, and the check below reads exactly six digits back, so this must
// stay at or below 1,000,000.
constexpr int kFiles = 100000;

// The folder is made once for both modules: making and removing 100,000
// files costs far more than listing them.
class LargeFolderTest : public ::testing::TestWithParam<ModuleKind> {
protected:
    static void SetUpTestSuite() {
        EnvGuard env;  // a memory file system when there is one, for speed alone
        if (access("/dev/shm", W_OK) == 0) env.set("TMPDIR", "/dev/shm");
        dir_ = new TempDir;
        make_dirs(*dir_ / "big");
        char name[32];
        for (int i = 0; i < kFiles; ++i) {
            std::snprintf(name, sizeof name, "f%06d", i);
            // The files stay empty because only their names matter. Each descriptor is closed at
            // once, as 100,000 open ones would exceed the usual limits.
            int fd = open((*dir_ / "big/" + name).c_str(), O_CREAT | O_WRONLY, 0644);
            ASSERT_GE(fd, 0);
            close(fd);
        }
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // The environment is set for each test, before its body loads the module; the folder itself is
    // shared.
    void SetUp() override { env_.set("KVX_DRIVES", "C=" + dir_->path()); }

    // Owned by the two suite functions and not by a fixture object, because each parameter gets a
    // new object.
    static TempDir *dir_;
    EnvGuard env_;
};

TempDir *LargeFolderTest::dir_ = nullptr;

}  // namespace

TEST_P(LargeFolderTest, ListsAHundredThousandFilesEachOnceInBoundedMemory) {
    Lister l(GetParam());
    std::vector<uint8_t> out(4096);
    std::vector<uint8_t> seen(kFiles, 0);
    std::string input = document_request("C:\\big\\");
    int fds = open_descriptor_count();
    // Read after the module, the buffers and the request have been set up, so that their memory is
    // not counted as growth of the list.
    size_t before = mallinfo2().uordblks, peak = before;
    void *cont = nullptr;
    uint32_t type = LIB_REQ_FIRST, rc = 0;
    long entries = 0, duplicates = 0, strays = 0;
    int calls = 0;
    do {
        uint32_t len = 0;
        char diag[16];
        // Called directly and not through Lister::call, which builds vectors and strings for each
        // call and would blur the measurement.
        rc = l.module().list_documents(l.context(), static_cast<uint32_t>(input.size()),
                                       input.data(), 4096, type, &cont, &len, out.data(), diag);
        ++calls;
        // Sampled after each call, so it covers what the list still holds between calls, not what
        // a call allocates and frees within itself.
        peak = std::max(peak, mallinfo2().uordblks);
        // Entries by hand, so the test itself allocates nothing per entry.
        for (uint32_t p = 0; p + 5 <= len;) {
            // Length and identifier are two bytes each, high byte first. The length includes the
            // 5-byte header, so data starts at p + 5.
            uint32_t ll = static_cast<uint32_t>(out[p] << 8 | out[p + 1]);
            uint16_t id = static_cast<uint16_t>(out[p + 2] << 8 | out[p + 3]);
            // Each entry has one title, so counting titles counts entries; identifier fields are
            // stepped over.
            if (id == kTitle) {
                ++entries;
                int n = -1;
                // 12 is the header plus seven characters. For f004217 the digits give 4217; a
                // title of another length or first letter keeps -1 and counts as a stray.
                if (ll == 12 && out[p + 5] == 'f') n = std::atoi(std::string(
                    reinterpret_cast<const char *>(&out[p + 6]), 6).c_str());
                // seen[n]++ yields the count before this sighting, 0 the first time, so just the
                // repeats reach the duplicates.
                if (n < 0 || n >= kFiles) {
                    ++strays;
                } else if (seen[n]++) {
                    ++duplicates;
                }
            }
            p += ll;
        }
        type = LIB_REQ_NEXT;
    } while (rc == LIB_RC_MORE);
    EXPECT_EQ(rc, LIB_RC_OK);
    EXPECT_EQ(cont, nullptr);
    EXPECT_EQ(entries, kFiles);
    EXPECT_EQ(duplicates, 0);
    EXPECT_EQ(strays, 0);
    // Counting the ones also catches missing files, which the duplicate and stray counts would not
    // show.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kFiles);
    // An entry is 14 + 5 + 7 + 5 = 31 bytes, 4096 / 31 gives 132 per call, and 100,000 files then
    // take 758 calls. The bound leaves some room but still proves that the list was delivered in
    // pieces.
    EXPECT_GT(calls, 700);  // ~132 entries of 31 bytes per call
    EXPECT_EQ(open_descriptor_count(), fds);
    // peak starts at before and can only rise, so this unsigned difference cannot wrap around.
    size_t growth = peak - before;
    RecordProperty("heap_growth_bytes", std::to_string(growth));
    std::printf("[ memory   ] %s module: heap in use grew by at most %zu bytes over %d calls\n",
                kind_name(GetParam()), growth, calls);
#if !defined(__SANITIZE_ADDRESS__)
    // Checked without AddressSanitizer only, because that replaces the allocator whose figures are
    // read here. The limit is 262,144 bytes, far below what keeping all names would take.
    EXPECT_LT(growth, 256u * 1024u);  // 100,000 names alone would take over 3 MB
#endif
}

INSTANTIATE_TEST_SUITE_P(BothModules, LargeFolderTest,
                         ::testing::Values(ModuleKind::server, ModuleKind::client),
                         [](const auto &info) { return std::string(kind_name(info.param)); });
