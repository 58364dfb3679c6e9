// LIB_GET_DOC_ATTR_VALUES requests and the reading of their answers.
#include "host/attrs_request.h"

#include <string_view>
#include <utility>

#include "host/fields.h"

namespace kvxhost {

namespace {

constexpr size_t kMaxInput = 0xFFFF;  // the input length is a 16-bit number
constexpr size_t kAtidBytes = 4 * 7;  // the four FID_ATID fields

// One request for ids[first, last), continued to its end. The module answers
// in the order of the request, so each answer goes to the next of
// `answers[0, last - first)` that is waiting for it.
bool ask_once(Module &m, const std::vector<std::string> &ids, size_t first, size_t last,
              uint32_t capacity, AttrAnswer *answers, CallError *err) {
    std::string input;
    // The request carries exactly four attribute identifiers; the answer is
    // always name, location and date.
    for (const char *atid : {"NM", "LO", "DT", "NM"})
        append_field(&input, kvx::FID_ATID, atid);
    for (size_t i = first; i < last; ++i) append_field(&input, kvx::FID_DID, ids[i]);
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
                    if (waiting < last - first && answers[waiting].id == data) {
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
        size_t first = *next, last = first;
        for (size_t bytes = kAtidBytes;
             last < ids.size() && (last == first || bytes + ids[last].size() + 5 <= kMaxInput);
             ++last)
            bytes += ids[last].size() + 5;
        size_t base = answers->size();
        for (size_t i = first; i < last; ++i) {
            AttrAnswer a;
            a.id = ids[i];
            answers->push_back(std::move(a));
        }
        *next = last;
        if (!ask_once(m, ids, first, last, capacity, answers->data() + base, err)) return false;
    }
    return true;
}

}  // namespace kvxhost
