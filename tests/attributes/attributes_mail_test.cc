// LIB_GET_DOC_ATTR_VALUES for mail messages through the built client
// module, from index files written by hand.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "tests/attributes/attr_fixture.h"

using namespace kvxtest;

namespace {

// Puts hand-written index files beside or in place of mailboxes and asks the client module for the
// attributes of single messages, named as mailbox, backslash and key. The answers are split per
// document and compared field by field with what found_answer() builds from the same record, so
// subject, location and date must come back as the index holds them.
class AttrMail : public AttrTest {
protected:
    void SetUp() override {
        AttrTest::SetUp();
        IndexRecord a{"a1b2c3.d4e5@example.org", "Quarterly figures"};
        a.message_date = timestamp(2023, 11, 5, 9, 41, 20);
        IndexRecord b{"second@example.org", "Kein Subject!"};
        b.message_date = timestamp(2022, 1, 1, 0, 0, 0);
        write_file(root_ / "MAIL/inbox.rmail", "BABYL OPTIONS:\n");
        write_file(root_ / "MAIL/inbox.rmail.rdx", encode_index({a, b}));
        IndexRecord c{"upper@example.org", "Aus dem Archiv"};
        c.message_date = timestamp(2019, 7, 14, 18, 5, 0);
        // There is an index but no mailbox file, so this answer can come only from the index;
        // noindex.rmail below is the reverse and must give an error.
        write_file(root_ / "MAIL/ARCHIVE.RMAIL.rdx", encode_index({c}));
        write_file(root_ / "MAIL/noindex.rmail", "BABYL OPTIONS:\n");
    }
};

}  // namespace

TEST_F(AttrMail, AnswersMessagesFromTheirIndex) {
    const std::string box = "C:\\MAIL\\inbox.rmail";
    const std::vector<AnswerCase> cases = {
        {box + "\\a1b2c3.d4e5@example.org",
         found_answer(box + "\\a1b2c3.d4e5@example.org", "Quarterly figures", box,
                      timestamp(2023, 11, 5, 9, 41, 20))},
        {box + "\\second@example.org", found_answer(box + "\\second@example.org", "Kein Subject!",
                                                    box, timestamp(2022, 1, 1, 0, 0, 0))},
        {"C:\\MAIL\\ARCHIVE.RMAIL\\upper@example.org",
         found_answer("C:\\MAIL\\ARCHIVE.RMAIL\\upper@example.org", "Aus dem Archiv",
                      "C:\\MAIL\\ARCHIVE.RMAIL", timestamp(2019, 7, 14, 18, 5, 0))},
        {box + "\\missing@example.org", only_answer(kDocError, box + "\\missing@example.org")},
        {box + "\\SECOND@example.org", only_answer(kDocError, box + "\\SECOND@example.org")},
        {"C:\\MAIL\\noindex.rmail\\a1b2c3.d4e5@example.org",
         only_answer(kDocError, "C:\\MAIL\\noindex.rmail\\a1b2c3.d4e5@example.org")},
        {"C:\\MAIL\\nobox.rmail\\x", only_answer(kDocError, "C:\\MAIL\\nobox.rmail\\x")},
    };
    std::vector<std::vector<Field>> expected;
    void *cont = nullptr;
    Reply r = ask_cases(cases, &cont, &expected);
    // A message that is not found gets an error field of its own and does not fail the request.
    EXPECT_EQ(r.rc, 0u);
    EXPECT_EQ(r.answers(), expected);
}

// A location of 7 characters ending in .rmail is a folder, not a mailbox.
TEST_F(AttrMail, SevenCharacterLocationIsLookedUpAsPlainFile) {
    write_file(root_ / "x.rmail/key", "a plain file in a folder named like a mailbox");
    set_mtime(root_ / "x.rmail/key", kLeapDay);
    // A decoy: if x.rmail were taken for a mailbox, this subject would be the name instead of
    // "key".
    write_file(root_ / "x.rmail.rdx", encode_index({{"key", "Would be a message"}}));
    // At 8 characters this location is just long enough to be a mailbox, and its index alone
    // answers.
    write_file(root_ / "ab.rmail.rdx", encode_index({{"key", "A message"}}));
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(root_.path().c_str()), 0);  // identifiers without a drive are relative
    void *cont = nullptr;
    Reply r = call(attr_request({"x.rmail\\key", "ab.rmail\\key"}), 4096, LIB_REQ_FIRST, &cont);
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(r.rc, 0u);
    // The plain file answers with its own time, set to 12:34:57 and rounded down to the even
    // second 56; the message answers with the date in its record.
    EXPECT_EQ(
        r.answers(),
        (std::vector<std::vector<Field>>{
            found_answer("x.rmail\\key", "key", "x.rmail", timestamp(2024, 2, 29, 12, 34, 56)),
            found_answer("ab.rmail\\key", "A message", "ab.rmail", IndexRecord{}.message_date)}));
}

// Identifier, mailbox path and subject near their greatest lengths (the
// index of a mailbox path over 255 bytes cannot be named) make an answer of
// 824 bytes; it is delivered whole.
TEST_F(AttrMail, LongestMessageAnswerIsDeliveredWhole) {
    // 3 + 120 + 1 + 125 + 6 makes the 255 bytes checked below. Two folder levels are needed
    // because a single name of 246 bytes plus ".rmail.rdx" would be 256, more than file systems
    // usually allow.
    const std::string folder = std::string(120, 'f') + "\\" + std::string(125, 'g');
    const std::string box = "C:\\" + folder + ".rmail";
    ASSERT_EQ(box.size(), 255u);
    std::string fs_folder = folder;
    // Index 120 is the backslash between the two parts, which the file system needs as a slash.
    fs_folder[120] = '/';
    IndexRecord rec{"kkkk", std::string(259, 's')};
    write_file(root_ / fs_folder + ".rmail.rdx", encode_index({rec}));
    const std::string id = box + "\\kkkk";
    ASSERT_EQ(id.size(), 260u);
    const auto expected = found_answer(id, rec.subject, box, rec.message_date);
    // Seven fields of 5 bytes overhead are 35; the data are 260 for the identifier, 260 for the
    // subject with its closing zero, 255 for the mailbox, 8 for the date and 2 for each of three
    // attribute names: 824 together.
    const uint32_t length = static_cast<uint32_t>(answer_length(expected));
    EXPECT_EQ(length, 824u);

    void *cont = nullptr;
    // The capacity is exactly the answer's length, so a module that wanted even one spare byte
    // would fail here.
    Reply r = call(attr_request({id}), length, LIB_REQ_FIRST, &cont);
    EXPECT_EQ(r.rc, 0u);
    EXPECT_EQ(r.length, length);
    EXPECT_EQ(r.answers(), (std::vector<std::vector<Field>>{expected}));
}

// A subject longer than 259 bytes (an index written by another builder may
// hold one, up to 32767 bytes) is answered whole as the name, in one call
// and, held over, in continuations; the other answers stand.
TEST_F(AttrMail, LongSubjectIsAnsweredWholeAsName) {
    // Shorter than in the test above so that the key "longest" fits: 248 + 1 + 7 is 256, while a
    // 255 byte mailbox would give 263.
    const std::string folder = std::string(120, 'f') + "\\" + std::string(118, 'g');
    const std::string long_box = "C:\\" + folder + ".rmail";  // 248 bytes
    std::string fs_folder = folder;
    fs_folder[120] = '/';
    // 259 and 260 lie on either side of the usual limit, and 32767 is the greatest length named
    // above.
    std::vector<IndexRecord> records = {
        {"ok", std::string(259, 'a')},
        {"long", std::string(260, 'b')},
        {"longer", std::string(5000, 'c')},
        {"longest", std::string(32767, 'd')},
    };
    write_file(root_ / "MAIL/odd.rmail.rdx", encode_index(records));
    write_file(root_ / fs_folder + ".rmail.rdx", encode_index(records));
    std::vector<std::string> ids;
    std::vector<std::vector<Field>> expected;
    uint32_t largest = 0;
    for (const std::string &box : {std::string("C:\\MAIL\\odd.rmail"), long_box}) {
        for (const auto &r : records) {
            ids.push_back(box + "\\" + r.key);
            expected.push_back(found_answer(ids.back(), r.subject, box, r.message_date));
            largest = std::max(largest, static_cast<uint32_t>(answer_length(expected.back())));
        }
    }
    // Asked last, to show that a plain file is still answered correctly after the long subjects.
    ids.push_back(kReadme);
    expected.push_back(found_answer(kReadme, "readme.txt", "C:", timestamp(1999, 12, 31, 23, 59, 58)));
    // The first capacity holds everything in one call. The second is the size of the biggest
    // single answer, 33321 bytes, the smallest buffer in which each answer still fits whole.
    for (uint32_t capacity : {400000u, largest}) {
        SCOPED_TRACE(capacity);
        uint32_t last = 0;
        int calls = 0;
        std::string out = all(ids, capacity, &last, &calls);
        EXPECT_EQ(last, 0u);
        EXPECT_EQ(split_answers(parse_fields(out.data(), out.size())), expected);
        if (capacity == largest) {
            // The subjects alone come to over 76000 bytes, more than two buffers of 33321 can
            // hold, so at least three calls are needed.
            EXPECT_GT(calls, 2);
        }
    }
}
