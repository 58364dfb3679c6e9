// Mail messages to their fields: one small message per MIME shape, with
// the words that must be found in each field and those that must not.
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/text/text_test_util.h"

using kvxhost::ExtractedText;
using kvxhost::ExtractStatus;
using texttest::encode;
using texttest::has;
using texttest::message;

namespace {

// One message and what must come of it. The members after bytes have defaults, so an entry in the
// table can stop at the last one it cares about; an empty string there means "not checked", not
// "must be empty".
struct Shape {
    const char *name;
    std::string bytes;
    // Compared as substrings of the body text alone, so a word that landed in another field does
    // not count.
    std::vector<std::string> in_text = {};      // each must stand in the text
    // Mostly pieces of the raw encoding, such as =C3 or the start of a base64 line, which would
    // show that a part was passed on undecoded, and words from parts that must be left out.
    std::vector<std::string> nowhere = {};      // none may stand in any field
    std::string title = "";                // when not empty: the whole title
    // The names of several attachments stand in the order of their parts, with a line feed between
    // them.
    std::string attachment = "";           // when not empty: the whole attachment field
    std::string charset = "";              // when not empty: the charset field
};

// Builds the whole table anew on each call and returns it by value, so a caller must not keep a
// reference into the result of a call that has ended. The tests pick their entry by its index,
// which makes the order of the entries part of the test parameter.
std::vector<Shape> shapes() {
    // In the soft line break cases the = at the line's end vanishes together with the break, so
    // "Stra=" and "=C3=9Fen" become "Straßen". Where the declared set is wrong, the words must
    // still come out right. An application/octet-stream part gives its name only, even when its
    // content is readable text. In the split file name, the piece marked with a star is
    // percent-decoded in its own set and the next is taken as it stands: "Gro%DFe%20" and
    // "Sammlung.zip" make "Große Sammlung.zip".
    return {
        {"quoted-printable UTF-8 with a soft line break",
         "Subject: qp\nMIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n"
         "Content-Transfer-Encoding: quoted-printable\n\n"
         "Der Fu=C3=9Fb=C3=BCgel ist sch=C3=B6n, die Stra=\n"
         "=C3=9Fenbahnhaltestelle liegt n=C3=A4her.\n",
         {"Fußbügel", "schön", "Straßenbahnhaltestelle", "näher"},
         {"=C3", "Stra\n"},
         "qp",
         "",
         "UTF-8"},
        {"quoted-printable ISO-8859-1 with soft line breaks",
         "Subject: latin\nMIME-Version: 1.0\nContent-Type: text/plain; charset=\"ISO-8859-1\"\n"
         "Content-Transfer-Encoding: quoted-printable\n\n"
         "Gr=FC=DFe aus K=F6ln von der Donaudampfschiff=\n"
         "fahrtsgesellschaft, =C4rger gibt es keinen.=\n\n",
         {"Grüße", "Köln", "Donaudampfschifffahrtsgesellschaft", "Ärger"},
         {"=FC", "=\n"},
         "",
         "",
         "ISO-8859-1"},
        {"base64 body",
         "Subject: b64\nMIME-Version: 1.0\nContent-Type: text/plain; charset=UTF-8\n"
         "Content-Transfer-Encoding: base64\n\n"
         "RGllIMOcYmVyd2Vpc3VuZyDDvGJlciAzMDAg4oKsIGlzdCBhbmdla29tbWVuLiBCaXR0ZSBwcsO8\n"
         "ZmVuLg==\n",
         {"Die Überweisung über 300 € ist angekommen. Bitte prüfen."},
         {"RGll"}},
        {"8bit windows-1252",
         "Subject: cp\nMIME-Version: 1.0\nContent-Type: text/plain; charset=windows-1252\n"
         "Content-Transfer-Encoding: 8bit\n\n" +
             encode("Das kostet 5 € – „günstig“, sagt Björn.\n", "WINDOWS-1252"),
         {"5 € – „günstig“", "Björn"},
         {},
         "",
         "",
         "WINDOWS-1252"},
        {"8bit without a charset",
         "Subject: none\n\n" + encode("Schöne Grüße aus der Bäckerei\n", "ISO-8859-1"),
         {"Schöne Grüße aus der Bäckerei"}},
        {"8bit code page 850 without a charset",
         "Subject: dos\n\n" + encode("Grüße aus Köln, schöne Übung\n", "CP850"),
         {"Grüße aus Köln, schöne Übung"},
         {},
         "",
         "",
         "CP850"},
        {"ASCII declared for 8-bit text",
         "Subject: wrong\nContent-Type: text/plain; charset=us-ascii\n"
         "Content-Transfer-Encoding: 8bit\n\n" +
             encode("Übermorgen früh im Büro\n", "WINDOWS-1252"),
         {"Übermorgen früh im Büro"}},
        {"UTF-8 declared for Latin-1 text",
         "Subject: wrong\nContent-Type: text/plain; charset=utf-8\n\n" +
             encode("Die Prüfung der Maßnahmen\n", "ISO-8859-1"),
         {"Die Prüfung der Maßnahmen"}},
        {"ISO-8859-1 declared for windows-1252 quotes",
         "Subject: quotes\nContent-Type: text/plain; charset=iso-8859-1\n"
         "Content-Transfer-Encoding: 8bit\n\n" +
             encode("Er sagte „Grüß Gott“ – und ging.\n", "WINDOWS-1252"),
         {"„Grüß Gott“ – und ging"},
         {},
         "",
         "",
         "WINDOWS-1252"},
        {"multipart/alternative takes the plain part",
         "Subject: alt\nMIME-Version: 1.0\n"
         "Content-Type: multipart/alternative; boundary=\"alt\"\n\n"
         "--alt\nContent-Type: text/plain; charset=utf-8\n\nKartoffelsalat mit W\xC3\xBCrstchen\n"
         "--alt\nContent-Type: text/html; charset=utf-8\n\n"
         "<p>Nudelsalat <b>mit</b> Frikadellen</p>\n"
         "--alt--\n",
         {"Kartoffelsalat mit Würstchen"},
         {"Nudelsalat", "<p>", "--alt"}},
        {"multipart/alternative without a plain part takes the HTML one",
         "Subject: alt\nMIME-Version: 1.0\n"
         "Content-Type: multipart/alternative; boundary=\"alt\"\n\n"
         "--alt\nContent-Type: application/rtf\n\n{\\rtf1 Rtfwort}\n"
         "--alt\nContent-Type: multipart/related; boundary=\"rel\"\n\n"
         "--rel\nContent-Type: text/html\n\n<div>Bratkartoffeln &amp; Spiegelei</div>\n"
         "--rel\nContent-Type: image/png\nContent-Transfer-Encoding: base64\n\niVBORw0KGgo=\n"
         "--rel--\n"
         "--alt--\n",
         {"Bratkartoffeln & Spiegelei"},
         {"Rtfwort", "<div>", "iVBOR"}},
        {"HTML only, with entities, scripts and styles",
         "Subject: html\nMIME-Version: 1.0\nContent-Type: text/html; charset=iso-8859-1\n"
         "Content-Transfer-Encoding: quoted-printable\n\n"
         "<html><head><title>Neuigkeiten</title><style>body { font-family: Geheimschrift }"
         "</style>\n<script>var versteckt =3D 1;</script></head><body><p>Caf&eacute; &amp; "
         "Kuchen &lt;heute&gt;</p><p>Gr=FC&szlig;e &#8364; &nbsp;Schlu&szlig;</p><!-- Kommentarwort -->"
         "</body></html>\n",
         {"Neuigkeiten", "Café & Kuchen <heute>", "Grüße €", "Schluß"},
         {"Geheimschrift", "versteckt", "Kommentarwort", "&amp;", "<p>", "&eacute;"}},
        {"text attachment in base64",
         "Subject: att\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"mix\"\n\n"
         "--mix\nContent-Type: text/plain\n\nIm Anhang das Protokoll.\n"
         "--mix\nContent-Type: text/plain; charset=utf-8; name=\"notiz.txt\"\n"
         "Content-Disposition: attachment; filename=\"notiz.txt\"\n"
         "Content-Transfer-Encoding: base64\n\n"
         "UHJvdG9rb2xsOiBEaWUgSGF1c2hhbHRzcGxhbnVuZyB3dXJkZSBlaW5zdGltbWlnIGJlc2NobG9z\n"
         "c2VuLgo=\n"
         "--mix--\n",
         {"Im Anhang das Protokoll.", "Die Haushaltsplanung wurde einstimmig beschlossen."},
         {"UHJvdG9r"},
         "",
         "notiz.txt"},
        {"binary attachment: the name, never the content",
         "Subject: bin\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"mix\"\n\n"
         "--mix\nContent-Type: text/plain\n\nDas Foto vom Ausflug.\n"
         "--mix\nContent-Type: image/png; name=\"ausflug.png\"\n"
         "Content-Disposition: attachment; filename=\"ausflug.png\"\n"
         "Content-Transfer-Encoding: base64\n\n"
         "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA\n"
         "QmlsZFphdWJlcndvcnRGcm9zY2hrb25pZ0tydWdlbG1hdXNrYXR6ZUFBQUFBQUFBQUFBQUFB\n"
         "ZauberwortBinaerschatzAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n"
         "--mix\nContent-Type: application/octet-stream\n"
         "Content-Disposition: attachment; filename=\"daten.bin\"\n\n"
         "Klartextschatz in einer Binaerdatei\n"
         "--mix--\n",
         {"Das Foto vom Ausflug."},
         {"Zauberwort", "Binaerschatz", "iVBOR", "Klartextschatz", "QmlsZ", "Bild"},
         "",
         "ausflug.png\ndaten.bin"},
        {"attachment names in RFC 2047 and RFC 2231",
         "Subject: names\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"mix\"\n\n"
         "--mix\nContent-Type: text/plain\n\nDrei Dateien.\n"
         "--mix\nContent-Type: application/pdf; name=\"=?utf-8?q?Pr=C3=BCfbericht_2024.pdf?=\"\n"
         "Content-Transfer-Encoding: base64\n\nJVBERi0=\n"
         "--mix\nContent-Type: application/pdf\n"
         "Content-Disposition: attachment; filename*=utf-8''%C3%9Cbersicht%20M%C3%A4rz.pdf\n"
         "Content-Transfer-Encoding: base64\n\nJVBERi0=\n"
         "--mix\nContent-Type: application/zip\n"
         "Content-Disposition: attachment;\n filename*0*=iso-8859-1''Gro%DFe%20;\n"
         " filename*1=\"Sammlung.zip\"\n"
         "Content-Transfer-Encoding: base64\n\nUEsDBA==\n"
         "--mix--\n",
         {"Drei Dateien."},
         {"=?utf-8", "%C3", "JVBER"},
         "",
         "Prüfbericht 2024.pdf\nÜbersicht März.pdf\nGroße Sammlung.zip"},
        {"forwarded message/rfc822",
         "Subject: Fwd: Zahlen\nFrom: Otto <otto@example.org>\nMIME-Version: 1.0\n"
         "Content-Type: multipart/mixed; boundary=\"mix\"\n\n"
         "--mix\nContent-Type: text/plain\n\nSiehe unten.\n"
         "--mix\nContent-Type: message/rfc822\n\n"
         "Subject: =?utf-8?q?Quartalszahlen_f=C3=BCr_M=C3=A4rz?=\n"
         "From: =?iso-8859-1?q?Erika_M=FCller?= <erika@example.org>\n"
         "To: Vorstand <vorstand@example.org>\n"
         "MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n"
         "Content-Transfer-Encoding: quoted-printable\n\n"
         "Umsatzsteigerung um f=C3=BCnf Prozent.\n"
         "--mix--\n",
         {"Siehe unten.", "Quartalszahlen für März", "Erika Müller <erika@example.org>",
          "Vorstand <vorstand@example.org>", "Umsatzsteigerung um fünf Prozent."},
         {"=C3", "=?utf-8"},
         "Fwd: Zahlen"},
        {"multipart body under headers that leave out Content-Type",
         "Date: Mon, 10 Jun 2024 14:03:51 +0200\nFrom: Claire <claire@example.com>\n"
         "Subject: Anhang\n\n"
         "This is a multi-part message in MIME format.\n\n"
         "--=_Part_1\nContent-Type: text/plain; charset=utf-8\n"
         "Content-Transfer-Encoding: quoted-printable\n\nDer Gr=C3=BCnkohl ist fertig.\n"
         "--=_Part_1\nContent-Type: application/octet-stream; name=\"rezept.bin\"\n"
         "Content-Transfer-Encoding: base64\n\nWmF1YmVyd29ydA==\n"
         "--=_Part_1--\n",
         {"Der Grünkohl ist fertig."},
         {"=C3=BC", "WmF1", "--=_Part_1", "Content-Type"},
         "Anhang",
         "rezept.bin"},
        {"CRLF line ends",
         "Subject: crlf\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
         "Zeilenende mit Wagenr=C3=BCck=\r\nlauf\r\n",
         {"Zeilenende mit Wagenrücklauf"}},
    };
}

// The parameter is an index into shapes(), not the Shape itself, which keeps it small and
// printable.
class MessageShapes : public ::testing::TestWithParam<size_t> {};

// Checks each shape for its words, then looks through all the fields for leftovers of the
// encoding; the exact comparisons apply only where the shape fills them in.
TEST_P(MessageShapes, YieldTheirWordsDecodedAndNothingEncoded) {
    // Has to be a copy: the vector is a temporary and is gone after this statement.
    const Shape s = shapes()[GetParam()];
    SCOPED_TRACE(s.name);
    ExtractedText x = message(s.bytes);
    // The shapes with a wrong or missing character set count as ordinary messages too: guessing
    // the set is no damage. The first note, if there is one, tells why a shape failed.
    EXPECT_EQ(x.status, ExtractStatus::message) << (x.notes.empty() ? "" : x.notes[0]);
    EXPECT_FALSE(x.truncated);
    for (const auto &w : s.in_text) EXPECT_TRUE(has(x.text, w)) << w << " not in:\n" << x.text;
    // A leftover is as wrong in a header or an attachment name as in the body, so six fields are
    // searched; they are listed by address to avoid copying them.
    for (const auto &w : s.nowhere)
        for (const std::string *field : {&x.title, &x.from, &x.to, &x.cc, &x.attachment, &x.text})
            EXPECT_FALSE(has(*field, w)) << w << " found in:\n" << *field;
    if (!s.title.empty()) {
        EXPECT_EQ(x.title, s.title);
    }
    if (!s.attachment.empty()) {
        EXPECT_EQ(x.attachment, s.attachment);
    }
    if (!s.charset.empty()) {
        EXPECT_EQ(x.charset, s.charset);
    }
    EXPECT_TRUE(kvxhost::is_valid_utf8(x.text));
    EXPECT_EQ(x.version, kvxhost::kExtractionVersion);
}

// The range comes from the table itself, so a new shape becomes a new test without a change here.
INSTANTIATE_TEST_SUITE_P(Mime, MessageShapes, ::testing::Range<size_t>(0, shapes().size()),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                             // A test name may hold only letters, digits and underscores, so every
                             // other character is replaced: "CRLF line ends" becomes
                             // CRLF_line_ends. Two shapes whose names differ in punctuation alone
                             // would collide, and test names must be unique.
                             std::string n;
                             for (char c : std::string(shapes()[info.param].name))
                                 n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             // The cast above matters for names with bytes beyond ASCII: isalnum
                             // is undefined for negative values, which a plain char can have.
                             return n;
                         });

TEST(MessageHeaders, SubjectFromToAndCcAreDecodedFromEncodedWords) {
    // Covers both encodings of encoded words, q, where an underscore stands for a blank, and b,
    // which is base64, in three character sets. The Cc line is also folded and holds a named group
    // of addresses that ends in a semicolon.
    std::string m =
        "Subject: =?utf-8?q?Einladung_zum_Sommerfest_f=C3=BCr_alle?=\n"
        "From: =?iso-8859-1?b?SvxyZ2VuIE38bGxlcg==?= <juergen@example.org>\n"
        "To: \"Anna Schmidt\" <anna@example.org>, =?utf-8?b?Wm/DqyDDlnN0ZXJyZWljaGVy?= "
        "<zoe@example.org>\n"
        "Cc: =?windows-1252?q?Fran=E7ois_=93Frankie=94?= <fr@example.org>, bare@example.org,\n"
        " Team: hans@example.org, =?utf-8?q?J=C3=B6rg?= <joerg@example.org>;\n"
        "\nText.\n";
    ExtractedText x = message(m);
    EXPECT_EQ(x.title, "Einladung zum Sommerfest für alle");
    EXPECT_EQ(x.from, "Jürgen Müller <juergen@example.org>");
    // The quotes around a plain name are syntax and disappear; the address keeps its angle
    // brackets.
    EXPECT_EQ(x.to, "Anna Schmidt <anna@example.org>, Zoë Österreicher <zoe@example.org>");
    // An address without a name stands bare. The group keeps its name in front of its first
    // member, and its closing semicolon is dropped.
    EXPECT_EQ(x.cc,
              "François “Frankie” <fr@example.org>, bare@example.org, "
              "Team: hans@example.org, Jörg <joerg@example.org>");
}

TEST(MessageHeaders, AdjacentEncodedWordsJoinAndPlainWordsKeepTheirBlanks) {
    ExtractedText x = message(
        "Subject: Re: =?utf-8?q?Gr=C3=BC?=\n =?utf-8?q?=C3=9Fe?= aus =?ISO-8859-15?q?K=F6ln_=A4?=\n"
        "\nx\n");
    // The line break and blank between the first two encoded words are not part of the text, so
    // "Grü" and "ße" join into one word. Blanks next to a plain word are kept, which is why "aus"
    // stands apart on both sides. The byte A4 is the euro sign in ISO-8859-15, but the currency
    // sign in ISO-8859-1.
    EXPECT_EQ(x.title, "Re: Grüße aus Köln €");
}

TEST(MessageHeaders, AMessageWithoutSubjectTakesTheListingsTitleDecoded) {
    kvxhost::DocumentFacts facts;
    facts.is_message = true;
    facts.title = "=?utf-8?q?R=C3=BCckruf?=";
    // Calls extract_document directly because the title has to come in through the facts. The
    // message has no Subject, so that title takes its place, and it is decoded like a header.
    ExtractedText x = kvxhost::extract_document("From: a@example.org\n\nBitte anrufen.\n", facts);
    EXPECT_EQ(x.title, "Rückruf");
    // Plain words behind an encoded word are kept along with the blank between them.
    EXPECT_EQ(kvxhost::decode_header_text("=?iso-8859-1?q?Gr=FC=DFe?= an alle"), "Grüße an alle");
    // Raw 8-bit bytes in a header, with no encoded word to name their set, are still read as the
    // letters they stand for.
    EXPECT_EQ(kvxhost::decode_header_text(encode("Grüße", "WINDOWS-1252")), "Grüße");
}

// One set for the whole message could not read all three parts: the euro sign is a single byte in
// ISO-8859-15, and the Cyrillic letters need KOI8-R.
TEST(MessageCharsets, EachPartIsReadInItsOwnSetAndTheSetsAreRecorded) {
    std::string m =
        "Subject: sets\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b\"\n\n"
        "--b\nContent-Type: text/plain; charset=utf-8\n\nEins: \xC3\xBC\n"
        "--b\nContent-Type: text/plain; charset=iso-8859-15\n\n" +
        encode("Zwei: €\n", "ISO-8859-15") +
        "--b\nContent-Type: text/plain; charset=koi8-r\n\n" + encode("Drei: Привет\n", "KOI8-R") +
        "--b--\n";
    ExtractedText x = message(m);
    EXPECT_TRUE(has(x.text, "Eins: ü")) << x.text;
    EXPECT_TRUE(has(x.text, "Zwei: €")) << x.text;
    EXPECT_TRUE(has(x.text, "Drei: Привет")) << x.text;
    // The sets are joined by commas in the order of the parts, under upper-case names although the
    // message declares them in lower case.
    EXPECT_EQ(x.charset, "UTF-8,ISO-8859-15,KOI8-R");
}

// Extraction must not depend on state shared between threads. The results of a single thread serve
// as the standard, and four threads then repeat the same messages side by side.
TEST(MessageThreads, MessagesExtractedInSeveralThreadsAtOnceComeOutAsInOne) {
    std::vector<std::string> messages;
    for (const Shape &s : shapes()) messages.push_back(s.bytes);
    std::vector<std::string> alone;
    // Finished before any thread starts, so the threads only read these two vectors and need no
    // lock.
    for (const auto &m : messages) alone.push_back(message(m).text);
    std::vector<std::thread> threads;
    // One counter for each thread, so no two threads write to the same element.
    std::vector<int> mismatches(4, 0);
    // Thread t starts at message t and wraps around at the end, so that different kinds of message
    // tend to be in work at the same moment. The number t is captured by value, since the loop
    // variable goes on changing while the thread runs.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round)
                for (size_t i = 0; i < messages.size(); ++i)
                    if (message(messages[(i + t) % messages.size()]).text !=
                        alone[(i + t) % messages.size()])
                        ++mismatches[t];
        });
    // The counters may be read only after the joins, which make the threads' last writes visible
    // here.
    for (auto &th : threads) th.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace

// A message is dated as written, in its own zone, as the client module dates
// it; no Date, or one that cannot be read, leaves the date empty.
TEST(MessageHeaders, TheDateIsTakenAsWrittenInItsOwnZone) {
    // The header carries its own line feed, so the empty case adds no line at all and leaves a
    // message without a Date.
    struct Case {
        const char *header;
        const char *date;
    };
    // The offset is dropped, not applied. Converted to UTC, the second date would be
    // 2024-01-01T07:30:00, another day and another year; the expected value keeps the writer's
    // 23:30 on 31 December.
    const Case cases[] = {
        {"Date: Tue, 3 Mar 1998 14:05:09 +0100\n", "1998-03-03T14:05:09"},
        {"Date: Sun, 31 Dec 2023 23:30:00 -0800\n", "2023-12-31T23:30:00"},
        {"Date: not a date at all\n", ""},
        {"", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.header);
        // Subject and body are the same for each case, so the Date line is all that can change the
        // result.
        ExtractedText x = message(std::string(c.header) + "Subject: s\n\nbody\n");
        EXPECT_EQ(x.date, c.date);
    }
}
