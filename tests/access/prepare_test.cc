// Content preparation through both built modules: gzip documents, HTML
// documents through a real filter script, compressed HTML, the failures,
// and the temporary files (TMPDIR points at a folder the test watches).
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/access/access_fixture.h"
#include "tests/support/hostile.h"

using namespace kvxtest;

namespace {

// Logs its arguments, refuses an output that exists already, and writes a
// marker line followed by its input, or fails as KVXTEST_FILTER_MODE says.
const char kFilterScript[] = R"(#!/bin/sh
log="$KVXTEST_FILTER_LOG"
printf 'argc=%s\n' "$#" >> "$log"
for a in "$@"; do printf 'arg=%s\n' "$a" >> "$log"; done
while [ $# -gt 2 ]; do shift; done
[ -e "$2" ] && { echo "output exists" >&2; exit 3; }
case "$KVXTEST_FILTER_MODE" in
  fail) printf partial > "$2"; exit 1 ;;
  noout) exit 0 ;;
esac
{ printf 'FILTERED\n'; cat "$1"; } > "$2"
)";

// Runs the module against documents below root_/WEB and watches three places: the content it
// delivers, the folder in tmp_ where it keeps temporary files, and the log that the test script
// writes beside itself. A test chooses a filter through the environment, calls start(), directly
// or through use_filter(), and then asks for a document by its C: name. The log is emptied by
// reading it, so a case sees only the runs made since the last look.
class PrepareTest : public AccessFixture {
protected:
    void SetUp() override {
        AccessFixture::SetUp();
        // Script and log live in tools_, not in tmp_: temporaries() takes whatever lies in tmp_
        // for a private folder, and other checks require tmp_ to be empty.
        script_ = write_file(tools_ / "filter.sh", kFilterScript);
        log_ = tools_ / "filter.log";
        env_.set("KVXTEST_FILTER_LOG", log_);
        // An empty mode matches neither branch of the script's case, so the script goes on to
        // write its marker and the input.
        env_.set("KVXTEST_FILTER_MODE", "");
    }
    // The options are appended to the command as they stand, so they must begin with a space.
    void use_filter(bool on, const std::string &options = "") {
        if (on)
            env_.set("KVX_HTML_FILTER", "/bin/sh " + script_ + options);
        else
            env_.set("KVX_HTML_FILTER", std::nullopt);
        // Called after the variable is set, so that the module starts with the filter already
        // chosen. The KVXTEST_ variables are different: the script itself reads them when it runs.
        start();
    }
    // The lines the filter logged since the last call.
    std::vector<std::string> filter_log() {
        std::vector<std::string> lines;
        // If the filter has not run there is no log; the stream then fails at once and the result
        // is an empty list.
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        // The script appends with >>, so without this the next call would return the old lines
        // again. For the same reason filter_runs() uses the log up: a test calls one or the other
        // for a given access.
        unlink(log_.c_str());
        return lines;
    }
    int filter_runs() {
        int n = 0;
        // Counts lines that begin with "argc=", of which the script writes one per run. An
        // argument that itself starts so is logged as "arg=argc=..." and does not count.
        for (const auto &l : filter_log()) n += l.rfind("argc=", 0) == 0;
        return n;
    }
    // The private folders in TMPDIR and the files in each.
    std::vector<std::vector<std::string>> temporaries() {
        std::vector<std::vector<std::string>> out;
        for (const auto &name : list_dir(tmp_.path())) {
            struct stat st {};
            std::string p = tmp_ / name;
            // EXPECT rather than ASSERT, because a fatal GoogleTest check cannot be used in a
            // function that returns a value. If stat fails, the zeroed st makes the folder check
            // fail as well.
            EXPECT_EQ(stat(p.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << name;
            EXPECT_EQ(st.st_mode & 0777, 0700u) << name;
            // Only the file names are kept, not the folder's own name. An empty folder still adds
            // an empty list, so a forgotten folder differs from no folder at all.
            out.push_back(list_dir(p));
        }
        return out;
    }

    TempDir tools_;
    std::string script_, log_;
};

// The script copies its input unchanged, so the &amp; is still undecoded in the filtered content
// the tests expect.
const std::string kHtml = "<html><body><p>x &amp; y</p></body></html>\n";

struct PrepCase {
    const char *file;
    // The bytes as stored on disk, while content is what reading the handle must give.
    std::string bytes;
    bool filter;
    std::string content;
    std::vector<std::vector<std::string>> temps;  // while the handle is open
    int runs;
};

}  // namespace

TEST_P(PrepareTest, DocumentsAreDecompressedAndFiltered) {
    const std::string text = "plain text\n";
    const std::string big = pattern(100000, 5);
    const std::string filtered = "FILTERED\n" + kHtml;
    const std::vector<std::vector<std::string>> none;
    // The name inside the folder depends on the document: a plain one is unpacked as "unpacked",
    // but page.html.gz without a filter as "unpacked.html".
    const std::vector<std::vector<std::string>> unpacked = {{"unpacked"}};
    // Also expected for compressed HTML, which passes through two steps: by the time the handle is
    // returned, the unpacked form is gone and only the filter's output remains.
    const std::vector<std::vector<std::string>> output = {{"filtered.txt"}};
    // The extension decides, in upper or lower case: .htm, .html and .shtml are filtered, .htmlx
    // and .htm.bak are not, and a .gz ending is taken off before looking. The content of a .gz
    // need not be gzip: an empty file gives empty content, and notgzip.gz comes back byte for
    // byte.
    const std::vector<PrepCase> cases = {
        {"report.txt.gz", gzip_stored(text), false, text, unpacked, 0},
        {"report.txt.gz", gzip_stored(text), true, text, unpacked, 0},
        {"REPORT.TXT.GZ", gzip_stored(text), false, text, unpacked, 0},
        {"big.txt.gz", gzip_stored(big), false, big, unpacked, 0},
        {"empty.gz", "", false, "", unpacked, 0},
        {"notgzip.gz", text, false, text, unpacked, 0},
        {"page.htm", kHtml, true, filtered, output, 1},
        {"page.HTM", kHtml, true, filtered, output, 1},
        {"page.Html", kHtml, true, filtered, output, 1},
        {"page.shtml", kHtml, true, filtered, output, 1},
        {"page.htm", kHtml, false, kHtml, none, 0},
        {"page.htmlx", kHtml, true, kHtml, none, 0},
        {"page.htm.bak", kHtml, true, kHtml, none, 0},
        {"page.html.gz", gzip_stored(kHtml), true, filtered, output, 1},
        {"page.HTM.gz", gzip_stored(kHtml), true, filtered, output, 1},
        {"page.shtml.GZ", gzip_stored(kHtml), true, filtered, output, 1},
        {"page.html.gz", gzip_stored(kHtml), false, kHtml, {{"unpacked.html"}}, 0},
        {"page.htmlx.gz", gzip_stored(kHtml), true, kHtml, unpacked, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.filter ? " with filter" : " without filter"));
        use_filter(c.filter);
        write_file(root_ / (std::string("WEB/") + c.file), c.bytes);
        Accessed a = access(std::string("C:\\WEB\\") + c.file);
        // Fatal, since without a handle there is nothing to read or close in the steps below.
        ASSERT_EQ(a.rc, 0u) << a.diag;
        EXPECT_EQ(a.format(), 14);
        // Must be looked at before close_doc, which removes the file and its folder.
        EXPECT_EQ(temporaries(), c.temps);
        std::string got = read_all(a.handle);
        // EXPECT_EQ would print both strings on a mismatch; for the 100000 byte document only the
        // size is reported.
        if (c.content.size() > 1000) {
            EXPECT_TRUE(got == c.content) << got.size() << " bytes differ from the content";
        } else {
            EXPECT_EQ(got, c.content);
        }
        EXPECT_EQ(m_->close_doc(ctx_, a.handle), 0u);
        EXPECT_TRUE(list_dir(tmp_.path()).empty()) << "closing removes file and folder";
        EXPECT_TRUE(file_exists(root_ / (std::string("WEB/") + c.file))) << "the document itself stays";
        EXPECT_EQ(filter_runs(), c.runs);
        // Names such as page.htm and report.txt.gz occur in several cases, so each round starts
        // without the previous document.
        unlink((root_ / (std::string("WEB/") + c.file)).c_str());
    }
}

TEST_P(PrepareTest, FailuresLeaveNoHandleAndNoTemporaryFile) {
    std::string damaged = gzip_stored(pattern(40000));
    // A gzip file ends in four bytes of CRC and four of length, so the sixth byte from the end is
    // the third of the CRC. Data and length stay right, and only the comparison at the very end
    // can notice the damage.
    damaged[damaged.size() - 6] ^= 0x55;  // the CRC no longer matches
    std::string cut = gzip_stored(pattern(40000));
    // Takes away the 8 trailer bytes and the last 92 before them, so the input ends in the middle
    // of the data.
    cut.resize(cut.size() - 100);
    struct Case {
        const char *file;
        std::string bytes;  // "<none>": the document does not exist
        const char *mode;
        const char *filter;  // null: the test script
        // The text names the step that failed: "file_uncompress" for unpacking, which comes before
        // the filter even for damaged.html.gz, "unh fehler" for a filter that fails or cannot be
        // started, and "fopen failed" when the filter reports success but has left no output to
        // open.
        const char *diag;
    } cases[] = {
        {"damaged.txt.gz", damaged, "", nullptr, "file_uncompress"},
        {"cut.txt.gz", cut, "", nullptr, "file_uncompress"},
        {"damaged.html.gz", damaged, "", nullptr, "file_uncompress"},
        {"missing.txt.gz", "<none>", "", nullptr, "file_uncompress"},
        {"page.htm", kHtml, "fail", nullptr, "unh fehler"},
        {"page.html.gz", gzip_stored(kHtml), "fail", nullptr, "unh fehler"},
        {"page.htm", kHtml, "noout", nullptr, "fopen failed"},
        {"page.shtml.gz", gzip_stored(kHtml), "noout", nullptr, "fopen failed"},
        {"page.htm", kHtml, "", "/nonexistent/kvx-filter", "unh fehler"},
        {"missing.htm", "<none>", "", nullptr, "unh fehler"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.mode);
        env_.set("KVXTEST_FILTER_MODE", c.mode);
        if (c.filter)
            env_.set("KVX_HTML_FILTER", c.filter);
        else
            env_.set("KVX_HTML_FILTER", "/bin/sh " + script_);
        start();
        if (c.bytes != "<none>") write_file(root_ / (std::string("WEB/") + c.file), c.bytes);
        // Counted after start(), so that descriptors opened by starting the module are not taken
        // for a leak of the failed access.
        int descriptors = open_descriptor_count();
        Accessed a = access(std::string("C:\\WEB\\") + c.file);
        EXPECT_EQ(a.rc, 104u);
        EXPECT_EQ(a.diag, c.diag);
        EXPECT_EQ(a.output_length, 21) << "the fields were written before preparation";
        EXPECT_EQ(a.fields.size(), 3u);
        EXPECT_TRUE(list_dir(tmp_.path()).empty());
        EXPECT_EQ(open_descriptor_count(), descriptors);
        // Called only to remove the log; the lines are not needed here.
        filter_log();
        unlink((root_ / (std::string("WEB/") + c.file)).c_str());
    }
}

// A document on a drive letter that is not mapped fails as a missing one on
// a mapped drive does: the preparation's text for the kinds it prepares,
// after the three fields. The filter is run on nothing but a regular file,
// so it runs for neither.
TEST_P(PrepareTest, DocumentOnAnUnmappedDriveFailsAsAMissingOne) {
    struct Case {
        const char *file;
        // Changes the answer for page.htm: with a filter it is a kind to prepare and fails in that
        // step, without one it is opened directly and fails there.
        bool filter;
        const char *diag;
    } cases[] = {
        {"report.txt.gz", false, "file_uncompress"},
        {"report.txt.gz", true, "file_uncompress"},
        {"page.html.gz", true, "file_uncompress"},
        {"page.htm", true, "unh fehler"},
        {"page.SHTML", true, "unh fehler"},
        {"page.htm", false, "fopen failed"},
        {"report.txt", true, "fopen failed"},
    };
    for (const auto &c : cases) {
        use_filter(c.filter);
        // The test writes no document, so C: stands for the mapped drive with a missing file, and
        // both letters must give the same answer.
        for (const char *drive : {"Q", "C"}) {
            SCOPED_TRACE(std::string(drive) + ": " + c.file + (c.filter ? " with filter" : ""));
            Accessed a = access(std::string(drive) + ":\\docs\\" + c.file);
            EXPECT_EQ(a.rc, 104u);
            EXPECT_EQ(a.diag, c.diag);
            EXPECT_EQ(a.output_length, 21);
            EXPECT_EQ(a.fields.size(), 3u);
            EXPECT_EQ(filter_runs(), 0);
            EXPECT_TRUE(list_dir(tmp_.path()).empty());
        }
    }
}

TEST_P(PrepareTest, FilterSeesExactlyTwoMoreArguments) {
    write_file(root_ / "WEB/page.htm", kHtml);
    // The single quotes must be honoured when the command is split: "two words" has to arrive as
    // one argument.
    use_filter(true, " --mode 'two words'");
    EXPECT_EQ(content_of("C:\\WEB\\page.htm"), "FILTERED\n" + kHtml);
    auto log = filter_log();
    // One argc line and four arg lines: the two options, then the input path and the output path.
    // Fatal because the lines are indexed below.
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[0], "argc=4");
    EXPECT_EQ(log[1], "arg=--mode");
    EXPECT_EQ(log[2], "arg=two words");
    // The / operator binds tighter than +, so the path is joined first and "arg=" is put before
    // the result.
    EXPECT_EQ(log[3], "arg=" + root_ / "WEB/page.htm");
    // Only the start is compared, as the rest of the temporary path is not known to the test.
    EXPECT_EQ(log[4].rfind("arg=" + tmp_.path() + "/kvx-", 0), 0u) << log[4];
}

TEST_P(PrepareTest, NameWithShellCharactersIsFilteredAndNothingElseRuns) {
    // Run from a folder of our own: whatever an injected command would
    // create lands there.
    const std::string run_dir = tools_ / "cwd";
    make_dirs(run_dir);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(run_dir.c_str()), 0);

    // Each construct would leave a trace if a shell evaluated it: the substitutions would create
    // p1 and p2, the part after the semicolon a file beginning with p3, and an expanded $HOME
    // would change the path in the log. The name holds no slash, so it is a single file name.
    const std::string name = "a\"b$(echo 1 >p1)c`echo 2 >p2`d$HOME'e;echo 3 >p3.htm";
    write_file(root_ / ("WEB/" + name), kHtml);
    write_file(root_ / ("WEB/" + name + ".gz"), gzip_stored(kHtml));
    use_filter(true);
    std::string plain = content_of("C:\\WEB\\" + name);
    auto log = filter_log();
    std::string packed = content_of("C:\\WEB\\" + name + ".gz");
    auto log_packed = filter_log();
    auto created = list_dir(run_dir);
    // The working directory belongs to the whole process, so it is put back before the fatal check
    // below can leave the test early.
    ASSERT_EQ(chdir(cwd), 0);

    EXPECT_EQ(plain, "FILTERED\n" + kHtml);
    EXPECT_EQ(packed, "FILTERED\n" + kHtml);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0], "argc=2");
    EXPECT_EQ(log[1], "arg=" + root_ / ("WEB/" + name));
    // Only the count is compared, because for the compressed document the filter's input is a
    // temporary file.
    EXPECT_EQ(log_packed.size(), 3u);
    // GoogleTest evaluates the message only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(created.empty()) << created.front();
    EXPECT_TRUE(list_dir(tmp_.path()).empty());
}

namespace {

// Behaves as KVXTEST_LIMIT_MODE says; processes it leaves running note their
// ids in KVXTEST_PIDS.
const char kLimitFilter[] = R"(#!/bin/sh
case "$KVXTEST_LIMIT_MODE" in
  sleep) sleep 30 & echo $! >> "$KVXTEST_PIDS"; sleep 30 ;;
  endless) yes > "$2" ;;
  endless-unlimited) ulimit -f unlimited 2>/dev/null; yes > "$2" ;;
  endless-background) (yes > "$2") & echo $! >> "$KVXTEST_PIDS"; wait ;;
  ignores-xfsz) trap '' XFSZ; yes > "$2"; exit 0 ;;
  exact) head -c 100000 /dev/zero > "$2" ;;
  one-more) head -c 100001 /dev/zero > "$2" ;;
esac
)";

// True while the process runs (a zombie has ended).
bool running(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The name in parentheses may itself hold spaces or parentheses, so the last one is searched
    // for; the state letter stands two places on. In "123 (sh) S 1" the parenthesis is at 7 and
    // the S at 9. An empty text finds nothing and counts as ended.
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace

// A filter that does not end, or whose output grows past its bound, is
// killed with every process it started; the access fails saying so and
// leaves no temporary file.
TEST_P(PrepareTest, FilterPastItsLimitsIsKilledWithItsGroup) {
    const std::string script = write_file(tools_ / "limits.sh", kLimitFilter);
    const std::string pids = tools_ / "pids";
    env_.set("KVX_HTML_FILTER", "/bin/sh " + script);
    env_.set("KVX_FILTER_TIMEOUT", "1");
    // The bound is inclusive: the "exact" case writes 100000 bytes and succeeds, "one-more" writes
    // 100001 and fails.
    env_.set("KVX_FILTER_MAX_BYTES", "100000");
    env_.set("KVXTEST_PIDS", pids);
    write_file(root_ / "WEB/page.htm", kHtml);
    write_file(root_ / "WEB/page.html.gz", gzip_stored(kHtml));
    // "endless-unlimited" lifts the shell's file size limit, and "ignores-xfsz" ignores the signal
    // for exceeding it and then exits with 0, so neither that limit nor a successful exit may
    // decide the answer alone.
    struct Case {
        const char *mode;
        const char *file;
        // Return code, diagnostic text and, on success, the size, joined by spaces. With an empty
        // diagnostic, success reads "0  100000 bytes" with two spaces.
        std::string answer;
    } cases[] = {
        {"sleep", "page.htm", "104 filter timeout"},
        {"sleep", "page.html.gz", "104 filter timeout"},
        {"endless", "page.htm", "104 filter too big"},
        {"endless", "page.html.gz", "104 filter too big"},
        {"endless-unlimited", "page.htm", "104 filter too big"},
        {"endless-background", "page.htm", "104 filter too big"},
        {"ignores-xfsz", "page.htm", "104 filter too big"},
        {"exact", "page.htm", "0  100000 bytes"},
        {"one-more", "page.htm", "104 filter too big"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " on " + c.file);
        env_.set("KVXTEST_LIMIT_MODE", c.mode);
        start();
        // The script appends its ids, so those of an earlier case would otherwise be checked
        // again, perhaps after the system has given them to other processes.
        unlink(pids.c_str());
        std::string got = run_in_child([&] {
            Accessed a = access("C:\\WEB\\" + std::string(c.file));
            std::string line = std::to_string(a.rc) + " " + a.diag;
            if (a.rc == 0) {
                // The document is read and closed in the child, because the handle exists only
                // there; the parent receives just the line of text.
                line += " " + std::to_string(read_all(a.handle).size()) + " bytes";
                m_->close_doc(ctx_, a.handle);
            }
            return line;
        }, 20);
        EXPECT_EQ(got, c.answer);
        EXPECT_TRUE(list_dir(tmp_.path()).empty());
        std::istringstream left(read_file(pids));
        // Only the "sleep" and "endless-background" modes note ids; for the others there is
        // nothing to go through.
        for (pid_t pid; left >> pid;) {
            EXPECT_FALSE(running(pid)) << "process " << pid << " of the filter still runs";
            // Ends a process that should be gone, so that a failed check does not leave it running
            // beside the later cases.
            if (running(pid)) kill(pid, SIGKILL);
        }
    }
}

TEST_P(PrepareTest, ProjectFilterTurnsHtmlIntoText) {
    std::string filter = std::string(KVX_HOST_PATH);
    // Takes the folder of the host program and looks for the filter beside it: "/b/host" becomes
    // "/b/kvx-html2text".
    filter = filter.substr(0, filter.find_last_of('/')) + "/kvx-html2text";
    env_.set("KVX_HTML_FILTER", filter);
    start();
    std::string page = read_file(std::string(KVX_SOURCE_DIR) + "/tests/access/data/page.html");
    write_file(root_ / "WEB/page.html", page);
    write_file(root_ / "WEB/page.html.gz", gzip_stored(page));
    std::string expected =
        read_file(std::string(KVX_SOURCE_DIR) + "/tests/access/data/page.txt");
    // If the expected text could not be read, an empty result from the module would otherwise pass
    // as correct.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(content_of("C:\\WEB\\page.html"), expected);
    EXPECT_EQ(content_of("C:\\WEB\\page.html.gz"), expected);
}

// Each test above runs once per module, and both must give the same answers; the kind's name
// becomes part of the test name.
INSTANTIATE_TEST_SUITE_P(Modules, PrepareTest,
                         ::testing::Values(ModuleKind::server, ModuleKind::client),
                         [](const auto &info) { return std::string(kind_name(info.param)); });
