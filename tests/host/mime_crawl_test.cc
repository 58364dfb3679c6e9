// What kvxhost indexes of mail and of text in other character sets, end to
// end: a Babyl mailbox with a message of each MIME shape and files in legacy
// character sets are crawled through the server module and searched through
// the client module, each found by its words and named by its decoded
// subject; the search fields, `read --text`, the summary's counts and the
// extraction version that has a crawl read documents again.
//
// The server module serves a message from its visible header section on, so
// the MIME header lines stand there, as mail readers keep them.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/host/host_test_util.h"
#include "tests/support/charsets.h"
#include "tests/support/fixtures.h"

namespace {

using hosttest::JsonObject;
using hosttest::number;
using hosttest::text;
using kvxtest::encode;

// put stamps this one time on each file it writes, so a repeated crawl finds nothing newer and can
// count the documents as unchanged.
constexpr time_t kOld = 1583056800;  // 2020-03-01T10:00:00Z

// One message: the same header lines before and after the EOOH line, then
// the body. `headers` ends in a line end.
std::string message(const std::string &key, const std::string &headers, const std::string &body) {
    // The key becomes the Message-Id, and message_id expects that same text as the last part of
    // the document's id, so it must differ between the messages of one mailbox.
    std::string h = "Date: Mon, 03 May 2021 08:00:00 +0000\nMessage-Id: <" + key + ">\n" + headers;
    return h + "*** EOOH ***\n" + h + "\n" + body + "\n";
}

// An array, not a std::string: two literals cannot be added, so the expressions that use it begin
// with a std::string.
const char kMime[] = "MIME-Version: 1.0\n";

// Turns each three bytes into four digits, with no line breaks however long the input; empty input
// gives an empty string.
std::string base64(const std::string &bytes) {
    static const char digits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // Past the end a byte counts as zero, so the last group can be built like the others. The
        // cast matters for UTF-8 input: a signed 0xC3 would be sign-extended and overwrite the
        // higher bits of n.
        auto byte = [&](size_t at) -> uint32_t {
            return at < bytes.size() ? static_cast<unsigned char>(bytes[at]) : 0;
        };
        // "Die" is 0x44 0x69 0x65, so n is 0x446965; cut into six bits at a time that is 17, 6,
        // 37, 37, or "RGll".
        uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out += digits[n >> 18 & 63];
        out += digits[n >> 12 & 63];
        // One leftover byte gives two digits and "==" ("a" becomes "YQ=="), two give three digits
        // and a single "=".
        out += i + 1 < bytes.size() ? digits[n >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? digits[n & 63] : '=';
    }
    return out;
}

// A multipart body of `parts` (each its header lines, a blank line, its content).
std::string multipart(const std::string &boundary, const std::vector<std::string> &parts) {
    // Text ahead of the first boundary line belongs to no part, so a reader that splits the body
    // correctly leaves this sentence out.
    std::string out = "This is a multi-part message in MIME format.\n";
    // The line end after each part counts as the start of the next boundary line in MIME, not as
    // content of the part.
    for (const auto &p : parts) out += "--" + boundary + "\n" + p + "\n";
    return out + "--" + boundary + "--";
}

// A message of one shape, the title it is shown with, the words that find
// it (and only it) and the words that must find nothing.
struct Shape {
    // Message-Id of the message and last part of its document id.
    const char *key;
    std::string headers;
    std::string body;
    std::string title;
    // Each query must give exactly one hit over the whole mailbox, so a word added here must not
    // occur in another shape, not even in a header that is searched.
    std::vector<std::string> found;
    // Mostly traces of text left undecoded: escape digits, the tail of a word split by a soft line
    // break, markup, or the content of a part that must not be indexed.
    std::vector<std::string> nowhere;
};

// The planted word: standing alone between the slashes of a binary
// attachment's base64, it is a word of the raw bytes.
const char kPlanted[] = "kvxplantedword";
// 5 + 14 + 5 characters make 24, a multiple of four, so the text is whole base64 without padding
// and the message does not count as damaged. A planted word of another length would need other
// filling.
const std::string kBinaryBase64 = std::string("AAAA/") + kPlanted + "/AAAA";

// Built anew on each call, with equal content, so put_shapes and the tests can each ask for the
// list and compare. A new shape needs a key of its own, headers that end in a line end, and words
// that no other shape holds.
std::vector<Shape> shapes() {
    // Kept in a variable because it serves twice: as the body of the message and as a word that
    // must find nothing once that body is decoded.
    const std::string base64_body = base64("Die Gewürzmühle steht im Küchenregal.\n");
    // In the quoted-printable bodies a "=" at the line end joins two lines: "Schl=C3=BCssel=" and
    // "bund" become "Schlüsselbund", and "bund" alone must then find nothing. In the windows-1252
    // body each hex escape is followed by a character that is no hex digit, as the escape would
    // otherwise take it in.
    return {
        {"qp-utf8@example.org",
         std::string("Subject: Quoted-printable in UTF-8\n") + kMime +
             "Content-Type: text/plain; charset=utf-8\n"
             "Content-Transfer-Encoding: quoted-printable\n",
         "Der Fu=C3=9Fb=C3=BCgel liegt neben dem Schl=C3=BCssel=\nbund im Handschuhfach.",
         "Quoted-printable in UTF-8",
         {"Fußbügel", "Schlüsselbund", "Handschuhfach"},
         {"bund", "C3"}},
        {"qp-latin1@example.org",
         std::string("Subject: Quoted-printable in Latin-1\n") + kMime +
             "Content-Type: text/plain; charset=iso-8859-1\n"
             "Content-Transfer-Encoding: quoted-printable\n",
         "Die K=E4sebr=F6tchen kommen mit der Stra=DF=\nenbahn.",
         "Quoted-printable in Latin-1",
         {"Käsebrötchen", "Straßenbahn"},
         {"enbahn", "E4sebr"}},
        {"base64@example.org",
         std::string("Subject: A body in base64\n") + kMime +
             "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64\n",
         base64_body,
         "A body in base64",
         {"Gewürzmühle", "Küchenregal"},
         {base64_body}},
        {"cp1252@example.org",
         std::string("Subject: Eight bits of windows-1252\n") + kMime +
             "Content-Type: text/plain; charset=windows-1252\nContent-Transfer-Encoding: 8bit\n",
         "\x84Gr\xFC\xDF Gott\x93, sagt der B\xFCrgermeister f\xFCr 20 \x80.",
         "Eight bits of windows-1252",
         {"Bürgermeister", "\"Grüß Gott\""},
         {}},
        {"q-subject@example.org",
         std::string("Subject: =?iso-8859-1?Q?=DCberraschung_f=FCr_Sch=F6nberg?=\n"
                     "From: =?utf-8?B?") +
             base64("Jürgen Märklin") + "?= <jm@example.org>\n" + kMime +
             "Content-Type: text/plain; charset=us-ascii\n",
         "Eine Nachricht mit kodierten Kopfzeilen.",
         "Überraschung für Schönberg",
         {"subject:Überraschung", "Schönberg", "from:Märklin", "kodierten"},
         {"DCberraschung", "iso"}},
        {"b-subject@example.org",
         "Subject: =?utf-8?B?" + base64("Grüße vom Bodensee") +
             "?=\nFrom: =?iso-8859-1?Q?Hans_M=FCller?= <hm@example.org>\n" + kMime +
             "Content-Type: text/plain; charset=us-ascii\n",
         "Noch eine Nachricht, diesmal vom Ufer.",
         "Grüße vom Bodensee",
         {"title:Bodensee", "from:Müller", "Ufer"},
         {"M=FCller"}},
        {"alternative@example.org",
         std::string("Subject: Two ways to say it\n") + kMime +
             "Content-Type: multipart/alternative; boundary=\"alt-1\"\n",
         multipart("alt-1",
                   {"Content-Type: text/plain; charset=utf-8\n\nDie schlichte Fassung nennt "
                    "den Wombat.",
                    "Content-Type: text/html; charset=utf-8\n\n<p>Die reiche Fassung nennt "
                    "das <b>Schnabeltier</b>.</p>"}),
         "Two ways to say it",
         {"Wombat", "schlichte"},
         {"Schnabeltier", "reiche"}},
        {"html@example.org",
         std::string("Subject: Only HTML\n") + kMime +
             "Content-Type: text/html; charset=utf-8\nContent-Transfer-Encoding: 7bit\n",
         "<html><head><title>Seite</title><style>p { color: teal }</style>"
         "<script>var skriptwort = 1;</script></head><body><p>Die M&uuml;nzsammlung &amp; "
         "das Briefmarkenalbum &ndash; im Tresor</p></body></html>",
         "Only HTML",
         {"Münzsammlung", "Briefmarkenalbum"},
         {"skriptwort", "uuml", "ndash", "teal"}},
        {"text-attachment@example.org",
         std::string("Subject: Notes attached\n") + kMime +
             "Content-Type: multipart/mixed; boundary=\"mix-1\"\n",
         multipart("mix-1",
                   {"Content-Type: text/plain; charset=us-ascii\n\nAnbei die Notizen.",
                    "Content-Type: text/plain; charset=utf-8; name=\"notizen.txt\"\n"
                    "Content-Disposition: attachment; filename=\"notizen.txt\"\n"
                    "Content-Transfer-Encoding: base64\n\n" +
                        base64("Die Tagesordnung nennt die Haushaltsplanung.\n")}),
         "Notes attached",
         {"Haushaltsplanung", "attachment:notizen"},
         {}},
        {"binary@example.org",
         std::string("Subject: Measurements attached\n") + kMime +
             "Content-Type: multipart/mixed; boundary=\"mix-2\"\n",
         multipart("mix-2", {"Content-Type: text/plain; charset=us-ascii\n\nDie Messdaten "
                             "liegen bei.",
                             "Content-Type: application/octet-stream; name=\"messung.bin\"\n"
                             "Content-Disposition: attachment; filename=\"messung.bin\"\n"
                             "Content-Transfer-Encoding: base64\n\n" +
                                 kBinaryBase64}),
         "Measurements attached",
         {"Messdaten", "attachment:messung"},
         {kPlanted, "AAAA"}},
        {"attachment-name@example.org",
         std::string("Subject: A report\n") + kMime +
             "Content-Type: multipart/mixed; boundary=\"mix-3\"\n",
         multipart("mix-3", {"Content-Type: text/plain; charset=us-ascii\n\nDer Bericht "
                             "liegt bei.",
                             "Content-Type: application/pdf\n"
                             "Content-Disposition: attachment;\n"
                             " filename*=utf-8''Pr%C3%BCfbericht%20M%C3%A4rz.pdf\n"
                             "Content-Transfer-Encoding: base64\n\n" +
                                 base64("%PDF-1.4 pdfinnenwort\n")}),
         "A report",
         {"attachment:Prüfbericht", "März"},
         {"pdfinnenwort", "C3"}},
        {"forwarded@example.org",
         std::string("Subject: Weitergeleitet\n") + kMime +
             "Content-Type: multipart/mixed; boundary=\"mix-4\"\n",
         multipart("mix-4", {"Content-Type: text/plain; charset=us-ascii\n\nSiehe unten.",
                             "Content-Type: message/rfc822\n\n"
                             "Subject: Hafenrundfahrt am Sonntag\n"
                             "From: =?utf-8?q?Kapit=C3=A4n?= <k@example.org>\n"
                             "Content-Type: text/plain; charset=utf-8\n"
                             "Content-Transfer-Encoding: quoted-printable\n\n"
                             "Die Barkasse legt um zehn Uhr an der Br=C3=BCcke ab.\n"}),
         "Weitergeleitet",
         {"Barkasse", "Hafenrundfahrt", "Kapitän", "Brücke"},
         {}},
    };
}

// Spells the mailbox that put_shapes writes as mail/shapes.rmail; if one of the two names changes,
// the other must follow. Tests with mailboxes of their own write out their ids.
std::string message_id(const char *key) { return std::string("C:\\mail\\shapes.rmail\\") + key; }

// German text of plain files, a few sentences, as files of that kind hold.
const char kLatin1Text[] =
    "Die Bäckerei am Markt verkauft Brötchen, Süßigkeiten und Kümmelbrot.\n"
    "Öffnungszeiten: Montag bis Samstag, früh um sechs Uhr.\n"
    "Über die Feiertage bleibt der Laden geschlossen; Grüße vom Bäckermeister.\n";
// The low and high quotation marks and the dash have no place in ISO-8859-1, so this text can be
// encoded in WINDOWS-1252 but not in the set of the text above.
const char kCp1252Text[] =
    "„Gänsefüßchen“ heißen die Anführungszeichen – sagt der Schriftsetzer.\n"
    "Für den Satz des Katalogs braucht er noch die Maße der Seiten und das Papier.\n"
    "Die Druckerei in Köln liefert bis Ende März; das Angebot gilt für 3 Wochen.\n";
// CP850 keeps its umlauts at other byte values than the two sets above, so reading this file as
// one of those would give wrong words. "Grüße" stands here and in kLatin1Text, which the test of
// legacy files counts on.
const char kCp850Text[] =
    "Schöne Grüße aus Düsseldorf! Die Brücke über den Rhein ist gesperrt.\n"
    "Die Umleitung führt über Neuss, die Fähre fährt nur stündlich.\n"
    "Wir kommen später, aber sicher zum Abendessen mit Klößen.\n";

// A test first puts files into the tree, then crawls, then searches. All crawls of a test go into
// the same index unless it names another, so a second crawl builds on the first.
class MimeCrawlTest : public hosttest::TreeTest {
protected:
    std::string db() const { return dir_ / "mime.index"; }

    // `rel` is relative to the tree and uses forward slashes, while the index names the file in
    // the module's way: "dateien/latin1.txt" is found as "C:\dateien\latin1.txt".
    void put(const std::string &rel, const std::string &content) {
        kvxtest::write_file(tree() + "/" + rel, content);
        // After the write, since writing sets the modification time to the present.
        kvxtest::set_mtime(tree() + "/" + rel, kOld);
    }

    void put_shapes() {
        std::vector<std::string> messages;
        // One mailbox for all shapes, so each message must be told apart from its neighbours in
        // the same file.
        for (const auto &s : shapes()) messages.push_back(message(s.key, s.headers, s.body));
        put("mail/shapes.rmail", hosttest::babyl(messages));
    }

    // A crawl with --json and `extra`; its summary.
    JsonObject crawl(std::vector<std::string> extra = {}) {
        // `extra` comes last and may hold options, a path or both: crawl({"--no-extract",
        // "C:\\dateien"}) crawls that one group without extraction.
        std::vector<std::string> args = {"crawl", "--db", db(), "--json"};
        args.insert(args.end(), extra.begin(), extra.end());
        // Kept in the fixture so that a test can look at standard error after the crawl. The next
        // crawl overwrites it, so such checks belong before it; searches leave it alone.
        run_ = hosttest::kvxhost(args);
        // EXPECT and not ASSERT, as a gtest ASSERT returns without a value and so cannot stand in
        // a function that gives one back.
        EXPECT_EQ(run_.status, 0) << run_.out << run_.err;
        auto summary = hosttest::of_type(hosttest::parse_json_lines(run_.out), "summary");
        EXPECT_EQ(summary.size(), 1u) << run_.out;
        // Without a summary the expectation above has already failed; the empty object lets the
        // test go on instead of indexing an empty vector.
        return summary.empty() ? JsonObject{} : summary[0];
    }

    std::vector<JsonObject> hits(const std::string &query) {
        // The query is one argument, so a phrase keeps its quotes and its space. The limit of 50
        // lies above the number of documents in any test here, so a stray hit is not cut off.
        auto r = hosttest::kvxhost({"search", "--db", db(), query, "--json", "--limit", "50"});
        EXPECT_EQ(r.status, 0) << query << ": " << r.err;
        return hosttest::search_hits(r.out);
    }

    // Order and repeated ids are lost in the set; where the number of hits matters, use hits.
    std::set<std::string> found(const std::string &query) {
        std::set<std::string> ids;
        for (const auto &h : hits(query)) ids.insert(text(h, "id"));
        return ids;
    }

    hosttest::RunResult run_;
};

TEST_F(MimeCrawlTest, AMessageOfEveryShapeIsFoundByItsWordsUnderItsDecodedSubject) {
    put_shapes();
    JsonObject s = crawl();
    // The count is that of the messages: the mailbox file itself is not a document of its own.
    EXPECT_EQ(number(s, "read"), static_cast<long>(shapes().size()));
    // Zero damaged and zero raw mean that the words below come from decoded text and not from a
    // fallback to the raw bytes.
    EXPECT_EQ(number(s, "damaged"), 0);
    EXPECT_EQ(number(s, "raw"), 0);

    for (const auto &shape : shapes()) {
        // Adds the key to each failure message inside the loop, as the word alone does not tell
        // which shape failed.
        SCOPED_TRACE(shape.key);
        for (const auto &word : shape.found) {
            auto h = hits(word);
            // Must stop the test, since h[0] is read next; an unexpected number of hits therefore
            // also leaves the later shapes unchecked.
            ASSERT_EQ(h.size(), 1u) << word;
            EXPECT_EQ(text(h[0], "id"), message_id(shape.key)) << word;
            EXPECT_EQ(text(h[0], "title"), shape.title);
            EXPECT_EQ(text(h[0], "name"), shape.title);
        }
        for (const auto &word : shape.nowhere) EXPECT_TRUE(found(word).empty()) << word;
    }

    // The plain output names a message by its decoded subject too.
    auto plain = hosttest::kvxhost({"search", "--db", db(), "Schönberg"});
    // Position 0 pins the start of the output: the rank, the decoded subject, then the path of the
    // mailbox without the message's key.
    EXPECT_EQ(plain.out.find("1. Überraschung für Schönberg  C:\\mail\\shapes.rmail  "), 0u)
        << plain.out;
}

TEST_F(MimeCrawlTest, TheRawBytesHoldWhatTheExtractionKeepsOutAndACrawlReadsThemAgain) {
    // A crawl without the extraction indexes the raw bytes: the planted word
    // of the binary attachment is found, the quoted-printable word is not.
    // The next crawl reads those documents again, says so, and the index
    // then holds the extracted text alone.
    put_shapes();
    put("dateien/latin1.txt", encode(kLatin1Text, "ISO-8859-1"));
    // The messages of the mailbox and latin1.txt, so that the count covers both mail and plain
    // files.
    long all = static_cast<long>(shapes().size()) + 1;
    JsonObject s = crawl({"--no-extract"});
    EXPECT_EQ(number(s, "read"), all);
    EXPECT_EQ(found(kPlanted), std::set<std::string>{message_id("binary@example.org")});
    EXPECT_TRUE(found("Fußbügel").empty());

    // No file has changed since the first crawl, so a full count of documents read can only come
    // from the switch to the extraction.
    s = crawl();
    EXPECT_EQ(number(s, "read"), all);
    // The whole sentence is compared, with the number of documents in it; run_ holds the second
    // crawl at this point.
    EXPECT_NE(run_.err.find("kvxhost crawl: " + std::to_string(all) +
                            " documents indexed by another version of the text extraction; "
                            "this crawl reads them again\n"),
              std::string::npos)
        << run_.err;
    EXPECT_TRUE(found(kPlanted).empty());
    EXPECT_EQ(found("Fußbügel"), std::set<std::string>{message_id("qp-utf8@example.org")});
    EXPECT_EQ(found("Kümmelbrot"), std::set<std::string>{"C:\\dateien\\latin1.txt"});

    // Same extraction and same files as in the second crawl, so nothing is read and the notice
    // stays away.
    s = crawl();
    EXPECT_EQ(number(s, "read"), 0);
    EXPECT_EQ(number(s, "unchanged"), all);
    EXPECT_EQ(run_.err.find("another version"), std::string::npos) << run_.err;

    // A crawl of one group counts only what it walks.
    crawl({"--no-extract", "C:\\dateien"});
    // The crawl before it put only latin1.txt back to raw bytes. This one has that single document
    // to read again, and the mailbox's messages do not enter the count.
    crawl({"C:\\dateien"});
    // The colon and space in front make sure that the number is 1 and not the end of a longer one,
    // such as 11. One document also takes the singular wording.
    EXPECT_NE(run_.err.find(": 1 document indexed by another version of the text extraction; "
                            "this crawl reads it again\n"),
              std::string::npos)
        << run_.err;
}

TEST_F(MimeCrawlTest, FilesInLegacyCharacterSetsAreFoundByTheirUmlautWords) {
    put("dateien/latin1.txt", encode(kLatin1Text, "ISO-8859-1"));
    put("dateien/cp1252.txt", encode(kCp1252Text, "WINDOWS-1252"));
    put("dateien/cp850.txt", encode(kCp850Text, "CP850"));
    crawl();
    struct Case {
        const char *file;
        std::vector<std::string> words;
    };
    // Each word holds an umlaut or an ß, so a file read in the wrong set would index a different
    // word and the search would come back empty.
    const Case cases[] = {
        {"latin1.txt", {"Kümmelbrot", "Süßigkeiten", "Öffnungszeiten"}},
        {"cp1252.txt", {"Gänsefüßchen", "Anführungszeichen", "Maße"}},
        {"cp850.txt", {"Düsseldorf", "Klößen", "stündlich"}},
    };
    // Comparing whole sets checks both sides: the word is found in its file and in neither of the
    // other two.
    for (const auto &c : cases)
        for (const auto &w : c.words)
            EXPECT_EQ(found(w), std::set<std::string>{std::string("C:\\dateien\\") + c.file}) << w;
    // "Grüße" stands in two of them.
    EXPECT_EQ(found("Grüße"),
              (std::set<std::string>{"C:\\dateien\\latin1.txt", "C:\\dateien\\cp850.txt"}));
}

TEST_F(MimeCrawlTest, AFileIsReadInTheCodePageTheModuleReportsAsChosen) {
    // A module that reports a chosen code page (here windows-1250) for every
    // plain file: the text is read in it, not in what detection would guess.
    const char czech[] =
        "Příliš žluťoučký kůň úpěl ďábelské ódy.\n"
        "Šťastný kůň běží přes louku a čeří vodu v řece.\n";
    put("dateien/cesky.txt", encode(czech, "WINDOWS-1250"));
    // Set before the crawl, because the module loaded there takes the code page to report from the
    // environment.
    env_.set("KVX_TEST_CODE_PAGE", "1250");
    crawl({"--module", KVX_CODEPAGE_MODULE_PATH});
    EXPECT_EQ(found("žluťoučký"), std::set<std::string>{"C:\\dateien\\cesky.txt"});
    EXPECT_EQ(found("Šťastný"), std::set<std::string>{"C:\\dateien\\cesky.txt"});
    auto h = hits("řece");
    ASSERT_EQ(h.size(), 1u);
    // The hit names the set the text was read in, which shows that the reported code page was used
    // and that the words did not match by luck.
    EXPECT_EQ(text(h[0], "charset"), "WINDOWS-1250");

    // With the default code page the same bytes are read as detection finds.
    crawl({"--full"});
    // The variable is still set, but this crawl does not load the module that heeds it. The file
    // and its time are unchanged, hence --full to have it read once more.
    EXPECT_TRUE(found("žluťoučký").empty());
}

TEST_F(MimeCrawlTest, FromToSubjectAndAttachmentSearchTheirFieldAlone) {
    std::string head = std::string(kMime) + "Content-Type: text/plain; charset=utf-8\n";
    // Bruno sends this message to Anna, and Anna sends the other to Bruno, so a search that mixed
    // up sender and recipient would name the wrong message. The attachment has no
    // Content-Disposition; its name comes from the Content-Type line alone.
    std::string one = message("one@example.org",
                              "Subject: Kaffeerunde\nFrom: Bruno Brecht <bruno@example.org>\n"
                              "To: Anna Amsel <anna@example.org>\n"
                              "Cc: =?utf-8?q?Carla_C=C3=A9llo?= <carla@example.org>\n" +
                                  std::string(kMime) +
                                  "Content-Type: multipart/mixed; boundary=\"b1\"\n",
                              multipart("b1", {"Content-Type: text/plain\n\nUm drei gibt es Torte.",
                                               "Content-Type: application/octet-stream; "
                                               "name=\"plan.bin\"\n\nx"}));
    // "Torte" is the subject here and a word of the body in the first message; the body also names
    // Bruno and Kaffee, which from: and subject: must not pick up.
    std::string two = message("two@example.org",
                              "Subject: Torte\nFrom: Anna Amsel <anna@example.org>\n"
                              "To: Bruno Brecht <bruno@example.org>\n" + head,
                              "Ich bringe Kaffee mit, Bruno.");
    put("mail/fields.rmail", hosttest::babyl({one, two}));
    // Holds both names searched for without a prefix but has no mail fields, so a prefixed search
    // must leave it out.
    put("docs/note.txt", "A note on Bruno and a Torte\n");
    crawl();
    const std::string m1 = "C:\\mail\\fields.rmail\\one@example.org";
    const std::string m2 = "C:\\mail\\fields.rmail\\two@example.org";
    const std::string file = "C:\\docs\\note.txt";
    // An empty set is a result too: "subject:Kaffee" finds nothing, although "Kaffeerunde"
    // contains it and the second body has the word, and "cc:anna" shows that cc: is narrower than
    // to:.
    const std::map<std::string, std::set<std::string>> cases = {
        {"Bruno", {m1, m2, file}},
        {"from:bruno", {m1}},
        {"from:bruno@example.org", {m1}},
        {"to:bruno", {m2}},
        {"to:carla", {m1}},  // Cc is a recipient too
        {"to:Céllo", {m1}},
        {"cc:carla", {m1}},
        {"cc:anna", {}},
        {"subject:Torte", {m2}},
        {"title:Torte", {m2}},
        {"Torte", {m1, m2, file}},
        {"subject:Kaffeerunde", {m1}},
        {"subject:Kaffee", {}},
        {"attachment:plan", {m1}},
        {"attachment:plan.bin", {m1}},
        {"from:anna to:bruno", {m2}},
    };
    for (const auto &[query, ids] : cases) EXPECT_EQ(found(query), ids) << query;

    // A message's hit carries its senders and recipients, decoded; a file's none.
    std::map<std::string, JsonObject> by_id;
    // Keyed by id, so the checks below do not depend on the order of the hits.
    for (const auto &h : hits("Bruno")) by_id[text(h, "id")] = h;
    EXPECT_EQ(text(by_id[m1], "from"), "Bruno Brecht <bruno@example.org>");
    // The recipients of To come first, then those of Cc, joined by a comma, with the encoded name
    // decoded.
    EXPECT_EQ(text(by_id[m1], "to"),
              "Anna Amsel <anna@example.org>, Carla Céllo <carla@example.org>");
    EXPECT_EQ(text(by_id[m2], "to"), "Bruno Brecht <bruno@example.org>");
    EXPECT_EQ(text(by_id[m1], "charset"), "UTF-8");
    // "<missing>" is what the helper gives for an absent member. The charset checked next shows
    // that the file's hit is really there, as by_id would otherwise make an empty entry for it.
    // The file is plain ASCII and is still reported as UTF-8.
    EXPECT_EQ(text(by_id[file], "from"), "<missing>");
    EXPECT_EQ(text(by_id[file], "charset"), "UTF-8");
}

TEST_F(MimeCrawlTest, ReadTextShowsTheIndexedFieldsWhereReadShowsTheBytes) {
    put_shapes();
    put("dateien/cp850.txt", encode(kCp850Text, "CP850"));
    crawl();
    const std::string forwarded = message_id("forwarded@example.org");
    auto bytes = hosttest::kvxhost({"read", forwarded});
    EXPECT_EQ(bytes.status, 0) << bytes.err;
    // Without --text the quoted-printable escape comes out as it stands in the mailbox.
    EXPECT_NE(bytes.out.find("Br=C3=BCcke"), std::string::npos) << bytes.out;

    auto fields = hosttest::kvxhost({"read", "--text", forwarded});
    EXPECT_EQ(fields.status, 0) << fields.err;
    // The outer message has no From line. The sender of the forwarded message must not fill that
    // gap; it appears in the text instead.
    EXPECT_EQ(fields.out.find("title: Weitergeleitet\nfrom: \nto: \ncc: \n"), 0u) << fields.out;
    // The version number is left open, so that raising it does not break this check.
    EXPECT_NE(fields.out.find("\ncharset: UTF-8\nextraction: message, version "),
              std::string::npos)
        << fields.out;
    // The order is part of the expectation: the outer text, then the subject, sender and body of
    // the forwarded message.
    EXPECT_NE(fields.out.find("\ntext:\nSiehe unten.\nHafenrundfahrt am Sonntag\n"
                              "Kapitän <k@example.org>\n"
                              "Die Barkasse legt um zehn Uhr an der Brücke ab.\n"),
              std::string::npos)
        << fields.out;
    EXPECT_NE(fields.err.find("format 14, code page 819"), std::string::npos) << fields.err;

    auto names = hosttest::kvxhost({"read", "--text", message_id("attachment-name@example.org")});
    // The name is percent-encoded in the header: "Pr%C3%BCfbericht%20M%C3%A4rz.pdf", where %20
    // gives the space.
    EXPECT_NE(names.out.find("\nattachment: Prüfbericht März.pdf\n"), std::string::npos)
        << names.out;
    EXPECT_EQ(names.out.find("pdfinnenwort"), std::string::npos) << names.out;

    auto file = hosttest::kvxhost({"read", "--text", "C:\\dateien\\cp850.txt"});
    EXPECT_EQ(file.status, 0) << file.err;
    // A plain file has no subject, so its own name is its title.
    EXPECT_EQ(file.out.find("title: cp850.txt\n"), 0u) << file.out;
    EXPECT_NE(file.out.find("\ncharset: CP850\nextraction: text, version "), std::string::npos)
        << file.out;
    EXPECT_NE(file.out.find("Schöne Grüße aus Düsseldorf!"), std::string::npos) << file.out;

    // A document that cannot be read leaves standard output empty and reports the full path and
    // the return code on standard error.
    auto missing = hosttest::kvxhost({"read", "--text", "C:\\dateien\\nichts.txt"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_NE(missing.err.find("C:\\dateien\\nichts.txt: access failed with return code 104"),
              std::string::npos)
        << missing.err;
}

TEST_F(MimeCrawlTest, TheSummaryCountsDamagedRawAndTruncatedDocuments) {
    // 22 characters are five whole groups of four and two over: 15 bytes and one more, exactly
    // "Kontoauszug und ". The broken last group makes the message damaged, and the first word
    // survives.
    std::string cut = message("cut@example.org",
                              std::string("Subject: Cut short\n") + kMime +
                                  "Content-Type: text/plain; charset=utf-8\n"
                                  "Content-Transfer-Encoding: base64\n",
                              base64("Kontoauszug und Überweisung").substr(0, 22));
    // No header line at all where the module serves the message from.
    std::string raw = "Date: Mon, 03 May 2021 08:00:00 +0000\nMessage-Id: <raw@example.org>\n"
                      "Subject: Headless\n*** EOOH ***\nkein Kopf, nur Text: Rohtextwort\n";
    // Neither damaged nor raw, so that the counts below show one message of each kind and not the
    // whole mailbox.
    std::string fine = message("fine@example.org", "Subject: Fine\n", "Alles gut.");
    put("mail/bad.rmail", hosttest::babyl({cut, raw, fine}));
    // 7 + 6000 + 6 bytes make 6013, above the limit of 4000, so the cut falls among the x's and
    // "Anfang" stays.
    put("docs/long.txt", "Anfang " + std::string(6000, 'x') + " Ende\n");
    JsonObject s = crawl({"--max-bytes", "4000"});
    // Three messages and one file; a damaged, raw or truncated document still counts as read and
    // not as failed.
    EXPECT_EQ(number(s, "read"), 4);
    EXPECT_EQ(number(s, "failed"), 0);
    EXPECT_EQ(number(s, "damaged"), 1);
    EXPECT_EQ(number(s, "raw"), 1);
    EXPECT_EQ(number(s, "truncated"), 1);
    // Each is still found by what could be read.
    EXPECT_EQ(found("Kontoauszug"), std::set<std::string>{"C:\\mail\\bad.rmail\\cut@example.org"});
    EXPECT_EQ(found("Rohtextwort"), std::set<std::string>{"C:\\mail\\bad.rmail\\raw@example.org"});
    EXPECT_EQ(found("Anfang"), std::set<std::string>{"C:\\docs\\long.txt"});
    auto h = hits("Rohtextwort");
    ASSERT_EQ(h.size(), 1u);
    // The subject stands only ahead of the EOOH line, so the title has to come from there even
    // though the message was indexed as raw text.
    EXPECT_EQ(text(h[0], "title"), "Headless");

    // An index of its own: in the one above the four documents are already stored and would count
    // as unchanged.
    auto plain = hosttest::kvxhost({"crawl", "--db", dir_ / "plain.index", "--max-bytes", "4000"});
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_NE(plain.out.find(": 4 read, 0 unchanged, 0 failed, 0 removed, 1 message damaged, "
                             "1 message indexed as raw text, 1 document truncated; "),
              std::string::npos)
        << plain.out;
}

}  // namespace
