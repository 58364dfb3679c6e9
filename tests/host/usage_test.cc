// kvxhost's command line as an administrator meets it: --help on stdout with
// exit status 0, every kind of bad usage on stderr with the usage text and
// exit status 2, nothing on stdout.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/host_run.h"

namespace {

// Runs kvxhost once per table row and checks how the answer is divided between exit status, stdout
// and stderr. A row's status picks the stream that is searched, stdout for 0 and stderr otherwise,
// and the other stream has to stay empty. All needles have to occur in the searched stream, while
// a non-empty absent text must not, which shows that the usage text printed after an error stops
// before that paragraph of the full help.
struct UsageCase {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> needles;  // on stdout for 0, else on stderr
    std::string absent = "";           // a later paragraph of the help, not on stderr
};

TEST(KvxhostUsage, HelpGoesToStdoutAndBadUsageToStderrWithTheUsageText) {
    // The needle with a newline in its middle also fixes the order on stderr: the error line is
    // directly followed by the usage line.
    const std::vector<UsageCase> cases = {
        {{}, 2, {"kvxhost: no COMMAND given", "usage: kvxhost COMMAND", "  crawl "}},
        {{"nosuch"}, 2, {"unknown command 'nosuch'", "usage: kvxhost COMMAND"}},
        {{"--bogus"}, 2, {"unknown option --bogus", "usage: kvxhost COMMAND"}},
        {{"--help"}, 0, {"usage: kvxhost COMMAND", "  docs "}},
        {{"-h"}, 0, {"usage: kvxhost COMMAND"}},
        {{"docs", "--help"}, 0, {"usage: kvxhost docs GROUP", "--since TIME"}},
        {{"docs", "C:\\x\\", "--bogus"},
         2,
         {"kvxhost docs: unknown option --bogus\nusage: kvxhost docs GROUP",
          "Try 'kvxhost docs --help'."},
         "--since TIME   only documents"},
        {{"docs"}, 2, {"give exactly one GROUP", "usage: kvxhost docs GROUP"}},
        {{"read", "--count", "0", "C:\\x"}, 2, {"--count must be", "usage: kvxhost read DOCID"}},
        {{"attrs", "--capacity", "many", "C:\\x"},
         2,
         {"--capacity needs a number", "usage: kvxhost attrs DOCID"}},
        {{"groups", "a", "b"},
         2,
         {"give at most one GROUP", "usage: kvxhost groups [GROUP]", "[--module PATH]"},
         "--tree         walk"},
        {{"index"}, 2, {"usage: kvxhost index MAILBOX"}},
        {{"crawl"}, 2, {"--db PATH is required", "usage: kvxhost crawl --db PATH"}},
        {{"search", "--db", "/nonexistent.db"}, 2, {"usage: kvxhost search --db PATH"}},
    };
    for (const auto &c : cases) {
        kvxtest::RunResult r = kvxtest::kvxhost(c.args);
        // The row without arguments has no args[0] that could name it in a failure message.
        std::string shown = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_FALSE(r.timed_out) << shown;
        EXPECT_EQ(r.status, c.status) << shown << "\n" << r.out << r.err;
        const std::string &where = c.status == 0 ? r.out : r.err;
        EXPECT_EQ(c.status == 0 ? r.err : r.out, "") << shown;
        for (const auto &n : c.needles)
            EXPECT_NE(where.find(n), std::string::npos) << n << "\n" << where;
        // An empty text would be found at position 0, so rows without one have to skip this check.
        if (!c.absent.empty()) {
            EXPECT_EQ(where.find(c.absent), std::string::npos) << where;
        }
    }
}

}  // namespace
