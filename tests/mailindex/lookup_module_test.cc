// Every message of a mailbox read through LIB_ACCESS_DOC of both modules, in
// random order, before and after the mailbox and its index are replaced by
// renaming (every range moved, the index's size and time kept to the
// nanosecond): the module's lookups never answer from an index that is gone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "tests/access/access_fixture.h"

using namespace kvxtest;

namespace {

class MailLookups : public AccessFixture {
protected:
    // Writes the mailbox and its index under other names and renames them
    // into place, the index keeping the given time.
    void replace(const std::vector<MailMessage> &messages, const struct timespec &index_time) {
        const std::string box = root_ / "MAIL/in.rmail";
        write_mailbox(box + ".next", messages);
        struct timespec t[2] = {index_time, index_time};
        ASSERT_EQ(utimensat(AT_FDCWD, (box + ".next.rdx").c_str(), t, 0), 0);
        ASSERT_EQ(std::rename((box + ".next").c_str(), box.c_str()), 0);
        ASSERT_EQ(std::rename((box + ".next.rdx").c_str(), (box + ".rdx").c_str()), 0);
    }
    // A new context: the mailbox stream it keeps open is the new mailbox's,
    // while the module's process-wide state stays.
    void new_context() {
        ASSERT_EQ(m_->end(ctx_), 0u);
        ctx_ = nullptr;
        char diag[16];
        ASSERT_EQ(m_->init(nullptr, nullptr, &ctx_, nullptr, nullptr, diag), 0u);
    }
    void read_all_messages(const std::vector<MailMessage> &messages, uint32_t seed) {
        std::vector<size_t> order(messages.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), std::mt19937(seed));
        for (size_t i : order) {
            ASSERT_EQ(content_of("C:\\MAIL\\in.rmail\\" + messages[i].key), messages[i].text)
                << messages[i].key;
        }
        EXPECT_EQ(content_of("C:\\MAIL\\in.rmail\\absent@x"), "<rc 103 >");
    }
};

std::vector<MailMessage> messages(int count, int variant) {
    std::vector<MailMessage> out;
    for (int i = 0; i < count; ++i) {
        out.push_back({"m" + std::to_string(i) + "@x",
                       "Subject: " + std::to_string(variant) + "\n\n" +
                           pattern(10 + static_cast<size_t>((i * 37 + variant) % 300),
                                   static_cast<size_t>(i + variant)),
                       'e'});
    }
    return out;
}

}  // namespace

TEST_P(MailLookups, ReadsEveryMessageInAnyOrderAndSeesTheIndexReplaced) {
    start();
    const std::vector<MailMessage> first = messages(400, 0);
    replace(first, {1700000000, 5});
    read_all_messages(first, 1);

    // The same keys and subjects, the texts of other lengths: every range
    // moved, the index file of the same size and time, only a new inode.
    const std::vector<MailMessage> second = messages(400, 1);
    replace(second, {1700000000, 5});
    new_context();
    read_all_messages(second, 2);
}

INSTANTIATE_TEST_SUITE_P(BothModules, MailLookups,
                         ::testing::Values(ModuleKind::server, ModuleKind::client),
                         [](const auto &info) { return std::string(kind_name(info.param)); });
