// Structured fields: LL (2 bytes, big-endian, data length + 5), field id
// (2 bytes, big-endian), type byte, data. Buffers of fields carry no count;
// their length travels beside them.
#ifndef KVX_FRAME_FIELDS_H
#define KVX_FRAME_FIELDS_H

#include <cstdint>

namespace kvx {

enum FieldId : uint16_t {
    FID_DID = 106,
    FID_DGID = 107,
    FID_CODE_PAGE = 115,
    FID_LANGUAGE = 116,
    FID_DOC_TITLE = 415,
    FID_ATTR_VALUE = 460,
    FID_DOC_FORMAT = 1011,
    FID_DOC_NOT_FOUND = 1021,
    FID_DOC_ERROR = 1024,
    FID_DTMR = 1101,
    FID_DOC_MODIFIED = 1102,
    FID_ATID = 1301,
};

constexpr uint8_t kFieldType = 193;  // the only type written or accepted
constexpr uint16_t kAnyLength = 0xFFFF;
constexpr uint32_t kFieldHeader = 5;
constexpr uint32_t kMaxFieldData = 65530;

// Appends one field at *cursor. For FID_CODE_PAGE, FID_LANGUAGE and
// FID_DOC_FORMAT, `data` points to a uint16_t written big-endian. Returns 1
// when written (cursor and remaining advanced), 0 when it does not fit
// (nothing changed).
int put_field(uint32_t *remaining, uint8_t **cursor, uint16_t field_id, uint8_t type,
              uint16_t data_length, const void *data);

// Checks that the field at *cursor is `field_id` of `type` with the expected
// data length (kAnyLength: any non-empty data) and steps over it. Returns 1 on
// a match, 0 otherwise with nothing changed. The data lies 5 bytes behind the
// old cursor.
int get_field(uint32_t *remaining, const uint8_t **cursor, uint16_t field_id, uint8_t type,
              uint16_t expected_length);

inline uint16_t read_be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace kvx

#endif
