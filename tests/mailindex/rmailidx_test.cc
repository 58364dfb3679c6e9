// The index builder on mailboxes in a temporary drive C:: header rules,
// content ranges, language counts, freshness, refresh and its printed lines,
// and failures that must leave the previous index as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "mailindex/rmail.h"
#include "mailindex/rmailidx.h"
#include "tests/mailindex/mail_test_util.h"
#include "tests/support/fault_platform.h"

using namespace mailtest;
using kvx::MailIndexRecord;

namespace {

// The two run stamps differ, so a record's indexed_at tells which build made it: after a refresh a
// carried-over message still shows kStamp1 and a newly indexed one shows kStamp2.
const std::string kStamp1 = ts(2024, 5, 6, 7, 8, 0);
const std::string kStamp2 = ts(2025, 1, 2, 3, 4, 0);
// Base for the modification times. Tests place the mailbox and the index at kT0 or a few seconds
// from it, so freshness never depends on the clock of the test run.
constexpr time_t kT0 = 1700000000;
const char kDate[] = "Tue, 3 Mar 1998 14:05:09 +0100";

// Fixture for one mailbox and its index in a temporary folder. put_mailbox() writes the file and
// keeps a copy of its bytes in box_; build() runs the indexer on it with stdout captured; range()
// then cuts from that copy what a record's offset and length point at. A test that writes a
// mailbox some other way must set box_ itself before it can use range().
class Build : public ::testing::Test {
protected:
    // Writes the mailbox with the given modification time.
    void put_mailbox(const std::string &content, time_t mtime = kT0) {
        box_ = content;
        kvxtest::write_file(folder_.fs(), content);
        // The time is set after the write, because writing the file moves its modification time to
        // the present.
        kvxtest::set_mtime(folder_.fs(), mtime);
    }
    // The output is taken from the capture whether or not the caller asks for it, so lines printed
    // by the builder do not mix with the test log. The stamp goes in as raw bytes and must be a
    // ts() string.
    int build(std::string *printed = nullptr, const std::string &stamp = kStamp1,
              const char *group = kGroup) {
        StdoutCapture capture;
        int rc = kvx::build_mail_index(group, reinterpret_cast<const uint8_t *>(stamp.data()));
        std::string text = capture.text();
        if (printed) *printed = text;
        return rc;
    }
    std::string range(const MailIndexRecord &r) const {
        // Negative values are ruled out before the cast to size_t, which would turn them into huge
        // numbers. Without the size check substr() would throw for an offset past the end and
        // quietly shorten a length that is too big; the marker text makes the comparison fail
        // readably instead.
        if (r.content_offset < 0 || r.content_length < 0 ||
            static_cast<size_t>(r.content_offset) + r.content_length > box_.size()) {
            return "<out of the file>";
        }
        return box_.substr(static_cast<size_t>(r.content_offset),
                           static_cast<size_t>(r.content_length));
    }
    std::string index_bytes() const { return kvxtest::read_file(folder_.index()); }
    // The builder writes under this second name and renames at the end, so the file must be gone
    // after a successful build and after a failed one.
    bool new_index_left() const { return kvxtest::file_exists(folder_.fs("inbox.rmail.rdx.new")); }

    MailFolder folder_;
    std::string box_;
};

// The visible part of a message made by message(): its headers and body.
std::string visible(const std::string &key, const std::string &subject, const std::string &date,
                    const std::string &body) {
    std::string m = message(key, subject, date, body);
    // 13 is the length of the marker line: 12 characters of "*** EOOH ***" and its line feed. The
    // result therefore starts where a record's content offset should point in a mailbox with LF
    // line ends.
    return m.substr(m.find("*** EOOH ***\n") + 13);
}

}  // namespace

// Every case message is followed by the same well-formed one, so a case also shows that nothing of
// a rejected or odd message leaks into the next.
TEST_F(Build, TakesTheFirstSubjectKeyAndParsableDateOfEachMessage) {
    const std::string k300(300, 'k');
    // With record false the message gets no record, and key, subject and date are not looked at.
    // The lengths around 259 show the order of the steps: leading '<' go first, then the value is
    // cut, then one final '>' is dropped. "<", 258 k and ">" leave 259 characters after the '<',
    // so the '>' survives the cut and is removed, giving 258. 259 k and ">" are 260, so the cut
    // itself takes the '>' and 259 k remain.
    struct Case {
        const char *what;
        std::string message;
        bool record;
        std::string key, subject;
        std::string date;  // expected timestamp
        std::string printed;
    } cases[] = {
        {"brackets and blanks", "Message-Id:  <abc@x>\nDate: 3 Mar 98 14:05\n*** EOOH ***\nx\n",
         true, "abc@x", "Kein Subject!", ts(1998, 3, 3, 14, 5, 0), ""},
        {"no brackets", "Message-Id: abc@x\nDate: 3 Mar 98 14:05\n*** EOOH ***\nx\n", true,
         "abc@x", "Kein Subject!", ts(1998, 3, 3, 14, 5, 0), ""},
        {"any case, every '<' and one '>'",
         "MESSAGE-ID: <<a>>\nsubject:x\nDATE:3 Mar 98 14:05\n*** EOOH ***\nx\n", true, "a>",
         "x", ts(1998, 3, 3, 14, 5, 0), ""},
        {"'>' only at the very end", "Message-Id: a> \nDate: 3 Mar 98 1:2\n*** EOOH ***\nx\n",
         true, "a> ", "Kein Subject!", ts(1998, 3, 3, 1, 2, 0), ""},
        {"blanks kept inside the subject",
         "Message-Id: <k>\nSubject:   Hello  World \nDate: 3 Mar 98 1:2\n*** EOOH ***\nx\n",
         true, "k", "Hello  World ", ts(1998, 3, 3, 1, 2, 0), ""},
        {"a space before the colon is no header",
         "Message-Id: <k>\nSubject : no\nDate: 3 Mar 98 1:2\n*** EOOH ***\nx\n", true, "k",
         "Kein Subject!", ts(1998, 3, 3, 1, 2, 0), ""},
        {"first subject and key win",
         "Subject: one\nMessage-Id: <k1>\nDate: 3 Mar 98 1:2\n*** EOOH ***\nSubject: two\n"
         "Message-Id: <k2>\n",
         true, "k1", "one", ts(1998, 3, 3, 1, 2, 0), ""},
        {"long values are cut to 259",
         "Message-Id: <" + k300 + ">\nSubject: " + std::string(400, 's') +
             "\nDate: 3 Mar 98 1:2\n*** EOOH ***\nx\n",
         true, std::string(259, 'k'), std::string(259, 's'), ts(1998, 3, 3, 1, 2, 0), ""},
        {"'>' dropped from a key of 259",
         "Message-Id: <" + std::string(258, 'k') + ">\nDate: 3 Mar 98 1:2\n*** EOOH ***\nx\n",
         true, std::string(258, 'k'), "Kein Subject!", ts(1998, 3, 3, 1, 2, 0), ""},
        {"'>' cut off a key of 260",
         "Message-Id: " + std::string(259, 'k') + ">\nDate: 3 Mar 98 1:2\n*** EOOH ***\nx\n",
         true, std::string(259, 'k'), "Kein Subject!", ts(1998, 3, 3, 1, 2, 0), ""},
        {"a later date parses",
         "Message-Id: <k>\nDate:  sometime\n*** EOOH ***\nDate: 4 Apr 99 5:06:07\nx\n", true,
         "k", "Kein Subject!", ts(1999, 4, 4, 5, 6, 7), "Date <sometime> not parsable!\n"},
        {"date only in the body", "Message-Id: <k>\n*** EOOH ***\nx\nDate: 4 Apr 99 5:06\n",
         true, "k", "Kein Subject!", ts(1999, 4, 4, 5, 6, 0), ""},
        {"no date parses",
         "Message-Id: <k>\nDate: never\n*** EOOH ***\nDate: 3 mar 98 1:2\nx\n", false, "", "",
         "", "Date <never> not parsable!\nDate <3 mar 98 1:2> not parsable!\n"},
        {"no key", "Subject: s\nDate: 3 Mar 98 1:2\n*** EOOH ***\nx\n", false, "", "", "", ""},
        {"the empty key is a key", "Message-Id:\nDate: 3 Mar 98 1:2\n*** EOOH ***\nx\n", true,
         "", "Kein Subject!", ts(1998, 3, 3, 1, 2, 0), ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        put_mailbox(babyl({c.message, message("next@x", "next", kDate, "body\n")}));
        std::string printed;
        ASSERT_EQ(build(&printed), 0);
        EXPECT_EQ(printed, c.printed);
        auto recs = records();
        // Two records if the case message counts, otherwise just the one of the message behind it.
        // The assertion also protects the recs[0] and back() accesses below.
        ASSERT_EQ(recs.size(), c.record ? 2u : 1u);
        EXPECT_EQ(recs.back().key, "next@x");  // the next message is indexed as always
        if (c.record) {
            EXPECT_EQ(recs[0].key, c.key);
            EXPECT_EQ(recs[0].key_length, static_cast<int16_t>(c.key.size()));
            EXPECT_EQ(recs[0].subject, c.subject);
            EXPECT_EQ(recs[0].subject_length, static_cast<int16_t>(c.subject.size()));
            EXPECT_EQ(bytes8(recs[0].message_date), c.date);
            EXPECT_EQ(bytes8(recs[0].indexed_at), kStamp1);
        }
        // The index takes over the mailbox's modification time, and the next case writes its
        // mailbox with the same kT0. If the old index stayed, it would count as current and the
        // next build would do nothing.
        std::remove(folder_.index().c_str());
    }
}

// Twelve mailboxes: two line end styles, with and without a blank line before the separator, and
// three ways for the file to end. The range must come out the same for the last message as for
// those in the middle, even when no separator follows it.
TEST_F(Build, ContentRangeEndsWithTheLastLineOfText) {
    const std::vector<std::string> bodies = {"Hello,\nthis is one.\n", "x\n",
                                             "\n\nafter blank lines\n"};
    for (bool windows : {false, true}) {
        for (bool blank_before_separator : {false, true}) {
            for (const std::string tail : {"\x1f", "\x1f\n", ""}) {
                SCOPED_TRACE(std::string(windows ? "CR LF" : "LF") +
                             (blank_before_separator ? ", blank line before each separator" : "") +
                             ", tail " + std::to_string(tail.size()));
                std::vector<std::string> messages;
                std::vector<std::string> expected;
                for (size_t i = 0; i < bodies.size(); ++i) {
                    std::string key = "m" + std::to_string(i);
                    std::string m = message(key, "s", kDate, bodies[i]);
                    std::string v = visible(key, "s", kDate, bodies[i]);
                    if (blank_before_separator) {
                        // The added blank line is itself the last line of text. Its own line end
                        // stays outside the range, but the one before it is inside: for "x\n" plus
                        // "\n" the range ends with "x\n", so the expected text keeps its final
                        // line feed.
                        m += "\n";
                    } else {
                        // This happens before crlf() is applied, so in the CR LF variant both
                        // bytes of the last line end are missing from the expected text.
                        v.pop_back();  // the last line's line end is no text
                    }
                    messages.push_back(m);
                    expected.push_back(windows ? crlf(v) : v);
                }
                std::string box = babyl(messages, tail);
                // The whole file is converted, headers and separators included. Every earlier line
                // then shifts the offsets by one more byte, which the builder has to count as it
                // reads.
                put_mailbox(windows ? crlf(box) : box);
                ASSERT_EQ(build(), 0);
                auto recs = records();
                ASSERT_EQ(recs.size(), bodies.size());
                for (size_t i = 0; i < recs.size(); ++i) {
                    EXPECT_EQ(range(recs[i]), expected[i]) << i;
                    // The bytes directly before the range must be the marker line, 13 of them with
                    // LF and 14 with CR LF. This pins the start of the range by position, which
                    // equal text alone would not do.
                    EXPECT_EQ(box_.compare(recs[i].content_offset - (windows ? 14 : 13),
                                           windows ? 14 : 13,
                                           windows ? "*** EOOH ***\r\n" : "*** EOOH ***\n"),
                              0);
                }
                std::remove(folder_.index().c_str());
            }
        }
    }
}

TEST_F(Build, MessagesWithoutATextLineGetNoRecord) {
    // These headers give a valid key and date, so a missing record can only come from the missing
    // text.
    const std::string h = "Message-Id: <k>\nDate: 3 Mar 98 1:2\n";
    // keys and ranges run in parallel and list just the messages that get a record. An empty line
    // after the marker is enough for one: its range is the empty string, with length 0. Text
    // without a marker line is not enough.
    struct Case {
        const char *what;
        std::string box;
        std::vector<std::string> keys;
        std::vector<std::string> ranges;
    } cases[] = {
        {"EOOH, then the separator", babyl({h + "*** EOOH ***\n", message("n", "", kDate, "b\n")}),
         {"n"}, {visible("n", "", kDate, "b")}},
        {"no EOOH line", babyl({h + "text\n", message("n", "", kDate, "b\n")}), {"n"},
         {visible("n", "", kDate, "b")}},
        {"EOOH, then the end of the file", babyl({h + "*** EOOH ***\n"}, ""), {}, {}},
        {"EOOH, then a lone 0x1F", babyl({h + "*** EOOH ***\n"}, "\x1f"), {}, {}},
        {"one empty CR LF line", crlf(babyl({h + "*** EOOH ***\n\n"})), {"k"}, {""}},
        {"a second EOOH line is text", babyl({h + "*** EOOH ***\n*** eooh ***\n"}), {"k"},
         {"*** eooh ***"}},
        {"a lone 0x1F is no text", babyl({h + "*** EOOH ***\nt\n\x1f\n"}), {"k"}, {"t"}},
        {"other lines with 0x1F are text", babyl({h + "*** EOOH ***\nt\n\x1fx\n"}), {"k"},
         {"t\n\x1fx"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        put_mailbox(c.box);
        ASSERT_EQ(build(), 0);
        auto recs = records();
        ASSERT_EQ(recs.size(), c.keys.size());
        for (size_t i = 0; i < recs.size(); ++i) {
            EXPECT_EQ(recs[i].key, c.keys[i]);
            EXPECT_EQ(range(recs[i]), c.ranges[i]);
        }
        std::remove(folder_.index().c_str());
    }
}

// A line with a NUL byte counts as far as the NUL, as the text of a C
// string would: for the header, EOOH and 0x1F rules and for the language
// words; its bytes after the NUL still belong to the message's range.
TEST_F(Build, LinesAreTakenUpToTheirFirstNul) {
    const std::string h = "Message-Id: <k>\nDate: 3 Mar 98 1:2\n";
    // Built by count, because a "\0" literal added to a std::string is taken as a C string and
    // appends nothing.
    const std::string nul(1, '\0');
    struct Case {
        const char *what;
        std::string message;
        std::string range;
        std::string subject;
        char language;
    } cases[] = {
        {"EOOH before a NUL", h + "*** EOOH ***" + nul + "junk\nt\n", "t", "Kein Subject!", '?'},
        {"EOOH with more after it is none", h + "*** EOOH ***x\n*** EOOH ***\nt\n", "t",
         "Kein Subject!", '?'},
        {"a NUL before EOOH", h + nul + "*** EOOH ***\n*** EOOH ***\nt\n", "t", "Kein Subject!",
         '?'},
        {"0x1F before a NUL is passed by", h + "*** EOOH ***\nt\n\x1f" + nul + "x\n", "t",
         "Kein Subject!", '?'},
        {"a text line that begins with NUL", h + "*** EOOH ***\n" + nul + "z\n", nul + "z",
         "Kein Subject!", '?'},
        {"a subject cut at its NUL", "Subject: ab" + nul + "cd\n" + h + "*** EOOH ***\nt\n", "t",
         "ab", '?'},
        {"words behind a NUL are not counted", h + "*** EOOH ***\ndie" + nul + " the\n",
         "die" + nul + " the", "Kein Subject!", 'd'},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        put_mailbox(babyl({c.message}));
        ASSERT_EQ(build(), 0);
        auto recs = records();
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(range(recs[0]), c.range);
        EXPECT_EQ(recs[0].subject, c.subject);
        EXPECT_EQ(recs[0].language, c.language);
        std::remove(folder_.index().c_str());
    }
}

TEST_F(Build, DateLessMessageDoesNotSwallowTheNextAttributeLine) {
    // Without a date the line after the separator is scanned, so an attribute
    // line that looks like a header counts for the next message; after a
    // message without a key it is passed by.
    std::string next = "Message-Id: <n>\nDate: 3 Mar 98 1:2\n*** EOOH ***\nb\n";
    // The empty tail leaves out the closing separator, so that the separators and attribute lines
    // between the messages can be written by hand here.
    std::string box = babyl({"Message-Id: <k>\n*** EOOH ***\nt\n"}, "") +
                      "\x1f\x0c\nSubject: from the attribute line\n" + next +
                      "\x1f\x0c\nSubject: passed by\n" + next;
    put_mailbox(box);
    ASSERT_EQ(build(), 0);
    auto recs = records();
    ASSERT_EQ(recs.size(), 2u);
    // The first message has no date and gets no record, so both records belong to the two copies
    // of the <n> message.
    EXPECT_EQ(recs[0].subject, "from the attribute line");
    // This copy follows a message with key, date and text. There the attribute line is skipped,
    // and the subject falls back to the default.
    EXPECT_EQ(recs[1].subject, "Kein Subject!");
}

TEST_F(Build, CountsLanguageLinesOfTheTextOnly) {
    // The received lines go before the marker and the text goes behind it, so a case can put the
    // same words on either side of the border where counting starts.
    auto msg = [](const std::string &key, const std::string &received, const std::string &text) {
        return "Message-Id: <" + key + ">\nDate: 3 Mar 98 1:2\n" + received + "*** EOOH ***\n" +
               text;
    };
    // In the first case "the cat and die Katze" counts once for each language, and "these dies"
    // for neither, because only whole words match. That makes 3 to 2 for German. With three lines
    // each the tie goes to 'e', so German needs more lines than English, and '?' stands for no
    // counted line at all.
    struct Case {
        const char *what;
        std::string message;
        char language;
    } cases[] = {
        // 3 German lines (one of them a visible header), 2 English.
        {"the table", msg("a", "", "Subject: Die Katze\n\nDas ist es\nTHE END\n"
                                   "the cat and die Katze\nthese dies\n"),
         'd'},
        {"received headers are not counted",
         msg("b", "Received: the it is if\nX-Note: das ist es\n", "nothing here\n"), '?'},
        {"a tie", msg("c", "", "der\ndas\ndie\nthe\nif\nit\n"), 'e'},
        {"only English", msg("d", "", "\nis it\nwell\nit is\n"), 'e'},
        {"only German", msg("e", "", "es\nist\n"), 'd'},
        // Lines before the key is known are not counted.
        {"key in the body", "Date: 3 Mar 98 1:2\n*** EOOH ***\ndas\ndas\nMessage-Id: <f>\nthe\n",
         'e'},
    };
    // All cases go into one mailbox, so the counts must start again from zero with each message:
    // the second case expects '?' right behind a message that had lines of both languages.
    std::vector<std::string> messages;
    for (const auto &c : cases) messages.push_back(c.message);
    put_mailbox(babyl(messages));
    ASSERT_EQ(build(), 0);
    auto recs = records();
    ASSERT_EQ(recs.size(), std::size(cases));
    for (size_t i = 0; i < recs.size(); ++i) {
        EXPECT_EQ(recs[i].language, cases[i].language) << cases[i].what;
    }
}

TEST_F(Build, LanguageWordsAreAsciiUnderAUtf8HostLocale) {
    // "süßes" and "großes" hold the word "es" by the ASCII rule: the byte
    // before it is no word character.
    const char *saved = setlocale(LC_ALL, nullptr);
    // A copy is needed, as the string returned by setlocale() may be overwritten by the next call.
    std::string restore = saved ? saved : "C";
    if (!setlocale(LC_ALL, "C.UTF-8")) GTEST_SKIP() << "no C.UTF-8 locale";
    // The literals are split before "es" because a hex escape takes all hex digits that follow,
    // and 'e' is one of them.
    put_mailbox(babyl({"Message-Id: <u>\nDate: 3 Mar 98 1:2\n*** EOOH ***\n"
                       "Ein s\xc3\xbc\xc3\x9f" "es Brot\nein gro\xc3\x9f" "es Haus\nthe end\n"}));
    // The result is kept and asserted after the locale has been put back. A failing assertion
    // leaves the test at once, and later tests would otherwise run under the UTF-8 locale.
    int rc = build();
    EXPECT_STREQ(setlocale(LC_ALL, nullptr), "C.UTF-8");
    setlocale(LC_ALL, restore.c_str());
    ASSERT_EQ(rc, 0);
    auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].language, 'd');  // 2 German lines, 1 English
}

TEST_F(Build, CurrentIndexIsLeftAloneWithoutOpeningAFile) {
    put_mailbox(babyl({message("k", "s", kDate, "b\n")}));
    // An index as old as the mailbox is current, just like a newer one.
    for (time_t index_time : {kT0, kT0 + 5}) {
        // Text that is no valid index serves as a marker: a builder that rewrote the file would
        // replace it.
        kvxtest::write_file(folder_.index(), "not an index");
        kvxtest::set_mtime(folder_.index(), index_time);
        kvxtest::FaultPlatform fp;
        std::string printed;
        EXPECT_EQ(build(&printed), 0);
        EXPECT_EQ(fp.calls(kvxtest::Op::open_file), 0);
        // One status call for the mailbox and one for the index are all that the freshness check
        // needs.
        EXPECT_EQ(fp.calls(kvxtest::Op::stat_path), 2);
        EXPECT_EQ(printed, "");
        EXPECT_EQ(index_bytes(), "not an index");
    }
    // The same holds to the nanosecond.
    struct timespec t[2] = {{kT0, 500}, {kT0, 500}};
    utimensat(AT_FDCWD, folder_.fs().c_str(), t, 0);
    // Same second, one nanosecond older than the mailbox's 500. A comparison of whole seconds
    // would call this index current and keep the marker text.
    struct timespec u[2] = {{kT0, 499}, {kT0, 499}};
    utimensat(AT_FDCWD, folder_.index().c_str(), u, 0);
    EXPECT_EQ(build(), 0);
    EXPECT_NE(index_bytes(), "not an index");  // an older index is rebuilt
}

TEST_F(Build, NewIndexCarriesTheMailboxTimes) {
    put_mailbox(babyl({message("k", "s", kDate, "b\n")}), kT0);
    // The array holds the access time first and the modification time second. The two differ in
    // seconds and nanoseconds, so swapped or rounded values would show.
    struct timespec t[2] = {{kT0 - 1000, 123}, {kT0, 456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, folder_.fs().c_str(), t, 0), 0);
    // A leftover from an interrupted build must neither stop this one nor remain afterwards.
    kvxtest::write_file(folder_.fs("inbox.rmail.rdx.new"), "stale");
    ASSERT_EQ(build(), 0);
    EXPECT_FALSE(new_index_left());
    struct stat st {};
    // The times are taken before anything reads the index, since reading may move the access time.
    ASSERT_EQ(stat(folder_.index().c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, kT0);
    EXPECT_EQ(st.st_mtim.tv_nsec, 456789);
    EXPECT_EQ(st.st_atim.tv_sec, kT0 - 1000);
    EXPECT_EQ(st.st_atim.tv_nsec, 123);
    // And so it is current now.
    kvxtest::FaultPlatform fp;
    EXPECT_EQ(build(), 0);
    EXPECT_EQ(fp.calls(kvxtest::Op::open_file), 0);
}

TEST_F(Build, FirstLineMustOpenTheBabylOptions) {
    // The third argument of babyl() replaces the first line of the mailbox. Letter case does not
    // matter, but a leading blank or a missing letter makes the file no mailbox, and so does an
    // empty file.
    struct Case {
        std::string box;
        int rc;
        size_t records;
    } cases[] = {
        {babyl({message("k", "s", kDate, "b\n")}, "\x1f", "babyl options:\n"), 0, 1},
        {babyl({message("k", "s", kDate, "b\n")}, "\x1f", "BABYL OPTIONS:"), 0, 1},
        {babyl({message("k", "s", kDate, "b\n")}, "\x1f", "BABYL OPTION: x\n"), 1, 0},
        {babyl({message("k", "s", kDate, "b\n")}, "\x1f", " BABYL OPTIONS:\n"), 1, 0},
        {"", 1, 0},
        {babyl({}), 0, 0},  // the options block alone: an empty index
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.box.substr(0, 16));
        put_mailbox(c.box);
        EXPECT_EQ(build(), c.rc);
        EXPECT_FALSE(new_index_left());
        // A refused mailbox leaves no index behind, not even an empty one; a mailbox without
        // messages does get an empty index.
        EXPECT_EQ(kvxtest::file_exists(folder_.index()), c.rc == 0);
        if (c.rc == 0) {
            int last = 0;
            EXPECT_EQ(records(kGroup, &last).size(), c.records);
            EXPECT_EQ(last, 18);
            if (c.records == 0) {
                EXPECT_EQ(index_bytes(), "");
            }
        }
        std::remove(folder_.index().c_str());
    }
    std::remove(folder_.fs().c_str());
    EXPECT_EQ(build(), 1);  // no mailbox
}

TEST_F(Build, RefreshCarriesOverKnownMessagesAndReportsNewOnes) {
    std::string a = message("a@x", "first", kDate, "Das ist es.\n");
    std::string b = message("b@x", "second", kDate, "It is the end.\n");
    put_mailbox(babyl({a, b}), kT0);
    ASSERT_EQ(build(nullptr, kStamp1), 0);
    // Mark the old records so the carry-over shows: language 'q' in the first.
    std::string idx = index_bytes();
    // Byte 2 of a record is its language, behind the two bytes of the key length. The texts here
    // would be counted as 'd' or 'e', so a 'q' after the refresh can only come from the old
    // record.
    idx[2] = 'q';
    kvxtest::write_file(folder_.index(), idx);
    // The rewrite has set the time to the present, which is newer than the mailbox written below.
    // Without this call the index would count as current and the refresh would not run.
    kvxtest::set_mtime(folder_.index(), kT0);

    std::string c = message("c@x", "third", kDate, "Die Katze ist da.\n");
    put_mailbox(babyl({a, b, c}), kT0 + 10);
    std::string printed;
    ASSERT_EQ(build(&printed, kStamp2), 0);
    // Only the message missing from the old index is reported; those carried over unchanged print
    // nothing.
    EXPECT_EQ(printed, "mail <c@x> not found!\n");
    auto recs = records();
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].language, 'q');
    EXPECT_EQ(bytes8(recs[0].indexed_at), kStamp1);
    // Counting the text again would also give 'e', so for this record it is the older stamp in the
    // next check that proves the carry-over.
    EXPECT_EQ(recs[1].language, 'e');
    EXPECT_EQ(bytes8(recs[1].indexed_at), kStamp1);
    EXPECT_EQ(recs[2].language, 'd');
    EXPECT_EQ(bytes8(recs[2].indexed_at), kStamp2);
    EXPECT_EQ(range(recs[2]), visible("c@x", "third", kDate, "Die Katze ist da."));
}

TEST_F(Build, RefreshReportsWhatChangedInAKnownMessage) {
    std::string a = message("a@x", "first", kDate, "body a\n");
    std::string b = message("b@x", "second", kDate, "body b\n");
    // The visible headers are part of the content. Changing "first" to "1st" makes it two bytes
    // shorter, so length and subject are both reported, while "FIRST" changes the subject alone.
    // For the last message the differences are printed without the line that names the mail.
    struct Case {
        const char *what;
        std::vector<std::string> now;
        std::string printed;
    } cases[] = {
        {"unchanged", {a, b}, ""},
        {"body of the first", {message("a@x", "first", kDate, "body a, longer\n"), b},
         "mail <a@x>:\nError! Maillen differs\n"},
        {"body of the last", {a, message("b@x", "second", kDate, "body\n")},
         "Error! Maillen differs\n"},
        {"date", {message("a@x", "first", "Tue, 4 Mar 1998 14:05:09 +0100", "body a\n"), b},
         "mail <a@x>:\nError! Date differs\n"},
        {"subject, same length", {message("a@x", "FIRST", kDate, "body a\n"), b},
         "mail <a@x>:\nError! Subject differs\n"},
        {"subject and length", {message("a@x", "1st", kDate, "body a\n"), b},
         "mail <a@x>:\nError! Maillen differs\nmail <a@x>:\nError! Subject differs\n"},
        {"everything, last message",
         {a, message("b@x", "other", "5 May 2005 5:5", "the new body b\n")},
         "Error! Maillen differs\nError! Date differs\nError! Subject differs\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The index of the previous case carries the time kT0 + 10. It would be newer than the
        // mailbox written next at kT0, and the first build would leave it as it is.
        std::remove(folder_.index().c_str());
        put_mailbox(babyl({a, b}), kT0);
        ASSERT_EQ(build(nullptr, kStamp1), 0);
        put_mailbox(babyl(c.now), kT0 + 10);
        std::string printed;
        ASSERT_EQ(build(&printed, kStamp2), 0);
        EXPECT_EQ(printed, c.printed);
        auto recs = records();
        ASSERT_EQ(recs.size(), 2u);
        for (const auto &r : recs) {
            // A changed message keeps the stamp of its first indexing; a difference is reported
            // but does not make the message a new one.
            EXPECT_EQ(bytes8(r.indexed_at), kStamp1);
            EXPECT_EQ(r.content_length, static_cast<int32_t>(range(r).size()));
        }
        // The new values are written.
        EXPECT_EQ(range(recs[0]).substr(range(recs[0]).size() - 6),
                  c.now[0].substr(c.now[0].size() - 7, 6));
    }
}

// The old index holds a, b, c and the mailbox now b, a, c. Finding b steps over a, so the search
// for a runs to the end without a hit and the message is indexed anew. c is still found
// afterwards, so a failed search must put the stream back behind the last hit, here b; otherwise c
// would be reported as well.
TEST_F(Build, RefreshSearchesOnlyForwardFromTheLastHit) {
    std::string a = message("a@x", "a", kDate, "Das ist es.\n");
    std::string b = message("b@x", "b", kDate, "the end\n");
    std::string c = message("c@x", "c", kDate, "it is\n");
    put_mailbox(babyl({a, b, c}), kT0);
    ASSERT_EQ(build(nullptr, kStamp1), 0);
    put_mailbox(babyl({b, a, c}), kT0 + 10);
    std::string printed;
    ASSERT_EQ(build(&printed, kStamp2), 0);
    EXPECT_EQ(printed, "mail <a@x> not found!\n");
    auto recs = records();
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].key, "b@x");
    EXPECT_EQ(bytes8(recs[0].indexed_at), kStamp1);
    EXPECT_EQ(recs[1].key, "a@x");
    EXPECT_EQ(bytes8(recs[1].indexed_at), kStamp2);
    EXPECT_EQ(recs[1].language, 'd');
    EXPECT_EQ(recs[2].key, "c@x");
    EXPECT_EQ(bytes8(recs[2].indexed_at), kStamp1);
}

// A previous index that is damaged or cannot be opened must not make the build fail. What can
// still be read from it is used, and the remaining messages are indexed as new.
TEST_F(Build, UnusablePreviousIndex) {
    std::string a = message("a@x", "a", kDate, "x\n");
    std::string b = message("b@x", "b", kDate, "y\n");
    put_mailbox(babyl({a, b}), kT0 + 10);
    // Damaged after its first record: the second message is new.
    kvxtest::write_file(folder_.index(), index_record("a@x", "a", 'q') + raw_header(-1, 0) +
                                             index_record("b@x", "b", 'q'));
    kvxtest::set_mtime(folder_.index(), kT0);
    std::string printed;
    ASSERT_EQ(build(&printed, kStamp2), 0);
    // The hand-made record for a@x has neither the length nor the date of the real message, so
    // both are reported. The record for b@x lies behind the negative key length, where the search
    // does not get.
    EXPECT_EQ(printed,
              "mail <a@x>:\nError! Maillen differs\nmail <a@x>:\nError! Date differs\n"
              "mail <b@x> not found!\n");
    auto recs = records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].language, 'q');
    // The old record has 'q'; '?' shows that the language was counted afresh from a text without
    // any of the words.
    EXPECT_EQ(recs[1].language, '?');

    // One that cannot be opened: built from scratch, nothing to report.
    kvxtest::set_mtime(folder_.index(), kT0);
    kvxtest::FaultPlatform fp;
    // The new index's lock, the mailbox, the new index, the previous index.
    fp.fail(kvxtest::Op::open_file, 4, EACCES);
    // With no previous index there is nothing to compare, so both messages get the new stamp and
    // no "not found" line is printed. This is the one open in the build that may fail without
    // failing the whole.
    ASSERT_EQ(build(&printed, kStamp2), 0);
    EXPECT_EQ(printed, "");
    recs = records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].language, '?');
    EXPECT_EQ(bytes8(recs[0].indexed_at), kStamp2);
}

TEST_F(Build, FailedBuildLeavesThePreviousIndexAsItWas) {
    std::string a = message("a@x", "a", kDate, "x\n");
    // op and nth pick the call that fails. The numbers follow the builder's order of calls: among
    // the opens the lock is 1, the mailbox 2 and the new index 3, so a change in that order means
    // new numbers here.
    struct Case {
        const char *what;
        kvxtest::Op op;
        int nth;
        bool sticky;
    } cases[] = {
        {"write", kvxtest::Op::write_file, 1, false},
        {"sync", kvxtest::Op::sync_file, 1, false},
        {"close", kvxtest::Op::close_file, 1, true},
        {"times", kvxtest::Op::set_times, 1, false},
        {"rename", kvxtest::Op::rename_path, 1, false},
        {"line buffer", kvxtest::Op::allocate, 1, false},
        {"mailbox read", kvxtest::Op::read_file, 1, true},
        {"new index", kvxtest::Op::open_file, 3, false},
        {"mailbox open", kvxtest::Op::open_file, 2, false},
        {"mailbox status", kvxtest::Op::stat_path, 1, false},
        {"mailbox status under the lock", kvxtest::Op::stat_path, 4, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The mailbox is ten seconds newer than the index, so the build gets past the freshness
        // check and reaches the failing call.
        put_mailbox(babyl({a}), kT0 + 10);
        const std::string old = index_record("old", "old");
        kvxtest::write_file(folder_.index(), old);
        kvxtest::set_mtime(folder_.index(), kT0);
        int fds = kvxtest::open_descriptor_count();
        {
            // The inner block ends the fault injection before the checks below, which need a
            // working platform.
            kvxtest::FaultPlatform fp;
            fp.fail(c.op, c.nth, EIO, c.sticky);
            EXPECT_EQ(build(), 1);
        }
        // Equal counts before and after show that every descriptor opened on the way to the
        // failure was closed again.
        EXPECT_EQ(kvxtest::open_descriptor_count(), fds);
        EXPECT_FALSE(new_index_left());
        EXPECT_EQ(index_bytes(), old);
        // The time matters as much as the bytes: an old index that had taken the mailbox's time
        // would pass as current, and no later build would repair it.
        EXPECT_EQ(kvxtest::get_mtime(folder_.index()), kT0);
    }
}

TEST_F(Build, MailboxReadErrorIsNoEndOfTheMailbox) {
    std::vector<std::string> messages;
    for (int i = 0; i < 400; ++i) {
        // 400 messages of more than 1000 bytes each make about 400 KB or more, so the mailbox
        // cannot be taken in with a single read.
        messages.push_back(message("k" + std::to_string(i), "s", kDate, std::string(1000, 'b') + "\n"));
    }
    put_mailbox(babyl(messages));
    ASSERT_GT(box_.size(), 300u * 1024);  // more than one read of the mailbox
    kvxtest::FaultPlatform fp;
    // The first read delivers complete messages. Taking the failed second one for the end would
    // produce a shortened index with the mailbox's time, which later builds would accept as
    // current.
    fp.fail(kvxtest::Op::read_file, 2, EIO);
    EXPECT_EQ(build(), 1);
    EXPECT_FALSE(new_index_left());
    EXPECT_FALSE(kvxtest::file_exists(folder_.index()));
}

TEST_F(Build, LongLinesGrowTheLineBuffer) {
    std::string long_line(100000, 'w');
    put_mailbox(babyl({message("k", "s", kDate, long_line + "\nthe end\n")}));
    {
        kvxtest::FaultPlatform fp;
        fp.fail(kvxtest::Op::allocate, 3, ENOMEM);  // 200, 400, then 800 is refused
        EXPECT_EQ(build(), 1);
        // With no index left behind, the build after this block really runs instead of finding a
        // current one.
        EXPECT_FALSE(new_index_left());
    }
    ASSERT_EQ(build(), 0);
    auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(range(recs[0]), visible("k", "s", kDate, long_line + "\nthe end"));
    // The word stands on the line after the long one, so this also shows that reading goes on
    // correctly once the buffer has grown.
    EXPECT_EQ(recs[0].language, 'e');
}

TEST_F(Build, PathTooLongForTheNewIndexName) {
    // Judged on the identifier: "C:\" + folder + "\" + name + ".rdx.new" in 259.
    std::string folder(120, 'f');
    kvxtest::make_dirs(folder_.fs(folder));
    for (size_t total : {259u, 260u}) {
        // 259 - 3 - 120 - 1 - 8 leaves a name of 127 characters, and 260 leaves 128. The final
        // index name is four characters shorter and would fit in both cases, so it is the
        // ".rdx.new" name that decides.
        std::string name(total - 3 - folder.size() - 1 - 8, 'n');
        std::string group = "C:\\" + folder + "\\" + name + "\\";
        // put_mailbox() writes to the fixture's usual mailbox, so this one is set up by hand under
        // its long name.
        box_ = babyl({message("k", "s", kDate, "b\n")});
        kvxtest::write_file(folder_.fs(folder + "/" + name), box_);
        EXPECT_EQ(build(nullptr, kStamp1, group.c_str()), total == 259 ? 0 : 1) << total;
        // The longer path must fail before anything is created, with neither an index nor a
        // temporary file left.
        EXPECT_EQ(kvxtest::file_exists(folder_.fs(folder + "/" + name + ".rdx")), total == 259);
        EXPECT_FALSE(kvxtest::file_exists(folder_.fs(folder + "/" + name + ".rdx.new")));
    }
}

namespace {

// Serves one path as a mailbox of more than 2 GiB made up on the fly: a
// prefix, `lines` lines of 1 MiB of 'x', and a suffix.
class HugeMailbox : public kvx::PlatformWrapper {
public:
    static constexpr int64_t kLine = 1 << 20;

    HugeMailbox(std::string path, std::string prefix, int64_t lines, std::string suffix)
        : PlatformWrapper(kvx::posix_platform()), path_(std::move(path)),
          prefix_(std::move(prefix)), suffix_(std::move(suffix)), big_(lines * kLine) {
        // The object installs itself as the platform and remembers the one before, which the
        // destructor puts back. Platforms stacked this way must be destroyed in the reverse order.
        previous_ = kvx::set_platform(this);
    }
    ~HugeMailbox() override { kvx::set_platform(previous_); }
    int64_t size() const { return static_cast<int64_t>(prefix_.size()) + big_ + suffix_.size(); }

    int stat_path(const char *p, kvx::FileInfo *out) override {
        // Other paths go through to the real platform, so the index and its temporary file are
        // ordinary files on disk.
        if (path_ != p) return target_.stat_path(p, out);
        *out = kvx::FileInfo{};
        out->kind = kvx::FileKind::regular;
        out->size = size();
        out->atime = out->mtime = {kT0, 0};
        return 0;
    }
    int open_file(const char *p, int flags, int mode) override {
        if (path_ != p) return target_.open_file(p, flags, mode);
        // A real descriptor on /dev/null reserves a number that no other open file can have and
        // that can be closed normally; its content is not used. There is one fd_ and one position,
        // so the mailbox can be open only once at a time.
        fd_ = target_.open_file("/dev/null", O_RDONLY, 0);
        position_ = 0;
        return fd_;
    }
    int fstat_file(int fd, kvx::FileInfo *out) override {
        if (fd != fd_) return target_.fstat_file(fd, out);
        // The same answer as by path, so size and times agree whichever way the builder asks.
        return stat_path(path_.c_str(), out);
    }
    long read_file(int fd, void *buf, size_t n) override {
        if (fd != fd_) return target_.read_file(fd, buf, n);
        char *out = static_cast<char *>(buf);
        size_t done = 0;
        const int64_t pre = static_cast<int64_t>(prefix_.size());
        // A single read may cross from the prefix into the long lines and on into the suffix; each
        // round copies up to the end of one part or line. At the end of the mailbox the loop does
        // not run and 0 is returned, the usual sign for end of file.
        while (done < n && position_ < size()) {
            if (position_ < pre) {
                size_t take = std::min<size_t>(n - done, static_cast<size_t>(pre - position_));
                std::memcpy(out + done, prefix_.data() + position_, take);
                done += take;
                position_ += static_cast<int64_t>(take);
            } else if (position_ < pre + big_) {
                int64_t in_line = (position_ - pre) % kLine;
                // A round stops at the end of a line at the latest, so at most one line feed has
                // to be placed, as its last byte. With 65536 bytes wanted at position 983040 of a
                // line, the round reaches exactly 1048576 and its last 'x' becomes the line feed.
                size_t take = std::min<size_t>(n - done, static_cast<size_t>(kLine - in_line));
                std::memset(out + done, 'x', take);
                if (in_line + static_cast<int64_t>(take) == kLine) out[done + take - 1] = '\n';
                done += take;
                position_ += static_cast<int64_t>(take);
            } else {
                int64_t at = position_ - pre - big_;
                size_t take = std::min<size_t>(n - done, suffix_.size() - static_cast<size_t>(at));
                std::memcpy(out + done, suffix_.data() + at, take);
                done += take;
                position_ += static_cast<int64_t>(take);
            }
        }
        return static_cast<long>(done);
    }
    int close_file(int fd) override {
        // The number is forgotten because the system may give it to the next file opened, whose
        // reads must then go to the real platform.
        if (fd == fd_) fd_ = -1;
        return target_.close_file(fd);
    }

private:
    std::string path_, prefix_, suffix_;
    int64_t big_;
    int fd_ = -1;
    int64_t position_ = 0;
    kvx::Platform *previous_ = nullptr;
};

}  // namespace

TEST_F(Build, MessagesBeyondTheSigned32BitRangeGetNoRecord) {
    // The second message's text runs past 2 GiB; the third one starts there.
    std::string prefix = babyl({message("small@x", "s", kDate, "b\n")}, "") +
                         "\x1f\x0c\n1,,\nReceived: x\n*** EOOH ***\n";
    // Key and date of the second message stand behind its long lines, which is allowed in the
    // body. It therefore has all that a record needs, and only the size of its range can keep it
    // out of the index.
    std::string suffix = "Message-Id: <big@x>\nDate: " + std::string(kDate) + "\nend\n" +
                         "\x1f\x0c\n1,,\n" + message("after@x", "s", kDate, "c\n") + "\x1f";
    // 2048 lines of 1 MiB are 2147483648 bytes, one more than INT32_MAX. The second message is
    // thus too long, while the third is short but starts at an offset that does not fit, so both
    // limits are covered.
    HugeMailbox huge(folder_.fs(), prefix, 2048, suffix);
    ASSERT_GT(huge.size(), int64_t{INT32_MAX} + 1);
    std::string printed;
    ASSERT_EQ(build(&printed), 0);
    // Messages left out for their size are passed over without a printed line, and the build still
    // succeeds.
    EXPECT_EQ(printed, "");
    auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].key, "small@x");
}
