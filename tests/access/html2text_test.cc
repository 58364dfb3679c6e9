// kvx-html2text, the project's HTML filter, run as the modules run it;
// `kvxhost read`, which reads one document through a module, and
// `kvxhost groups --read`, which reads every document of a tree.
#include <sys/wait.h>

#include <cstdlib>

#include "tests/access/access_fixture.h"

using namespace kvxtest;

namespace {

// The filter is expected beside the host program: a host at /b/bin/kvxhost gives /b/bin.
std::string bin_dir() {
    std::string host = KVX_HOST_PATH;
    return host.substr(0, host.find_last_of('/'));
}

std::string data_file(const std::string &name) {
    return std::string(KVX_SOURCE_DIR) + "/tests/access/data/" + name;
}

// Runs a shell command line; its exit status, -1 when it did not exit.
int run(const std::string &command) {
    // A death by signal gives -1 here, but a command the shell cannot find gives 127, so a
    // non-zero status alone does not prove that the program ran.
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Within single quotes the shell takes characters as they stand, the backslashes of identifiers
// included. Only a quote itself has to end the quoting, be escaped and open it again: it's becomes
// 'it'\''s'.
std::string shell_quoted(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

}  // namespace

TEST(Html2Text, FixturePageBecomesItsVisibleText) {
    TempDir dir;
    std::string out = dir / "page.txt";
    ASSERT_EQ(run(shell_quoted(bin_dir() + "/kvx-html2text") + " " + shell_quoted(data_file("page.html")) +
                  " " + shell_quoted(out)),
              0);
    std::string text = read_file(out);
    EXPECT_EQ(text, read_file(data_file("page.txt")));
    // The comparison above would still pass if page.txt itself held remains of the markup; these
    // searches would not.
    for (const char *hidden : {"hidden", "alert", "font-family", "comment", "&amp;"})
        EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
}

TEST(Html2Text, FailuresExitNonZeroWithAMessage) {
    TempDir dir;
    std::string filter = shell_quoted(bin_dir() + "/kvx-html2text");
    std::string err = dir / "stderr";
    struct Case {
        std::string args;
        const char *message;
    } cases[] = {
        {shell_quoted(dir / "missing.html") + " " + shell_quoted(dir / "out.txt"), "cannot read"},
        {shell_quoted(data_file("page.html")) + " " + shell_quoted(dir / "no/such/out.txt"),
         "cannot create"},
        {shell_quoted(data_file("page.html")), "usage"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        // Each run truncates the error file, so the message found belongs to this case.
        EXPECT_NE(run(filter + " " + c.args + " 2>" + shell_quoted(err)), 0);
        EXPECT_NE(read_file(err).find(c.message), std::string::npos) << read_file(err);
        EXPECT_FALSE(file_exists(dir / "out.txt"));
    }
    // An empty page is an empty text, not a failure.
    write_file(dir / "empty.html", "");
    EXPECT_EQ(run(filter + " " + shell_quoted(dir / "empty.html") + " " + shell_quoted(dir / "e.txt")), 0);
    EXPECT_EQ(read_file(dir / "e.txt"), "");
}

TEST(ReadCommand, WritesTheContentAndReportsTheAttributes) {
    TempDir root;
    std::string content = pattern(9000, 1);
    write_file(root / "DOCS/report.txt", content);
    write_file(root / "DOCS/.kvxrc", "report.txt d word\n");
    std::string out = root / "out", err = root / "err";
    // Assignments in front of a command reach only that one host process, so the test's own
    // environment stays untouched.
    std::string env = "KVX_DRIVES=" + shell_quoted("C=" + root.path()) + " KVX_RC_FILENAME=.kvxrc ";
    for (const char *module : {KVX_SRV_PATH, KVX_CLI_PATH}) {
        SCOPED_TRACE(module);
        std::string host = env + shell_quoted(KVX_HOST_PATH) + " read --module " + shell_quoted(module) +
                           " 'C:\\DOCS\\report.txt'";
        ASSERT_EQ(run(host + " >" + shell_quoted(out) + " 2>" + shell_quoted(err)), 0) << read_file(err);
        EXPECT_EQ(read_file(out), content);
        EXPECT_NE(read_file(err).find("format 4098, code page 4946, language 4841"),
                  std::string::npos)
            << read_file(err);

        // --count does not limit the total: everything from byte 100 on, 8,900 bytes, is still
        // written.
        ASSERT_EQ(run(host + " --skip 100 --count 7 >" + shell_quoted(out) + " 2>" + shell_quoted(err)), 0);
        EXPECT_EQ(read_file(out), content.substr(100));

        EXPECT_EQ(run(env + shell_quoted(KVX_HOST_PATH) + " read --module " + shell_quoted(module) +
                      " 'C:\\DOCS\\missing.txt' >" + shell_quoted(out) + " 2>" + shell_quoted(err)),
                  1);
        EXPECT_NE(read_file(err).find("104"), std::string::npos) << read_file(err);
        EXPECT_NE(read_file(err).find("fopen failed"), std::string::npos) << read_file(err);
    }
    // Exit status 2 stands for wrong arguments, 1 above for a document that could not be read. A
    // count of 0 is refused, and 70000 would not fit the 16-bit length in which a read reports
    // what it delivered.
    EXPECT_EQ(run(shell_quoted(KVX_HOST_PATH) + " read 2>/dev/null"), 2);
    EXPECT_EQ(run(shell_quoted(KVX_HOST_PATH) + " read X --count 0 2>/dev/null"), 2);
    EXPECT_EQ(run(shell_quoted(KVX_HOST_PATH) + " read X --count 70000 2>/dev/null"), 2);
}

TEST(ReadCommand, GroupsReadReadsEveryDocumentAndSumsUp) {
    TempDir root;
    write_file(root / "DOCS/a.txt", "hello");
    write_file(root / "DOCS/SUB/b.txt", "bad settings");
    // q is no accepted language letter, so b.txt fails, while a.txt one folder up has no settings
    // file and is read with the defaults.
    write_file(root / "DOCS/SUB/.kvxrc", "* q\n");
    write_mailbox(root / "MAIL/in.rmail", {{"m1@x", "Subject: s\n\nmail body", 'e'}});
    // A folder of their own keeps the host's output files out of the tree it lists.
    TempDir logs;
    std::string out = logs / "out", err = logs / "err";
    // The client module lists the hand-written index as it stands.
    std::string command = "KVX_DRIVES=" + shell_quoted("C=" + root.path()) +
                          " KVX_RC_FILENAME=.kvxrc " + shell_quoted(KVX_HOST_PATH) +
                          " groups --tree --read --module " + shell_quoted(KVX_CLI_PATH) + " >" +
                          shell_quoted(out) + " 2>" + shell_quoted(err);
    EXPECT_EQ(run(command), 1) << read_file(err);
    std::string text = read_file(out);
    EXPECT_NE(text.find("  C:\\DOCS\\a.txt\ta.txt\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  C:\\MAIL\\in.rmail\\m1@x\t"), std::string::npos) << text;
    // The failed document counts among the three, but only delivered bytes are summed: 5 of
    // "hello" and 21 of the mail make 26, and the 12 of b.txt are left out.
    size_t summary = text.find("documents 3, bytes 26, failures 1\n");
    ASSERT_NE(summary, std::string::npos) << text;
    // Comparing up to the end of the output shows that the one failure line is the last thing
    // written.
    EXPECT_EQ(text.substr(summary),
              "documents 3, bytes 26, failures 1\n"
              "  C:\\DOCS\\SUB\\b.txt: access failed: return code 8 (Falsche Sprache)\n");
}
