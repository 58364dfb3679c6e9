// kvxhost search: the search client. It runs the FTS5 query on the crawl
// database (ranked by bm25, with a short snippet), then asks the client
// module for the name, location and date of all hits in one
// LIB_GET_DOC_ATTR_VALUES request, continued until every hit is answered,
// and prints them. A hit whose document is gone is shown as such.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "host/cli.h"
#include "host/clock.h"
#include "host/commands.h"
#include "host/db.h"
#include "host/json.h"
#include "host/module.h"
#include "host/walk.h"

namespace kvxhost {

namespace {

const char kSearchHelp[] =
    "usage: kvxhost search --db FILE QUERY... [--limit N] [--json] [--capacity N]\n"
    "                      [--module PATH]\n\n"
    "Searches the database that 'kvxhost crawl' wrote. QUERY is an FTS5 query\n"
    "(words, \"a phrase\", prefix*, AND, OR, NOT, title:word); several QUERY\n"
    "arguments are joined with blanks. The best hits by bm25 come first; for each\n"
    "the client module tells its name, location and date (ISO local time), and a\n"
    "snippet shows the matching words in [brackets]. A hit whose document no\n"
    "longer exists is shown as gone.\n\n"
    "  --limit N      at most N hits (default 10)\n"
    "  --json         one JSON object a line: id, title, name, location, date,\n"
    "                 snippet, score (higher is better), status (found,\n"
    "                 not found, error) and gone\n"
    "  --capacity N   output buffer of each attribute call in bytes (default 65536)\n"
    "  --module PATH  the module to load (default: the client module beside kvxhost)\n\n"
    "Exit status: 0 done (also with no hits), 1 the attribute request failed,\n"
    "2 bad usage or query, or the module or the database cannot be opened.\n";

// A document field in an answer has one of three identifiers, 106, 1021 or 1024, and take_answers
// turns that into the hit's status. Requests name their documents with 106.
constexpr uint16_t kFidDid = 106;
constexpr uint16_t kFidAttrValue = 460;
constexpr uint16_t kFidDocNotFound = 1021;
constexpr uint16_t kFidDocError = 1024;
constexpr uint16_t kFidAtid = 1301;
constexpr size_t kMaxInput = 0xFFFF;  // the input length is a 16-bit number
constexpr size_t kMaxIdentifier = 260;  // longer ones the module refuses

// A hit starts as unasked and stays so when its identifier cannot be sent or no answer matches it.
enum class Status { unasked, found, not_found, error };

struct Hit {
    SearchHit db;
    Status status = Status::unasked;
    std::string name;
    std::string location;
    std::string date;  // ISO local time
};

// Writes a two-byte length, a two-byte identifier, both high byte first, the byte 193 and the
// data. The length counts its own five-byte header: "NM" under 1301 becomes 00 07 05 15 C1 and the
// two letters. Data must not exceed 65530 bytes, or the length no longer fits.
void append_field(std::string *out, uint16_t id, const std::string &data) {
    size_t ll = data.size() + 5;
    *out += static_cast<char>(ll >> 8 & 0xFF);
    *out += static_cast<char>(ll & 0xFF);
    *out += static_cast<char>(id >> 8);
    *out += static_cast<char>(id & 0xFF);
    *out += static_cast<char>(193);
    *out += data;
}

// The answers of one call's output, each matched to the next hit that is
// waiting for it: the module answers in the order of the request.
void take_answers(const uint8_t *buf, uint32_t len, std::vector<Hit *> &asked, size_t *next) {
    // These two start afresh with each output, while the position in `asked` is kept by the caller
    // across continued calls.
    std::string attribute;
    Hit *current = nullptr;
    for (uint32_t p = 0; p + 5 <= len;) {
        uint32_t ll = static_cast<uint32_t>(buf[p] << 8 | buf[p + 1]);
        // A length below 5 would make the data size wrap around, and one past the end would read
        // outside the output. Either ends the parse, and what was taken before it is kept.
        if (ll < 5 || p + ll > len) break;
        uint16_t fid = static_cast<uint16_t>(buf[p + 2] << 8 | buf[p + 3]);
        std::string data(reinterpret_cast<const char *>(buf + p + 5), ll - 5);
        p += ll;
        if (fid == kFidDid || fid == kFidDocNotFound || fid == kFidDocError) {
            // Cleared first, so that values following a document that does not match the waiting
            // hit are dropped instead of being written to the previous hit.
            current = nullptr;
            if (*next < asked.size() && asked[*next]->db.id == data) {
                current = asked[(*next)++];
                current->status = fid == kFidDid           ? Status::found
                                  : fid == kFidDocNotFound ? Status::not_found
                                                           : Status::error;
            }
        } else if (fid == kFidAtid) {
            // Remembered because the value comes in a field of its own that does not say which
            // attribute it belongs to.
            attribute = data;
        } else if (fid == kFidAttrValue && current) {
            if (attribute == "NM") {
                if (!data.empty() && data.back() == '\0') data.pop_back();
                current->name = data;
            } else if (attribute == "LO") {
                current->location = data;
            } else if (attribute == "DT" && data.size() == 8) {
                // timestamp_iso gets a bare pointer without a length, so only data of exactly 8
                // bytes is passed on; otherwise the date stays empty.
                current->date = timestamp_iso(reinterpret_cast<const uint8_t *>(data.data()));
            }
        }
    }
}

// One LIB_GET_DOC_ATTR_VALUES request for `asked`, continued to its end.
bool ask(Module &m, std::vector<Hit *> &asked, uint32_t capacity, CallError *err) {
    std::string input;
    // The request carries exactly four attribute identifiers; the answer is
    // always name, location and date.
    for (const char *atid : {"NM", "LO", "DT", "NM"}) append_field(&input, kFidAtid, atid);
    // The order of `asked` must be the order of the request, since take_answers matches by
    // position as well as by identifier.
    for (const Hit *h : asked) append_field(&input, kFidDid, h->db.id);
    std::vector<uint8_t> buf(capacity);
    // The first call starts with a null continuation; each later one hands back what the module
    // stored there, with the same input and LIB_REQ_NEXT.
    void *cont = nullptr;
    uint32_t type = LIB_REQ_FIRST;
    size_t next = 0;
    for (;;) {
        uint32_t len = 0;
        char diag[16];
        uint32_t rc = m.get_doc_attr_values(m.context, static_cast<uint32_t>(input.size()),
                                            input.data(), capacity, type, &cont, &len,
                                            buf.data(), diag);
        // Answers are taken before the return code is judged, so those delivered with a failing
        // call still count. The smaller of the two lengths keeps the parse inside the buffer.
        take_answers(buf.data(), std::min<uint32_t>(len, capacity), asked, &next);
        if (rc == LIB_RC_MORE) {
            type = LIB_REQ_NEXT;
            continue;
        }
        if (rc == LIB_RC_OK) return true;
        err->code = rc;
        err->text = diag_text(diag);
        return false;
    }
}

// Every hit whose identifier the module can take, in as few requests as the
// 16-bit input length allows (one, for any ordinary number of hits).
bool ask_attributes(Module &m, std::vector<Hit> &hits, uint32_t capacity, CallError *err) {
    std::vector<Hit *> batch;
    // The four attribute fields take 5 + 2 bytes each, 28 in all. With identifiers of 260 bytes,
    // 265 as fields, 247 fit: 28 + 247 * 265 = 65483, and one more would pass 65535. This must
    // agree with what ask builds.
    size_t bytes = 4 * 7;
    bool ok = true;
    auto flush = [&] {
        // After a failure the remaining batches are dropped without a call, so err keeps the first
        // error and their hits stay unasked.
        if (!batch.empty() && ok) ok = ask(m, batch, capacity, err);
        batch.clear();
        bytes = 4 * 7;
    };
    for (Hit &h : hits) {
        // Such a hit is still printed, only without attributes.
        if (h.db.id.empty() || h.db.id.size() > kMaxIdentifier) continue;
        if (bytes + h.db.id.size() + 5 > kMaxInput) flush();
        // The batch points into `hits`, so the vector must not grow or shrink until the last
        // flush.
        batch.push_back(&h);
        bytes += h.db.id.size() + 5;
    }
    flush();
    return ok;
}

const char *status_text(Status s) {
    switch (s) {
    case Status::found: return "found";
    case Status::not_found: return "not found";
    case Status::error: return "error";
    // Leaves the switch for the return below it, so an unasked hit is called "unknown".
    case Status::unasked: break;
    }
    return "unknown";
}

// A snippet for display: line breaks, tabs and runs of blanks become one blank.
std::string one_line(const std::string &s) {
    // Blanks at the start are dropped, but a run at the end leaves one: " a \t b\n" becomes "a b
    // ".
    std::string out;
    for (char c : s) {
        bool blank = c == '\n' || c == '\r' || c == '\t' || c == ' ';
        if (!blank)
            out += c;
        else if (!out.empty() && out.back() != ' ')
            out += ' ';
    }
    return out;
}

void print_hit(size_t rank, const Hit &h, bool json) {
    if (json) {
        JsonObject o;
        o.add("rank", static_cast<uint64_t>(rank)).add("id", h.db.id).add("title", h.db.title);
        // Null tells a hit without attributes from a found one whose value is empty, and every
        // object has the same members.
        if (h.status == Status::found)
            o.add("name", h.name).add("location", h.location).add("date", h.date);
        else
            o.add_null("name").add_null("location").add_null("date");
        // An error counts as gone too, as in the text output; an unasked hit does not.
        o.add("snippet", one_line(h.db.snippet))
            .add("score", h.db.score)
            .add("status", status_text(h.status))
            .add("gone", h.status == Status::not_found || h.status == Status::error);
        std::printf("%s\n", o.str().c_str());
        return;
    }
    switch (h.status) {
    case Status::found:
        std::printf("%zu. %s  %s  %s  (score %.3f)\n", rank, h.name.c_str(),
                    h.location.c_str(), h.date.c_str(), h.db.score);
        break;
    case Status::not_found:
        std::printf("%zu. %s  (gone: the document no longer exists; score %.3f)\n", rank,
                    h.db.id.c_str(), h.db.score);
        break;
    case Status::error:
        std::printf("%zu. %s  (gone: the document cannot be looked up; score %.3f)\n", rank,
                    h.db.id.c_str(), h.db.score);
        break;
    case Status::unasked:
        std::printf("%zu. %s  (no attributes; score %.3f)\n", rank, h.db.id.c_str(),
                    h.db.score);
        break;
    }
    std::printf("   %s\n", one_line(h.db.snippet).c_str());
}

}  // namespace

int run_search(const std::vector<std::string> &argv) {
    Args args(argv);
    if (args.flag("--help")) {
        std::fputs(kSearchHelp, stdout);
        return kExitOk;
    }
    bool json = args.flag("--json");
    std::string error;
    uint64_t limit = 10, capacity = 65536;
    if (!args.number("--limit", &limit, &error) || !args.number("--capacity", &capacity, &error))
        return usage_error("search", error);
    if (limit == 0 || limit > 100000)
        return usage_error("search", "--limit must be between 1 and 100000");
    // The upper limit is the largest 32-bit number, so the cast for ask_attributes keeps the
    // value.
    if (capacity < 1024 || capacity > 0xFFFFFFFFull)
        return usage_error("search", "--capacity must be between 1024 and 4294967295");
    std::string db_path;
    if (!args.option("--db", &db_path) || db_path.empty())
        return usage_error("search", "--db FILE is required");
    std::string module_path = default_module_path(false);
    args.option("--module", &module_path);
    if (!args.unknown_option().empty())
        return usage_error("search", "unknown option " + args.unknown_option());
    std::string query;
    for (const auto &word : args.rest()) query += (query.empty() ? "" : " ") + word;
    if (query.empty()) return usage_error("search", "give a QUERY");

    struct stat st {};
    // Tested ahead of open so that a missing file gets the advice to crawl first, not a general
    // database error.
    if (stat(db_path.c_str(), &st) != 0) {
        std::fprintf(stderr, "kvxhost search: no database %s (run 'kvxhost crawl --db %s' "
                     "first)\n", db_path.c_str(), db_path.c_str());
        return kExitUsage;
    }
    Database db;
    if (!db.open(db_path, false, &error)) {
        std::fprintf(stderr, "kvxhost search: cannot open the database %s: %s\n",
                     db_path.c_str(), error.c_str());
        return kExitUsage;
    }
    Module m;
    if (!load_module(module_path, &m, &error) || !start_module(&m, &error)) {
        std::fprintf(stderr, "kvxhost search: %s\n", error.c_str());
        return kExitUsage;
    }
    // A module can load and start without this function, so it is tested before ask would call
    // through it.
    if (!m.get_doc_attr_values) {
        std::fprintf(stderr, "kvxhost search: %s does not answer attribute requests "
                     "(use the client module)\n", module_path.c_str());
        return kExitUsage;
    }

    std::vector<SearchHit> found;
    if (!db.search(query, static_cast<int64_t>(limit), &found, &error)) {
        std::fprintf(stderr, "kvxhost search: the query '%s' cannot be run: %s\n",
                     query.c_str(), error.c_str());
        return kExitUsage;
    }
    // Sized once, so the pointers ask_attributes collects stay valid. The results are moved out of
    // `found`, which is not used again.
    std::vector<Hit> hits(found.size());
    for (size_t i = 0; i < found.size(); ++i) hits[i].db = std::move(found[i]);

    int status = kExitOk;
    CallError err;
    if (!hits.empty() && !ask_attributes(m, hits, static_cast<uint32_t>(capacity), &err)) {
        std::fprintf(stderr, "kvxhost search: LIB_GET_DOC_ATTR_VALUES failed: %s\n",
                     err.describe().c_str());
        status = kExitFailures;
    }
    // Hits are printed even when the attribute request failed; the exit status and stderr tell of
    // the failure.
    for (size_t i = 0; i < hits.size(); ++i) print_hit(i + 1, hits[i], json);
    // With --json nothing is printed, so that stdout holds nothing but objects.
    if (hits.empty() && !json) std::printf("no hits\n");
    return status;
}

}  // namespace kvxhost
