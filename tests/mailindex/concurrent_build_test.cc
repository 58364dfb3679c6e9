// Builders of one mailbox taking turns on the lock of its folder: what a
// builder does when the builder before it made the index current, renamed
// its ".rdx.new" or removed it, when the lock cannot be had, and when the
// name is taken or cannot be cleared; and several processes
// building the index of the same large mailbox at the same moment, round
// after round, while another process keeps reading the index: every build
// succeeds, the index ends complete and equal to one built alone, no
// ".rdx.new" stays behind, and the reader only ever sees a whole index.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "mailindex/rmail.h"
#include "mailindex/rmailidx.h"
#include "tests/mailindex/mail_test_util.h"
#include "tests/support/fault_platform.h"

using namespace mailtest;

namespace {

const std::string kStamp = ts(2024, 5, 6, 7, 8, 0);
constexpr int kBuilders = 3;
constexpr time_t kT0 = 1700000000;

std::string message_number(int i) {
    std::string body;
    for (int line = 0; line < 12; ++line) {
        body += (i + line) % 3 ? "the quick brown fox jumps over it, if it is there\n"
                               : "der Hund ist es, die Katze das auch\n";
    }
    return message("m" + std::to_string(i) + "@x", "subject " + std::to_string(i),
                   "Tue, 3 Mar 1998 14:05:09 +0100", body);
}

int build_quietly(const char *group) {
    StdoutCapture quiet;
    return kvx::build_mail_index(group, reinterpret_cast<const uint8_t *>(kStamp.data()));
}

// The index that one build alone makes of this mailbox, in a folder of its
// own on the same drive.
std::string reference_index(const MailFolder &folder, const std::string &box) {
    const std::string path = folder.fs("alone/inbox.rmail");
    std::remove((path + ".rdx").c_str());
    kvxtest::write_file(path, box);
    kvxtest::set_mtime(path, kT0);
    EXPECT_EQ(build_quietly("C:\\alone\\inbox.rmail\\"), 0);
    return kvxtest::read_file(path + ".rdx");
}

// The two pipes between the test and its children: closing the write end
// of `start` lets every child go at once, closing that of `stop` ends the
// reader.
struct Pipes {
    int start[2] = {-1, -1};
    int stop[2] = {-1, -1};
};

// In a child: keeps only the read ends it needs, and dies rather than hang
// the test.
void child_setup(const Pipes &p, bool keep_stop) {
    close(p.start[1]);
    close(p.stop[1]);
    if (!keep_stop) close(p.stop[0]);
    alarm(120);
    char c;
    while (read(p.start[0], &c, 1) < 0 && errno == EINTR) {
    }
}

// Child: builds, and ends with the builder's result.
pid_t start_builder(const Pipes &p) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    child_setup(p, false);
    int rc = kvx::build_mail_index(kGroup, reinterpret_cast<const uint8_t *>(kStamp.data()));
    std::fflush(stdout);
    _exit(rc);
}

// Child: reads the index again and again until told to stop; ends with 1
// when it ever saw anything but one of the whole indexes allowed, or never
// read an index at all.
pid_t start_reader(const std::string &index, const std::set<std::string> &allowed,
                   const Pipes &p) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    child_setup(p, true);
    int reads = 0, bad = 0;
    for (;;) {
        struct pollfd stop = {p.stop[0], POLLIN, 0};
        bool last = poll(&stop, 1, 0) > 0;
        int fd = open(index.c_str(), O_RDONLY);
        if (fd >= 0) {
            std::string bytes;
            char buf[65536];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
            close(fd);
            ++reads;
            if (!allowed.count(bytes)) {
                ++bad;
                std::fprintf(stderr, "reader saw an index of %zu bytes\n", bytes.size());
            }
        }
        if (last) break;
    }
    _exit(bad == 0 && reads > 0 ? 0 : 1);
}

// Plays the builder that held the lock: when the builder under test first
// takes the lock, `other` has just done its work on the files.
class OtherBuilder : public kvx::PlatformWrapper {
public:
    explicit OtherBuilder(std::function<void()> other)
        : PlatformWrapper(kvx::posix_platform()), other_(std::move(other)) {
        previous_ = kvx::set_platform(this);
    }
    ~OtherBuilder() override { kvx::set_platform(previous_); }
    int lock_file(int fd, int op) override {
        if (other_) {
            other_();
            other_ = nullptr;
        }
        return target_.lock_file(fd, op);
    }

private:
    std::function<void()> other_;
    kvx::Platform *previous_ = nullptr;
};

class TakingTurns : public ::testing::Test {
protected:
    void SetUp() override {
        box_ = babyl({message_number(0), message_number(1)});
        kvxtest::write_file(folder_.fs(), box_);
        kvxtest::set_mtime(folder_.fs(), kT0 + 10);
        kvxtest::write_file(folder_.index(), index_record("old@x", "old"));
        kvxtest::set_mtime(folder_.index(), kT0);
        // The other builder's file, half written (to the builder under test,
        // once it has the lock, what a build that died left behind).
        kvxtest::write_file(new_path(), "being written");
    }
    std::string new_path() const { return folder_.fs("inbox.rmail.rdx.new"); }
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for (const auto &r : records()) out.push_back(r.key);
        return out;
    }
    MailFolder folder_;
    std::string box_;
};

}  // namespace

TEST_F(TakingTurns, WaiterLeavesTheIndexTheOtherBuilderMadeCurrent) {
    int rc;
    {
        OtherBuilder other([&] {
            kvxtest::write_file(new_path(), "made by the other builder");
            kvxtest::set_mtime(new_path(), kT0 + 10);
            ASSERT_EQ(std::rename(new_path().c_str(), folder_.index().c_str()), 0);
        });
        rc = build_quietly(kGroup);
    }
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(kvxtest::read_file(folder_.index()), "made by the other builder");
    EXPECT_FALSE(kvxtest::file_exists(new_path()));
}

TEST_F(TakingTurns, WaiterNeverWritesTheFileItWaitedForOnceItLeftTheName) {
    // The other builder moved its file away (renamed it to an index that the
    // mailbox has outdated again) or removed it after a failure: the waiter
    // builds under the name anew and the other file stays as it was.
    for (bool removed : {false, true}) {
        SCOPED_TRACE(removed ? "removed" : "renamed");
        SetUp();
        const std::string elsewhere = folder_.fs("elsewhere");
        int rc;
        {
            OtherBuilder other([&] {
                if (removed) {
                    ASSERT_EQ(std::remove(new_path().c_str()), 0);
                } else {
                    ASSERT_EQ(std::rename(new_path().c_str(), elsewhere.c_str()), 0);
                }
            });
            rc = build_quietly(kGroup);
        }
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(keys(), (std::vector<std::string>{"m0@x", "m1@x"}));
        EXPECT_EQ(kvxtest::get_mtime(folder_.index()), kT0 + 10);
        EXPECT_FALSE(kvxtest::file_exists(new_path()));
        if (!removed) {
            EXPECT_EQ(kvxtest::read_file(elsewhere), "being written");
        }
    }
}

namespace {

// With `refuse`, refuses the status of every descriptor opened for writing;
// files opened for reading keep theirs, which their open checks.
class NoStatusOfWrittenFiles : public kvxtest::FaultPlatform {
public:
    bool refuse = false;
    int open_file(const char *p, int flags, int mode) override {
        int fd = FaultPlatform::open_file(p, flags, mode);
        if (fd >= 0 && (flags & O_ACCMODE) != O_RDONLY) written_.insert(fd);
        return fd;
    }
    int close_file(int fd) override {
        written_.erase(fd);
        return FaultPlatform::close_file(fd);
    }
    int fstat_file(int fd, kvx::FileInfo *o) override {
        if (refuse && written_.count(fd)) return ENOLCK;
        return FaultPlatform::fstat_file(fd, o);
    }

private:
    std::set<int> written_;
};

}  // namespace

TEST_F(TakingTurns, WithoutALockTheBuildGoesOnAlone) {
    // A file system that refuses the lock, or a locked folder whose status
    // cannot be had: the build is that of a single builder.
    for (bool refuse_lock : {true, false}) {
        SetUp();
        int rc;
        {
            NoStatusOfWrittenFiles fp;
            if (refuse_lock)
                fp.fail(kvxtest::Op::lock_file, 1, ENOLCK, /*sticky=*/true);
            else
                fp.refuse = true;
            rc = build_quietly(kGroup);
        }
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(keys(), (std::vector<std::string>{"m0@x", "m1@x"}));
        EXPECT_FALSE(kvxtest::file_exists(new_path()));
    }
}

// Puts a file of another process under the new index's name, as one that
// takes no turns may: just before the builder creates the name (after it
// deleted what was there), or once the builder has written its file.
class Intruder : public kvx::PlatformWrapper {
public:
    enum class Moment { at_creation, after_writing };
    Intruder(std::string path, Moment moment)
        : PlatformWrapper(kvx::posix_platform()), path_(path), moment_(moment) {
        previous_ = kvx::set_platform(this);
    }
    ~Intruder() override { kvx::set_platform(previous_); }
    int open_file(const char *path, int flags, int mode) override {
        if (moment_ == Moment::at_creation && path_ == path) intrude();
        return target_.open_file(path, flags, mode);
    }
    int sync_file(int fd) override {
        if (moment_ == Moment::after_writing) intrude();
        return target_.sync_file(fd);
    }

private:
    void intrude() {
        if (done_) return;
        done_ = true;
        kvxtest::write_file(path_ + ".other", "another process's file");
        std::rename((path_ + ".other").c_str(), path_.c_str());
    }
    std::string path_;
    Moment moment_;
    bool done_ = false;
    kvx::Platform *previous_ = nullptr;
};

TEST_F(TakingTurns, FileThatIsNotTheBuildersOwnIsLeftAlone) {
    for (auto moment : {Intruder::Moment::at_creation, Intruder::Moment::after_writing}) {
        SCOPED_TRACE(moment == Intruder::Moment::at_creation ? "at creation" : "after writing");
        SetUp();
        int rc;
        {
            Intruder intruder(new_path(), moment);
            rc = build_quietly(kGroup);
        }
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(kvxtest::read_file(folder_.index()), index_record("old@x", "old"));
        EXPECT_EQ(kvxtest::read_file(new_path()), "another process's file");
    }
}

TEST_F(TakingTurns, LeftoverThatCannotBeDeletedFailsTheBuild) {
    // What is left is neither written nor made the index.
    int rc;
    {
        kvxtest::FaultPlatform fp;
        fp.fail(kvxtest::Op::remove_path, 1, EIO, /*sticky=*/true);
        rc = build_quietly(kGroup);
    }
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(kvxtest::read_file(folder_.index()), index_record("old@x", "old"));
    EXPECT_EQ(kvxtest::read_file(new_path()), "being written");
}

TEST(ConcurrentBuild, BuildersOfOneMailboxNeverCorruptItsIndex) {
    MailFolder folder;
    std::vector<std::string> messages;
    for (int i = 0; i < 2500; ++i) messages.push_back(message_number(i));
    std::string box = babyl(messages);
    ASSERT_GT(box.size(), 1u << 20);
    kvxtest::write_file(folder.fs(), box);
    kvxtest::set_mtime(folder.fs(), kT0);
    std::string current = reference_index(folder, box);
    ASSERT_EQ(build_quietly(kGroup), 0);
    ASSERT_EQ(kvxtest::read_file(folder.index()), current);

    for (int round = 1; round <= 24; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // A touch, a message more, or a mailbox whose index is gone: each
        // needs a build.
        std::set<std::string> allowed = {current};
        if (round % 3 == 0) {
            messages.push_back(message_number(static_cast<int>(messages.size())));
            box = babyl(messages);
            kvxtest::write_file(folder.fs(), box);
            current = reference_index(folder, box);
            allowed.insert(current);
        }
        if (round % 4 == 0) std::remove(folder.index().c_str());
        kvxtest::set_mtime(folder.fs(), kT0 + round);

        Pipes p;
        ASSERT_EQ(pipe(p.start), 0);
        ASSERT_EQ(pipe(p.stop), 0);
        std::vector<pid_t> builders;
        for (int b = 0; b < kBuilders; ++b) builders.push_back(start_builder(p));
        pid_t reader = start_reader(folder.index(), allowed, p);
        close(p.start[0]);
        close(p.start[1]);  // all of them go
        for (pid_t pid : builders) {
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "a builder failed, status " << status;
        }
        close(p.stop[1]);
        int status = 0;
        ASSERT_EQ(waitpid(reader, &status, 0), reader);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "the reader saw a partial index, status " << status;
        close(p.stop[0]);

        EXPECT_EQ(kvxtest::read_file(folder.index()), current);
        EXPECT_FALSE(kvxtest::file_exists(folder.fs("inbox.rmail.rdx.new")));
        EXPECT_EQ(kvxtest::get_mtime(folder.index()), kT0 + round);
        if (::testing::Test::HasFailure()) return;
    }
}
