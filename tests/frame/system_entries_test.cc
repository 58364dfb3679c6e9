// Entries that the directory search passes by as system entries, seen
// through both modules' group and document lists: links whose status cannot
// be read. Such an entry is left out and the list goes on; only a failure of
// the directory stream itself ends a list.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "tests/listing/listing_support.h"
#include "tests/support/child.h"

using namespace kvxtest;

namespace {

// Every group and every document entry of one group, through the
// continuation protocol with `capacity` bytes per call.
struct Listed {
    uint32_t groups_rc = 0;
    std::set<std::string> groups;
    uint32_t documents_rc = 0;
    std::set<std::string> documents;
    uint32_t filtered_rc = 0;
    std::set<std::string> filtered;  // every document, by a filter older than all
};

Listed list_group(LoadedModule &m, void *ctx, const std::string &group, uint32_t capacity) {
    Listed l;
    l.groups_rc = walk_list([&](uint32_t type, void **cont) {
        ListCallBytes b = call_list(m.list_doc_groups, ctx, type == LIB_REQ_FIRST ? group : "",
                                    capacity, type, cont, 0);
        for (const auto &f : parse_fields(b.out.data(), b.length)) l.groups.insert(f.data);
        return b.rc;
    });
    for (bool filtered : {false, true}) {
        std::string request = filtered ? document_request(group, timestamp(1980, 1, 1, 0, 0, 0))
                                       : document_request(group);
        std::set<std::string> &into = filtered ? l.filtered : l.documents;
        uint32_t rc = walk_list([&](uint32_t type, void **cont) {
            ListCallBytes b = call_list(m.list_documents, ctx,
                                        type == LIB_REQ_FIRST ? request : "", capacity, type,
                                        cont, 0);
            for (const auto &e : split_entries(b.out.data(), b.length, filtered))
                into.insert(e.id);
            return b.rc;
        });
        (filtered ? l.filtered_rc : l.documents_rc) = rc;
    }
    return l;
}

// One line per finding, so a child can hand a Listed back as text.
std::string describe(const Listed &l) {
    std::string s = "groups " + std::to_string(l.groups_rc) + "\n";
    for (const auto &g : l.groups) s += " " + g + "\n";
    s += "documents " + std::to_string(l.documents_rc) + "\n";
    for (const auto &d : l.documents) s += " " + d + "\n";
    s += "filtered " + std::to_string(l.filtered_rc) + "\n";
    for (const auto &d : l.filtered) s += " " + d + "\n";
    return s;
}

class SystemEntriesTest : public ::testing::TestWithParam<ModuleKind> {
protected:
    void SetUp() override {
        env_.set("KVX_DRIVES", "C=" + drive());
        env_.set("KVX_RC_FILENAME", std::nullopt);
        env_.set("KVX_IGNORE_EXT", std::nullopt);
        make_dirs(drive());
        m_ = load_module(GetParam());
        char diag[16];
        ASSERT_EQ(m_->init(nullptr, nullptr, &ctx_, nullptr, nullptr, diag), 0u);
    }
    void TearDown() override { m_->end(ctx_); }

    std::string drive() const { return dir_ / "drive"; }
    std::string at(const std::string &rel) const { return drive() + "/" + rel; }
    void link(const std::string &target, const std::string &rel) {
        ASSERT_EQ(symlink(target.c_str(), at(rel).c_str()), 0) << rel;
    }
    // A folder with a subfolder, a mailbox and two plain files.
    void ordinary_folder(const std::string &rel) {
        make_dirs(at(rel + "/sub"));
        write_file(at(rel + "/box.rmail"), "BABYL OPTIONS:\n");
        write_file(at(rel + "/a.txt"), "a");
        write_file(at(rel + "/z.txt"), "z");
    }
    // What the lists of an ordinary folder hold, the system entries left out.
    static std::string ordinary_listing(const std::string &group) {
        Listed l;
        l.groups = {group + "sub\\", group + "box.rmail\\"};
        l.documents = l.filtered = {group + "a.txt", group + "z.txt"};
        return describe(l);
    }

    TempDir dir_;
    EnvGuard env_;
    std::unique_ptr<LoadedModule> m_;
    void *ctx_ = nullptr;
};

}  // namespace

// Each link sits in a folder of its own beside ordinary entries, under a
// name of each kind of list (a plain file, a mailbox, a folder), and the
// lists are walked in one call and about one entry per call, so that the link is
// met in a first request and in continuations.
TEST_P(SystemEntriesTest, LinksThatCannotBeFollowedArePassedBy) {
    struct Case {
        const char *name;
        std::string target;  // empty: the three links lead to each other
    } cases[] = {
        {"through_file", "a.txt/inner"},      // ENOTDIR
        {"too_long", std::string(300, 'n')},  // ENAMETOOLONG
        {"broken", "nothing_here"},           // ENOENT
        {"loop", ""},                         // ELOOP
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string rel = c.name;
        ordinary_folder(rel);
        link(c.target.empty() ? "link.rmail" : c.target, rel + "/link.txt");
        link(c.target.empty() ? "link" : c.target, rel + "/link.rmail");
        link(c.target.empty() ? "link.txt" : c.target, rel + "/link");
        std::string group = "C:\\" + rel + "\\";
        for (uint32_t capacity : {4096u, 64u}) {
            SCOPED_TRACE(capacity);
            EXPECT_EQ(describe(list_group(*m_, ctx_, group, capacity)), ordinary_listing(group));
        }
    }
}

// As root the search cannot be denied, so a child under another user id
// lists a folder whose links lead into a folder it may not enter.
TEST_P(SystemEntriesTest, LinksIntoAFolderThatMayNotBeEnteredArePassedBy) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child under another user id";
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    ordinary_folder("open");
    make_dirs(at("locked/inner"));
    write_file(at("locked/secret.txt"), "s");
    ASSERT_EQ(chmod(at("locked").c_str(), 0700), 0);
    link(at("locked/secret.txt"), "open/denied.txt");
    link(at("locked/secret.txt"), "open/denied.rmail");
    link(at("locked/inner"), "open/denied_folder");
    for (uint32_t capacity : {4096u, 64u}) {
        SCOPED_TRACE(capacity);
        ChildResult r = run_in_child(
            [&] { return describe(list_group(*m_, ctx_, "C:\\open\\", capacity)); }, 60,
            kOtherUser);
        ASSERT_TRUE(r.finished);
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.out, ordinary_listing("C:\\open\\"));
    }
}

INSTANTIATE_TEST_SUITE_P(BothModules, SystemEntriesTest,
                         ::testing::Values(ModuleKind::server, ModuleKind::client),
                         [](const auto &info) { return std::string(kind_name(info.param)); });
