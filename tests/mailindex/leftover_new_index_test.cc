// What a build that failed, was killed or ran under another user left under
// a mailbox's "<mailbox>.rdx.new", or what anyone who may write the folder
// put there, met by the server module's listing of the mailbox: the leftover
// is deleted whatever it is, never written through or followed, and the
// index is made afresh as a regular file of its own with the mode a new
// file gets; a folder with something in it fails the listing with 104. An
// index name that holds no regular file is never opened, and replaced. Each
// listing runs in a child with a deadline, so a build that waits for a pipe
// fails the test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/listing/listing_support.h"
#include "tests/support/child_run.h"

using namespace kvxtest;

namespace {

const std::string kGroup = "C:\\mail\\inbox.rmail\\";
constexpr time_t kBoxTime = 1700000000;
constexpr int kDeadline = 30;
constexpr mode_t kBuilderUmask = 002;  // a new file gets 0664, not 0644

struct Leftover {
    const char *what;
    std::function<void(const std::string &path)> make;
    uint32_t rc = LIB_RC_OK;
    // Further checks after the listing.
    std::function<void()> check = [] {};
    // For permission cases: who made the leftover and who lists, and the
    // folder's mode.
    std::optional<uid_t> maker = std::nullopt;
    std::optional<uid_t> builder = std::nullopt;
    mode_t folder_mode = 0755;
};

class LeftoverNewIndex : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("KVX_DRIVES", "C=" + c_.path());
        ASSERT_EQ(chmod(c_.path().c_str(), 0755), 0);
        messages_ = {{"first@example.org", "First"}, {"second@example.org", "Second"}};
    }
    std::string folder() const { return c_ / "mail"; }
    std::string box() const { return folder() + "/inbox.rmail"; }
    std::string index() const { return box() + ".rdx"; }
    std::string leftover() const { return index() + ".new"; }

    // Lists the mailbox in a child, as `builder` when given: the code that
    // ended the list, 250 when the entries are not those the code calls
    // for, 254 when the user could not be taken, or the child hung.
    ChildResult list(std::optional<uid_t> builder) {
        Lister l(ModuleKind::server);
        std::vector<Entry> expected;
        for (const auto &m : messages_) expected.push_back({kGroup + m.key, *m.subject, {}});
        return run_in_child(
            [&] {
                umask(kBuilderUmask);
                uint32_t last = 0;
                std::vector<Entry> got = l.all(document_request(kGroup), 4096, false, &last);
                const bool as_called_for =
                    last == LIB_RC_OK ? got == expected : got.empty();
                return as_called_for ? static_cast<int>(last) : 250;
            },
            kDeadline, builder);
    }

    void run(const Leftover &c) {
        SCOPED_TRACE(c.what);
        remove_tree(folder());
        make_dirs(folder());
        write_file(box(), babyl(messages_));
        set_mtime(box(), kBoxTime);
        ASSERT_EQ(chmod(folder().c_str(), c.folder_mode), 0);
        if (c.maker) {
            ChildResult made = run_in_child(
                [&] {
                    c.make(leftover());
                    struct stat made_st {};
                    return lstat(leftover().c_str(), &made_st) == 0 ? 0 : 1;
                },
                kDeadline, c.maker);
            ASSERT_TRUE(made.finished && made.status == 0);
        } else {
            c.make(leftover());
        }

        ChildResult r = list(c.builder);
        ASSERT_TRUE(r.finished) << "the listing hung";
        EXPECT_EQ(r.status, static_cast<int>(c.rc));
        struct stat st {};
        if (c.rc == LIB_RC_OK) {
            ASSERT_EQ(lstat(index().c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_nlink, 1u);
            EXPECT_EQ(st.st_mode & 07777, 0666u & ~kBuilderUmask);
            EXPECT_EQ(st.st_uid, c.builder.value_or(geteuid()));
            EXPECT_EQ(st.st_mtim.tv_sec, kBoxTime);  // current
            std::vector<std::string> keys;
            for (const auto &rec : decode_index(read_file(index()))) keys.push_back(rec.key);
            EXPECT_EQ(keys, (std::vector<std::string>{"first@example.org", "second@example.org"}));
            EXPECT_NE(lstat(leftover().c_str(), &st), 0);
        } else {
            EXPECT_NE(lstat(index().c_str(), &st), 0);
        }
        c.check();
    }

    EnvGuard env_;
    TempDir c_;
    std::vector<Mail> messages_;
};

// A file of the test's own, that no build may touch.
void expect_untouched(const std::string &path, const std::string &content) {
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
    EXPECT_EQ(st.st_nlink, 1u) << path;
    EXPECT_EQ(read_file(path), content) << path;
}

void make_file(const std::string &path, const std::string &content, mode_t mode) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ASSERT_EQ(fchmod(fd, mode), 0);
    close(fd);
}

}  // namespace

TEST_F(LeftoverNewIndex, IsDeletedWhateverItIsAndTheIndexMadeAfresh) {
    const std::string target = c_ / "precious.txt";
    const std::string nowhere = c_ / "not-there";
    const std::string precious = "the test's own file\n";
    const Leftover cases[] = {
        {.what = "a link to a file",
         .make =
             [&](const std::string &p) {
                 write_file(target, precious);
                 ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0);
             },
         .check = [&] { expect_untouched(target, precious); }},
        {.what = "a link to a name that does not exist",
         .make = [&](const std::string &p) { ASSERT_EQ(symlink(nowhere.c_str(), p.c_str()), 0); },
         .check =
             [&] {
                 struct stat st {};
                 EXPECT_NE(lstat(nowhere.c_str(), &st), 0) << "a file was made through the link";
             }},
        {.what = "a hard link to a file",
         .make =
             [&](const std::string &p) {
                 write_file(target, precious);
                 ASSERT_EQ(link(target.c_str(), p.c_str()), 0);
             },
         .check = [&] { expect_untouched(target, precious); }},
        {.what = "a named pipe",
         .make = [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }},
        {.what = "a half-written file",
         .make = [](const std::string &p) { write_file(p, std::string(100, 'x')); }},
        {.what = "an empty folder",
         .make = [](const std::string &p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); }},
        {.what = "a folder with a file in it",
         .make =
             [](const std::string &p) {
                 ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
                 write_file(p + "/inside", "kept");
             },
         .rc = LIB_RC_UNREADABLE,
         .check = [&] { EXPECT_EQ(read_file(leftover() + "/inside"), "kept"); }},
    };
    for (const auto &c : cases) {
        run(c);
        remove_tree(target);
        if (HasFatalFailure()) return;
    }
}

TEST_F(LeftoverNewIndex, OfAnotherUserIsDeletedWhereTheBuilderMayDeleteIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    const std::string content = "left by another user's build\n";
    auto read_only = [&](const std::string &p) { make_file(p, content, 0444); };
    auto others = [&](const std::string &p) { make_file(p, content, 0644); };
    const Leftover cases[] = {
        // Its own read-only file, or another user's in a folder both may
        // write: the builder may delete it, not write it.
        {.what = "the builder's own read-only file",
         .make = read_only,
         .maker = kOtherUser,
         .builder = kOtherUser,
         .folder_mode = 0777},
        {.what = "another user's file",
         .make = others,
         .maker = kOtherUser,
         .builder = kThirdUser,
         .folder_mode = 0777},
        // In a sticky folder only its owner may delete it: the build fails
        // and the file stays as it was.
        {.what = "another user's file in a sticky folder",
         .make = others,
         .rc = LIB_RC_UNREADABLE,
         .check =
             [&] {
                 struct stat st {};
                 ASSERT_EQ(lstat(leftover().c_str(), &st), 0);
                 EXPECT_EQ(st.st_uid, kOtherUser);
                 EXPECT_EQ(read_file(leftover()), content);
             },
         .maker = kOtherUser,
         .builder = kThirdUser,
         .folder_mode = 01777},
    };
    for (const auto &c : cases) {
        run(c);
        if (HasFatalFailure()) return;
    }
}

TEST_F(LeftoverNewIndex, IndexThatIsNoRegularFileIsReplaced) {
    // However new it looks, it is no index: not current, not read as the
    // previous one.
    auto newer = [&] {
        struct timespec t[2] = {{kBoxTime + 100, 0}, {kBoxTime + 100, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, index().c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
    };
    const Leftover cases[] = {
        {.what = "a named pipe",
         .make =
             [&](const std::string &) {
                 ASSERT_EQ(mkfifo(index().c_str(), 0644), 0);
                 newer();
             }},
        {.what = "a link to a device",
         .make =
             [&](const std::string &) {
                 ASSERT_EQ(symlink("/dev/zero", index().c_str()), 0);
                 newer();
             }},
    };
    for (const auto &c : cases) {
        run(c);
        if (HasFatalFailure()) return;
    }
}
