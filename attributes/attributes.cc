// LIB_GET_DOC_ATTR_VALUES: name, location and date of listed documents, plain
// files and mail messages alike, one whole answer per document, delivered
// under the continuation protocol; and LIB_GET_DOC_GROUP_ATTR_VALUES, which
// is never supported. The block of an unfinished request owns its held-over
// answer and its copy of the document list; no file or search stays open
// between calls. One call at a time per process, like every export.
#include "attributes/attributes.h"

#include <strings.h>

#include <cstring>
#include <memory>
#include <string>

#include "frame/blocks.h"
#include "frame/diag.h"
#include "frame/fields.h"
#include "frame/find.h"
#include "frame/listing_protocol.h"
#include "frame/timestamp.h"
#include "kvxlib.h"
#include "mailindex/rmail.h"

namespace kvx {

namespace {

constexpr uint32_t kAttributeIds = 4;
constexpr uint32_t kAttributeIdField = kFieldHeader + 2;
constexpr size_t kMaxIdentifier = 260;
constexpr size_t kMaxName = 259;  // a file name, and a subject as the builder writes it

// The fields of a found document's answer around its name: the identifier,
// the three attribute identifiers, the location and the date.
constexpr uint32_t answer_size(size_t identifier, size_t name, size_t location) {
    return static_cast<uint32_t>((kFieldHeader + identifier) + 3 * kAttributeIdField +
                                 (kFieldHeader + name + 1) + (kFieldHeader + location) +
                                 (kFieldHeader + 8));
}

// Room for the largest answer with a name of at most 259 bytes. The subject
// of an index record may be longer (up to 32767 bytes): its answer grows the
// area, so that every answer is delivered whole.
constexpr uint32_t kStagingSize = answer_size(kMaxIdentifier, kMaxName, kMaxIdentifier - 1);

// Platform memory released when the owner goes out of scope.
struct Released {
    void operator()(uint8_t *p) const { platform().release(p); }
};
using Bytes = std::unique_ptr<uint8_t, Released>;

Bytes allocate_bytes(size_t n) {
    return Bytes(static_cast<uint8_t *>(platform().allocate(n ? n : 1)));
}

// What a request lives on between answers: in the call for LIB_REQ_FIRST,
// in its block afterwards.
struct RequestState {
    Bytes staging;             // staging_size bytes
    uint32_t staging_size = 0;
    uint16_t held_over_length = 0;
    Bytes document_list;       // the FID_DID fields of the request
    uint16_t document_list_length = 0;
    uint16_t next_offset = 0;  // first document not yet answered
};

struct AttributeListBlock {
    char eye_catcher[8];
    RequestState state;
};

void release_block(AttributeListBlock *b) {
    if (!b) return;
    unregister_block(b);
    delete_block(b);
}

bool ends_with_ci(const char *text, size_t len, const char *suffix) {
    size_t n = std::strlen(suffix);
    return len >= n && strncasecmp(text + len - n, suffix, n) == 0;
}

// A plain file by its whole identifier: 0 with its last-write time, or the
// search's result. A pattern ending in '*' would list a folder instead, so
// such a name is matched literally against the entries of its folder.
int find_plain_file(const char *identifier, const char *location, const char *name,
                    LocalTime *write_time) {
    FindSearch *search = nullptr;
    FindEntry entry;
    size_t len = std::strlen(name);
    int rc;
    if (len > 0 && name[len - 1] == '*') {
        std::string pattern = std::string(location) + "\\*";
        rc = find_first(pattern.c_str(), kMaskFiles, true, &search, &entry);
        while (rc == kFindOk && entry.name != name) rc = find_next(search, &entry);
        if (rc == kFindNoMore) rc = kFindFileNotFound;
    } else {
        rc = find_first(identifier, kMaskFiles, true, &search, &entry);
    }
    if (search) find_close(search);  // its result does not change the answer
    if (rc == kFindOk) *write_time = entry.write_time;
    return rc;
}

// Writes the answer for one identifier (already cut at its first NUL, at
// most 260 bytes) into the staging area, growing it for a long name; returns
// its length, or 0 when the larger area cannot be had.
uint32_t build_answer(const char *identifier, size_t length, RequestState &s) {
    uint32_t room = s.staging_size;
    uint8_t *staging = s.staging.get();
    uint8_t *cursor = staging;
    auto put = [&](uint16_t id, const void *data, size_t n) {
        put_field(&room, &cursor, id, kFieldType, static_cast<uint16_t>(n), data);
    };
    auto answer_only = [&](uint16_t id) {
        put(id, identifier, length);
        return static_cast<uint32_t>(cursor - staging);
    };

    const char *backslash = std::strrchr(identifier, '\\');
    if (!backslash) return answer_only(FID_DOC_ERROR);  // no location to split off
    size_t location_length = static_cast<size_t>(backslash - identifier);
    char location[kMaxIdentifier];
    std::memcpy(location, identifier, location_length);
    location[location_length] = '\0';
    const char *name_part = backslash + 1;

    std::string name;
    LibTimestamp date{};
    if (location_length > 7 && ends_with_ci(location, location_length, ".rmail")) {
        MailIndexRecord record;
        if (lookup_mail_index_record(location, name_part, &record) != kIndexOk)
            return answer_only(FID_DOC_ERROR);
        name = std::move(record.subject);
        std::memcpy(date.data(), record.message_date, date.size());
    } else {
        LocalTime write_time;
        int rc = find_plain_file(identifier, location, name_part, &write_time);
        if (rc == kFindFileNotFound) return answer_only(FID_DOC_NOT_FOUND);
        if (rc != kFindOk) return answer_only(FID_DOC_ERROR);
        name = name_part;
        date = file_time_to_timestamp(write_time);
    }
    uint32_t needed = answer_size(length, name.size(), location_length);
    if (needed > s.staging_size) {
        Bytes bigger = allocate_bytes(needed);
        if (!bigger) return 0;
        s.staging = std::move(bigger);
        s.staging_size = needed;
        room = needed;
        staging = cursor = s.staging.get();
    }
    put(FID_DID, identifier, length);
    put(FID_ATID, "NM", 2);
    put(FID_ATTR_VALUE, name.c_str(), name.size() + 1);  // the zero byte belongs to the value
    put(FID_ATID, "LO", 2);
    put(FID_ATTR_VALUE, location, location_length);
    put(FID_ATID, "DT", 2);
    put(FID_ATTR_VALUE, date.data(), date.size());
    return static_cast<uint32_t>(cursor - staging);
}

struct Call {
    OutputSink *sink;
    char *diag;
    void **continuation;
    AttributeListBlock *block;  // the request's block, null during LIB_REQ_FIRST
};

// Holds the staged answer over; returns the call's result.
uint32_t hold_over(Call &c, RequestState &s, uint32_t length) {
    s.held_over_length = static_cast<uint16_t>(length);
    if (c.block) return LIB_RC_MORE;
    auto *b = new_block<AttributeListBlock>();
    if (!b || !c.continuation || !register_block(b, BlockKind::attribute_list)) {
        delete_block(b);
        set_diagnostic(c.diag, "AVL ALLOC ERROR");
        return LIB_RC_ERROR;
    }
    std::memcpy(b->eye_catcher, "LSAVLHDL", 8);
    b->state = std::move(s);
    *c.continuation = b;
    return LIB_RC_MORE;
}

// Answers the documents from the state's next offset on.
uint32_t answer_documents(Call &c, RequestState &s) {
    while (s.next_offset < s.document_list_length) {
        const uint8_t *fieldp = s.document_list.get() + s.next_offset;
        uint16_t ll = read_be16(fieldp);  // the whole list was checked on arrival
        size_t data_length = ll - kFieldHeader;
        s.next_offset = static_cast<uint16_t>(s.next_offset + ll);
        if (data_length > kMaxIdentifier) {
            set_diagnostic(c.diag, "INVALID DID");
            return LIB_RC_ERROR;
        }
        char identifier[kMaxIdentifier + 1];
        std::memcpy(identifier, fieldp + kFieldHeader, data_length);
        identifier[data_length] = '\0';
        uint32_t length = build_answer(identifier, std::strlen(identifier), s);
        if (length == 0) {
            set_diagnostic(c.diag, "LDA ALLOC ERROR");
            return LIB_RC_ERROR;
        }
        if (c.sink->fits(length)) {
            c.sink->place(s.staging.get(), length);
            continue;
        }
        if (c.sink->first != FirstItem::placed) {
            set_diagnostic(c.diag, "AVLBUF TOO SMALL");
            return LIB_RC_ERROR;
        }
        return hold_over(c, s, length);
    }
    return LIB_RC_OK;
}

uint32_t first_request(Call &c, uint32_t input_length, const void *input) {
    const auto *cursor = static_cast<const uint8_t *>(input);
    uint32_t remaining = cursor ? input_length : 0;
    for (uint32_t i = 0; i < kAttributeIds; ++i) {
        if (!get_field(&remaining, &cursor, FID_ATID, kFieldType, 2)) {
            set_diagnostic(c.diag, "INVALID ATID");
            return LIB_RC_ERROR;
        }
    }
    if (remaining == 0) {
        set_diagnostic(c.diag, "NO DOCLIST");
        return LIB_RC_BAD_REQUEST;
    }
    // Nothing is answered unless the whole list is well formed.
    const uint8_t *list = cursor;
    uint32_t list_length = remaining;
    while (remaining > 0) {
        if (!get_field(&remaining, &cursor, FID_DID, kFieldType, kAnyLength)) {
            set_diagnostic(c.diag, "INVALID DOC ITEM");
            return LIB_RC_BAD_REQUEST;
        }
    }
    RequestState s;
    s.document_list = allocate_bytes(list_length);
    if (!s.document_list) {
        set_diagnostic(c.diag, "DL ALLOC ERROR");
        return LIB_RC_ERROR;
    }
    std::memcpy(s.document_list.get(), list, list_length);
    s.document_list_length = static_cast<uint16_t>(list_length);
    s.staging = allocate_bytes(kStagingSize);
    s.staging_size = kStagingSize;
    if (!s.staging) {
        set_diagnostic(c.diag, "LDA ALLOC ERROR");
        return LIB_RC_ERROR;
    }
    return answer_documents(c, s);
}

uint32_t next_request(Call &c) {
    RequestState &s = c.block->state;
    if (!c.sink->fits(s.held_over_length)) {
        set_diagnostic(c.diag, "AVLBUF TOO SMALL");
        return LIB_RC_ERROR;
    }
    c.sink->place(s.staging.get(), s.held_over_length);
    s.held_over_length = 0;
    return answer_documents(c, s);
}

}  // namespace

uint32_t get_doc_attr_values(void *, uint32_t input_length, const void *input,
                             uint32_t output_capacity, uint32_t request_type,
                             void **continuation, uint32_t *output_length, void *output,
                             char *diag) {
    request_type &= 0xFF;
    if (request_type == LIB_REQ_CLOSE) {
        // Closing leaves the diagnostic area and the output length as they
        // are; only a handle that holds no list gets its text.
        uint32_t rc = LIB_RC_OK;
        auto *b = static_cast<AttributeListBlock *>(find_list_block(
            request_type, continuation, BlockKind::attribute_list, diag, &rc));
        if (!b) return rc;
        release_block(b);
        *continuation = nullptr;
        return LIB_RC_OK;
    }

    ListCall call(request_type, continuation, output_capacity, output_length, output, diag,
                  BlockKind::attribute_list);
    if (!call.go_on()) return call.result();
    auto *b = static_cast<AttributeListBlock *>(call.block());
    Call c{&call.sink(), diag, continuation, b};
    if (request_type == LIB_REQ_FIRST) return first_request(c, input_length, input);

    uint32_t rc = next_request(c);
    if (rc != LIB_RC_MORE) {
        release_block(b);
        *continuation = nullptr;
    }
    return rc;
}

uint32_t get_doc_group_attr_values(void *, uint32_t, const void *, uint32_t, uint32_t, void **,
                                   uint32_t *output_length, void *, char *) {
    if (output_length) *output_length = 0;
    return LIB_RC_NOT_SUPPORTED;
}

}  // namespace kvx
