// LIB_ACCESS_DOC, LIB_READ_DOC_CONTENT and LIB_CLOSE_DOC of plain files
// through both built modules: the attribute values and the FolderRcFile, the
// identifier rules, the reading rules and the handle checks.
#include <unistd.h>

#include "tests/access/access_fixture.h"
#include "tests/support/hostile.h"

using namespace kvxtest;

namespace {

// Runs each test once against the server module and once against the client module. A test puts
// files below root_, which the modules see as drive C:, sets the environment, calls start() and
// then compares return codes, diagnostic texts, attribute values and delivered bytes. The
// environment has to be set before the start() it is meant for, while files may be written or
// replaced between accesses. A handle from a successful access is closed by the test itself, and
// the context is ended by TearDown or by the next start().
class AccessTest : public AccessFixture {};

// One settings file and the answer expected for one document. A refused access delivers no fields,
// so its three values are -1, which is what Accessed returns when the fields are missing.
struct RcCase {
    const char *name;
    std::string rc_file;  // content of ".kvxrc"; "<none>" for no file
    const char *document;
    uint32_t rc;
    const char *diag;
    int format, code_page, language;
};

}  // namespace

TEST_P(AccessTest, FolderRcFileGivesLanguageAndFormat) {
    // Used for the two line length cases. After 511 characters the reader starts a new line, so
    // "report.txt d" counts and gives 4841. With 510 the first piece also takes the "r", and the
    // remaining "eport.txt d" names no document, which leaves 6011.
    const std::string long_junk(511, 'x');
    // The lines are read from the top, "* " lines set defaults, and reading stops at the
    // document's own line, which replaces only what it names. With "* d word" and then "report.txt
    // e", report.txt keeps format 4098 from the default and gets language 6011 from its own line,
    // while other.txt gets 4098 and 4841. Without any setting the values are 14, 4946 and 6011.
    // Bad settings refuse the access only if the reading gets as far as their line.
    const std::vector<RcCase> cases = {
        {"no file", "<none>", "report.txt", 0, "", 14, 4946, 6011},
        {"empty file", "", "report.txt", 0, "", 14, 4946, 6011},
        {"defaults, own file line", "* d word\nreport.txt e\n", "report.txt", 0, "", 4098, 4946,
         6011},
        {"defaults, other file", "* d word\nreport.txt e\n", "other.txt", 0, "", 4098, 4946,
         4841},
        {"capital name and format word", "REPORT.TXT e ASCII\n", "report.txt", 0, "", 14, 4946,
         6011},
        {"file line swriter", "report.txt d swriter\n", "report.txt", 0, "", 4104, 4946, 4841},
        {"capital default format", "* e ASCII\n", "report.txt", 8, "Falsches Format", -1, -1,
         -1},
        {"capital language letter", "report.txt E\n", "report.txt", 8, "Falsche Sprache", -1, -1,
         -1},
        {"two-letter language", "report.txt de\n", "report.txt", 8, "Falsche Sprache", -1, -1,
         -1},
        {"unknown file format", "report.txt d pdf\n", "report.txt", 8, "Falsches Format", -1,
         -1, -1},
        {"longer name is matched over the file name", "report.txt.bak d\n", "report.txt", 8,
         "Falsche Sprache", -1, -1, -1},
        {"second file line never read", "report.txt d\nreport.txt x\n", "report.txt", 0, "",
         14, 4946, 4841},
        {"default after the match not read", "report.txt e\n* d word\n", "report.txt", 0, "",
         14, 4946, 6011},
        {"bare name takes the defaults before it", "* d word\nreport.txt\n", "report.txt", 0,
         "", 4098, 4946, 4841},
        {"bare name ends the reading", "report.txt\n* d word\n", "report.txt", 0, "", 14, 4946,
         6011},
        {"later default line overrides", "* d word\n* e\n", "other.txt", 0, "", 4098, 4946,
         6011},
        {"bad default after the own file line", "report.txt e\n* q\n", "report.txt", 0, "",
         14, 4946, 6011},
        {"bad default before another file", "report.txt e\n* q\n", "other.txt", 8,
         "Falsche Sprache", -1, -1, -1},
        {"CR LF line ends", "* d swriter\r\nreport.txt e\r\n", "report.txt", 0, "", 4104, 4946,
         6011},
        {"tabs separate tokens", "report.txt\td\tword\n", "report.txt", 0, "", 4098, 4946,
         4841},
        {"third token ignored", "report.txt d word more\n", "report.txt", 0, "", 4098, 4946,
         4841},
        {"asterisk without blank is no default line", "*d word\n", "report.txt", 0, "", 14,
         4946, 6011},
        {"other lines ignored", "# notes\n\nsomething else\n* e word\n", "report.txt", 0, "",
         4098, 4946, 6011},
        {"last line without line end", "* d word", "report.txt", 0, "", 4098, 4946, 4841},
        {"line of 511 characters then a file line", long_junk + "report.txt d\n", "report.txt",
         0, "", 14, 4946, 4841},
        {"line of 510 characters is not split there", long_junk.substr(1) + "report.txt d\n",
         "report.txt", 0, "", 14, 4946, 6011},
    };
    env_.set("KVX_RC_FILENAME", ".kvxrc");
    start();
    write_file(root_ / "DOCS/report.txt", "r");
    write_file(root_ / "DOCS/other.txt", "o");
    // The module is started once for the whole table, so the cases also rely on the settings being
    // read anew at each access and not kept from the one before.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A missing file and an empty one are separate cases, so the file is removed here. In the
        // first case there is nothing to remove, and the result of unlink is ignored.
        if (c.rc_file == "<none>")
            unlink((root_ / "DOCS/.kvxrc").c_str());
        else
            write_file(root_ / "DOCS/.kvxrc", c.rc_file);
        Accessed a = access(std::string("C:\\DOCS\\") + c.document);
        EXPECT_EQ(a.rc, c.rc);
        EXPECT_EQ(a.diag, c.diag);
        if (c.rc == 0) {
            // Three fields of 7 bytes each: two of length, two of identifier, one further byte and
            // two of value.
            EXPECT_EQ(a.output_length, 21);
            EXPECT_EQ(a.format(), c.format);
            EXPECT_EQ(a.code_page(), c.code_page);
            EXPECT_EQ(a.language(), c.language);
            EXPECT_EQ(m_->close_doc(ctx_, a.handle), 0u);
        } else {
            // The fixture presets the length to 0xBEEF, so finding that value again shows that the
            // module did not touch it.
            EXPECT_EQ(a.output_length, 0xBEEF) << "a refused access wrote the output length";
        }
    }
}

namespace {

// The answer of one access as a line: code, text and the three values.
std::string answer_line(const Accessed &a) {
    return "rc " + std::to_string(a.rc) + " \"" + a.diag + "\" " + std::to_string(a.format()) +
           " " + std::to_string(a.code_page()) + " " + std::to_string(a.language());
}

}  // namespace

TEST_P(AccessTest, FolderSettingsThatAreNoRegularFileGiveTheDefaults) {
    env_.set("KVX_RC_FILENAME", ".kvxrc");
    start();
    write_file(root_ / "DOCS/report.txt", "r");
    for (Special kind : kSpecials) {
        SCOPED_TRACE(special_name(kind));
        ASSERT_TRUE(make_special(root_ / "DOCS/.kvxrc", kind));
        // The document is read and closed inside the callback because only the text line comes
        // back from it. The content is part of that line, so the comparison also shows that the
        // document stays readable beside an unusable settings entry.
        std::string got = run_in_child([&] {
            Accessed a = access("C:\\DOCS\\report.txt");
            std::string line = answer_line(a);
            if (a.rc == 0) line += " \"" + read_all(a.handle) + "\"";
            if (a.handle) m_->close_doc(ctx_, a.handle);
            return line;
        });
        EXPECT_EQ(got, "rc 0 \"\" 14 4946 6011 \"r\"");
    }
}

// Of a settings file only the first MiB is read: a line whose end lies
// within it counts, one that ends beyond it does not, however large the
// (sparse) file is.
TEST_P(AccessTest, OnlyTheFirstMebibyteOfTheSettingsIsRead) {
    // The size is built from an off_t because 2 << 30 does not fit a 32-bit int.
    constexpr off_t kMiB = 1 << 20, kSize = off_t{2} << 30;
    const std::string line = "report.txt d word\n";
    // The line has 18 bytes, so it starts at 1048558 and its line end is byte 1048575, the last
    // one read. One byte later the line end falls outside and the line is dropped, unlike a last
    // line without line end in a file that really ends there.
    const off_t before_end = kMiB - static_cast<off_t>(line.size());
    struct Case {
        const char *name;
        off_t at;  // where the line starts; a line of 'x' fills the bytes before it
        int format, language;
    } cases[] = {
        {"at the start", 0, 4098, 4841},
        {"ending with the last byte read", before_end, 4098, 4841},
        {"ending one byte beyond", before_end + 1, 14, 6011},
        {"after the first MiB", kMiB + 100, 14, 6011},
    };
    env_.set("KVX_RC_FILENAME", ".kvxrc");
    start();
    write_file(root_ / "DOCS/report.txt", "r");
    const std::string rc = root_ / "DOCS/.kvxrc";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The filler is one byte shorter than the offset because its own line end takes the last
        // place; the settings line then starts exactly at c.at.
        std::string head = c.at > 0 ? std::string(static_cast<size_t>(c.at) - 1, 'x') + "\n" : "";
        write_file(rc, head + line);
        // Extends the file to 2 GiB without writing data; the added part reads as zero bytes.
        ASSERT_EQ(truncate(rc.c_str(), kSize), 0);
        Accessed a = access("C:\\DOCS\\report.txt");
        ASSERT_EQ(a.rc, 0u) << a.diag;
        EXPECT_EQ(a.format(), c.format);
        EXPECT_EQ(a.language(), c.language);
        m_->close_doc(ctx_, a.handle);
    }
}

TEST_P(AccessTest, EmptyRcFilenameIgnoresTheFolderRcFile) {
    // These settings would give 4098 and 4841 if they were read, so the 14 and 6011 expected below
    // show that they were not.
    write_file(root_ / "DOCS/.kvxrc", "* d word\n");
    write_file(root_ / "DOCS/report.txt", "r");
    env_.set("KVX_RC_FILENAME", "");
    start();
    Accessed a = access("C:\\DOCS\\report.txt");
    ASSERT_EQ(a.rc, 0u);
    EXPECT_EQ(a.fields.size(), 3u);
    EXPECT_EQ(a.format(), 14);
    EXPECT_EQ(a.code_page(), 4946);
    EXPECT_EQ(a.language(), 6011);
    // The fixture fills the text area with 'x' beforehand, so a successful access must have
    // blanked all 16 bytes.
    EXPECT_EQ(a.diag_bytes, kBlankDiag);
    m_->close_doc(ctx_, a.handle);
}

TEST_P(AccessTest, OutputFieldsAreBigEndianSixteenBitNumbers) {
    write_file(root_ / "DOCS/.kvxrc", "report.txt d word\n");
    write_file(root_ / "DOCS/report.txt", "r");
    env_.set("KVX_RC_FILENAME", ".kvxrc");
    start();
    uint8_t out[32];
    std::memset(out, 0xEE, sizeof out);
    uint16_t len = 0;
    void *h = nullptr;
    char diag[16];
    std::string id = "C:\\DOCS\\report.txt";
    ASSERT_EQ(m_->access_doc(ctx_, static_cast<uint32_t>(id.size()), id.data(), &len, out, &h,
                             diag),
              0u);
    EXPECT_EQ(len, 21);
    // The first field reads 00 07 for its length, 03 F3 for 1011, C1, and 10 02 for 4098; the
    // others hold 115 with 4946 and 116 with 4841. The 22nd byte is the 0xEE filled in before the
    // call, which proves that nothing is written behind the 21 bytes. The explicit size is needed
    // because the expected text contains NULs.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 22),
              std::string("\x00\x07\x03\xF3\xC1\x10\x02"
                          "\x00\x07\x00\x73\xC1\x13\x52"
                          "\x00\x07\x00\x74\xC1\x12\xE9\xEE",
                          22));
    // A handle points to storage that begins with these eight characters, without a NUL being
    // expected behind them.
    EXPECT_EQ(std::string(static_cast<char *>(h), 8), "LSDOCHDL");
    m_->close_doc(ctx_, h);
}

TEST_P(AccessTest, IdentifierRules) {
    write_file(root_ / "DOCS/report.txt", "report");
    write_file(root_ / "DOCS/archive.rmail/note.txt", "in a folder named like a mailbox");
    env_.set("KVX_RC_FILENAME", ".kvxrc");
    start();

    // The identifier ends at a NUL within the given length.
    std::string with_nul = std::string("C:\\DOCS\\report.txt") + '\0' + "garbage";
    // The length covers all 26 bytes, of which the first 18 are the path, so only the NUL can end
    // the identifier here.
    Accessed a = access_bytes(with_nul, with_nul.size());
    ASSERT_EQ(a.rc, 0u);
    EXPECT_EQ(read_all(a.handle), "report");
    m_->close_doc(ctx_, a.handle);

    // And at its length: the rest of the bytes is not looked at.
    std::string longer = "C:\\DOCS\\report.txtXYZ";
    a = access_bytes(longer, longer.size() - 3);
    ASSERT_EQ(a.rc, 0u);
    m_->close_doc(ctx_, a.handle);

    // With a FolderRcFile configured an identifier needs a backslash.
    a = access("report.txt");
    EXPECT_EQ(a.rc, 8u);
    EXPECT_EQ(a.diag, "Kein Trenner");

    // A folder whose name ends in ".rmail" is taken for a mailbox.
    a = access("C:\\DOCS\\archive.rmail\\note.txt");
    EXPECT_EQ(a.rc, 103u);
    EXPECT_EQ(a.diag_bytes, kBlankDiag);

    // The mail test is case-sensitive: this is a file path, and it is missing.
    a = access("C:\\DOCS\\ARCHIVE.RMAIL\\note.txt");
    EXPECT_EQ(a.rc, 104u);
    EXPECT_EQ(a.diag, "fopen failed");
    // Unlike a refusal with code 8, a file that cannot be opened still delivers its three
    // attribute values. The settings have been evaluated by then; the handle stays null.
    EXPECT_EQ(a.output_length, 21);
    EXPECT_EQ(a.format(), 14);
    EXPECT_EQ(a.code_page(), 4946);
    EXPECT_EQ(a.language(), 6011);

    // A drive letter that is not mapped names nothing.
    a = access("Q:\\DOCS\\report.txt");
    EXPECT_EQ(a.rc, 104u);
    EXPECT_EQ(a.diag, "fopen failed");

    // A folder is no document.
    a = access("C:\\DOCS\\archive.rmail");
    // Nothing follows ".rmail" here, and the answer is the 104 of a file path, not the 103 of a
    // mailbox as above.
    EXPECT_EQ(a.rc, 104u);
    EXPECT_EQ(a.diag, "fopen failed");
}

TEST_P(AccessTest, IdentifierWithoutBackslashIsRelativeWhenNoRcFileIsConfigured) {
    write_file(root_ / "here.txt", "relative");
    start();
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(root_.path().c_str()), 0);
    Accessed a = access("here.txt");
    // The working directory belongs to the whole process. The results are only collected here and
    // checked after the way back, since a failing ASSERT would leave the test at once and later
    // tests would run in the wrong directory.
    std::string content = a.rc == 0 ? read_all(a.handle) : "";
    if (a.rc == 0) m_->close_doc(ctx_, a.handle);
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(a.rc, 0u);
    EXPECT_EQ(content, "relative");
}

TEST_P(AccessTest, OverlongIdentifiersAreRefused) {
    env_.set("KVX_RC_FILENAME", "settings-of-this-folder.rc");
    start();
    // 259 characters fit; 260 do not.
    std::string fits = "C:\\" + std::string(256 - 4, 'a') + "\\x.t";
    // 3 characters of drive, 252 of folder name and 4 of "\x.t". The folder part with its
    // backslash has 256, so the 26-character settings name in place of "x.t" makes 282.
    ASSERT_EQ(fits.size(), 259u);
    Accessed a = access(fits);
    EXPECT_EQ(a.diag, "DID LEN ERROR") << "the rc path of this one does not fit";
    EXPECT_EQ(a.rc, 8u);

    // 3 + 257 = 260 characters, one more than the limit, so the identifier itself is too long
    // whatever the settings name.
    Accessed b = access("C:\\" + std::string(257, 'b'));
    EXPECT_EQ(b.rc, 8u);
    EXPECT_EQ(b.diag, "DID LEN ERROR");

    // Without an rc file the 259-character identifier is accepted (and missing).
    env_.set("KVX_RC_FILENAME", std::nullopt);
    // A second start() ends the first context and runs LIB_INIT again, so that the changed
    // environment takes effect.
    start();
    Accessed c = access(fits);
    EXPECT_EQ(c.rc, 104u);
    EXPECT_EQ(c.diag, "fopen failed");
}

namespace {

// One read call and its expected answer. The steps of a case share one handle, so positions add
// up: after skipping 10 and reading 5, a skip of 3 leads to offset 18.
struct Step {
    uint32_t skip, count;
    uint16_t delivered;
    uint32_t rc;
    int64_t from;  // offset of the first delivered byte; -1 when none
};

// A document of the given size, stored as a mailbox message if mail is set and as a plain file
// otherwise, with the calls made on it.
struct ReadCase {
    const char *name;
    bool mail;
    size_t size;
    std::vector<Step> steps;
};

}  // namespace

TEST_P(AccessTest, ReadingRules) {
    // Code 4 reports the end, and files and messages reach it differently. A file read exactly to
    // its last byte still answers 0, and the next call answers 4 with no data; a message answers 4
    // together with its last byte. Asking a file for more than is left delivers the rest with 4 at
    // once: 10000 bytes by 3000 end with 1000 bytes and code 4. Skipping exactly to the end
    // follows the same split. Two zero counts are refused with 8, even when the end has been
    // reached.
    const std::vector<ReadCase> cases = {
        {"file 10000 by 3000", false, 10000,
         {{0, 3000, 3000, 0, 0}, {0, 3000, 3000, 0, 3000}, {0, 3000, 3000, 0, 6000},
          {0, 3000, 1000, 4, 9000}, {0, 3000, 0, 4, -1}}},
        {"file 3900 by 3900", false, 3900, {{0, 3900, 3900, 0, 0}, {0, 3900, 0, 4, -1}}},
        {"file 5000 by 8000", false, 5000, {{0, 8000, 5000, 4, 0}}},
        {"file, skip within", false, 100, {{10, 5, 5, 0, 10}, {3, 5, 5, 0, 18}}},
        {"file, skip over chunks", false, 10000, {{9000, 10, 10, 0, 9000}, {985, 10, 5, 4, 9995}}},
        {"file, skip beyond the end", false, 100, {{200, 10, 0, 4, -1}}},
        {"file, skip beyond the end alone", false, 100, {{101, 0, 0, 4, -1}}},
        {"file, skip exactly to the end", false, 100, {{100, 0, 0, 0, -1}, {0, 10, 0, 4, -1}}},
        {"file, skip and read to the end", false, 100, {{90, 10, 10, 0, 90}, {0, 1, 0, 4, -1}}},
        {"file, both counts zero", false, 100, {{0, 0, 0, 8, -1}}},
        {"file, both zero at the end", false, 10, {{0, 20, 10, 4, 0}, {0, 0, 0, 8, -1}}},
        {"empty file", false, 0, {{0, 10, 0, 4, -1}, {0, 10, 0, 4, -1}}},
        {"mail 100 by 100", true, 100, {{0, 100, 100, 4, 0}, {0, 100, 0, 4, -1}}},
        {"mail 100 by 60", true, 100, {{0, 60, 60, 0, 0}, {0, 60, 40, 4, 60}}},
        {"mail 100 by 200", true, 100, {{0, 200, 100, 4, 0}}},
        {"mail, skip 50 alone", true, 100, {{50, 0, 0, 0, -1}, {0, 10, 10, 0, 50}}},
        {"mail, skip to the end alone", true, 100, {{100, 0, 0, 4, -1}}},
        {"mail, skip beyond the end", true, 100, {{150, 10, 0, 4, -1}}},
        {"mail, skip then all the rest", true, 100, {{40, 60, 60, 4, 40}}},
        {"mail, both counts zero at the end", true, 100, {{0, 100, 100, 4, 0}, {0, 0, 0, 8, -1}}},
    };
    start();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The size also seeds the pattern, so cases of different sizes mostly start at a different
        // letter, and bytes left over from an earlier document would show.
        std::string content = pattern(c.size, c.size);
        std::string id;
        if (c.mail) {
            // The message text is the bare pattern without headers, so offsets in the steps count
            // from the first byte that the index record points to.
            write_mailbox(root_ / "MAIL/r.rmail", {{"k1", content, 'e'}});
            id = "C:\\MAIL\\r.rmail\\k1";
        } else {
            write_file(root_ / "DOCS/f.txt", content);
            id = "C:\\DOCS\\f.txt";
        }
        Accessed a = access(id);
        ASSERT_EQ(a.rc, 0u) << a.diag;
        int n = 0;
        for (const auto &s : c.steps) {
            SCOPED_TRACE("step " + std::to_string(++n));
            ReadCall r = read(a.handle, s.skip, s.count);
            EXPECT_EQ(r.rc, s.rc);
            EXPECT_EQ(r.delivered, s.delivered);
            // Steps without delivered data have no offset to compare; their delivered count of 0
            // is checked above.
            if (s.from >= 0) {
                EXPECT_EQ(r.data, content.substr(static_cast<size_t>(s.from), s.delivered));
            }
            EXPECT_EQ(r.diag, s.rc == 8 ? "SKIP+READ ZERO" : "");
        }
        EXPECT_EQ(m_->close_doc(ctx_, a.handle), 0u);
    }
}

TEST_P(AccessTest, FileIsReadInChunksOfTheBufferSize) {
    // A fresh module has a 3900-byte buffer: bytes that were read into it
    // before the file changed are delivered as they were.
    start(/*fresh=*/true);
    std::string before(10000, 'a');
    write_file(root_ / "DOCS/f.txt", before);
    Accessed a = access("C:\\DOCS\\f.txt");
    ASSERT_EQ(a.rc, 0u);
    EXPECT_EQ(read(a.handle, 0, 10).data, std::string(10, 'a'));
    {
        // Overwrite in place: the open stream sees the new bytes.
        FILE *f = std::fopen((root_ / "DOCS/f.txt").c_str(), "r+b");
        // Mode "r+b" changes the existing file without truncating it, so the stream that the
        // module holds open keeps referring to the same file.
        ASSERT_NE(f, nullptr);
        std::string after(10000, 'b');
        std::fwrite(after.data(), 1, after.size(), f);
        // Closing flushes what fwrite has buffered; the new bytes must be in the file before the
        // next read.
        std::fclose(f);
    }
    std::string rest = read_all(a.handle);
    m_->close_doc(ctx_, a.handle);
    // The first read asked for 10 bytes but filled the buffer with 3900. Of these 3890 are still
    // to be delivered as 'a', and the other 10000 - 3900 = 6100 come from the changed file.
    EXPECT_EQ(runs(rest), "3890 x 'a', 6100 x 'b'");
}

TEST_P(AccessTest, NullAndStaleHandles) {
    write_file(root_ / "DOCS/f.txt", "abc");
    start();
    ReadCall r = read(nullptr, 0, 10);
    EXPECT_EQ(r.rc, 8u);
    EXPECT_EQ(r.diag, "INVALID HANDLE");
    // The fixture presets the count to 0xBEEF, so a read with an invalid handle does write it, as
    // 0.
    EXPECT_EQ(r.delivered, 0);
    EXPECT_EQ(m_->close_doc(ctx_, nullptr), 0u);

    Accessed a = access("C:\\DOCS\\f.txt");
    ASSERT_EQ(a.rc, 0u);
    EXPECT_EQ(m_->close_doc(ctx_, a.handle), 0u);
    // The handle is gone: it is recognised, not followed.
    r = read(a.handle, 0, 10);
    EXPECT_EQ(r.rc, 8u);
    EXPECT_EQ(r.diag, "INVALID HANDLE");
    // Closing is tolerant where reading is not: null, an already closed handle and a foreign
    // pointer are all answered with 0.
    EXPECT_EQ(m_->close_doc(ctx_, a.handle), 0u);
    int foreign = 0;
    EXPECT_EQ(read(&foreign, 0, 10).diag, "INVALID HANDLE");
    EXPECT_EQ(m_->close_doc(ctx_, &foreign), 0u);
}

TEST_P(AccessTest, ClosingAFileHandleDeletesNothingAndReleasesTheFile) {
    write_file(root_ / "DOCS/f.txt", "abc");
    start();
    // Counted after start(), so that descriptors opened while loading the module do not disturb
    // the comparison.
    int before = open_descriptor_count();
    Accessed a = access("C:\\DOCS\\f.txt");
    ASSERT_EQ(a.rc, 0u);
    // The document stays open between the calls, which costs exactly one descriptor until the
    // handle is closed.
    EXPECT_EQ(open_descriptor_count(), before + 1);
    EXPECT_EQ(read_all(a.handle), "abc");
    EXPECT_EQ(m_->close_doc(ctx_, a.handle), 0u);
    EXPECT_EQ(open_descriptor_count(), before);
    EXPECT_TRUE(file_exists(root_ / "DOCS/f.txt"));
    // TMPDIR points to tmp_, so a temporary copy left behind by the module would be found here.
    EXPECT_TRUE(list_dir(tmp_.path()).empty());
}

TEST_P(AccessTest, FailingAccessLeavesNoDescriptorOpen) {
    // The default line names an unknown language, so the access fails after the settings file has
    // been opened. No handle is delivered that could be closed, so the module has to release what
    // it opened by itself.
    write_file(root_ / "DOCS/.kvxrc", "* x\n");
    write_file(root_ / "DOCS/f.txt", "abc");
    env_.set("KVX_RC_FILENAME", ".kvxrc");
    start();
    int before = open_descriptor_count();
    Accessed a = access("C:\\DOCS\\f.txt");
    EXPECT_EQ(a.rc, 8u);
    EXPECT_EQ(a.diag, "Falsche Sprache");
    EXPECT_EQ(open_descriptor_count(), before);
}

// Without this instantiation the TEST_P bodies would not run. The last argument names the runs
// after the module kind instead of numbering them, so a failure shows which module it concerns.
INSTANTIATE_TEST_SUITE_P(Modules, AccessTest,
                         ::testing::Values(ModuleKind::server, ModuleKind::client),
                         [](const auto &info) { return std::string(kind_name(info.param)); });
