// The benchmark's host side: module loading and the host's call sequences.
#include "bench/host.h"

#include <dlfcn.h>

#include <cstring>

namespace kvxbench {

namespace {

// Loads a module, binds its exports and plays a host's calls against it, copying out what comes
// back in reused buffers. start() must succeed before the list and read methods run, because they
// call through the pointers and the context it fills in. Both list methods repeat one request,
// first as LIB_REQ_FIRST and then as LIB_REQ_NEXT, while the module answers LIB_RC_MORE, and walk
// each reply field by field. They share output_, so a reply must be used up before the next call
// overwrites it.
constexpr uint16_t kFidDid = 106;
constexpr uint16_t kFidDgid = 107;
constexpr uint16_t kFidDocTitle = 415;
constexpr uint16_t kFidDtmr = 1101;
constexpr uint8_t kFieldType = 193;

// dlsym knows names only, so the type of the member passed as `out` must agree with the module's
// real signature. A missing name leaves null in *out and gives false.
template <class T>
bool bind(void *library, const char *name, T *out) {
    *out = reinterpret_cast<T>(dlsym(library, name));
    return *out != nullptr;
}

// The diagnostic area need not end in a NUL, so its 16 bytes are taken by count. "NOT BUILT"
// followed by seven blanks has its last other character at index 8 and is cut to 9 characters.
std::string trimmed(const char *area) {
    std::string s(area, 16);
    // The explicit count of 2 keeps the NUL in the set; read as a C string, the set would end
    // there and hold only the blank.
    size_t end = s.find_last_not_of(" \0", std::string::npos, 2);
    s.resize(end == std::string::npos ? 0 : end + 1);
    size_t nul = s.find('\0');
    if (nul != std::string::npos) s.resize(nul);
    return s;
}

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

std::string Outcome::text() const {
    return "rc " + std::to_string(rc) + (diag.empty() ? "" : " " + diag);
}

// LL counts its own two bytes, the id and the type as well as the data. Eight data bytes under id
// 1101 give 00 0D 04 4D C1 and then the data. `length` must not exceed 65530, or LL no longer fits
// its two bytes.
void put_text_field(std::vector<uint8_t> *out, uint16_t id, const void *data, size_t length) {
    size_t ll = length + 5;
    out->push_back(static_cast<uint8_t>(ll >> 8));
    out->push_back(static_cast<uint8_t>(ll));
    out->push_back(static_cast<uint8_t>(id >> 8));
    out->push_back(static_cast<uint8_t>(id));
    out->push_back(kFieldType);
    const auto *bytes = static_cast<const uint8_t *>(data);
    out->insert(out->end(), bytes, bytes + length);
}

Host::~Host() {
    // LIB_END is code inside the library, so it has to run before dlclose unmaps it.
    if (context_ && end_) end_(context_);
    if (library_) dlclose(library_);
}

bool Host::start(const std::string &module_path, std::string *error) {
    // RTLD_NOW makes an unresolved function fail here, with a message, and not in the middle of a
    // measured call.
    library_ = dlopen(module_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library_) {
        *error = std::string("dlopen: ") + dlerror();
        return false;
    }
    // The chain stops at the first missing name and leaves the later pointers null. The library
    // stays open after a failure until the destructor closes it.
    bool bound = bind(library_, "LIB_INIT", &init_) && bind(library_, "LIB_END", &end_) &&
                 bind(library_, "LIB_LIST_DOCUMENTS", &list_documents_) &&
                 bind(library_, "LIB_LIST_DOC_GROUPS", &list_doc_groups_) &&
                 bind(library_, "LIB_ACCESS_DOC", &access_doc_) &&
                 bind(library_, "LIB_READ_DOC_CONTENT", &read_doc_content_) &&
                 bind(library_, "LIB_CLOSE_DOC", &close_doc_);
    if (!bound) {
        *error = "a LIB_* export is missing";
        return false;
    }
    char diag[16];
    uint32_t rc = init_(nullptr, nullptr, &context_, nullptr, nullptr, diag);
    if (rc != LIB_RC_OK) {
        *error = "LIB_INIT " + Outcome{rc, trimmed(diag)}.text();
        return false;
    }
    return true;
}

ListResult Host::list_documents(const std::string &group, const ListOptions &options) {
    ListResult result;
    std::vector<uint8_t> request;
    put_text_field(&request, kFidDgid, group.data(), group.size());
    if (options.filter) {
        // The year comes first, big-endian: 0x07B2 is 1970.
        const uint8_t since[8] = {0x07, 0xB2, 1, 1, 0, 0, 0, 0};  // 1970-01-01 00:00:00
        put_text_field(&request, kFidDtmr, since, sizeof since);
    }
    output_.resize(options.capacity);
    void *continuation = nullptr;
    char diag[16];
    uint32_t type = LIB_REQ_FIRST;
    for (;;) {
        uint32_t length = 0;
        uint32_t rc = list_documents_(context_, static_cast<uint32_t>(request.size()),
                                      request.data(), options.capacity, type, &continuation,
                                      &length, output_.data(), diag);
        ++result.calls;
        // Count (and perhaps keep) the entries: each starts with its FID_DID.
        for (uint32_t at = 0; at + 5 <= length;) {
            uint16_t ll = be16(&output_[at]);
            // A field is at least its 5 header bytes long. An LL of 0 would leave `at` where it is
            // and loop forever, and an LL reaching past `length` would read beyond the reply.
            if (ll < 5 || at + ll > length) break;
            uint16_t fid = be16(&output_[at + 2]);
            if (fid == kFidDid) {
                ++result.entries;
                if (options.collect_ids) {
                    result.ids.emplace_back(reinterpret_cast<const char *>(&output_[at + 5]),
                                            ll - 5);
                    // An empty title goes in with each id, so both vectors keep the same length
                    // and index even when an entry has no title field. A title that follows then
                    // fills the last slot.
                    result.titles.emplace_back();
                }
            } else if (fid == kFidDocTitle && options.collect_ids && !result.titles.empty()) {
                result.titles.back().assign(reinterpret_cast<const char *>(&output_[at + 5]),
                                            ll - 5);
            }
            at += ll;
        }
        // The reply has been walked before the code is looked at, so entries delivered along with
        // a final or failing code still count.
        if (rc != LIB_RC_MORE) {
            result.outcome = {rc, rc == LIB_RC_OK || rc == LIB_RC_NONE ? "" : trimmed(diag)};
            return result;
        }
        // Only reached when the list goes on, so a list that fits one reply gets no LIB_REQ_CLOSE.
        // The closing call is not added to `calls`, and its code becomes the outcome.
        if (options.first_call_only) {
            uint32_t close_length = 0;
            uint32_t crc = list_documents_(context_, 0, nullptr, options.capacity, LIB_REQ_CLOSE,
                                           &continuation, &close_length, output_.data(), diag);
            result.outcome = {crc, crc == LIB_RC_OK ? "" : trimmed(diag)};
            return result;
        }
        type = LIB_REQ_NEXT;
    }
}

Outcome Host::list_groups(const std::string &group, std::vector<std::string> *groups) {
    // The request is the group's identifier itself; four FF bytes ask for the drives.
    std::string request = group.empty() ? std::string(4, '\xFF') : group;
    output_.resize(65536);
    void *continuation = nullptr;
    char diag[16];
    uint32_t type = LIB_REQ_FIRST;
    for (;;) {
        uint32_t length = 0;
        uint32_t rc = list_doc_groups_(context_, static_cast<uint32_t>(request.size()),
                                       request.data(), static_cast<uint32_t>(output_.size()), type,
                                       &continuation, &length, output_.data(), diag);
        for (uint32_t at = 0; at + 5 <= length;) {
            uint16_t ll = be16(&output_[at]);
            if (ll < 5 || at + ll > length) break;
            // Names are appended without clearing *groups, and those gathered before a failing
            // call stay there.
            groups->emplace_back(reinterpret_cast<const char *>(&output_[at + 5]), ll - 5);
            at += ll;
        }
        if (rc != LIB_RC_MORE)
            return {rc, rc == LIB_RC_OK || rc == LIB_RC_NONE ? "" : trimmed(diag)};
        type = LIB_REQ_NEXT;
    }
}

Outcome Host::read_document(const std::string &id, uint32_t read_count, uint64_t *bytes,
                            std::string *content) {
    *bytes = 0;
    if (content) content->clear();
    uint8_t fields[64];
    uint16_t fields_length = 0;
    void *handle = nullptr;
    char diag[16];
    uint32_t rc = access_doc_(context_, static_cast<uint32_t>(id.size()), id.data(),
                              &fields_length, fields, &handle, diag);
    if (rc != LIB_RC_OK) return {rc, trimmed(diag)};
    // The buffer only grows, so later documents read with the same or a smaller count cause no
    // allocation.
    if (piece_.size() < read_count) piece_.resize(read_count);
    for (;;) {
        uint16_t delivered = 0;
        rc = read_doc_content_(context_, handle, 0, read_count, &delivered, piece_.data(), diag);
        *bytes += delivered;
        if (content) content->append(reinterpret_cast<const char *>(piece_.data()), delivered);
        // LIB_RC_END_OF_CONTENT also leaves the loop here, after the bytes that came with it were
        // added.
        if (rc != LIB_RC_OK) break;
    }
    Outcome outcome{rc, rc == LIB_RC_END_OF_CONTENT ? "" : trimmed(diag)};
    close_doc_(context_, handle);
    // Reaching the end is the normal finish of a read, so callers see it as LIB_RC_OK; other codes
    // pass through with their text.
    if (rc == LIB_RC_END_OF_CONTENT) outcome.rc = LIB_RC_OK;
    return outcome;
}

}  // namespace kvxbench
