// Group listing through the continuation protocol.
#include "host/walk.h"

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

}  // namespace kvxhost
