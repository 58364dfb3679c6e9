// Mail messages through both built modules: attributes per language letter,
// the mailbox kept open in the context and switched, the index failures and
// damaged records, and messages larger than 65,535 bytes.
#include <unistd.h>

#include "tests/access/access_fixture.h"

using namespace kvxtest;

namespace {

class MailTest : public AccessFixture {};

const std::string kBox = "C:\\MAIL\\inbox.rmail";

}  // namespace

TEST_P(MailTest, MessageAttributesAndTextPerLanguageLetter) {
    std::vector<MailMessage> msgs = {
        {"de.1@host", "Subject: Hallo\n\nGuten Tag.\n", 'd'},
        {"en.2@host", "Subject: Hello\r\n\r\nGood day.", 'e'},
        {"xx.3@host", "Subject: ?\n\n...", '?'},
    };
    write_mailbox(root_ / "MAIL/inbox.rmail", msgs);
    start();
    const int languages[] = {4841, 6011, 6011};
    for (size_t i = 0; i < msgs.size(); ++i) {
        SCOPED_TRACE(msgs[i].key);
        Accessed a;
        std::string text = content_of(kBox + "\\" + msgs[i].key, &a);
        ASSERT_EQ(a.rc, 0u) << a.diag;
        EXPECT_EQ(a.output_length, 21);
        EXPECT_EQ(a.format(), 14);
        EXPECT_EQ(a.code_page(), 819);
        EXPECT_EQ(a.language(), languages[i]);
        EXPECT_EQ(a.diag_bytes, kBlankDiag);
        EXPECT_EQ(text, msgs[i].text);
    }
}

TEST_P(MailTest, MailboxStaysOpenAndIsSwitched) {
    write_mailbox(root_ / "MAIL/inbox.rmail",
                  {{"a1", "first message", 'e'}, {"a2", "second message", 'e'}});
    write_mailbox(root_ / "MAIL/other.rmail", {{"b1", "other box", 'd'}});
    start();
    int base = open_descriptor_count();

    EXPECT_EQ(content_of(kBox + "\\a1"), "first message");
    EXPECT_EQ(open_descriptor_count(), base + 1) << "the mailbox stays open after close";
    // The mailbox file is gone, but the open stream still serves it.
    unlink((root_ / "MAIL/inbox.rmail").c_str());
    EXPECT_EQ(content_of(kBox + "\\a2"), "second message");
    EXPECT_EQ(open_descriptor_count(), base + 1);

    // Another mailbox closes the first and opens itself.
    EXPECT_EQ(content_of("C:\\MAIL\\other.rmail\\b1"), "other box");
    EXPECT_EQ(open_descriptor_count(), base + 1);
    // Back to the first: it is opened anew, and it is gone.
    Accessed a = access(kBox + "\\a1");
    EXPECT_EQ(a.rc, 104u);
    EXPECT_EQ(a.diag, "readmail err");
    EXPECT_EQ(open_descriptor_count(), base) << "a failed open holds nothing";

    // LIB_END closes the mailbox.
    EXPECT_EQ(content_of("C:\\MAIL\\other.rmail\\b1"), "other box");
    EXPECT_EQ(open_descriptor_count(), base + 1);
    m_->end(ctx_);
    ctx_ = nullptr;
    EXPECT_EQ(open_descriptor_count(), base);
}

TEST_P(MailTest, CachedPathIsComparedByteForByte) {
    write_mailbox(root_ / "MAIL/inbox.rmail", {{"a1", "first", 'e'}, {"a2", "second", 'e'}});
    start();
    EXPECT_EQ(content_of(kBox + "\\a1"), "first");
    unlink((root_ / "MAIL/inbox.rmail").c_str());
    // The drive letter in lower case names the same file, but not the same
    // cached path: the mailbox is opened anew and is gone.
    Accessed a = access("c:\\MAIL\\inbox.rmail\\a2");
    EXPECT_EQ(a.rc, 104u);
    EXPECT_EQ(a.diag, "readmail err");
}

TEST_P(MailTest, MessagesThatCannotBeFound) {
    write_mailbox(root_ / "MAIL/inbox.rmail", {{"a1", "first", 'e'}});
    write_file(root_ / "MAIL/noindex.rmail", "BABYL OPTIONS:\n");
    write_mailbox(root_ / "MAIL/empty.rmail", {});
    start();
    for (const std::string &id : {kBox + "\\A1", kBox + "\\a", kBox + "\\nothere",
                                 std::string("C:\\MAIL\\noindex.rmail\\a1"),
                                 std::string("C:\\MAIL\\empty.rmail\\a1"),
                                 kBox + "\\x\\a1", std::string("C:\\MAIL\\absent.rmail\\a1")}) {
        SCOPED_TRACE(id);
        Accessed a = access(id);
        EXPECT_EQ(a.rc, 103u);
        EXPECT_EQ(a.diag_bytes, kBlankDiag);
        EXPECT_EQ(a.output_length, 0xBEEF);
    }
}

TEST_P(MailTest, DamagedRecordsGiveReadmailErr) {
    std::string box = "BABYL OPTIONS:\n\x1f\f\n*** EOOH ***\nSubject: x\n\nbody\n\x1f";
    write_file(root_ / "MAIL/inbox.rmail", box);
    int32_t size = static_cast<int32_t>(box.size());
    struct Rec {
        const char *key;
        int32_t offset, length;
    } recs[] = {
        {"empty", 20, 0},
        {"beyond", 20, size},
        {"one-past", size - 4, 5},
        {"offset-past", size + 10, 1},
        {"negative-offset", -5, 10},
        {"negative-length", 20, -1},
        {"huge", 20, 0x7FFFFFFF},
        {"huge-offset", 0x7FFFFFF0, 0x7FFFFFF0},
        {"fits", size - 4, 4},
    };
    std::string index;
    for (const auto &r : recs) index += index_record(r.key, "s", 'e', r.offset, r.length);
    write_file(root_ / "MAIL/inbox.rmail.rdx", index);
    start();
    for (const auto &r : recs) {
        SCOPED_TRACE(r.key);
        Accessed a = access(kBox + "\\" + r.key);
        if (std::string(r.key) == "fits") {
            ASSERT_EQ(a.rc, 0u);
            EXPECT_EQ(read_all(a.handle), box.substr(box.size() - 4));
            m_->close_doc(ctx_, a.handle);
            continue;
        }
        EXPECT_EQ(a.rc, 104u);
        EXPECT_EQ(a.diag, "readmail err");
        EXPECT_EQ(a.output_length, 0xBEEF);
    }
}

TEST_P(MailTest, LargeMessageIsDeliveredWholeAndEnlargesTheBuffer) {
    start(/*fresh=*/true);
    std::string big = pattern(100000, 3);
    write_mailbox(root_ / "MAIL/inbox.rmail", {{"big", big, 'e'}, {"small", "tiny", 'e'}});
    Accessed a = access(kBox + "\\big");
    ASSERT_EQ(a.rc, 0u) << a.diag;
    // 25 calls of 4000 bytes: the last returns 4 as it takes the last byte.
    std::string got;
    for (int i = 0; i < 25; ++i) {
        ReadCall r = read(a.handle, 0, 4000);
        got += r.data;
        EXPECT_EQ(r.rc, i == 24 ? 4u : 0u) << i;
    }
    EXPECT_EQ(read(a.handle, 0, 4000).rc, 4u);
    m_->close_doc(ctx_, a.handle);
    EXPECT_TRUE(got == big) << got.size() << " bytes differ from the message";

    // Skipping within the large message works with wide positions too.
    a = access(kBox + "\\big");
    ASSERT_EQ(a.rc, 0u);
    ReadCall r = read(a.handle, 65535, 10);
    EXPECT_EQ(r.data, big.substr(65535, 10));
    r = read(a.handle, 34445, 20);
    EXPECT_EQ(r.delivered, 10);
    EXPECT_EQ(r.rc, 4u);
    EXPECT_EQ(r.data, big.substr(99990));
    m_->close_doc(ctx_, a.handle);

    // A plain file read afterwards comes in chunks of the enlarged buffer
    // (100,001 bytes): what was read before the file changed stays as it was.
    std::string file(250000, 'a');
    write_file(root_ / "DOCS/f.txt", file);
    a = access("C:\\DOCS\\f.txt");
    ASSERT_EQ(a.rc, 0u);
    EXPECT_EQ(read(a.handle, 0, 1).data, "a");
    {
        FILE *f = std::fopen((root_ / "DOCS/f.txt").c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        std::string after(250000, 'b');
        std::fwrite(after.data(), 1, after.size(), f);
        std::fclose(f);
    }
    std::string rest = read_all(a.handle, 65535);
    m_->close_doc(ctx_, a.handle);
    EXPECT_EQ(runs(rest), "100000 x 'a', 149999 x 'b'");

    // A small message after the large one is still exact.
    EXPECT_EQ(content_of(kBox + "\\small"), "tiny");
}

INSTANTIATE_TEST_SUITE_P(Modules, MailTest,
                         ::testing::Values(ModuleKind::server, ModuleKind::client),
                         [](const auto &info) { return std::string(kind_name(info.param)); });
