// The call frame's internals: diagnostics, fields, timestamps, configuration,
// drive map, the context clock rule and the directory search.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "frame/config.h"
#include "frame/diag.h"
#include "frame/fields.h"
#include "frame/find.h"
#include "frame/timestamp.h"
#include "kvxlib.h"
#include "tests/support/fault_platform.h"
#include "tests/support/fixtures.h"

using namespace kvxtest;

namespace {

// The explicit length keeps embedded zero bytes, which field headers and timestamps contain; a
// plain C string conversion would stop at the first one.
std::string bytes(const uint8_t *p, size_t n) { return std::string(reinterpret_cast<const char *>(p), n); }

}  // namespace

// The text is 13 characters, so one NUL goes to offset 13 and the two blanks from blank_diagnostic
// survive at 14 and 15. The expected string needs its explicit length of 16 because of the NUL
// inside it.
TEST(Diagnostic, ShortTextGetsOneNulAndKeepsTheBlanksBehindIt) {
    char area[16];
    kvx::blank_diagnostic(area);
    kvx::set_diagnostic(area, "LSD ALLOC ERR");
    EXPECT_EQ(diag_bytes(area), std::string("LSD ALLOC ERR\0  ", 16));
}

// At 16 characters or more there is no room for a NUL, so the area is not a C string.
// "DGLH_ALLOC_ERROR" fills it exactly; the other two lose their tail, the formatted number
// included: "DosFindClose =  6" has 17 characters and the 6 is dropped.
TEST(Diagnostic, LongTextsAreCutAtSixteenWithoutTerminator) {
    struct Case {
        const char *format;
        int value;
        const char *expected;
    } cases[] = {
        {"DGLH_ALLOC_ERROR", 0, "DGLH_ALLOC_ERROR"},
        {"DosFindFirst/Next %d", 3, "DosFindFirst/Nex"},
        {"DosFindClose =  %i", 6, "DosFindClose =  "},
    };
    for (const auto &c : cases) {
        // The area under test is bytes 2 to 17 of the guard, so byte 18 is the first one behind it
        // and would catch a terminator written past the end.
        char guard[20];
        std::memset(guard, '#', sizeof guard);
        kvx::blank_diagnostic(guard + 2);
        kvx::set_diagnostic(guard + 2, c.format, c.value);
        EXPECT_EQ(std::string(guard + 2, 16), c.expected);
        EXPECT_EQ(guard[0], '#');
        EXPECT_EQ(guard[18], '#');  // nothing beyond the 16 bytes
    }
}

// A field is a 5-byte header plus its data, so two data bytes need 7. With 6 left the call returns
// 0 and moves neither cursor nor count. The length 0x0007 counts the header too, then come the id
// 0x0074, the type 0xC1 (193) and the value 4841 as 0x12 0xE9, high byte first whatever the host's
// byte order.
TEST(PutField, WritesWhenItFitsExactlyAndNothingWhenItDoesNot) {
    uint8_t buf[16];
    std::memset(buf, 0xAA, sizeof buf);
    uint8_t *cursor = buf;
    uint32_t remaining = 6;
    uint16_t v = 4841;
    EXPECT_EQ(kvx::put_field(&remaining, &cursor, kvx::FID_LANGUAGE, 193, 2, &v), 0);
    EXPECT_EQ(cursor, buf);
    EXPECT_EQ(remaining, 6u);
    EXPECT_EQ(buf[0], 0xAA);
    remaining = 7;
    EXPECT_EQ(kvx::put_field(&remaining, &cursor, kvx::FID_LANGUAGE, 193, 2, &v), 1);
    EXPECT_EQ(remaining, 0u);
    EXPECT_EQ(cursor, buf + 7);
    EXPECT_EQ(bytes(buf, 7), std::string("\x00\x07\x00\x74\xC1\x12\xE9", 7));
}

TEST(PutField, TextFieldsAreCopiedAsTheyAre) {
    uint8_t buf[16];
    uint8_t *cursor = buf;
    uint32_t remaining = sizeof buf;
    ASSERT_EQ(kvx::put_field(&remaining, &cursor, kvx::FID_DGID, 193, 3, "C:\\"), 1);
    // The literal is split after \xC1 because a hex escape takes in as many hex digits as follow,
    // and the C of "C:" is one.
    EXPECT_EQ(bytes(buf, 8), std::string("\x00\x08\x00\x6B\xC1" "C:\\", 8));
}

// The 16-bit length includes the 5 header bytes, so 65530 data bytes give 65535, the largest value
// that can be coded, and 65531 would give 65536. The buffer has 70000 bytes, so the refusal comes
// from the length and not from lack of room.
TEST(PutField, RefusesDataThatCannotBeCoded) {
    std::vector<uint8_t> buf(70000), data(65535, 'd');
    uint8_t *cursor = buf.data();
    uint32_t remaining = static_cast<uint32_t>(buf.size());
    EXPECT_EQ(kvx::put_field(&remaining, &cursor, kvx::FID_DID, 193, 65531, data.data()), 0);
    EXPECT_EQ(kvx::put_field(&remaining, &cursor, kvx::FID_DID, 193, 65530, data.data()), 1);
}

// A field is taken when its id, type and, unless kAnyLength is given, its data length match.
// Truncated headers, lengths that run past the input and fields without data are refused with 0.
TEST(GetField, ChecksInOrderAndStepsOverAMatch) {
    struct Case {
        std::string input;
        uint16_t id;
        uint16_t expected_length;
        int result;
    } cases[] = {
        {field(kvx::FID_DGID, "C:\\"), kvx::FID_DGID, kvx::kAnyLength, 1},
        {field(kvx::FID_DGID, ""), kvx::FID_DGID, kvx::kAnyLength, 0},      // LL 5, no data
        {field(kvx::FID_DTMR, std::string(7, 'x')), kvx::FID_DTMR, 8, 0},
        {field(kvx::FID_DTMR, std::string(9, 'x')), kvx::FID_DTMR, 8, 0},
        {field(kvx::FID_DTMR, std::string(8, 'x')), kvx::FID_DTMR, 8, 1},
        {field(kvx::FID_DID, "a"), kvx::FID_DGID, kvx::kAnyLength, 0},      // other id
        {field(kvx::FID_DGID, "a", 0x40), kvx::FID_DGID, kvx::kAnyLength, 0},  // other type
        {std::string("\x00\x09\x00\x6B", 4), kvx::FID_DGID, kvx::kAnyLength, 0},  // 4 bytes left
        {std::string("\x00\x09\x00\x6B\xC1" "ab", 7), kvx::FID_DGID, kvx::kAnyLength, 0},  // LL > rest
        {std::string("\x00\x03\x00\x6B\xC1", 5), kvx::FID_DGID, kvx::kAnyLength, 0},  // LL < 5
    };
    // Each input holds a single field, so a match must use up the whole input. A refusal leaves
    // cursor and count as they were, which lets a caller try another id at the same place.
    for (const auto &c : cases) {
        const auto *start = reinterpret_cast<const uint8_t *>(c.input.data());
        const uint8_t *cursor = start;
        uint32_t remaining = static_cast<uint32_t>(c.input.size());
        EXPECT_EQ(kvx::get_field(&remaining, &cursor, c.id, 193, c.expected_length), c.result);
        if (c.result) {
            EXPECT_EQ(cursor, start + c.input.size());
            EXPECT_EQ(remaining, 0u);
        } else {
            EXPECT_EQ(cursor, start);
            EXPECT_EQ(remaining, c.input.size());
        }
    }
}

// The eight bytes are the year, high byte first, then month, day, hour, minute, second and a zero:
// 1999 is 0x07CF and 58 is 0x3A. An odd second goes down by one, so 1 becomes 0 and 59 becomes 58,
// never up into the next minute.
TEST(Timestamp, FileTimeRoundsSecondsDownToEven) {
    auto t = kvx::file_time_to_timestamp({1999, 12, 31, 23, 59, 58});
    EXPECT_EQ(bytes(t.data(), 8), std::string("\x07\xCF\x0C\x1F\x17\x3B\x3A\x00", 8));
    auto u = kvx::file_time_to_timestamp({2026, 1, 2, 0, 0, 1});
    EXPECT_EQ(u[6], 0);
    auto w = kvx::file_time_to_timestamp({1970, 1, 1, 0, 0, 59});
    EXPECT_EQ(w[0] * 256 + w[1], 1970);  // no 1980 floor
    EXPECT_EQ(w[6], 58);
}

// The years are 2047 and 2048. With the low byte stored first, 0xFF would compare above 0x00 and
// the earlier year would come out as the later one.
TEST(Timestamp, ByteOrderIsTimeOrder) {
    auto a = kvx::make_timestamp(0x07FF, 1, 1, 0, 0, 0);  // low byte 0xFF
    auto b = kvx::make_timestamp(0x0800, 1, 1, 0, 0, 0);  // low byte 0x00, later year
    EXPECT_LT(kvx::compare_timestamps(a.data(), b.data()), 0);
}

// The seconds are dropped and one minute is taken off, borrowing from the hour when the minute is
// 0: 10:00:30 gives 9:59. In the first minute of a day there is no hour to borrow from, so the
// stamp stays at 0:00 of the same date.
TEST(ContextClock, StampIsTheStartOfTheMinuteBefore) {
    struct Case {
        kvx::LocalTime now;
        int hour, minute;
    } cases[] = {
        {{2026, 12, 20, 14, 37, 12}, 14, 36},
        {{2026, 12, 20, 10, 0, 30}, 9, 59},
        {{2026, 12, 20, 0, 0, 45}, 0, 0},  // the date is not moved back
        {{2026, 12, 20, 8, 0, 5}, 7, 59},
        {{2026, 12, 20, 23, 59, 59}, 23, 58},
    };
    for (const auto &c : cases) {
        FaultPlatform fp;
        fp.set_clock(c.now);
        void *ctx = nullptr;
        char diag[16];
        ASSERT_EQ(LIB_INIT(nullptr, nullptr, &ctx, nullptr, nullptr, diag), 0u);
        // The stamp lies at offset 8 of the context, behind its 8-byte mark.
        const auto *ts = static_cast<const uint8_t *>(ctx) + 8;
        EXPECT_EQ(bytes(ts, 8), timestamp(2026, 12, 20, c.hour, c.minute, 0))
            << c.now.hour << ":" << c.now.minute << ":" << c.now.second;
        LIB_END(ctx);
    }
}

// The first LIB_INIT loads "first" into the shared configuration. The second fails on its
// allocation, and finding "first" still there afterwards proves that the allocation comes before
// the environment is read.
TEST(ContextAllocation, FailureWritesTheTextAndLeavesTheHandleAlone) {
    EnvGuard env;
    env.set("KVX_RC_FILENAME", "first");
    void *ctx = nullptr;
    char diag[16];
    ASSERT_EQ(LIB_INIT(nullptr, nullptr, &ctx, nullptr, nullptr, diag), 0u);
    LIB_END(ctx);
    env.set("KVX_RC_FILENAME", "second");
    FaultPlatform fp;
    fp.fail(Op::allocate, 1, ENOMEM);
    // A marker value that is compared but never dereferenced; it shows that a failed LIB_INIT does
    // not even set the caller's handle to null.
    void *untouched = reinterpret_cast<void *>(0x1234);
    EXPECT_EQ(LIB_INIT(nullptr, nullptr, &untouched, nullptr, nullptr, diag), 8u);
    EXPECT_EQ(diag_bytes(diag), std::string("LSD ALLOC ERR\0  ", 16));
    EXPECT_EQ(untouched, reinterpret_cast<void *>(0x1234));
    EXPECT_STREQ(kvx::configuration().rc_filename, "first");  // configuration not read
}

TEST(Configuration, ValuesAreCutAt259AndUnsetEqualsEmpty) {
    EnvGuard env;
    env.set("KVX_IGNORE_EXT", std::string(300, 'x'));
    env.set("KVX_HTML_FILTER", "");
    env.set("KVX_RC_FILENAME", std::nullopt);
    kvx::read_configuration();
    EXPECT_EQ(std::strlen(kvx::configuration().ignore_ext), 259u);
    EXPECT_STREQ(kvx::configuration().html_filter, "");
    EXPECT_STREQ(kvx::configuration().rc_filename, "");
}

// The timeout is given in seconds and kept in milliseconds, so "5" becomes 5000, while the byte
// limit is kept unscaled. A sign, fraction, suffix or blank rejects the whole value instead of
// using its leading digits. Leading zeros do not mean octal: "0100" is 100. Numbers too large to
// hold are capped, at 100 years of 366 days and at 2^60 bytes, and do not fall back to the
// defaults.
TEST(Configuration, FilterLimitsTakePositiveWholeNumbersElseTheDefaults) {
    constexpr int64_t kMinute = 60 * 1000, kDefaultBytes = int64_t{256} << 20;
    struct Case {
        std::optional<std::string> timeout, max_bytes;
        int64_t timeout_ms, bytes;
    } cases[] = {
        {std::nullopt, std::nullopt, kMinute, kDefaultBytes},
        {"", "", kMinute, kDefaultBytes},
        {"5", "1000", 5000, 1000},
        {"0", "0", kMinute, kDefaultBytes},
        {"-3", "-1", kMinute, kDefaultBytes},
        {"1.5", "10k", kMinute, kDefaultBytes},
        {" 7", "12 ", kMinute, kDefaultBytes},
        {"007", "0100", 7000, 100},
        {"99999999999999999999999", "99999999999999999999999", int64_t{100} * 366 * 24 * 3600 * 1000,
         int64_t{1} << 60},
    };
    EnvGuard env;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.timeout.value_or("<unset>") + " / " + c.max_bytes.value_or("<unset>"));
        env.set("KVX_FILTER_TIMEOUT", c.timeout);
        env.set("KVX_FILTER_MAX_BYTES", c.max_bytes);
        kvx::read_configuration();
        EXPECT_EQ(kvx::configuration().filter_timeout_ms, c.timeout_ms);
        EXPECT_EQ(kvx::configuration().filter_max_bytes, c.bytes);
    }
}

// The configuration belongs to the process and not to a context: the second LIB_INIT replaces what
// the first one read, even while context a is still open.
TEST(Configuration, LaterInitChangesTheValuesForEarlierContexts) {
    EnvGuard env;
    env.set("KVX_HTML_FILTER", "one");
    void *a = nullptr, *b = nullptr;
    char diag[16];
    ASSERT_EQ(LIB_INIT(nullptr, nullptr, &a, nullptr, nullptr, diag), 0u);
    env.set("KVX_HTML_FILTER", "two --flag");
    ASSERT_EQ(LIB_INIT(nullptr, nullptr, &b, nullptr, nullptr, diag), 0u);
    EXPECT_STREQ(kvx::configuration().html_filter, "two --flag");
    LIB_END(a);
    LIB_END(b);
    EXPECT_STREQ(kvx::configuration().html_filter, "two --flag");  // LIB_END keeps it
}

TEST(DriveMap, ParsesEntriesAndMapsIdentifiers) {
    TempDir d;
    make_dirs(d / "c");
    make_dirs(d / "e");
    // Drive C appears twice, first in lower case; the path lookup below shows that letters match
    // in either case and that the later entry wins. "junk", the empty entry and "Q=" must not stop
    // the parsing of their neighbours.
    std::string value = "c=" + d / "old" + ";A=/;junk;E=" + d / "e" + ";C=" + d / "c" + ";;Q=";
    kvx::load_drive_map(value.c_str());
    EXPECT_EQ(kvx::query_drive('C'), 0);
    EXPECT_EQ(kvx::query_drive('E'), 0);
    EXPECT_NE(kvx::query_drive('A'), 0);  // only C to Z count
    EXPECT_NE(kvx::query_drive('Q'), 0);  // malformed: passed by
    EXPECT_NE(kvx::query_drive('D'), 0);
    std::string path;
    // The translation works on the text: the drive prefix is replaced, backslashes become slashes
    // and the case of the names is kept. MAIL need not exist. A name without a drive letter stays
    // relative, and an unmapped drive fails.
    ASSERT_TRUE(kvx::identifier_to_path("c:\\MAIL\\inbox.rmail", &path));
    EXPECT_EQ(path, d / "c" + "/MAIL/inbox.rmail");
    EXPECT_FALSE(kvx::identifier_to_path("D:\\x", &path));
    ASSERT_TRUE(kvx::identifier_to_path("sub\\file.txt", &path));
    EXPECT_EQ(path, "sub/file.txt");

    // A null value drops the earlier entries and maps C alone to "/". The root's own slash must
    // not be doubled, so C:\tmp is /tmp.
    kvx::load_drive_map(nullptr);
    EXPECT_EQ(kvx::query_drive('C'), 0);
    EXPECT_NE(kvx::query_drive('E'), 0);
    ASSERT_TRUE(kvx::identifier_to_path("C:\\tmp", &path));
    EXPECT_EQ(path, "/tmp");
}

// Drive C is mapped to a fresh temporary folder for each test. The map is shared by the process,
// so TearDown puts the default back; otherwise later tests would look into a folder that is gone.
class FindTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string v = "C=" + dir_.path();
        kvx::load_drive_map(v.c_str());
    }
    void TearDown() override { kvx::load_drive_map(nullptr); }
    // Runs a search to its end and marks folders with a trailing slash. The code that ended the
    // loop goes to last, so a caller can tell a normal end (kFindNoMore) from a failure.
    std::vector<std::string> names(const char *pattern, uint32_t mask, int *last = nullptr) {
        std::vector<std::string> out;
        kvx::FindSearch *s = nullptr;
        kvx::FindEntry e;
        int rc = kvx::find_first(pattern, mask, true, &s, &e);
        while (rc == 0) {
            out.push_back(e.name + ((e.attributes & kvx::kAttrFolder) ? "/" : ""));
            rc = kvx::find_next(s, &e);
        }
        // The handle is still null if find_first did not open a search.
        if (s) kvx::find_close(s);
        if (last) *last = rc;
        return out;
    }
    TempDir dir_;
};

TEST_F(FindTest, ReturnsFilesAndFoldersButNoSystemEntries) {
    write_file(dir_ / "d/a.txt", "a");
    write_file(dir_ / "d/.hidden", "h");
    make_dirs(dir_ / "d/sub");
    symlink((dir_ / "d/a.txt").c_str(), (dir_ / "d/link").c_str());
    symlink((dir_ / "d/missing").c_str(), (dir_ / "d/broken").c_str());
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sp = dir_ / "d/sock";
    // A socket path that does not fit sun_path is not bound. The expected lists hold either way,
    // because the socket must not appear in them.
    if (sp.size() < sizeof addr.sun_path) {
        std::strcpy(addr.sun_path, sp.c_str());
        bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    }
    int last = 0;
    auto files = names("C:\\d\\*", kvx::kMaskFiles, &last);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{".hidden", "a.txt", "link"}));
    EXPECT_EQ(last, kvx::kFindNoMore);
    // kMaskFolders adds folders to the files and does not select folders alone. The two dot
    // entries are checked before sorting because they must come first in the search order; after
    // sorting, "../" precedes "./" since '.' is below '/'.
    auto all = names("C:\\d\\*", kvx::kMaskFolders);
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[0], "./");
    EXPECT_EQ(all[1], "../");
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<std::string>{"../", "./", ".hidden", "a.txt", "link", "sub/"}));
    close(sock);
}

// 2 means that the folder exists but the name in it does not. 3 means that the folder itself
// cannot be reached: it is missing, it is really a file, or its drive is not mapped.
TEST_F(FindTest, ResultNumbers) {
    write_file(dir_ / "f.txt", "x");
    struct Case {
        const char *pattern;
        int result;
    } cases[] = {
        {"C:\\f.txt", 0},
        {"C:\\nope.txt", 2},
        {"C:\\nodir\\nope.txt", 3},
        {"C:\\nodir\\*", 3},
        {"C:\\f.txt\\*", 3},
        {"Z:\\*", 3},
    };
    for (const auto &c : cases) {
        kvx::FindSearch *s = nullptr;
        kvx::FindEntry e;
        EXPECT_EQ(kvx::find_first(c.pattern, kvx::kMaskFiles, false, &s, &e), c.result)
            << c.pattern;
        if (s) {
            EXPECT_EQ(kvx::find_close(s), 0);
        }
    }
}

TEST_F(FindTest, EntryTimeIsTheLocalModificationTimeRoundedToEven) {
    EnvGuard env;
    env.set("TZ", "UTC");
    // localtime_r is not required to reread TZ, so tzset follows each change of the variable.
    tzset();
    write_file(dir_ / "t.txt", "x");
    set_mtime(dir_ / "t.txt", 946684799);  // 1999-12-31 23:59:59 UTC
    kvx::FindSearch *s = nullptr;
    kvx::FindEntry e;
    ASSERT_EQ(kvx::find_first("C:\\t.txt", kvx::kMaskFiles, true, &s, &e), 0);
    kvx::find_close(s);
    auto ts = kvx::file_time_to_timestamp(e.write_time);
    EXPECT_EQ(bytes(ts.data(), 8), std::string("\x07\xCF\x0C\x1F\x17\x3B\x3A\x00", 8));
    env.set("TZ", std::nullopt);
    tzset();
}
