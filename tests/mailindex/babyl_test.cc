// A mailbox written by Python's mailbox.Babyl (tests/mailindex/data, made by
// make_babyl.py): every record's range is exactly its message's visible
// headers and body as the writer laid them out.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "mailindex/rmailidx.h"
#include "tests/mailindex/mail_test_util.h"

using namespace mailtest;

// Builds the index of a stored mailbox in a temporary folder and compares the records read back,
// one by one, with a text file of keys, offsets and lengths. Records are matched by position, so
// their order counts too. Languages, subjects and two dates are checked against values written
// here.
TEST(BabylFixture, EveryRecordCoversItsMessageText) {
    const std::string data = std::string(KVX_SOURCE_DIR) + "/tests/mailindex/data/";
    const std::string box = kvxtest::read_file(data + "babyl.rmail");
    ASSERT_FALSE(box.empty());
    struct Expected {
        std::string key;
        int32_t offset, length;
    };
    std::vector<Expected> expected;
    std::istringstream in(kvxtest::read_file(data + "babyl_expected.txt"));
    // Fields are split at whitespace, so a key cannot contain a space, and an extra blank line
    // would count as a record.
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        Expected e;
        fields >> e.key >> e.offset >> e.length;
        expected.push_back(e);
    }
    // Six is also the length of languages and subjects below, which the loop indexes by record
    // number.
    ASSERT_EQ(expected.size(), 6u);

    MailFolder folder;
    kvxtest::write_file(folder.fs(), box);
    const std::string stamp = ts(2024, 1, 1, 0, 0, 0);
    StdoutCapture capture;
    ASSERT_EQ(kvx::build_mail_index(kGroup, reinterpret_cast<const uint8_t *>(stamp.data())), 0);
    EXPECT_EQ(capture.text(), "");
    auto recs = records();
    ASSERT_EQ(recs.size(), expected.size());
    const char languages[] = {'d', 'e', '?', 'd', '?', 'd'};
    // The final e is written \x65 because a plain e after \x9f would be read as another hex digit.
    const char *subjects[] = {"Das Treffen", "The report", "kurz", "Gr\xc3\xbc\xc3\x9f\x65",
                              "Kein Subject!", "Die Liste"};
    for (size_t i = 0; i < recs.size(); ++i) {
        SCOPED_TRACE(expected[i].key);
        EXPECT_EQ(recs[i].key, expected[i].key);
        EXPECT_EQ(recs[i].content_offset, expected[i].offset);
        EXPECT_EQ(recs[i].content_length, expected[i].length);
        EXPECT_EQ(recs[i].language, languages[i]);
        EXPECT_EQ(recs[i].subject, subjects[i]);
        EXPECT_EQ(bytes8(recs[i].indexed_at), stamp);
        // The range begins with the first visible header.
        EXPECT_EQ(box.compare(static_cast<size_t>(recs[i].content_offset), 6, "From: "), 0);
    }
    // Both dates differ from the stamp, so storing the build time here would fail.
    EXPECT_EQ(bytes8(recs[0].message_date), ts(1998, 3, 3, 14, 5, 9));
    EXPECT_EQ(bytes8(recs[4].message_date), ts(2006, 7, 7, 12, 13, 14));
}
