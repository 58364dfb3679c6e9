// LIB_GET_DOC_ATTR_VALUES requests and the reading of their answers.
#include "host/attrs_request.h"

#include <string_view>
#include <utility>

#include "host/fields.h"

namespace kvxhost {

namespace {

constexpr size_t kMaxInput = 0xFFFF;  // the input length is a 16-bit number
constexpr size_t kFieldHeader = 5;
constexpr size_t kAtidBytes = 4 * 7;  // the four FID_ATID fields
constexpr size_t kMaxCarried = kMaxInput - kAtidBytes - kFieldHeader;

// Why `id` cannot be asked for; empty when it can.
std::string unaskable(const std::string &id) {
    if (id.size() > kMaxCarried)
        return "identifier of " + std::to_string(id.size()) + " bytes; a request carries at most " +
               std::to_string(kMaxCarried);
    if (id.find('\0') != std::string::npos) return "identifier holds a NUL byte";
    return "";
}

// One request for the answers[0, count) still unasked, continued to its end.
// The module answers in the order of the request, so each answer goes to the
// next of them that is waiting for it.
bool ask_once(Module &m, AttrAnswer *answers, size_t count, uint32_t capacity, CallError *err) {
    std::string input;
    // The request carries exactly four attribute identifiers; the answer is
    // always name, location and date.
    for (const char *atid : {"NM", "LO", "DT", "NM"})
        append_field(&input, kvx::FID_ATID, atid);
    for (size_t i = 0; i < count; ++i)
        if (answers[i].status == AttrStatus::unasked)
            append_field(&input, kvx::FID_DID, answers[i].id);
    size_t waiting = 0;
    CallError call;
    uint32_t rc = walk_list(
        m.get_doc_attr_values, m, input, capacity,
        [&](const uint8_t *buf, uint32_t len) {
            // Every answer arrives whole within one call's output.
            std::string_view attribute;
            AttrAnswer *current = nullptr;
            for_each_field(buf, len, [&](uint16_t fid, std::string_view data) {
                if (fid == kvx::FID_DID || fid == kvx::FID_DOC_NOT_FOUND ||
                    fid == kvx::FID_DOC_ERROR) {
                    current = nullptr;
                    while (waiting < count && answers[waiting].status != AttrStatus::unasked)
                        ++waiting;
                    if (waiting < count && answers[waiting].id == data) {
                        current = &answers[waiting++];
                        current->status = fid == kvx::FID_DID ? AttrStatus::found
                                          : fid == kvx::FID_DOC_NOT_FOUND ? AttrStatus::not_found
                                                                          : AttrStatus::error;
                    }
                } else if (fid == kvx::FID_ATID) {
                    attribute = data;
                } else if (fid == kvx::FID_ATTR_VALUE && current) {
                    if (attribute == "NM") {
                        if (!data.empty() && data.back() == '\0') data.remove_suffix(1);
                        current->name = data;
                    } else if (attribute == "LO") {
                        current->location = data;
                    } else if (attribute == "DT") {
                        current->date = data;
                    }
                }
            });
        },
        &call);
    if (rc == LIB_RC_OK) return true;
    *err = call;
    return false;
}

}  // namespace

bool ask_attributes(Module &m, const std::vector<std::string> &ids, size_t *next,
                    uint32_t capacity, std::vector<AttrAnswer> *answers, CallError *err) {
    while (*next < ids.size()) {
        // The identifiers of one request, and in their places those that
        // cannot be asked, answered here.
        size_t first = *next, last = first, base = answers->size();
        bool any = false;
        for (size_t bytes = kAtidBytes; last < ids.size(); ++last) {
            AttrAnswer a;
            a.id = ids[last];
            a.reason = unaskable(a.id);
            if (!a.reason.empty()) {
                a.status = AttrStatus::error;
            } else if (bytes + a.id.size() + kFieldHeader > kMaxInput) {
                break;
            } else {
                bytes += a.id.size() + kFieldHeader;
                any = true;
            }
            answers->push_back(std::move(a));
        }
        *next = last;
        if (!any) continue;
        AttrAnswer *asked = answers->data() + base;
        if (ask_once(m, asked, last - first, capacity, err)) continue;
        // The request failed on its first unanswered identifier; the ones
        // after it are asked again by the caller's next request.
        size_t k = 0;
        while (k < last - first && asked[k].status != AttrStatus::unasked) ++k;
        if (k < last - first) {
            asked[k].status = AttrStatus::error;
            asked[k].reason = err->describe();
            answers->resize(base + k + 1);
            *next = first + k + 1;
        }
        return false;
    }
    return true;
}

}  // namespace kvxhost
