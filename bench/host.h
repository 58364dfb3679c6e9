// The benchmark's host side: loads a built module with dlopen as the indexer
// does, starts it with LIB_INIT, and drives the list, access, read and close
// exports the way a host walks groups and reads documents.
//
// One Host per process; the modules serve one call at a time, and so does this.
#ifndef KVX_BENCH_HOST_H
#define KVX_BENCH_HOST_H

#include <cstdint>
#include <string>
#include <vector>

#include "kvxlib.h"

namespace kvxbench {

using ListFn = uint32_t (*)(void *, uint32_t, const void *, uint32_t, uint32_t, void **,
                            uint32_t *, void *, char *);

// What one list walk or document read ended with.
struct Outcome {
    uint32_t rc = 0;
    std::string diag;  // the diagnostic text, blanks trimmed
    bool ok() const { return rc == LIB_RC_OK || rc == LIB_RC_NONE; }
    std::string text() const;  // "rc 8 NOT BUILT"
};

struct ListOptions {
    uint32_t capacity = 4096;    // output buffer of every call
    bool filter = false;         // send FID_DTMR (1970-01-01, lists everything)
    bool collect_ids = false;    // keep every FID_DID (and its FID_DOC_TITLE)
    bool first_call_only = false;  // LIB_REQ_FIRST, then LIB_REQ_CLOSE if the list goes on
};

struct ListResult {
    Outcome outcome;
    uint64_t entries = 0;
    uint64_t calls = 0;
    std::vector<std::string> ids;
    std::vector<std::string> titles;  // beside ids
};

class Host {
public:
    Host() = default;
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;
    ~Host();

    // dlopen + bind + LIB_INIT; false with *error set.
    bool start(const std::string &module_path, std::string *error);

    ListResult list_documents(const std::string &group, const ListOptions &options);
    // The groups below `group` ("" for the drives), into *groups.
    Outcome list_groups(const std::string &group, std::vector<std::string> *groups);

    // LIB_ACCESS_DOC, LIB_READ_DOC_CONTENT in `read_count` pieces up to the end
    // of the content, LIB_CLOSE_DOC. `*bytes` gets what was delivered, and
    // `content`, when given, the bytes themselves.
    Outcome read_document(const std::string &id, uint32_t read_count, uint64_t *bytes,
                          std::string *content = nullptr);

private:
    void *library_ = nullptr;
    void *context_ = nullptr;
    decltype(&LIB_INIT) init_ = nullptr;
    decltype(&LIB_END) end_ = nullptr;
    ListFn list_documents_ = nullptr;
    ListFn list_doc_groups_ = nullptr;
    decltype(&LIB_ACCESS_DOC) access_doc_ = nullptr;
    decltype(&LIB_READ_DOC_CONTENT) read_doc_content_ = nullptr;
    decltype(&LIB_CLOSE_DOC) close_doc_ = nullptr;
    std::vector<uint8_t> output_;
    std::vector<uint8_t> piece_;
};

// The field layout of the structured-field buffers: LL and id big-endian,
// type 193, then the data.
void put_text_field(std::vector<uint8_t> *out, uint16_t id, const void *data, size_t length);

}  // namespace kvxbench

#endif
