// Character sets of plain files: UTF-8 kept, the administrator's code page
// used, otherwise the legacy set detected, with code page 850 (the default)
// told apart from the Western sets it shares its letters with.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/text/charset.h"
#include "tests/text/text_test_util.h"

using kvxhost::DocumentFacts;
using kvxhost::ExtractedText;
using texttest::encode;

namespace {

// Reads the bytes as a plain file. The default code page leaves the set open to detection, while
// the tests that pass another known number expect exactly that set.
ExtractedText plain(const std::string &bytes, int code_page = kvxhost::kCodePagePcLatin1) {
    DocumentFacts facts;
    facts.code_page = code_page;
    return kvxhost::extract_document(bytes, facts);
}

const char kLetter[] =
    "Sehr geehrte Damen und Herren,\n"
    "vielen Dank für Ihre Nachricht. Die Größe der Straße ist schön, über alle Maßen.\n"
    "Äpfel, Öl und Übung; Grüße an Frau Schäfer.\n"
    "Mit freundlichen Grüßen\n";
const char kMinutes[] =
    "Protokoll der Sitzung vom 3. März\n"
    "Anwesend: Herr Müller, Frau Schäfer\n"
    "Tagesordnung: Haushaltsplanung, Überprüfung der Maßnahmen\n";
// Three letters beyond ASCII are all the evidence detection gets here.
const char kShort[] = "Grüße aus Köln\n";
const char kNoUe[] = "Der Bär läßt das Öl stehen, weiß der Bäcker.\n";  // no ü (0x81 in 850)
// The low quotes, the dash and the euro sign do not exist in ISO-8859-1; they are what marks these
// bytes as windows-1252.
const char kQuotes[] = "Die Übergabe ist am Montag. „Bitte“ beachten: 5 € – schön!\n";
// No accented letters at all, just typographic marks, so detection cannot lean on German letters.
const char kEnglish[] = "Don’t worry – it’s “fine”, isn’t it?\n";

struct Case {
    const char *text;
    const char *charset;   // written in
    const char *expected;  // what it must be read as
};

// The set's name and the whole text are both compared, since a wrong guess can still leave the
// ASCII words intact.
TEST(PlainCharsets, GermanTextInEachLegacySetIsReadBackExactly) {
    const Case cases[] = {
        {kLetter, "UTF-8", "UTF-8"},
        {kLetter, "ISO-8859-1", "ISO-8859-1"},
        {kLetter, "WINDOWS-1252", "ISO-8859-1"},  // the same bytes
        {kLetter, "CP850", "CP850"},
        {kMinutes, "ISO-8859-1", "ISO-8859-1"},
        {kMinutes, "CP850", "CP850"},
        {kShort, "ISO-8859-1", "ISO-8859-1"},
        {kShort, "CP850", "CP850"},
        {kNoUe, "ISO-8859-1", "ISO-8859-1"},
        {kNoUe, "CP850", "CP850"},
        {kQuotes, "WINDOWS-1252", "WINDOWS-1252"},
        {kEnglish, "WINDOWS-1252", "WINDOWS-1252"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.charset) + ": " + c.text);
        std::string bytes = encode(c.text, c.charset);
        ExtractedText x = plain(bytes);
        EXPECT_EQ(x.charset, c.expected);
        EXPECT_EQ(x.text, c.text);
        EXPECT_EQ(x.status, kvxhost::ExtractStatus::text);
        EXPECT_FALSE(x.truncated);
    }
}

TEST(PlainCharsets, TheCodePageAnAdministratorChoseIsUsedAsItStands) {
    // ISO-8859-1 bytes that detection would read as ISO-8859-1, but the
    // folder's settings say code page 850: the administrator decides.
    std::string latin1 = encode("Grüße\n", "ISO-8859-1");
    ExtractedText x = plain(latin1, 850);
    EXPECT_EQ(x.charset, "CP850");
    // In ISO-8859-1 ü is 0xFC and ß is 0xDF; code page 850 has the superscript three and the upper
    // half block at these places. The wrong-looking text proves that the choice was obeyed.
    EXPECT_EQ(x.text, "Gr\xC2\xB3\xE2\x96\x80" "e\n");  // ü and ß as 850 reads their bytes

    const Case chosen[] = {
        {kLetter, "WINDOWS-1252", "WINDOWS-1252"},
        {kLetter, "ISO-8859-15", "ISO-8859-15"},
        {kMinutes, "CP437", "CP437"},
        {kMinutes, "IBM273", "IBM273"},  // German EBCDIC
    };
    // Runs parallel to chosen, entry by entry: a case added there needs its number at the same
    // place here.
    const int code_pages[] = {1252, 923, 437, 273};
    for (size_t i = 0; i < std::size(chosen); ++i) {
        SCOPED_TRACE(chosen[i].charset);
        ExtractedText y = plain(encode(chosen[i].text, chosen[i].charset), code_pages[i]);
        EXPECT_EQ(y.charset, chosen[i].expected);
        EXPECT_EQ(y.text, chosen[i].text);
    }
    // A code page no converter knows: detection, with a note.
    ExtractedText z = plain(encode(kShort, "CP850"), 64999);
    EXPECT_EQ(z.text, kShort);
    // Asserted, because the next line reads notes[0], which must exist.
    ASSERT_FALSE(z.notes.empty());
    EXPECT_NE(z.notes[0].find("64999"), std::string::npos);
}

TEST(PlainCharsets, UTF8IsKeptAndNulBytesBecomeBlanks) {
    // The length 7 counts a, the zero byte, b, the blank and the three bytes of the euro sign;
    // without it the string would end after a.
    ExtractedText x = plain(std::string("a\0b \xE2\x82\xAC", 7));
    EXPECT_EQ(x.text, "a b €");
    EXPECT_EQ(x.charset, "UTF-8");
    // Even where the code page was chosen.
    EXPECT_EQ(plain("Grüße", 1252).text, "Grüße");
}

TEST(PlainCharsets, TheTitleIsReadLikeTheText) {
    DocumentFacts facts;
    facts.code_page = 1252;
    // The text is a single ASCII letter and gives no hint of a set, so the Ü can come out right
    // only through the code page in the facts.
    std::string title = encode("Übersicht.txt", "WINDOWS-1252");
    facts.title = title;
    EXPECT_EQ(kvxhost::extract_document("x", facts).title, "Übersicht.txt");
}

TEST(CodePageDecoding, ToUtf8KeepsItsFixedReadings) {
    std::string latin1 = encode("Grüße", "ISO-8859-1");
    EXPECT_EQ(kvxhost::to_utf8(latin1, kvxhost::kCodePageLatin1), "Grüße");
    EXPECT_EQ(kvxhost::to_utf8(encode("Grüße", "CP850"), kvxhost::kCodePagePcLatin1), "Grüße");
    // With a code page that has no set, each byte beyond ASCII becomes one replacement character,
    // U+FFFD, and the ASCII letters stay.
    EXPECT_EQ(kvxhost::to_utf8(latin1, 1234), "Gr\xEF\xBF\xBD\xEF\xBF\xBD" "e");
    // Valid UTF-8 wins over the 819 given here too, and the zero byte becomes a blank.
    EXPECT_EQ(kvxhost::to_utf8(std::string("\xC3\xBC\0", 3), 819), "ü ");
}

TEST(CodePageDecoding, CodePageNumbersNameTheirSets) {
    EXPECT_EQ(kvxhost::charset_of_code_page(4946), "CP850");
    EXPECT_EQ(kvxhost::charset_of_code_page(850), "CP850");
    EXPECT_EQ(kvxhost::charset_of_code_page(819), "ISO-8859-1");
    EXPECT_EQ(kvxhost::charset_of_code_page(1252), "WINDOWS-1252");
    EXPECT_EQ(kvxhost::charset_of_code_page(1141), "IBM1141");
    // An empty name is the answer for a number without a set, negative ones included.
    EXPECT_EQ(kvxhost::charset_of_code_page(64999), "");
    EXPECT_EQ(kvxhost::charset_of_code_page(-1), "");
}

// A declaration is kept only when the bytes bear it out. Latin-1 letters are not valid UTF-8 and
// no byte above 0x7F is ASCII, so those two declarations fall and detection decides. The UTF-16LE
// case is the counterpart: its zero bytes belong to the letters, and a correct declaration must
// keep them from becoming blanks.
TEST(DeclaredCharsets, AWrongOrUnknownDeclarationGivesWayToDetection) {
    struct Declared {
        const char *declared;
        std::string bytes;
        const char *text;
        const char *charset;
        bool unknown;
    } cases[] = {
        {"ISO-8859-1", encode("Grüße", "ISO-8859-1"), "Grüße", "ISO-8859-1", false},
        {"x-unknown-set", encode("Grüße aus Köln", "ISO-8859-1"), "Grüße aus Köln",
         "ISO-8859-1", true},
        {"us-ascii", encode("Grüße aus Köln", "CP850"), "Grüße aus Köln", "CP850", false},
        {"UTF-8", encode("Größe", "WINDOWS-1252"), "Größe", "ISO-8859-1", false},
        // windows-1252 leaves 0x81 unmapped: the declaration loses a byte.
        {"windows-1252", encode("Grüße aus Köln", "CP850"), "Grüße aus Köln", "CP850", false},
        {"UTF-16LE", encode("Grüße", "UTF-16LE"), "Grüße", "UTF-16LE", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.declared);
        kvxhost::DecodedText d = kvxhost::decode_text(c.bytes, c.declared, kvxhost::kCp850);
        EXPECT_EQ(d.text, c.text);
        // This is the set really used for reading, so it can differ from the declared one.
        EXPECT_EQ(d.charset, c.charset);
        // Set for a name that is not known at all; a known set that merely does not fit the bytes
        // leaves it false.
        EXPECT_EQ(d.declared_unknown, c.unknown);
    }
}

}  // namespace
