// Language detection: which lines the two word patterns match, ASCII word
// rules under any host locale, the prefilter against running the patterns on
// every line, and the decision from the counts.
#include <gtest/gtest.h>

#include <locale.h>
#include <regex.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "mailindex/language.h"
#include "tests/support/fixtures.h"

namespace {

struct HitCase {
    const char *line;
    bool german;
    bool english;
};

const HitCase kHits[] = {
    {"Das ist es", true, false},  // one line, however many words
    {"THE END", false, true},     // case is folded
    {"the cat and die Katze", true, true},
    {"these dies", false, false},  // whole words only
    {"Subject: Die Katze", true, false},
    {"If it is", false, true},
    {"der_ is_ 1is is1", false, false},  // digits and '_' are word characters
    {"(der) is.", true, true},
    {"", false, false},
    {"\xc3\xa4" "es\xc3\xa4", true, false},  // bytes above 0x7F are no word characters
    {"s\xc3\xbc\xc3\x9f" "es", true, false},
    {"gro\xc3\x9f" "es", true, false},
    {"\tthe\r", false, true},
    {"D\xc3\x84S", false, false},
};

// Sets the process locale (LC_ALL) while it lives.
class GlobalLocale {
public:
    explicit GlobalLocale(const char *name) {
        const char *now = setlocale(LC_ALL, nullptr);
        saved_ = now ? now : "C";
        ok_ = setlocale(LC_ALL, name) != nullptr;
    }
    ~GlobalLocale() { setlocale(LC_ALL, saved_.c_str()); }
    bool ok() const { return ok_; }

private:
    std::string saved_;
    bool ok_;
};

const char *utf8_locale() {
    for (const char *name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
        locale_t l = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(0));
        if (l != static_cast<locale_t>(0)) {
            freelocale(l);
            return name;
        }
    }
    return nullptr;
}

}  // namespace

TEST(Language, PatternsMatchWholeAsciiWordsInAnyCase) {
    kvx::LanguageDetector d;
    ASSERT_TRUE(d.compile());
    for (const auto &c : kHits) {
        SCOPED_TRACE(c.line);
        kvx::LanguageHits h = d.match(c.line);
        EXPECT_EQ(h.german, c.german);
        EXPECT_EQ(h.english, c.english);
        h = d.match_every_line(c.line);
        EXPECT_EQ(h.german, c.german);
        EXPECT_EQ(h.english, c.english);
    }
}

TEST(Language, WordRulesStayAsciiUnderAUtf8Locale) {
    const char *name = utf8_locale();
    if (!name) GTEST_SKIP() << "no UTF-8 locale installed";
    GlobalLocale global(name);
    ASSERT_TRUE(global.ok());
    // Under this locale the C library itself takes "ß" for a letter, so a
    // pattern compiled and run in it finds no word "es" in "süßes".
    regex_t re;
    ASSERT_EQ(regcomp(&re, kvx::kGermanPattern, REG_ICASE | REG_NEWLINE | REG_NOSUB), 0);
    EXPECT_NE(regexec(&re, "s\xc3\xbc\xc3\x9f" "es", 0, nullptr, 0), 0);
    regfree(&re);

    kvx::LanguageDetector d;
    ASSERT_TRUE(d.compile());
    for (const auto &c : kHits) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(d.match(c.line).german, c.german);
        EXPECT_EQ(d.match(c.line).english, c.english);
        EXPECT_EQ(d.match_every_line(c.line).german, c.german);
    }
    // The caller's locale is in force again after every call.
    EXPECT_EQ(uselocale(static_cast<locale_t>(0)), LC_GLOBAL_LOCALE);
    EXPECT_STREQ(setlocale(LC_ALL, nullptr), name);

    // Also a locale the caller installed for its thread alone.
    locale_t mine = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(0));
    ASSERT_NE(mine, static_cast<locale_t>(0));
    locale_t before = uselocale(mine);
    kvx::LanguageDetector d2;
    ASSERT_TRUE(d2.compile());
    EXPECT_TRUE(d2.match("gro\xc3\x9f" "es").german);
    EXPECT_EQ(uselocale(static_cast<locale_t>(0)), mine);
    uselocale(before);
    freelocale(mine);
}

TEST(Language, PrefilterGivesTheCountsOfRunningThePatternsOnEveryLine) {
    kvx::LanguageDetector d;
    ASSERT_TRUE(d.compile());
    const char *pieces[] = {"der", "DAS", "Die", "eS", "ist", "the", "If", "IT", "is", "these",
                            "dies", "_", "1", "x", "ß", "\xc3", "\xa4", "\xff", "\x80", " ",
                            " ", "\t", "\r", ".", ",", "-", "'", "<", "\x1f", "\x0c", "isT",
                            "thee", "e", "s", "i", "t", "d", "a", "r", "h", "f"};
    std::mt19937 rng(7);
    std::vector<std::string> lines;
    for (int i = 0; i < 20000; ++i) {
        std::string line;
        int n = static_cast<int>(rng() % 12);
        for (int j = 0; j < n; ++j) line += pieces[rng() % (sizeof pieces / sizeof *pieces)];
        lines.push_back(line);
    }
    // And real text: the Babyl fixture's lines.
    std::istringstream real(kvxtest::read_file(std::string(KVX_SOURCE_DIR) +
                                               "/tests/mailindex/data/babyl.rmail"));
    for (std::string line; std::getline(real, line);) lines.push_back(line);
    lines.push_back("Es ist nicht so, dass die Katze der Maus das K\xc3\xa4se gibt; it is the end.");

    auto count = [&](bool every) {
        long g = 0, e = 0;
        for (const auto &l : lines) {
            kvx::LanguageHits h = every ? d.match_every_line(l.c_str()) : d.match(l.c_str());
            g += h.german;
            e += h.english;
        }
        return std::make_pair(g, e);
    };
    auto filtered = count(false);
    EXPECT_EQ(filtered, count(true));
    EXPECT_GT(filtered.first, 1000);  // both kinds of line are well represented
    EXPECT_LT(filtered.first, 19000);
    if (const char *name = utf8_locale()) {
        GlobalLocale global(name);
        EXPECT_EQ(count(false), filtered);
        EXPECT_EQ(count(true), filtered);
    }
}

TEST(Language, DecisionFromTheLineCounts) {
    struct Case {
        long german, english;
        char language;
    } cases[] = {{3, 3, 'e'}, {4, 3, 'd'}, {0, 2, 'e'}, {2, 0, 'd'}, {0, 0, '?'}, {1, 1, 'e'}};
    for (const auto &c : cases) {
        EXPECT_EQ(kvx::decide_language(c.german, c.english), c.language)
            << c.german << " " << c.english;
    }
}
