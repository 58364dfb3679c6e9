// LIB_LIST_DOC_GROUPS through both built modules.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "tests/support/fixtures.h"
#include "tests/support/lists.h"
#include "tests/support/module_loader.h"

using namespace kvxtest;

namespace {

// Checks the group listing call of a module against drives and folders set up in temporary
// directories. A FIRST request starts a list, NEXT goes on with it through the handle in cont, and
// CLOSE gives it up; a list that has ended leaves the handle null. Return code 0 ends a list, 1
// says more is to come, 3 that there is nothing to list, and 8 is a failure with a short text in
// diag. The fixture's call() makes one request, all() strings requests together, and tests where
// the input's length or address matters call the module directly.
struct Call {
    uint32_t rc = 0;
    uint32_t length = 0;
    std::vector<std::string> groups;
    std::string diag;
};

// The test parameter picks the module, so a test body runs unchanged against either one and must
// hold for both.
class GroupsTest : public ::testing::TestWithParam<ModuleKind> {
protected:
    void SetUp() override {
        // Drive E points at a folder that does not exist, so the default drive list is C and D
        // alone.
        env_.set("KVX_DRIVES", "C=" + c_.path() + ";D=" + d_.path() + ";E=" + d_ / "absent");
        m_ = load_module(GetParam());
        char diag[16];
        ASSERT_EQ(m_->init(nullptr, nullptr, &ctx_, nullptr, nullptr, diag), 0u);
    }
    // Runs before the members are destroyed, so the context is ended while its module is still
    // loaded.
    void TearDown() override { m_->end(ctx_); }

    // On a NEXT or CLOSE request the tests pass an empty input, as the position in the list comes
    // from the block behind cont.
    Call call(const std::string &input, uint32_t capacity, uint32_t type, void **cont) {
        Call c;
        ListCallBytes b = call_list(m_->list_doc_groups, ctx_, input, capacity, type, cont, 1);
        c.rc = b.rc;
        c.length = b.length;
        // Only the length the module reported is parsed, so bytes of the buffer beyond it do not
        // count as output.
        for (const auto &f : parse_fields(b.out.data(), c.length)) {
            EXPECT_EQ(f.id, 107);
            EXPECT_EQ(f.type, 193);
            c.groups.push_back(f.data);
        }
        c.diag = diag_text(b.diag);
        return c;
    }

    // The whole list through the continuation protocol.
    std::vector<std::string> all(const std::string &input, uint32_t capacity, uint32_t *last) {
        // Collects the pieces in the order they arrive and does not remove duplicates, so a group
        // delivered twice shows up in the result.
        std::vector<std::string> out;
        *last = walk_list([&](uint32_t type, void **cont) {
            Call c = call(type == LIB_REQ_FIRST ? input : "", capacity, type, cont);
            out.insert(out.end(), c.groups.begin(), c.groups.end());
            return c.rc;
        });
        return out;
    }

    EnvGuard env_;
    TempDir c_, d_;
    std::unique_ptr<LoadedModule> m_;
    void *ctx_ = nullptr;
};

}  // namespace

TEST_P(GroupsTest, DriveListInOneCall) {
    void *cont = nullptr;
    Call c = call(kDriveRequest, 100, LIB_REQ_FIRST, &cont);
    EXPECT_EQ(c.rc, 0u);
    // An item takes five bytes more than its identifier: "C:\" makes 3 + 5 = 8, and two drives
    // make 16.
    EXPECT_EQ(c.length, 16u);
    EXPECT_EQ(c.groups, (std::vector<std::string>{"C:\\", "D:\\"}));
    EXPECT_EQ(cont, nullptr);
}

TEST_P(GroupsTest, DriveListTooSmallForOneItem) {
    void *cont = nullptr;
    // One byte less than the 8 a drive needs: the call fails outright instead of opening a list
    // that could not move on.
    Call c = call(kDriveRequest, 7, LIB_REQ_FIRST, &cont);
    EXPECT_EQ(c.rc, 8u);
    EXPECT_EQ(c.diag, "DGBUF TOO SMALL");
    EXPECT_EQ(c.length, 0u);
    EXPECT_EQ(cont, nullptr);
}

TEST_P(GroupsTest, DriveListInPiecesDeliversEveryDriveOnceInOrder) {
    for (const char *extra : {"F", "G", "Z"}) make_dirs(d_ / extra);
    env_.set("KVX_DRIVES", "C=" + c_.path() + ";D=" + d_.path() + ";F=" + d_ / "F" + ";G=" +
                               d_ / "G" + ";Z=" + d_ / "Z");
    char diag[16];
    void *ctx2 = nullptr;
    // This init follows the change of KVX_DRIVES, while the list calls below still pass ctx_; the
    // test relies on the new drives showing there as well.
    ASSERT_EQ(m_->init(nullptr, nullptr, &ctx2, nullptr, nullptr, diag), 0u);
    // With items of 8 bytes, 8 and 9 hold one drive a call, 16 and 23 hold two, 24 holds three and
    // 100 holds all five. The values just off a multiple show that a partly fitting item is held
    // over and not cut.
    for (uint32_t cap : {8u, 9u, 16u, 23u, 24u, 100u}) {
        uint32_t last = 99;
        auto got = all(kDriveRequest, cap, &last);
        EXPECT_EQ(last, 0u) << cap;
        EXPECT_EQ(got, (std::vector<std::string>{"C:\\", "D:\\", "F:\\", "G:\\", "Z:\\"})) << cap;
    }
    m_->end(ctx2);
}

TEST_P(GroupsTest, HeldOverDriveComesFirstInTheNextCall) {
    void *cont = nullptr;
    // Room for exactly one drive: C is delivered, D is found but does not fit, and it waits in the
    // block for the next call.
    Call c = call(kDriveRequest, 8, LIB_REQ_FIRST, &cont);
    EXPECT_EQ(c.rc, 1u);
    EXPECT_EQ(c.groups, (std::vector<std::string>{"C:\\"}));
    ASSERT_NE(cont, nullptr);
    // A live block starts with these eight bytes, so the handle can be looked at as plain memory.
    EXPECT_EQ(std::string(static_cast<const char *>(cont), 8), "LSDGLHDL");
    Call n = call("", 8, LIB_REQ_NEXT, &cont);
    EXPECT_EQ(n.rc, 0u);
    EXPECT_EQ(n.groups, (std::vector<std::string>{"D:\\"}));
    EXPECT_EQ(cont, nullptr);
}

// The four bytes FF FF FF FF ask for the drives whatever input length comes
// with them; the bytes are compared one by one up to the first that differs.
TEST_P(GroupsTest, DriveRequestIsTheFourBytesWhateverTheLength) {
    make_dirs(c_ / "DATA/OLD");
    // The length is a column of its own because it may differ from the size of the bytes. The
    // literal of the last row is split in two since a hex escape takes in the hex digits that
    // follow, and C is one.
    struct Case {
        std::string bytes;
        uint32_t length;
        uint32_t rc;
        std::vector<std::string> groups;
    } cases[] = {
        {kDriveRequest, 0, 0, {"C:\\", "D:\\"}},
        {kDriveRequest, 2, 0, {"C:\\", "D:\\"}},
        {kDriveRequest, 3, 0, {"C:\\", "D:\\"}},
        {kDriveRequest, 4, 0, {"C:\\", "D:\\"}},
        {kDriveRequest + "junk", 8, 0, {"C:\\", "D:\\"}},
        {"C:\\DATA\\", 8, 0, {"C:\\DATA\\OLD\\"}},
        {"C:\\DATA\\", 3, 0, {"C:\\DATA\\"}},  // the length still bounds a group
        {std::string("\xFF\xFF\xFF" "C:\\", 6), 6, 8, {}},  // no drive request, no such folder
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(testing::PrintToString(k.bytes) + " length " + std::to_string(k.length));
        void *cont = nullptr;
        // Starts at a value no call here would give, so a module that leaves the length unset is
        // noticed, also in the row that fails.
        uint32_t length = 12345;
        std::vector<uint8_t> out(1000);
        char diag[16];
        uint32_t rc = m_->list_doc_groups(ctx_, k.length, k.bytes.data(), 1000, LIB_REQ_FIRST,
                                          &cont, &length, out.data(), diag);
        EXPECT_EQ(rc, k.rc);
        std::vector<std::string> groups;
        for (const auto &f : parse_fields(out.data(), length)) groups.push_back(f.data);
        EXPECT_EQ(groups, k.groups);
        EXPECT_EQ(cont, nullptr);
    }
}

// A group identifier shorter than four bytes is read no further than its
// first byte, which is no FF: here it ends at an unreadable page.
TEST_P(GroupsTest, ShortGroupIsReadNoFurtherThanItsLength) {
    long page = sysconf(_SC_PAGESIZE);
    void *mem = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    ASSERT_EQ(mprotect(static_cast<char *>(mem) + page, page, PROT_NONE), 0);
    // The three characters end exactly where the unreadable page begins, so reading a fourth byte
    // would crash the test.
    char *group = static_cast<char *>(mem) + page - 3;
    std::memcpy(group, "C:\\", 3);
    make_dirs(c_ / "sub");
    void *cont = nullptr;
    uint32_t length = 0;
    std::vector<uint8_t> out(1000);
    char diag[16];
    EXPECT_EQ(m_->list_doc_groups(ctx_, 3, group, 1000, LIB_REQ_FIRST, &cont, &length, out.data(),
                                  diag),
              0u);
    std::vector<std::string> groups;
    for (const auto &f : parse_fields(out.data(), length)) groups.push_back(f.data);
    EXPECT_EQ(groups, (std::vector<std::string>{"C:\\sub\\"}));
    munmap(mem, 2 * page);
}

// A null input is never read: it names no drive request and no group.
TEST_P(GroupsTest, NullInputIsNotTheDriveRequest) {
    // Length 4 is the one that would fit a drive request, 0 is the one that fits a missing input;
    // neither may make the module look at the pointer.
    for (uint32_t length : {0u, 4u}) {
        void *cont = nullptr;
        uint32_t out_length = 0;
        std::vector<uint8_t> out(100000);
        char diag[16];
        uint32_t rc = m_->list_doc_groups(ctx_, length, nullptr, 100000, LIB_REQ_FIRST, &cont,
                                          &out_length, out.data(), diag);
        EXPECT_NE(rc, 8u) << length;
        for (const auto &f : parse_fields(out.data(), out_length))
            EXPECT_NE(f.data.substr(1, 2), ":\\") << f.data;
        // Return code 1 leaves a list open, which has to be closed here because the test does not
        // walk it to its end.
        if (rc == 1) call("", 0, LIB_REQ_CLOSE, &cont);
    }
}

TEST_P(GroupsTest, NoAttachedDriveGivesNone) {
    env_.set("KVX_DRIVES", "C=" + d_ / "absent");
    char diag[16];
    void *ctx2 = nullptr;
    ASSERT_EQ(m_->init(nullptr, nullptr, &ctx2, nullptr, nullptr, diag), 0u);
    void *cont = nullptr;
    Call c = call(kDriveRequest, 100, LIB_REQ_FIRST, &cont);
    // No drive at all is an empty result with code 3 and no text, not a failure.
    EXPECT_EQ(c.rc, 3u);
    EXPECT_EQ(c.diag, "");
    m_->end(ctx2);
}

// The ending of a mailbox is matched in either case, so inbox.RMAIL counts. A file named just
// ".rmail" and one with a backslash in its name, which is the separator of identifiers, are left
// out.
TEST_P(GroupsTest, FolderListsSubfoldersAndMailboxesOnly) {
    make_dirs(c_ / "DATA/OLD");
    write_file(c_ / "DATA/inbox.RMAIL", "BABYL OPTIONS:\n");
    write_file(c_ / "DATA/notes.txt", "x");
    write_file(c_ / "DATA/.rmail", "x");
    write_file(c_ / "DATA/back\\slash.rmail", "x");
    void *cont = nullptr;
    Call c = call("C:\\DATA\\", 1000, LIB_REQ_FIRST, &cont);
    EXPECT_EQ(c.rc, 0u);
    // The order of the entries is up to the directory, so the test sorts before it compares.
    std::sort(c.groups.begin(), c.groups.end());
    EXPECT_EQ(c.groups, (std::vector<std::string>{"C:\\DATA\\OLD\\", "C:\\DATA\\inbox.RMAIL\\"}));
}

TEST_P(GroupsTest, EmptyFolderGivesNoneAndNoBlock) {
    make_dirs(c_ / "EMPTY");
    void *cont = nullptr;
    Call c = call("C:\\EMPTY\\", 1000, LIB_REQ_FIRST, &cont);
    EXPECT_EQ(c.rc, 3u);
    EXPECT_EQ(c.diag, "");
    EXPECT_EQ(c.length, 0u);
    EXPECT_EQ(cont, nullptr);
}

// A mailbox file is a group with nothing below it and gives 3, while a real folder with the same
// ending is listed like other folders. A missing name with this ending fails with the text of the
// status query, not with that of the folder search.
TEST_P(GroupsTest, GroupEndingInRmail) {
    write_file(c_ / "MAIL/inbox.rmail", "BABYL OPTIONS:\n");
    make_dirs(c_ / "MAIL/folder.rmail/inner");
    struct Case {
        std::string group;
        uint32_t rc;
        std::string diag;
        std::vector<std::string> groups;
    } cases[] = {
        {"C:\\MAIL\\inbox.rmail\\", 3, "", {}},
        {"C:\\MAIL\\INBOX.RMAIL\\", 8, "stat = -1", {}},  // names are case-sensitive here
        {"C:\\MAIL\\folder.rmail\\", 0, "", {"C:\\MAIL\\folder.rmail\\inner\\"}},
        {"C:\\MAIL\\gone.rmail\\", 8, "stat = -1", {}},
    };
    for (const auto &k : cases) {
        void *cont = nullptr;
        Call c = call(k.group, 1000, LIB_REQ_FIRST, &cont);
        EXPECT_EQ(c.rc, k.rc) << k.group;
        EXPECT_EQ(c.diag, k.diag) << k.group;
        EXPECT_EQ(c.groups, k.groups) << k.group;
    }
}

TEST_P(GroupsTest, MissingStartingGroupReportsTheSearchResultCut) {
    void *cont = nullptr;
    Call c = call("C:\\NOSUCH\\", 1000, LIB_REQ_FIRST, &cont);
    EXPECT_EQ(c.rc, 8u);
    // The text fills all sixteen bytes of diag, which leaves no room for a terminating NUL.
    EXPECT_EQ(c.diag, "DosFindFirst/Nex");
}

TEST_P(GroupsTest, StartingGroupLongerThan259IsRefused) {
    // The drive takes 3 characters, the name 256 and the closing backslash 1, one over the limit
    // of 259.
    std::string group = "C:\\" + std::string(256, 'a') + "\\";  // 260 characters
    void *cont = nullptr;
    Call c = call(group, 1000, LIB_REQ_FIRST, &cont);
    EXPECT_EQ(c.rc, 8u);
    EXPECT_EQ(c.diag, "DGID LEN ERROR");
    // Only the bytes up to a NUL count.
    Call d = call(std::string("C:\\\0junk", 8), 1000, LIB_REQ_FIRST, &cont);
    EXPECT_NE(d.rc, 8u);
}

// The call looks ahead: after delivering the held-over item it finds the next one, which has no
// room, and holds that in turn. Three folders therefore give the codes 1, 1 and 0, the last being
// 0 because the search finds nothing more.
TEST_P(GroupsTest, NextWithRoomForTheHeldOverItemOnlyHoldsTheNextOver) {
    for (const char *n : {"aa", "bb", "cc"}) make_dirs(c_ / std::string("F/") + n);
    uint32_t item = 5 + 8;  // "C:\F\aa\"
    void *cont = nullptr;
    Call c = call("C:\\F\\", item, LIB_REQ_FIRST, &cont);
    ASSERT_EQ(c.rc, 1u);
    // Which folder comes first depends on the directory, so only the number is checked.
    EXPECT_EQ(c.groups.size(), 1u);
    Call n = call("", item, LIB_REQ_NEXT, &cont);
    EXPECT_EQ(n.rc, 1u);
    EXPECT_EQ(n.groups.size(), 1u);
    Call l = call("", item, LIB_REQ_NEXT, &cont);
    EXPECT_EQ(l.rc, 0u);
    EXPECT_EQ(l.groups.size(), 1u);
    EXPECT_EQ(cont, nullptr);
}

TEST_P(GroupsTest, HeldOverItemThatDoesNotFitEndsTheList) {
    for (const char *n : {"aa", "bb"}) make_dirs(c_ / std::string("F/") + n);
    void *cont = nullptr;
    Call c = call("C:\\F\\", 13, LIB_REQ_FIRST, &cont);
    ASSERT_EQ(c.rc, 1u);
    // The held-over item needs 13 bytes. With 12 the call fails and the handle is cleared, so the
    // list cannot be taken up again with a larger buffer.
    Call n = call("", 12, LIB_REQ_NEXT, &cont);
    EXPECT_EQ(n.rc, 8u);
    EXPECT_EQ(n.diag, "DGBUF TOO SMALL");
    EXPECT_EQ(n.length, 0u);
    EXPECT_EQ(cont, nullptr);
}

TEST_P(GroupsTest, CloseAbandonsAListAndNullIsANoOp) {
    for (const char *n : {"aa", "bb"}) make_dirs(c_ / std::string("F/") + n);
    void *cont = nullptr;
    ASSERT_EQ(call("C:\\F\\", 13, LIB_REQ_FIRST, &cont).rc, 1u);
    Call c = call("", 100, LIB_REQ_CLOSE, &cont);
    EXPECT_EQ(c.rc, 0u);
    EXPECT_EQ(cont, nullptr);
    // The handle is null by now; closing it again succeeds, whereas NEXT with a null handle is
    // refused.
    EXPECT_EQ(call("", 100, LIB_REQ_CLOSE, &cont).rc, 0u);
}

TEST_P(GroupsTest, HandlesThatHoldNoLiveBlockAreRefused) {
    for (const char *n : {"aa", "bb"}) make_dirs(c_ / std::string("F/") + n);
    void *cont = nullptr;
    ASSERT_EQ(call("C:\\F\\", 13, LIB_REQ_FIRST, &cont).rc, 1u);
    // Keeps a copy of the handle, since the NEXT call that finishes the list sets cont to null and
    // the block is no longer live.
    void *stale = cont;
    ASSERT_EQ(call("", 100, LIB_REQ_NEXT, &cont).rc, 0u);
    // Carries the same eight bytes as a real block, so the refusal shows that this mark is not
    // enough to be accepted.
    char junk[64] = "LSDGLHDL";
    void *foreign = junk;
    void *null_handle = nullptr;
    struct Case {
        void **handle;
        uint32_t type;
    } cases[] = {{&stale, LIB_REQ_NEXT}, {&stale, LIB_REQ_CLOSE}, {&foreign, LIB_REQ_NEXT},
                 {&foreign, LIB_REQ_CLOSE}, {&null_handle, LIB_REQ_NEXT}, {nullptr, LIB_REQ_NEXT}};
    for (const auto &k : cases) {
        Call c = call("", 100, k.type, k.handle);
        EXPECT_EQ(c.rc, 8u);
        EXPECT_EQ(c.diag, "INVALID HANDLE");
    }
}

TEST_P(GroupsTest, UnknownRequestType) {
    void *cont = nullptr;
    // The input is a good drive request, so the refusal is due to the type 200 alone.
    Call c = call(kDriveRequest, 100, 200, &cont);
    EXPECT_EQ(c.rc, 8u);
    EXPECT_EQ(c.diag, "INVALID REQTYPE");
    EXPECT_EQ(c.length, 0u);
}

TEST_P(GroupsTest, EntriesWhoseIdentifierWouldExceed259ArePassedBy) {
    std::string base = "C:\\";
    std::string rel;
    // Nest folders until the group identifier is 250 characters.
    while (base.size() < 240) {
        // Both spellings of the path grow by nine letters and a separator. The identifier starts
        // at 3 characters and gains 10 a round, so the loop stops after 24 rounds at 243.
        rel += std::string(9, 'n') + "/";
        base += std::string(9, 'n') + "\\";
    }
    // From 243, 15 letters and the closing backslash reach 259, which is still listed; the 16
    // letters of the next folder reach 260. That one is skipped without an error, so the list
    // still ends with 0.
    make_dirs(c_ / rel + std::string(259 - base.size() - 1, 'k'));  // identifier of 259
    make_dirs(c_ / rel + std::string(259 - base.size(), 'l'));      // identifier of 260
    void *cont = nullptr;
    Call c = call(base, 4096, LIB_REQ_FIRST, &cont);
    EXPECT_EQ(c.rc, 0u);
    ASSERT_EQ(c.groups.size(), 1u);
    EXPECT_EQ(c.groups[0].size(), 259u);
}

TEST_P(GroupsTest, TenThousandSubfoldersInSmallPiecesArriveOnceEach) {
    std::set<std::string> expected;
    for (int i = 0; i < 10000; ++i) {
        std::string n = "sub" + std::to_string(i);
        make_dirs(c_ / "BIG/" + n);
        expected.insert("C:\\BIG\\" + n + "\\");
    }
    uint32_t last = 99;
    // Items take 17 to 20 bytes here, so a call of 300 bytes holds 15 to 17 of them and the list
    // needs several hundred calls.
    auto got = all("C:\\BIG\\", 300, &last);
    EXPECT_EQ(last, 0u);
    // The count finds a folder delivered twice, which the set comparison below would hide; the set
    // finds one that is missing or wrong.
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), expected);
}

TEST_P(GroupsTest, InterleavedListsKeepTheirOwnState) {
    for (int i = 0; i < 30; ++i) {
        make_dirs(c_ / "A/a" + std::to_string(i));
        make_dirs(c_ / "B/b" + std::to_string(i));
    }
    void *ca = nullptr, *cb = nullptr;
    std::vector<std::string> ga, gb;
    // Items take 13 or 14 bytes, so 40 bytes hold two or three of them and both lists stay open
    // over many calls. The second list starts while the first is unfinished, and the loop then
    // takes turns between them.
    Call a = call("C:\\A\\", 40, LIB_REQ_FIRST, &ca);
    Call b = call("C:\\B\\", 40, LIB_REQ_FIRST, &cb);
    ga = a.groups;
    gb = b.groups;
    while (a.rc == 1 || b.rc == 1) {
        if (a.rc == 1) {
            a = call("", 40, LIB_REQ_NEXT, &ca);
            ga.insert(ga.end(), a.groups.begin(), a.groups.end());
        }
        if (b.rc == 1) {
            b = call("", 40, LIB_REQ_NEXT, &cb);
            gb.insert(gb.end(), b.groups.begin(), b.groups.end());
        }
    }
    EXPECT_EQ(a.rc, 0u);
    EXPECT_EQ(b.rc, 0u);
    EXPECT_EQ(ga.size(), 30u);
    EXPECT_EQ(gb.size(), 30u);
    // A prefix from the other folder would mean that the two searches share their position or
    // held-over item.
    for (const auto &g : ga) EXPECT_EQ(g.rfind("C:\\A\\a", 0), 0u);
    for (const auto &g : gb) EXPECT_EQ(g.rfind("C:\\B\\b", 0), 0u);
}

// Runs the whole suite once for the server module and once for the client module, with the kind's
// name in the test name.
INSTANTIATE_TEST_SUITE_P(BothModules, GroupsTest,
                         ::testing::Values(ModuleKind::server, ModuleKind::client),
                         [](const auto &info) { return std::string(kind_name(info.param)); });
