// A name that is a regular file when it is looked at and something else when
// it is opened: a platform puts a named pipe or a link to /dev/zero under the
// name just before the open that reads it (the document, the folder settings,
// the mailbox, its index; at access, and in the server's listing). Whatever
// looked before, the open itself must refuse it, within a deadline.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "frame/platform.h"
#include "kvxlib.h"
#include "tests/access/access_fixture.h"
#include "tests/access/linked_access.h"
#include "tests/support/hostile.h"
#include "tests/support/lists.h"

using namespace kvxtest;

namespace {

// Puts `kind` under the first path opened that ends in `suffix`, then opens.
class SwapAtOpen : public kvx::PlatformWrapper {
public:
    SwapAtOpen(std::string suffix, Special kind)
        : PlatformWrapper(kvx::posix_platform()), suffix_(std::move(suffix)), kind_(kind) {
        previous_ = kvx::set_platform(this);
    }
    ~SwapAtOpen() override { kvx::set_platform(previous_); }
    int open_file(const char *p, int f, int m) override {
        size_t n = std::strlen(p);
        if (!swapped && n >= suffix_.size() && suffix_ == p + n - suffix_.size())
            swapped = make_special(p, kind_);
        return target_.open_file(p, f, m);
    }
    bool swapped = false;

private:
    std::string suffix_;
    Special kind_;
    kvx::Platform *previous_;
};

class SwappedName : public LinkedAccess {
public:
    std::string access(const std::string &id) {
        Answer a = access_doc(id);
        std::string line = "access " + std::to_string(a.rc) + " \"" + a.diag + "\"";
        return a.rc == 0 ? line + " \"" + a.content + "\"" : line;
    }
    std::string list(const std::string &group) {
        std::string req = document_request(group), diag;
        uint32_t rc = walk_list([&](uint32_t type, void **cont) {
            ListCallBytes c = call_list(&LIB_LIST_DOCUMENTS, ctx_, req, 4096, type, cont, 0);
            diag = diag_text(c.diag);
            return c.rc;
        });
        return "list " + std::to_string(rc) + " \"" + diag + "\"";
    }
};

struct SwapCase {
    const char *what;
    const char *suffix;  // the name swapped at its open
    bool with_index;     // the mailbox's index exists beforehand
    std::function<std::string(SwappedName &)> run;
    const char *expected;
};

}  // namespace

TEST_F(SwappedName, TheOpenRefusesWhatIsNoLongerARegularFile) {
    const SwapCase cases[] = {
        {"document", "/D/doc.txt", true, [](SwappedName &t) { return t.access("C:\\D\\doc.txt"); },
         "access 104 \"fopen failed\""},
        {"compressed document", "/D/doc.txt.gz", true,
         [](SwappedName &t) { return t.access("C:\\D\\doc.txt.gz"); },
         "access 104 \"file_uncompress\""},
        {"settings file", "/D/.kvxrc", true, [](SwappedName &t) { return t.access("C:\\D\\doc.txt"); },
         "access 0 \"\" \"text\""},
        {"mailbox at access", "/M/box.rmail", true,
         [](SwappedName &t) { return t.access("C:\\M\\box.rmail\\k1@x"); },
         "access 104 \"readmail err\""},
        {"mailbox at the index build", "/M/box.rmail", false,
         [](SwappedName &t) { return t.list("C:\\M\\box.rmail\\"); }, "list 104 \"\""},
        {"index at access", "/M/box.rmail.rdx", true,
         [](SwappedName &t) { return t.access("C:\\M\\box.rmail\\k1@x"); }, "access 103 \"\""},
        {"index at the listing", "/M/box.rmail.rdx", true,
         [](SwappedName &t) { return t.list("C:\\M\\box.rmail\\"); },
         "list 8 \"DosFindFirst/Nex\""},
    };
    for (const auto &c : cases) {
        for (Special kind : {Special::fifo, Special::device_link}) {
            SCOPED_TRACE(std::string(c.what) + " becoming a " + special_name(kind));
            write_document_tree(root_);
            if (!c.with_index) unlink((root_ / "M/box.rmail.rdx").c_str());
            std::string got = run_in_child([&] {
                SwapAtOpen swap(c.suffix, kind);
                std::string line = c.run(*this);
                return swap.swapped ? line : "<not swapped> " + line;
            });
            EXPECT_EQ(got, c.expected);
        }
    }
}
