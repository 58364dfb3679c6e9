// LIB_LIST_DOC_GROUPS through both built modules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "tests/support/fixtures.h"
#include "tests/support/lists.h"
#include "tests/support/module_loader.h"

using namespace kvxtest;

namespace {

struct Call {
    uint32_t rc = 0;
    uint32_t length = 0;
    std::vector<std::string> groups;
    std::string diag;
};

class GroupsTest : public ::testing::TestWithParam<ModuleKind> {
protected:
    void SetUp() override {
        env_.set("KVX_DRIVES", "C=" + c_.path() + ";D=" + d_.path() + ";E=" + d_ / "absent");
        m_ = load_module(GetParam());
        char diag[16];
        ASSERT_EQ(m_->init(nullptr, nullptr, &ctx_, nullptr, nullptr, diag), 0u);
    }
    void TearDown() override { m_->end(ctx_); }

    Call call(const std::string &input, uint32_t capacity, uint32_t type, void **cont) {
        Call c;
        ListCallBytes b = call_list(m_->list_doc_groups, ctx_, input, capacity, type, cont, 1);
        c.rc = b.rc;
        c.length = b.length;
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
    EXPECT_EQ(c.length, 16u);
    EXPECT_EQ(c.groups, (std::vector<std::string>{"C:\\", "D:\\"}));
    EXPECT_EQ(cont, nullptr);
}

TEST_P(GroupsTest, DriveListTooSmallForOneItem) {
    void *cont = nullptr;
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
    ASSERT_EQ(m_->init(nullptr, nullptr, &ctx2, nullptr, nullptr, diag), 0u);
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
    Call c = call(kDriveRequest, 8, LIB_REQ_FIRST, &cont);
    EXPECT_EQ(c.rc, 1u);
    EXPECT_EQ(c.groups, (std::vector<std::string>{"C:\\"}));
    ASSERT_NE(cont, nullptr);
    EXPECT_EQ(std::string(static_cast<const char *>(cont), 8), "LSDGLHDL");
    Call n = call("", 8, LIB_REQ_NEXT, &cont);
    EXPECT_EQ(n.rc, 0u);
    EXPECT_EQ(n.groups, (std::vector<std::string>{"D:\\"}));
    EXPECT_EQ(cont, nullptr);
}

TEST_P(GroupsTest, NoAttachedDriveGivesNone) {
    env_.set("KVX_DRIVES", "C=" + d_ / "absent");
    char diag[16];
    void *ctx2 = nullptr;
    ASSERT_EQ(m_->init(nullptr, nullptr, &ctx2, nullptr, nullptr, diag), 0u);
    void *cont = nullptr;
    Call c = call(kDriveRequest, 100, LIB_REQ_FIRST, &cont);
    EXPECT_EQ(c.rc, 3u);
    EXPECT_EQ(c.diag, "");
    m_->end(ctx2);
}

TEST_P(GroupsTest, FolderListsSubfoldersAndMailboxesOnly) {
    make_dirs(c_ / "DATA/OLD");
    write_file(c_ / "DATA/inbox.RMAIL", "BABYL OPTIONS:\n");
    write_file(c_ / "DATA/notes.txt", "x");
    write_file(c_ / "DATA/.rmail", "x");
    write_file(c_ / "DATA/back\\slash.rmail", "x");
    void *cont = nullptr;
    Call c = call("C:\\DATA\\", 1000, LIB_REQ_FIRST, &cont);
    EXPECT_EQ(c.rc, 0u);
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
    EXPECT_EQ(c.diag, "DosFindFirst/Nex");
}

TEST_P(GroupsTest, StartingGroupLongerThan259IsRefused) {
    std::string group = "C:\\" + std::string(256, 'a') + "\\";  // 260 characters
    void *cont = nullptr;
    Call c = call(group, 1000, LIB_REQ_FIRST, &cont);
    EXPECT_EQ(c.rc, 8u);
    EXPECT_EQ(c.diag, "DGID LEN ERROR");
    // Only the bytes up to a NUL count.
    Call d = call(std::string("C:\\\0junk", 8), 1000, LIB_REQ_FIRST, &cont);
    EXPECT_NE(d.rc, 8u);
}

TEST_P(GroupsTest, NextWithRoomForTheHeldOverItemOnlyHoldsTheNextOver) {
    for (const char *n : {"aa", "bb", "cc"}) make_dirs(c_ / std::string("F/") + n);
    uint32_t item = 5 + 8;  // "C:\F\aa\"
    void *cont = nullptr;
    Call c = call("C:\\F\\", item, LIB_REQ_FIRST, &cont);
    ASSERT_EQ(c.rc, 1u);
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
    EXPECT_EQ(call("", 100, LIB_REQ_CLOSE, &cont).rc, 0u);
}

TEST_P(GroupsTest, HandlesThatHoldNoLiveBlockAreRefused) {
    for (const char *n : {"aa", "bb"}) make_dirs(c_ / std::string("F/") + n);
    void *cont = nullptr;
    ASSERT_EQ(call("C:\\F\\", 13, LIB_REQ_FIRST, &cont).rc, 1u);
    void *stale = cont;
    ASSERT_EQ(call("", 100, LIB_REQ_NEXT, &cont).rc, 0u);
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
        rel += std::string(9, 'n') + "/";
        base += std::string(9, 'n') + "\\";
    }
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
    auto got = all("C:\\BIG\\", 300, &last);
    EXPECT_EQ(last, 0u);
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
    for (const auto &g : ga) EXPECT_EQ(g.rfind("C:\\A\\a", 0), 0u);
    for (const auto &g : gb) EXPECT_EQ(g.rfind("C:\\B\\b", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(BothModules, GroupsTest,
                         ::testing::Values(ModuleKind::server, ModuleKind::client),
                         [](const auto &info) { return std::string(kind_name(info.param)); });
