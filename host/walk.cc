// Group and document listing through the continuation protocol.
#include "host/walk.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace kvxhost {

std::string CallError::describe() const {
    std::string s = "return code " + std::to_string(code);
    if (!text.empty()) s += " (" + text + ")";
    return s;
}

bool list_groups(Module &m, const std::string &group, uint32_t capacity,
                 std::vector<std::string> *out, CallError *err) {
    static const uint8_t drives[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    const void *input = group.empty() ? static_cast<const void *>(drives) : group.data();
    uint32_t input_length = group.empty() ? 4 : static_cast<uint32_t>(group.size());
    std::vector<uint8_t> buf(capacity ? capacity : 1);
    void *cont = nullptr;
    uint32_t type = LIB_REQ_FIRST;
    for (;;) {
        uint32_t len = 0;
        char diag[16];
        uint32_t rc = m.list_doc_groups(m.context, input_length, input, capacity, type, &cont,
                                        &len, buf.data(), diag);
        for (uint32_t p = 0; p + 5 <= len;) {
            uint32_t ll = static_cast<uint32_t>(buf[p] << 8 | buf[p + 1]);
            if (ll < 5 || p + ll > len) break;
            out->emplace_back(reinterpret_cast<const char *>(&buf[p + 5]), ll - 5);
            p += ll;
        }
        if (rc == LIB_RC_MORE) {
            type = LIB_REQ_NEXT;
            continue;
        }
        if (rc == LIB_RC_OK || rc == LIB_RC_NONE) return true;
        err->code = rc;
        err->text = diag_text(diag);
        return false;
    }
}

namespace {

void append_field(std::string *out, uint16_t id, const void *data, size_t n) {
    size_t ll = n + 5;
    *out += static_cast<char>(ll >> 8 & 0xFF);
    *out += static_cast<char>(ll & 0xFF);
    *out += static_cast<char>(id >> 8);
    *out += static_cast<char>(id & 0xFF);
    *out += static_cast<char>(193);
    out->append(static_cast<const char *>(data), n);
}

constexpr uint16_t kFidDid = 106;
constexpr uint16_t kFidDgid = 107;
constexpr uint16_t kFidTitle = 415;
constexpr uint16_t kFidDtmr = 1101;
constexpr uint16_t kFidModified = 1102;

}  // namespace

bool list_documents(Module &m, const std::string &group, const uint8_t *since,
                    uint32_t capacity, const std::function<void(const DocumentEntry &)> &each,
                    CallError *err) {
    std::string request;
    append_field(&request, kFidDgid, group.data(), group.size());
    if (since) append_field(&request, kFidDtmr, since, 8);
    std::vector<uint8_t> buf(capacity ? capacity : 1);
    void *cont = nullptr;
    uint32_t type = LIB_REQ_FIRST;
    for (;;) {
        uint32_t len = 0;
        char diag[16];
        uint32_t rc = m.list_documents(m.context, static_cast<uint32_t>(request.size()),
                                       request.data(), capacity, type, &cont, &len, buf.data(),
                                       diag);
        // An entry begins with its FID_DID; the fields after it belong to it.
        DocumentEntry entry;
        bool open = false;
        for (uint32_t p = 0; p + 5 <= len;) {
            uint32_t ll = static_cast<uint32_t>(buf[p] << 8 | buf[p + 1]);
            if (ll < 5 || p + ll > len) break;
            uint16_t id = static_cast<uint16_t>(buf[p + 2] << 8 | buf[p + 3]);
            const char *data = reinterpret_cast<const char *>(&buf[p + 5]);
            if (id == kFidDid) {
                if (open) each(entry);
                entry = DocumentEntry{};
                entry.id.assign(data, ll - 5);
                open = true;
            } else if (id == kFidTitle) {
                entry.title.assign(data, ll - 5);
            } else if (id == kFidModified && ll == 13) {
                entry.has_modified = true;
                std::copy(data, data + 8, entry.modified);
            }
            p += ll;
        }
        if (open) each(entry);
        if (rc == LIB_RC_MORE) {
            type = LIB_REQ_NEXT;
            continue;
        }
        if (rc == LIB_RC_OK || rc == LIB_RC_NONE) return true;
        err->code = rc;
        err->text = diag_text(diag);
        return false;
    }
}

std::string format_timestamp(const uint8_t *ts) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02u",
                  static_cast<unsigned>(ts[0] << 8 | ts[1]), ts[2], ts[3], ts[4], ts[5], ts[6]);
    return buf;
}

std::string document_line(const DocumentEntry &e) {
    std::string line = e.id + "\t" + e.title;
    if (e.has_modified) line += "\t" + format_timestamp(e.modified);
    return line;
}

}  // namespace kvxhost
