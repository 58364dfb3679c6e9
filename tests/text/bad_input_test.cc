// Messages that are broken, hostile or huge: read as far as they go, in
// bounded time and memory, flagged for the crawl's summary. Each runs in a
// child process with a deadline, so a hang fails the test.
#include <string>

#include <gtest/gtest.h>

#include "tests/text/text_test_util.h"

using kvxhost::DocumentFacts;
using kvxhost::ExtractLimits;
using kvxhost::ExtractStatus;
using texttest::encode;
using texttest::extract_in_child;
using texttest::has;

namespace {

// 819 is ISO-8859-1, the set named for messages that do not declare one of their own.
DocumentFacts mail() {
    DocumentFacts f;
    f.is_message = true;
    f.code_page = 819;
    return f;
}

// A note matches when it contains the words anywhere, so the tests quote just the telling part of
// a message.
bool noted(const kvxhost::ExtractedText &x, const std::string &words) {
    for (const auto &n : x.notes)
        if (has(n, words)) return true;
    return false;
}

// Each level's Content-Type follows directly on the delimiter line of the level before, so it is
// read as the header of a part inside that level. Two levels give: header with b0, --b0, header
// with b1, --b1, the text part, --b1--, --b0--. The closing lines run from the innermost outwards,
// which keeps the structure well formed at every depth.
std::string nested_multiparts(int levels, const std::string &inner) {
    std::string m = "Subject: deep\nMIME-Version: 1.0\n";
    for (int i = 0; i < levels; ++i)
        m += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\n\n--b" +
             std::to_string(i) + "\n";
    m += "Content-Type: text/plain\n\n" + inner + "\n";
    for (int i = levels - 1; i >= 0; --i) m += "--b" + std::to_string(i) + "--\n";
    return m;
}

// The body of each message is the next message whole, so there are no delimiters to close. Two
// levels give the headers of level0, then level1, then the innermost message with the text.
std::string nested_messages(int levels, const std::string &inner) {
    std::string m;
    for (int i = 0; i < levels; ++i)
        m += "Subject: level" + std::to_string(i) + "\nContent-Type: message/rfc822\n\n";
    return m + "Subject: innermost\n\n" + inner + "\n";
}

// Damage must cost no more than the damaged spot: the text before it is still delivered, the
// status says damaged_message, and a note names the kind of damage.
TEST(BadMessages, BrokenStructureIsReadAsFarAsItGoesAndFlagged) {
    // The expected words stop where the last whole unit ends. The base64 case ends in a line of
    // ten characters: two units of four give the six bytes "angeko", and the two characters left
    // over are not a unit. In the quoted-printable case the final =B is half an escape, and the
    // =C3 before it is just the first byte of a two-byte letter, so the check goes no further than
    // "Gr".
    struct Case {
        const char *name;
        std::string bytes;
        const char *word;      // must be found in the text
        const char *note;      // must be among the notes
    } cases[] = {
        {"multipart without a boundary",
         "Subject: x\nContent-Type: multipart/mixed\n\nOhneGrenze steht hier.\n", "OhneGrenze",
         "without a boundary"},
        {"multipart never closed",
         "Subject: x\nContent-Type: multipart/mixed; boundary=\"b\"\n\n--b\n"
         "Content-Type: text/plain\n\nUnvollendet bleibt es\n",
         "Unvollendet", "cut short"},
        {"unknown character set",
         "Subject: x\nContent-Type: text/plain; charset=x-nirgendwo\n\n" +
             encode("Schöne Grüße aus Köln\n", "ISO-8859-1"),
         "Schöne Grüße aus Köln", "unknown character set \"x-nirgendwo\""},
        {"base64 cut in the middle of a unit",
         "Subject: x\nContent-Type: text/plain; charset=utf-8\n"
         "Content-Transfer-Encoding: base64\n\nRGllIMOcYmVyd2Vpc3VuZyBpc3Qg\nYW5nZWtvbW",
         "Die Überweisung ist angeko", "base64 part cut short"},
        {"quoted-printable cut inside an escape",
         "Subject: x\nContent-Type: text/plain; charset=utf-8\n"
         "Content-Transfer-Encoding: quoted-printable\n\nAbgebrochen bei Gr=C3=B",
         "Abgebrochen bei Gr", "quoted-printable part cut short"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = extract_in_child(c.bytes, mail(), {}, 60);
        // An assertion, not an expectation: when the child did not finish, the checks on its
        // result are skipped.
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.x.status, ExtractStatus::damaged_message);
        EXPECT_TRUE(has(r.x.text, c.word)) << r.x.text;
        EXPECT_TRUE(noted(r.x, c.note)) << (r.x.notes.empty() ? "no notes" : r.x.notes[0]);
        // A cut inside a multi-byte letter must not leave a stray lead byte in the text.
        EXPECT_TRUE(kvxhost::is_valid_utf8(r.x.text));
    }
}

TEST(BadMessages, WhatGMimeCannotParseIsIndexedAsRawText) {
    // The first literal is split after \xDF because the hex escape would otherwise take the e as a
    // further digit. The second is given its length, 20, because the zero byte inside it would end
    // the string early.
    for (std::string bytes : {std::string("kein Kopf, nur Text: Gr\xFC\xDF" "e\nnoch mehr\n\nx\n"),
                              std::string("\x01\x02\xFF binär\n\x00 Rohtext", 20)}) {
        auto r = extract_in_child(bytes, mail(), {}, 60);
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.x.status, ExtractStatus::raw_message);
        EXPECT_TRUE(kvxhost::is_valid_utf8(r.x.text));
        // One check serves both inputs: "Gr" comes from the first, "Rohtext" from the second,
        // where it stands behind the zero byte and so shows that reading goes on past it.
        EXPECT_TRUE(has(r.x.text, "Gr") || has(r.x.text, "Rohtext")) << r.x.text;
        EXPECT_EQ(kvxhost::status_name(r.x.status), std::string("raw"));
    }
    // An empty file is no failure: it takes the same raw path and yields an empty text.
    auto empty = extract_in_child("", mail(), {}, 60);
    EXPECT_EQ(empty.x.status, ExtractStatus::raw_message);
    EXPECT_EQ(empty.x.text, "");
}

// The same limit has to hold for both ways of nesting, multiparts within multiparts and messages
// attached to messages, so one loop runs the same checks on each.
TEST(BadMessages, NestingIsWalkedOnlyToTheDepthLimit) {
    ExtractLimits limits;
    limits.max_depth = 20;
    for (bool messages : {false, true}) {
        SCOPED_TRACE(messages ? "attached messages" : "multiparts");
        // Within the limit the innermost text is found.
        std::string near = messages ? nested_messages(15, "Kern") : nested_multiparts(15, "Kern");
        auto r = extract_in_child(near, mail(), limits, 60);
        ASSERT_TRUE(r.finished);
        EXPECT_TRUE(has(r.x.text, "Kern"));
        EXPECT_FALSE(r.x.truncated);
        // A thousand levels: cut at the limit, flagged, never deeper.
        std::string deep =
            messages ? nested_messages(1000, "Kern") : nested_multiparts(1000, "Kern");
        r = extract_in_child(deep, mail(), limits, 120);
        ASSERT_TRUE(r.finished);
        EXPECT_FALSE(has(r.x.text, "Kern"));
        EXPECT_TRUE(r.x.truncated);
        EXPECT_TRUE(noted(r.x, "nested deeper than 20 levels"));
        // The subjects of attached messages become part of the text, so those above the cut must
        // still be there. Multiparts carry no such words, hence the way out for them.
        EXPECT_TRUE(has(r.x.text, "level1") || !messages);
    }
    // Deeper than the parser itself goes.
    auto r = extract_in_child(nested_multiparts(3000, "Kern"), mail(), {}, 120);
    ASSERT_TRUE(r.finished);
    // With the default limits and 3000 levels the message counts as damaged as well as truncated;
    // the loop above leaves the status open.
    EXPECT_EQ(r.x.status, ExtractStatus::damaged_message);
    EXPECT_TRUE(r.x.truncated);
}

TEST(BadMessages, HugeAttachmentsAndHeaderLinesStayWithinTheLimits) {
    const size_t mb = 1 << 20;
    // A 50 MB binary attachment: its name, none of its bytes, little memory.
    std::string binary =
        "Subject: gross\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b\"\n\n"
        "--b\nContent-Type: text/plain\n\nSiehe Anhang.\n"
        "--b\nContent-Type: application/octet-stream; name=\"film.mp4\"\n"
        "Content-Transfer-Encoding: base64\n\n";
    // 76 characters are 19 base64 units, so each line is valid content and stands for 57 bytes.
    std::string line(76, 'A');
    line += '\n';
    while (binary.size() < 50 * mb) binary += line;
    binary += "--b--\n";
    // The memory bound below is in kilobytes: a message of 50 MB is about 51200 KB, and six times
    // that allows roughly 300 MB for the child.
    auto r = extract_in_child(binary, mail(), {}, 120);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.x.status, ExtractStatus::message);
    EXPECT_EQ(r.x.text, "Siehe Anhang.");
    EXPECT_EQ(r.x.attachment, "film.mp4");
    // The message and the parser's one copy of it, not the decoded content.
    EXPECT_LT(r.max_rss_kb, static_cast<long>(binary.size() / 1024 * 6)) << r.max_rss_kb;

    // A 50 MB text attachment under a 1 MB text limit.
    std::string text =
        "Subject: lang\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b\"\n\n"
        "--b\nContent-Type: text/plain; name=\"log.txt\"\n\n";
    // Plain ASCII, so the text can be cut at any byte without splitting a character.
    std::string words = "Wort fuer Wort steht hier im Protokoll\n";
    while (text.size() < 50 * mb) text += words;
    text += "--b\nContent-Type: text/plain\n\nNachwort\n--b--\n";
    ExtractLimits limits;
    limits.max_text_bytes = mb;
    r = extract_in_child(text, mail(), limits, 120);
    ASSERT_TRUE(r.finished);
    EXPECT_LE(r.x.text.size(), mb);
    // The lower bound shows that the text is filled up to the limit; dropping the oversized part
    // altogether would also pass the upper one.
    EXPECT_GT(r.x.text.size(), mb - 100);
    EXPECT_TRUE(r.x.truncated);
    EXPECT_EQ(r.x.attachment, "log.txt");
    // The note gives the limit in bytes: 1 << 20 is 1048576.
    EXPECT_TRUE(noted(r.x, "longer than 1048576 bytes"));

    // A header line of a megabyte.
    std::string subject(mb, 'x');
    // Both header lines are over a megabyte, and the short body behind them must still be reached.
    std::string header = "Subject: Anfang " + subject + "\nFrom: " + std::string(mb, 'y') +
                         "@example.org\n\nKurzer Text.\n";
    r = extract_in_child(header, mail(), {}, 60);
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(has(r.x.title, "Anfang"));
    // Compared with a default ExtractLimits, since the call passes none of its own; the test
    // follows when the default changes.
    EXPECT_LE(r.x.title.size(), ExtractLimits().max_field_bytes);
    EXPECT_LE(r.x.from.size(), ExtractLimits().max_field_bytes);
    EXPECT_TRUE(r.x.truncated);
    EXPECT_TRUE(has(r.x.text, "Kurzer Text."));
}

TEST(BadMessages, PartsPastTheLimitAreNotWalked) {
    std::string m = "Subject: viele\nContent-Type: multipart/mixed; boundary=\"b\"\n\n";
    for (int i = 0; i < 300; ++i)
        m += "--b\nContent-Type: text/plain\n\nTeil" + std::to_string(i) + "\n";
    m += "--b--\n";
    ExtractLimits limits;
    limits.max_parts = 100;
    auto r = extract_in_child(m, mail(), limits, 60);
    ASSERT_TRUE(r.finished);
    // The multipart is part 1 and Teil0 part 2, so TeilN is part N + 2: Teil98 is part 100, the
    // last one allowed, and Teil99 would be part 101.
    EXPECT_TRUE(has(r.x.text, "Teil98"));
    EXPECT_FALSE(has(r.x.text, "Teil99"));  // the multipart itself is the first part
    EXPECT_TRUE(r.x.truncated);
    EXPECT_TRUE(noted(r.x, "more than 100 parts"));
}

TEST(BadPlainFiles, ALongFileIsCutAtTheLimitOnACharacterBoundary) {
    DocumentFacts f;
    f.code_page = 4946;
    ExtractLimits limits;
    limits.max_text_bytes = 1001;
    std::string text;
    while (text.size() < 5000) text += "Grüße ";
    auto r = extract_in_child(text, f, limits, 60);
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(r.x.truncated);
    EXPECT_LE(r.x.text.size(), 1001u);
    EXPECT_TRUE(kvxhost::is_valid_utf8(r.x.text));
    // Being cut shows in the truncated flag alone; the status still says how the file was read.
    EXPECT_EQ(r.x.status, ExtractStatus::text);
}

}  // namespace
