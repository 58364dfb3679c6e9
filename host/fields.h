// Structured fields as kvxhost writes its requests and reads the modules'
// answers: a 2-byte length LL (the 5 header bytes included), a 2-byte field
// identifier, both big-endian, the type byte 193, then LL - 5 bytes of data.
// Pure functions on the caller's buffers, growing strings where the modules'
// put_field fills fixed ones.
#ifndef KVX_HOST_FIELDS_H
#define KVX_HOST_FIELDS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "frame/fields.h"

namespace kvxhost {

// The field identifiers (kvx::FID_DID and the rest) and the type byte are the
// modules' own, from frame/fields.h.

// Appends one field; the caller keeps `data` within 65530 bytes.
inline void append_field(std::string *out, uint16_t id, std::string_view data) {
    size_t ll = data.size() + 5;
    *out += static_cast<char>(ll >> 8 & 0xFF);
    *out += static_cast<char>(ll & 0xFF);
    *out += static_cast<char>(id >> 8);
    *out += static_cast<char>(id & 0xFF);
    *out += static_cast<char>(kvx::kFieldType);
    out->append(data);
}

// Calls each(id, data) for the fields of buf[0, len) in order, up to the first
// one whose LL is below 5 or runs past `len`. The type byte is not checked.
template <class Each>
void for_each_field(const uint8_t *buf, size_t len, Each &&each) {
    for (size_t p = 0; p + 5 <= len;) {
        size_t ll = static_cast<size_t>(buf[p] << 8 | buf[p + 1]);
        if (ll < 5 || p + ll > len) break;
        uint16_t id = static_cast<uint16_t>(buf[p + 2] << 8 | buf[p + 3]);
        each(id, std::string_view(reinterpret_cast<const char *>(buf + p + 5), ll - 5));
        p += ll;
    }
}

// The 16-bit number of a field of 2 data bytes.
inline uint16_t field_number(std::string_view data) {
    return static_cast<uint16_t>(static_cast<unsigned char>(data[0]) << 8 |
                                 static_cast<unsigned char>(data[1]));
}

}  // namespace kvxhost

#endif
