// Reading documents through a module as the indexer does: LIB_ACCESS_DOC,
// LIB_READ_DOC_CONTENT until the end of the content, LIB_CLOSE_DOC, one
// document at a time. Defined in cmd_read.cc.
#ifndef KVX_HOST_READ_H
#define KVX_HOST_READ_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "host/module.h"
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
};

// Accesses `id`, reads it to its end (`skip` for the first read call, `count`
// for every call) writing the content to `sink` when it is not null, and
// closes it.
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
