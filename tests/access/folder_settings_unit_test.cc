// The folder settings file kept between accesses: while the file under its
// name is the one read (same device, inode, size, modification and
// status-change times) an access costs one status query and no read; a file
// changed in place or replaced is read again, and one changed in the last
// seconds is read every time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "access/handle.h"
#include "frame/platform.h"
#include "kvxlib.h"
#include "tests/access/linked_access.h"
#include "tests/support/fixtures.h"

using namespace kvxtest;

namespace {

// Counts the status queries and opens of the settings file, and shows the
// module a clock `shift` seconds ahead, so that a file just written looks
// settled.
class SettingsWatch : public kvx::PlatformWrapper {
public:
    SettingsWatch() : PlatformWrapper(kvx::posix_platform()) { previous_ = kvx::set_platform(this); }
    ~SettingsWatch() override { kvx::set_platform(previous_); }
    int stat_path(const char *p, kvx::FileInfo *o) override {
        stats += is_settings(p);
        return target_.stat_path(p, o);
    }
    int open_file(const char *p, int f, int m) override {
        opens += is_settings(p);
        return target_.open_file(p, f, m);
    }
    int64_t time_now() override { return target_.time_now() + shift; }

    int stats = 0, opens = 0;
    int64_t shift = 3600;

private:
    static bool is_settings(const char *p) {
        size_t n = std::strlen(p);
        return n >= 7 && std::strcmp(p + n - 7, "/.kvxrc") == 0;
    }
    kvx::Platform *previous_;
};

class FolderSettings : public LinkedAccess {
protected:
    void SetUp() override {
        LinkedAccess::SetUp();
        kvx::clear_folder_rc_cache();
        write_file(root_ / "D/doc.txt", "d");
        write_file(root_ / "D/other.txt", "o");
    }
    void TearDown() override {
        kvx::clear_folder_rc_cache();
        LinkedAccess::TearDown();
    }

    // "format/language" of the document, or the code and text of a failure.
    std::string attributes(const char *file) {
        Answer a = access_doc(std::string("C:\\D\\") + file);
        if (a.rc != 0) return "rc " + std::to_string(a.rc) + " " + a.diag;
        return std::to_string(a.format) + "/" + std::to_string(a.language);
    }

    // Writes `text` over the start of the settings file, keeping its inode
    // and size, until its status-change time shows the change.
    void change_in_place(const std::string &text) {
        const std::string path = root_ / "D/.kvxrc";
        struct stat before {};
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        for (int i = 0; i < 200; ++i) {
            int fd = open(path.c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
            close(fd);
            struct stat after {};
            ASSERT_EQ(stat(path.c_str(), &after), 0);
            ASSERT_EQ(after.st_size, before.st_size);
            if (after.st_ctim.tv_sec != before.st_ctim.tv_sec ||
                after.st_ctim.tv_nsec != before.st_ctim.tv_nsec)
                return;
            struct timespec pause = {0, 5 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
        FAIL() << "the status-change time never moved";
    }
};

}  // namespace

TEST_F(FolderSettings, KeptWhileTheFileIsUnchanged) {
    write_file(root_ / "D/.kvxrc", "* e ascii\ndoc.txt d word\n");
    SettingsWatch watch;
    EXPECT_EQ(attributes("doc.txt"), "4098/4841");
    EXPECT_EQ(attributes("doc.txt"), "4098/4841");
    EXPECT_EQ(attributes("other.txt"), "14/6011");
    EXPECT_EQ(watch.stats, 3);
    EXPECT_EQ(watch.opens, 1) << "read once for the three accesses";

    // Changed in place, size and inode kept: read again.
    change_in_place("* d ascii\ndoc.txt e swri");
    EXPECT_EQ(attributes("other.txt"), "14/4841");
    EXPECT_EQ(attributes("doc.txt"), "rc 8 Falsches Format");
    EXPECT_EQ(watch.opens, 2);

    // Replaced by another file of the same size and modification time.
    write_file(root_ / "D/.kvxrc.new", "* e ascii\ndoc.txt d word\n");
    struct stat old {};
    ASSERT_EQ(stat((root_ / "D/.kvxrc").c_str(), &old), 0);
    struct timespec times[2] = {old.st_atim, old.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, (root_ / "D/.kvxrc.new").c_str(), times, 0), 0);
    ASSERT_EQ(std::rename((root_ / "D/.kvxrc.new").c_str(), (root_ / "D/.kvxrc").c_str()), 0);
    EXPECT_EQ(attributes("doc.txt"), "4098/4841");
    EXPECT_EQ(watch.opens, 3);

    // Gone: the defaults, without an open.
    unlink((root_ / "D/.kvxrc").c_str());
    EXPECT_EQ(attributes("doc.txt"), "14/6011");
    EXPECT_EQ(watch.opens, 3);
}

TEST_F(FolderSettings, FileChangedInTheLastSecondsIsReadEveryTime) {
    write_file(root_ / "D/.kvxrc", "doc.txt d word\n");
    SettingsWatch watch;
    watch.shift = 0;
    EXPECT_EQ(attributes("doc.txt"), "4098/4841");
    EXPECT_EQ(attributes("doc.txt"), "4098/4841");
    EXPECT_EQ(watch.opens, 2);
    // Once it has settled, it is kept.
    watch.shift = 3600;
    EXPECT_EQ(attributes("doc.txt"), "4098/4841");
    EXPECT_EQ(attributes("doc.txt"), "4098/4841");
    EXPECT_EQ(watch.opens, 3);
}
