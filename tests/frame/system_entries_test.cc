// Entries that the directory search passes by as system entries, seen
// through both modules' group and document lists and through kvxhost: links
// whose status cannot be read, links that leave the drive, links back to the
// folder itself or one above it, and folders of the kernel's pseudo file
// systems. Such an entry is left out and the list goes on; only a failure of
// the directory stream itself ends a list. Walks run with a time limit, so
// that one that goes round in circles fails instead of stalling the suite.
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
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
// lists are walked in one call and about one entry per call, so that the
// link is met in a first request and in continuations.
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

namespace {

// A tree that anyone who may write a crawled folder can make: links to "."
// and "..", three links to ".." side by side, links to an ancestor by a
// relative and an absolute path, two folders linked to each other, links to
// a folder and to files outside the drive, and links inside the drive that
// are fine and are followed.
void hostile_tree(const std::string &dir) {
    const std::string drive = dir + "/drive";
    auto link = [&](const std::string &target, const std::string &rel) {
        ASSERT_EQ(symlink(target.c_str(), (drive + "/" + rel).c_str()), 0) << rel;
    };
    make_dirs(drive + "/a/b");
    make_dirs(drive + "/x");
    make_dirs(drive + "/y");
    make_dirs(dir + "/outside/deep");
    write_file(dir + "/outside/secret.txt", "not for the index");
    write_file(dir + "/outside/deep/more.txt", "neither");
    write_file(drive + "/root.txt", "r");
    write_file(drive + "/a/b/file.txt", "f");
    link(".", "a/self");
    link("..", "a/up");
    for (const char *n : {"a/l1", "a/l2", "a/l3"}) link("..", n);
    link("../..", "a/b/top");
    link(drive + "/a", "a/b/abs_up");
    link("../y", "x/to_y");
    link("../x", "y/to_x");
    link(dir + "/outside", "out_dir");
    link(dir + "/outside/secret.txt", "out_file.txt");
    link("../outside/secret.txt", "out_rel.txt");
    link("../outside/deep", "out_rel_dir");
    link("a/b", "fine");
    link("a/b/file.txt", "fine_file.txt");
}

// Every group below the drives and every document of each, walked as a host
// walks them (each group identifier fed back in), at most `limit` groups.
std::string walk_everything(LoadedModule &m, void *ctx, size_t limit) {
    std::vector<std::string> todo = {kDriveRequest};
    std::set<std::string> groups, documents;
    std::string failures;
    while (!todo.empty() && groups.size() < limit) {
        std::string g = todo.back();
        todo.pop_back();
        Listed l = list_group(m, ctx, g, 200);
        if (g != kDriveRequest) {
            groups.insert(g);
            documents.insert(l.documents.begin(), l.documents.end());
            if (l.documents_rc != 0 && l.documents_rc != 3) failures += "documents " + g + "\n";
        }
        if (l.groups_rc != 0 && l.groups_rc != 3) failures += "groups " + g + "\n";
        todo.insert(todo.end(), l.groups.begin(), l.groups.end());
    }
    std::string out = failures;
    for (const auto &g : groups) out += g + "\n";
    for (const auto &d : documents) out += "  " + d + "\n";
    return out;
}

const char kHostileGroups[] =
    "C:\\\n"
    "C:\\a\\\n"
    "C:\\a\\b\\\n"
    "C:\\fine\\\n"
    "C:\\x\\\n"
    "C:\\x\\to_y\\\n"
    "C:\\y\\\n"
    "C:\\y\\to_x\\\n";

const char kHostileDocuments[] =
    "  C:\\a\\b\\file.txt\n"
    "  C:\\fine\\file.txt\n"
    "  C:\\fine_file.txt\n"
    "  C:\\root.txt\n";

}  // namespace

// Group by group: what each list of the hostile tree holds.
TEST_P(SystemEntriesTest, LinksBackUpAndOffTheDriveArePassedBy) {
    hostile_tree(dir_.path());
    struct Case {
        std::string group;
        std::set<std::string> groups, documents;
    } cases[] = {
        {"C:\\", {"C:\\a\\", "C:\\fine\\", "C:\\x\\", "C:\\y\\"},
         {"C:\\root.txt", "C:\\fine_file.txt"}},
        {"C:\\a\\", {"C:\\a\\b\\"}, {}},
        {"C:\\a\\b\\", {}, {"C:\\a\\b\\file.txt"}},
        // Reached through a link: "top" leads to the drive's folder above
        // it, "abs_up" to the folder its real path lies in.
        {"C:\\fine\\", {}, {"C:\\fine\\file.txt"}},
        // The two folders linked to each other: the way back is passed by.
        {"C:\\x\\", {"C:\\x\\to_y\\"}, {}},
        {"C:\\x\\to_y\\", {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.group);
        Listed got = list_group(*m_, ctx_, c.group, 4096);
        EXPECT_EQ(got.groups, c.groups);
        EXPECT_EQ(got.groups_rc, c.groups.empty() ? 3u : 0u);
        EXPECT_EQ(got.documents, c.documents);
        EXPECT_EQ(got.documents_rc, c.documents.empty() ? 3u : 0u);
        EXPECT_EQ(got.filtered, c.documents);
    }
}

// The whole tree walked through the exports ends, and visits each group once.
TEST_P(SystemEntriesTest, WalkOfAHostileTreeEnds) {
    hostile_tree(dir_.path());
    ChildResult r = run_in_child([&] { return walk_everything(*m_, ctx_, 1000); }, 60);
    ASSERT_TRUE(r.finished) << "the walk did not end within a minute";
    EXPECT_EQ(r.out, std::string(kHostileGroups) + kHostileDocuments);
}

// Folders of the kernel's own file systems are system entries, and a folder
// that lies on one has no entries: with C: mapped to "/" (as when KVX_DRIVES
// is not set) proc and sys are not listed, /proc listed by hand, or as a
// drive of its own, is empty, and links into them (to /proc/kmsg, which
// blocks when read) are passed by although they stay on the drive.
TEST_P(SystemEntriesTest, FoldersOfPseudoFileSystemsAreSystemEntries) {
    struct statfs proc {}, sys {};
    if (statfs("/proc", &proc) != 0 || proc.f_type != PROC_SUPER_MAGIC ||
        statfs("/sys", &sys) != 0 || sys.f_type != SYSFS_MAGIC)
        GTEST_SKIP() << "needs proc on /proc and sysfs on /sys";
    ordinary_folder("links");
    link("/proc/kmsg", "links/kmsg.txt");
    link("/proc/self/status", "links/status.rmail");
    link("/proc/self", "links/self");
    link("/sys/kernel", "links/kernel");
    std::string links = "C:" + at("links") + "/";
    std::replace(links.begin(), links.end(), '/', '\\');
    env_.set("KVX_DRIVES", "C=/;D=/proc");
    char diag[16];
    void *ctx = nullptr;
    ASSERT_EQ(m_->init(nullptr, nullptr, &ctx, nullptr, nullptr, diag), 0u);
    ChildResult r = run_in_child(
        [&] {
            std::string out;
            Listed top = list_group(*m_, ctx, "C:\\", 65536);
            out += "C:\\ " + std::to_string(top.groups_rc);
            for (const char *name : {"proc", "sys", "usr"})
                out += std::string(" ") + name + "=" +
                       std::to_string(top.groups.count(std::string("C:\\") + name + "\\"));
            out += "\n" + describe(list_group(*m_, ctx, "C:\\proc\\", 65536));
            out += describe(list_group(*m_, ctx, "D:\\", 65536));
            out += describe(list_group(*m_, ctx, links, 65536));
            return out;
        },
        60);
    m_->end(ctx);
    ASSERT_TRUE(r.finished);
    Listed empty;
    empty.groups_rc = empty.documents_rc = empty.filtered_rc = 3;
    EXPECT_EQ(r.out, "C:\\ 0 proc=0 sys=0 usr=1\n" + describe(empty) + describe(empty) +
                         ordinary_listing(links));
}

INSTANTIATE_TEST_SUITE_P(BothModules, SystemEntriesTest,
                         ::testing::Values(ModuleKind::server, ModuleKind::client),
                         [](const auto &info) { return std::string(kind_name(info.param)); });

// kvxhost walking and crawling the hostile tree, each within a time limit.
TEST(KvxhostSystemEntries, GroupsTreeAndCrawlOfAHostileTreeEnd) {
    TempDir dir;
    hostile_tree(dir.path());
    EnvGuard env;
    env.set("KVX_DRIVES", "C=" + dir / "drive");
    env.set("KVX_RC_FILENAME", std::nullopt);
    env.set("KVX_IGNORE_EXT", std::nullopt);
    env.set("KVX_HTML_FILTER", std::nullopt);
    bool finished = false;
    RunResult tree = kvxhost_within({"groups", "--tree"}, 60, &finished);
    ASSERT_TRUE(finished) << "kvxhost groups --tree did not end within a minute";
    EXPECT_EQ(tree.status, 0) << tree.out;
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = tree.out.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(tree.out.substr(at, nl - at));
    std::sort(lines.begin(), lines.end());
    std::string sorted_out;
    for (const auto &l : lines) sorted_out += l + "\n";
    EXPECT_EQ(sorted_out, kHostileGroups);

    RunResult crawl = kvxhost_within({"crawl", "--db", dir / "crawl.db", "--json"}, 60, &finished);
    ASSERT_TRUE(finished) << "kvxhost crawl did not end within a minute";
    EXPECT_EQ(crawl.status, 0) << crawl.out;
    EXPECT_NE(crawl.out.find("\"documents\":4,"), std::string::npos) << crawl.out;
    EXPECT_EQ(crawl.out.find("secret"), std::string::npos) << crawl.out;
}

// The attributes of a document are looked up by the same rule: a link that
// leaves the drive is no document of it.
TEST(AttributesSystemEntries, LinkOffTheDriveIsAnError) {
    TempDir dir;
    hostile_tree(dir.path());
    EnvGuard env;
    env.set("KVX_DRIVES", "C=" + dir / "drive");
    auto m = load_module(ModuleKind::client);
    char diag[16];
    void *ctx = nullptr;
    ASSERT_EQ(m->init(nullptr, nullptr, &ctx, nullptr, nullptr, diag), 0u);
    void *cont = nullptr;
    ListCallBytes b = call_list(m->get_doc_attr_values, ctx,
                                attr_request({"C:\\out_file.txt", "C:\\fine_file.txt",
                                              "C:\\out_dir\\secret.txt"}),
                                4096, LIB_REQ_FIRST, &cont, 0);
    m->end(ctx);
    ASSERT_EQ(b.rc, 0u);
    std::vector<std::pair<uint16_t, std::string>> heads;
    for (const auto &f : parse_fields(b.out.data(), b.length))
        if (f.id == kDid || f.id == kDocError || f.id == kNotFound) heads.push_back({f.id, f.data});
    EXPECT_EQ(heads, (std::vector<std::pair<uint16_t, std::string>>{
                         {kDocError, "C:\\out_file.txt"},
                         {kDid, "C:\\fine_file.txt"},
                         {kDocError, "C:\\out_dir\\secret.txt"}}));
}
