// The two modules as a host sees them: exported symbols, the module table,
// LIB_INIT and LIB_END.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "tests/support/fixtures.h"
#include "tests/support/module_loader.h"

using namespace kvxtest;

namespace {

// Runs nm on the module and keeps what follows the last blank of each line, which is the symbol
// name behind address and type. If nm cannot be started the set is empty, and the comparison with
// the expected names fails rather than passing unnoticed.
std::set<std::string> defined_dynamic_symbols(const std::string &path) {
    std::set<std::string> names;
    std::string cmd = "nm -D --defined-only '" + path + "'";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return names;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        size_t sp = s.find_last_of(' ');
        names.insert(sp == std::string::npos ? s : s.substr(sp + 1));
    }
    pclose(p);
    return names;
}

struct ModuleTable {
    ModuleKind kind;
    const char *name;
    const char *description;
    std::vector<std::pair<uint32_t, std::string>> exports;
};

// The order matters, since the entries are compared with the module's own table index by index.
// Ordinals belong to one module: the client's two attribute functions shift the others, so
// LIB_INIT is 5 in the server and 6 in the client.
const ModuleTable kTables[] = {
    {ModuleKind::server, "QUORDSRV", "KVX AddON Library Services - Server",
     {{1, "LIB_CLOSE_DOC"}, {2, "LIB_ACCESS_DOC"}, {3, "LIB_END"}, {4, "LIB_LIST_DOCUMENTS"},
      {5, "LIB_INIT"}, {6, "LIB_READ_DOC_CONTENT"}, {7, "LIB_LIST_DOC_GROUPS"}}},
    {ModuleKind::client, "QUORDCLI", "KVX AddON Library Services - Client",
     {{1, "LIB_CLOSE_DOC"}, {2, "LIB_ACCESS_DOC"}, {3, "LIB_GET_DOC_ATTR_VALUES"},
      {4, "LIB_END"}, {5, "LIB_LIST_DOCUMENTS"}, {6, "LIB_INIT"},
      {7, "LIB_GET_DOC_GROUP_ATTR_VALUES"}, {8, "LIB_READ_DOC_CONTENT"},
      {9, "LIB_LIST_DOC_GROUPS"}}},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ModuleTable. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const ModuleTable &t, std::ostream *os) { *os << t.name; }

class ModuleTableTest : public ::testing::TestWithParam<ModuleTable> {};

}  // namespace

// The sets must be equal, so a helper that becomes visible by accident fails the test just as a
// missing function does.
TEST_P(ModuleTableTest, ExportsExactlyItsFunctionsAndTheModuleInfo) {
    const ModuleTable &t = GetParam();
    std::set<std::string> expected = {"LIB_MODULE_INFO"};
    for (const auto &e : t.exports) expected.insert(e.second);
    EXPECT_EQ(defined_dynamic_symbols(module_path(t.kind)), expected);
}

TEST_P(ModuleTableTest, ModuleInfoBindsEveryExportByOrdinalAndName) {
    const ModuleTable &t = GetParam();
    auto m = load_module(t.kind);
    ASSERT_NE(m->info, nullptr);
    EXPECT_STREQ(m->info->name, t.name);
    EXPECT_STREQ(m->info->description, t.description);
    // A fatal check, because the loop below indexes the module's array by the expected count.
    ASSERT_EQ(m->info->export_count, t.exports.size());
    for (size_t i = 0; i < t.exports.size(); ++i) {
        const LibExport &e = m->info->exports[i];
        EXPECT_EQ(e.ordinal, t.exports[i].first);
        EXPECT_EQ(std::string(e.name), t.exports[i].second);
        // The table entry and a lookup by name must lead to the same address, so hosts that bind
        // either way call the same function.
        EXPECT_EQ(e.function, dlsym(m->library, e.name)) << e.name;
        EXPECT_NE(e.function, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(BothModules, ModuleTableTest, ::testing::ValuesIn(kTables),
                         [](const auto &info) { return std::string(kind_name(info.param.kind)); });

class ContextTest : public ::testing::TestWithParam<ModuleKind> {};

TEST_P(ContextTest, InitBlanksTheAreaAndHandsOutAContext) {
    auto m = load_module(GetParam());
    char diag[16];
    // The area starts out filled with 'x', so the 16 blanks expected below can only come from
    // LIB_INIT.
    std::memset(diag, 'x', sizeof diag);
    void *ctx = nullptr;
    ASSERT_EQ(m->init(nullptr, nullptr, &ctx, nullptr, nullptr, diag), 0u);
    EXPECT_EQ(diag_bytes(diag), std::string(16, ' '));
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(std::string(static_cast<const char *>(ctx), 8), "LSDATA  ");
    EXPECT_EQ(m->end(ctx), 0u);
}

// This runs against the real clock, which may pass into a new minute during LIB_INIT. The time is
// therefore read before and after the call, and a stamp that fits either reading is accepted.
TEST_P(ContextTest, ContextTimestampIsTheStartOfThePreviousMinute) {
    auto m = load_module(GetParam());
    char diag[16];
    void *ctx = nullptr;
    time_t before = time(nullptr);
    ASSERT_EQ(m->init(nullptr, nullptr, &ctx, nullptr, nullptr, diag), 0u);
    time_t after = time(nullptr);
    const auto *ts = static_cast<const uint8_t *>(ctx) + 8;
    EXPECT_EQ(ts[6], 0);  // seconds
    EXPECT_EQ(ts[7], 0);  // hundredths
    // One of the two readings of the clock gives the stamp.
    bool matched = false;
    for (time_t t : {before, after}) {
        struct tm tm {};
        localtime_r(&t, &tm);
        int hour = tm.tm_hour, minute = tm.tm_min;
        // The same rule as in the module: at 14:00 the stamp is 13:59, but at 0:00 neither branch
        // applies and the time stays 0:00 on the same date.
        if (minute > 0) {
            --minute;
        } else if (hour > 0) {
            --hour;
            minute = 59;
        }
        // The whole && chain is evaluated before |= adds its result. tm_year counts from 1900 and
        // tm_mon from 0, hence the corrections.
        matched |= ts[0] * 256 + ts[1] == tm.tm_year + 1900 && ts[2] == tm.tm_mon + 1 &&
                   ts[3] == tm.tm_mday && ts[4] == hour && ts[5] == minute;
    }
    EXPECT_TRUE(matched);
    m->end(ctx);
}

TEST_P(ContextTest, EndOfNullContextReturnsZero) {
    auto m = load_module(GetParam());
    EXPECT_EQ(m->end(nullptr), 0u);
}

INSTANTIATE_TEST_SUITE_P(BothModules, ContextTest,
                         ::testing::Values(ModuleKind::server, ModuleKind::client),
                         [](const auto &info) { return std::string(kind_name(info.param)); });
