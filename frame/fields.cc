// put_field and get_field.
#include "frame/fields.h"

#include <cstring>

namespace kvx {

int put_field(uint32_t *remaining, uint8_t **cursor, uint16_t field_id, uint8_t type,
              uint16_t data_length, const void *data) {
    // The bound keeps LL within its two bytes: 65530 bytes of data plus the 5 of the header give
    // 65535, the largest value p[0] and p[1] can carry.
    if (data_length > kMaxFieldData) return 0;
    uint32_t ll = static_cast<uint32_t>(data_length) + kFieldHeader;
    if (*remaining < ll) return 0;
    uint8_t *p = *cursor;
    p[0] = static_cast<uint8_t>(ll >> 8);
    p[1] = static_cast<uint8_t>(ll);
    p[2] = static_cast<uint8_t>(field_id >> 8);
    p[3] = static_cast<uint8_t>(field_id);
    p[4] = type;
    if (field_id == FID_CODE_PAGE || field_id == FID_LANGUAGE || field_id == FID_DOC_FORMAT) {
        uint16_t v;
        // Copying avoids any alignment demand on data, and the shifts put the high byte first
        // whatever the host's byte order: 0x04B8 goes out as 04 B8.
        std::memcpy(&v, data, sizeof v);
        p[5] = static_cast<uint8_t>(v >> 8);
        p[6] = static_cast<uint8_t>(v);
    } else if (data_length > 0) {
        std::memcpy(p + kFieldHeader, data, data_length);
    }
    *cursor += ll;
    *remaining -= ll;
    return 1;
}

int get_field(uint32_t *remaining, const uint8_t **cursor, uint16_t field_id, uint8_t type,
              uint16_t expected_length) {
    if (*remaining < kFieldHeader) return 0;
    const uint8_t *p = *cursor;
    uint32_t ll = read_be16(p);
    if (ll > *remaining) return 0;
    // Without this check an LL of, say, 3 would make the unsigned subtraction below wrap to a huge
    // data length.
    if (ll < kFieldHeader) return 0;
    if (read_be16(p + 2) != field_id) return 0;
    if (p[4] != type) return 0;
    uint32_t data_length = ll - kFieldHeader;
    // kAnyLength cannot clash with a real length, since a two-byte LL leaves at most 65530 bytes
    // of data.
    if (expected_length == kAnyLength) {
        if (data_length == 0) return 0;
    } else if (data_length != expected_length) {
        return 0;
    }
    *cursor += ll;
    *remaining -= ll;
    return 1;
}

}  // namespace kvx
