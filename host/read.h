// Reading documents through a module as the indexer does: LIB_ACCESS_DOC,
// LIB_READ_DOC_CONTENT until the end of the content, LIB_CLOSE_DOC. Used by
// `kvxhost read`, `kvxhost groups --read` and the search page. A reading
// holds the module's document turn from its access to its close and takes a
// call turn for each call (host/shared_module.h), so other threads' calls
// that open no document may come between its calls.
#ifndef KVX_HOST_READ_H
#define KVX_HOST_READ_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/module.h"
#include "host/shared_module.h"
#include "host/walk.h"

namespace kvxhost {

constexpr uint32_t kDefaultReadCount = 4000;

// The outcome of reading one document.
struct DocumentRead {
    bool ok = false;
    const char *stage = "";  // "access" or "read" when it failed
    CallError error;
    bool has_attributes = false;  // the access wrote its three fields
    uint16_t format = 0, code_page = 0, language = 0;
    uint64_t bytes = 0;  // content bytes delivered
    bool stopped = false;    // the sink ended the reading before the content's end
    bool timed_out = false;  // no turn at the module came before the deadline (see stage)
};

struct ReadOptions {
    uint32_t skip = 0;                   // bytes skipped by the first read call
    uint32_t count = kDefaultReadCount;  // bytes asked for by every read call
    // Takes the content piece by piece; returning false ends the reading
    // there (ok and stopped). Empty: the content is read and dropped.
    std::function<bool(std::string_view)> sink;
    // The document turn and the turn of each call are waited for until then
    // at the latest; a document accessed is closed whatever the time.
    std::optional<std::chrono::steady_clock::time_point> deadline;
};

// Accesses `id`, reads it to its end or until the sink stops, and closes it.
DocumentRead read_document(SharedModule &m, const std::string &id, const ReadOptions &options);

// The same on a module of this thread alone, writing the content to `sink`
// when it is not null.
DocumentRead read_document(Module &m, const std::string &id, uint32_t skip, uint32_t count,
                           std::FILE *sink);

// "format 14, code page 4946, language 6011"
std::string describe_attributes(const DocumentRead &r);

// Totals of a walk that reads every document.
struct ReadSummary {
    uint64_t documents = 0;
    uint64_t bytes = 0;
    std::vector<std::pair<std::string, std::string>> failures;  // identifier, description

    void add(const std::string &id, const DocumentRead &r);
    // "documents N, bytes N, failures N" and a line per failure.
    void print(std::FILE *out) const;
};

}  // namespace kvxhost

#endif
