// Language detection: which lines the two word patterns match, ASCII word
// rules under any host locale, the prefilter against running the patterns on
// every line, and the decision from the counts.
#include <gtest/gtest.h>

#include <locale.h>
#include <regex.h>

#include <algorithm>
#include <cctype>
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

namespace {

// The word check written plainly: the line up to its first NUL, its maximal
// runs of ASCII word characters, the first that is a word of each language.
kvx::WordStarts plain_first_words(const std::string &line) {
    static const std::vector<std::string> german = {"der", "das", "die", "es", "ist"};
    static const std::vector<std::string> english = {"the", "if", "it", "is"};
    const size_t end = std::min(line.find('\0'), line.size());
    kvx::WordStarts w{end, end, end};
    auto word_byte = [](unsigned char c) { return std::isalnum(c) && c < 0x80 ? true : c == '_'; };
    for (size_t i = 0; i < end;) {
        if (!word_byte(static_cast<unsigned char>(line[i]))) {
            ++i;
            continue;
        }
        size_t start = i;
        std::string run;
        while (i < end && word_byte(static_cast<unsigned char>(line[i])))
            run += static_cast<char>(std::tolower(static_cast<unsigned char>(line[i++])));
        for (const auto &g : german)
            if (run == g && w.german == end) w.german = start;
        for (const auto &e : english)
            if (run == e && w.english == end) w.english = start;
    }
    return w;
}

std::string describe(const kvx::WordStarts &w) {
    return std::to_string(w.german) + "/" + std::to_string(w.english) + "/" +
           std::to_string(w.end);
}

}  // namespace

// The word check looks at 64 bytes at a time: words across the edge of two
// blocks, at the very start and end of a line, behind a NUL (which ends the
// line for the patterns), and a line whose words are both found before a NUL
// further on.
TEST(Language, WordCheckFindsTheFirstWordOfEachLanguage) {
    const std::string pad62(62, ' '), pad63(63, 'x'), pad64(64, ' ');
    struct Case {
        std::string line;
        size_t german, english, end;
    } cases[] = {
        {"", 0, 0, 0},
        {"es", 0, 2, 2},
        {"IT", 2, 0, 2},
        {"xes it", 6, 4, 6},
        {"the der", 4, 0, 7},
        {"thee dies ist", 10, 13, 13},
        {pad62 + "der", 62, 65, 65},                  // across the edge
        {pad62 + " it", 65, 63, 65},                  // from the block's last byte
        {pad62 + "is" + pad64, 128, 62, 128},          // ends at the edge
        {pad63 + " it", 66, 64, 66},                   // a long run up to the edge
        {pad63 + "es", 65, 65, 65},                    // a run of 65 bytes
        {pad64 + pad64 + "die", 128, 131, 131},
        {std::string("the\0der", 7), 3, 0, 3},       // the patterns stop at NUL
        {std::string("\0the"), 0, 0, 0},
        {pad62 + std::string("i\0s"), 63, 63, 63},   // NUL inside a would-be word
        {"die the" + pad64 + std::string("\0 xx", 4), 0, 4, 71},
        {pad64 + "the " + std::string(200, 'z') + " es", 269, 64, 271},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.line));
        const kvx::WordStarts want{c.german, c.english, c.end};
        EXPECT_EQ(describe(plain_first_words(c.line)), describe(want));
        EXPECT_EQ(describe(kvx::first_words(c.line.data(), c.line.size())), describe(want));
        EXPECT_EQ(describe(kvx::first_words_by_table(c.line.data(), c.line.size())),
                  describe(want));
    }
}

// Long random lines of words, separators, bytes above 0x7F and NUL bytes:
// both forms of the word check give the plain one's answer (reading only
// the line's own bytes), and the detector's answer for a line with its
// length is that of running both patterns on it as a C string.
TEST(Language, WordCheckAndPatternsAgreeOnLongLinesWithNulBytes) {
    kvx::LanguageDetector d;
    ASSERT_TRUE(d.compile());
    const char *pieces[] = {"der", "DAS", "Die", "eS", "ist", "the", "If", "IT", "is", "thex",
                            "_d", "1", "xy", "\xc3\xa4", "\xff", " ", "  ", "\t", ".", "-",
                            "i", "t", "e", "s", "d", "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"};
    std::mt19937 rng(11);
    for (int i = 0; i < 20000; ++i) {
        std::string line;
        const int n = static_cast<int>(rng() % 90);
        for (int j = 0; j < n; ++j) {
            if (rng() % 200 == 0) line += '\0';
            line += pieces[rng() % (sizeof pieces / sizeof *pieces)];
        }
        SCOPED_TRACE(::testing::PrintToString(line));
        const std::string want = describe(plain_first_words(line));
        const std::vector<char> exact(line.begin(), line.end());
        ASSERT_EQ(describe(kvx::first_words(exact.data(), exact.size())), want);
        ASSERT_EQ(describe(kvx::first_words_by_table(exact.data(), exact.size())), want);
        // The line as the builder's buffer holds it: its bytes and a NUL.
        std::vector<char> held(line.begin(), line.end());
        held.push_back('\0');
        kvx::LanguageHits fast = d.match(held.data(), line.size());
        kvx::LanguageHits full = d.match_every_line(line.c_str());
        ASSERT_EQ(fast.german, full.german);
        ASSERT_EQ(fast.english, full.english);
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
