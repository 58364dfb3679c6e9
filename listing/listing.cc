// LIB_LIST_DOCUMENTS: the plain files of a folder group, or the indexed
// messages of a mailbox group, as whole document entries (FID_DID,
// FID_DOC_TITLE and, for a filtered request, FID_DOC_MODIFIED) delivered under
// the continuation protocol. A folder is streamed one directory entry per
// step and an index one record per step, so an open list costs its staging
// area, its filter and its block whatever the size of the group. The block
// of an unfinished list owns its held-over entry and its open enumeration;
// calls must not overlap, but lists on separate handles interleave freely.
#include "listing/listing.h"

#include <strings.h>

#include <cstring>
#include <string>
#include <utility>

#include "frame/blocks.h"
#include "frame/config.h"
#include "frame/context.h"
#include "frame/diag.h"
#include "frame/fields.h"
#include "frame/find.h"
#include "frame/listing_protocol.h"
#include "frame/timestamp.h"
#include "kvxlib.h"
#include "mailindex/rmail.h"
#if KVX_SERVER_MODULE == 1
#include "mailindex/rmailidx.h"
#endif

namespace kvx {

namespace {

constexpr bool kServerModule = KVX_SERVER_MODULE == 1;

constexpr size_t kGroupMax = 260;     // a FID_DGID holds at most 260 bytes
constexpr size_t kKeyMax = 259;       // a message key, and a file name
constexpr size_t kPlainIdMax = 259;   // a file's identifier must open as a 260-byte path
constexpr size_t kIdMax = kGroupMax + kKeyMax;
// Room for the largest entry of a folder, and of a message whose subject has
// at most 259 bytes: identifier, title and timestamp. A longer subject (an
// index record may hold up to 32767 bytes) grows the area for its entry, so
// every entry is delivered whole.
constexpr uint32_t kStagingSize = (kIdMax + kFieldHeader) + (kKeyMax + kFieldHeader) +
                                  (8 + kFieldHeader);

enum class GroupKind : uint16_t { folder = 0, mailbox = 1 };

// Everything one list owns. It lives on the stack of the first call and moves
// into a block only when the list must continue.
struct DocumentList {
    char eye_catcher[8] = {'L', 'S', 'D', 'O', 'L', 'H', 'D', 'L'};
    uint32_t held_over_length = 0;
    uint8_t *staging = nullptr;      // staging_size bytes, platform memory
    uint32_t staging_size = 0;
    FindSearch *search = nullptr;    // folder group
    IndexStream index;               // mailbox group
    char group[kGroupMax + 1] = {};  // as the host passed it, NUL-terminated
    size_t group_length = 0;
    GroupKind kind = GroupKind::folder;
    uint8_t *filter = nullptr;       // 8 bytes, platform memory; null: unfiltered

    DocumentList() = default;
    DocumentList(const DocumentList &) = delete;
    DocumentList &operator=(const DocumentList &) = delete;
    ~DocumentList() {
        close_enumeration();
        platform().release(staging);
        platform().release(filter);
    }

    // Takes over everything `from` owns, leaving it empty.
    void adopt(DocumentList &from) {
        held_over_length = from.held_over_length;
        staging = std::exchange(from.staging, nullptr);
        staging_size = from.staging_size;
        search = std::exchange(from.search, nullptr);
        index = std::move(from.index);
        std::memcpy(group, from.group, sizeof group);
        group_length = from.group_length;
        kind = from.kind;
        filter = std::exchange(from.filter, nullptr);
    }

    // Ends the open enumeration, if any; 0 or the failed close's result.
    int close_enumeration() {
        int rc = 0;
        if (search) rc = find_close(std::exchange(search, nullptr));
        if (index) rc = close_mail_index(&index);
        return rc;
    }
};

void release_block(DocumentList *b) {
    unregister_block(b);
    delete_block(b);
}

bool ends_with_ci(const std::string &name, const char *suffix, size_t n) {
    return name.size() >= n && strncasecmp(name.data() + name.size() - n, suffix, n) == 0;
}

// Whether a KVX_IGNORE_EXT token ends the name. Tokens are split at ';', a
// run of separators counting as one.
bool ignored_extension(const std::string &name, const char *list) {
    const char *p = list;
    while (*p) {
        while (*p == ';') ++p;
        const char *start = p;
        while (*p && *p != ';') ++p;
        size_t n = static_cast<size_t>(p - start);
        if (n > 0 && ends_with_ci(name, start, n)) return true;
    }
    return false;
}

// The skip rules of a folder group, in their order, and the names that cannot
// become an identifier that opens.
bool passed_by(const std::string &name, size_t group_length) {
    const Configuration &cfg = configuration();
    if (cfg.rc_filename[0] != '\0' && name == cfg.rc_filename) return true;
    if (name.size() > 6 && ends_with_ci(name, ".rmail", 6)) return true;
    if (name.size() > 10 && ends_with_ci(name, ".rmail.rdx", 10)) return true;
    if (cfg.ignore_ext[0] != '\0' && ignored_extension(name, cfg.ignore_ext)) return true;
    if (name.find('\\') != std::string::npos) return true;
    return group_length + name.size() > kPlainIdMax;
}

// Writes one entry into the staging area, first growing it when the entry
// needs more room; false when that memory cannot be had.
bool stage(DocumentList &l, const std::string &tail, const std::string &title,
           const uint8_t *timestamp) {
    uint32_t needed = static_cast<uint32_t>((l.group_length + tail.size() + kFieldHeader) +
                                            (title.size() + kFieldHeader) +
                                            (l.filter ? 8 + kFieldHeader : 0));
    if (needed > l.staging_size) {
        auto *bigger = static_cast<uint8_t *>(platform().allocate(needed));
        if (!bigger) return false;
        platform().release(std::exchange(l.staging, bigger));
        l.staging_size = needed;
    }
    char id[kIdMax];
    std::memcpy(id, l.group, l.group_length);
    std::memcpy(id + l.group_length, tail.data(), tail.size());
    uint8_t *cursor = l.staging;
    uint32_t room = l.staging_size;
    put_field(&room, &cursor, FID_DID, kFieldType,
              static_cast<uint16_t>(l.group_length + tail.size()), id);
    put_field(&room, &cursor, FID_DOC_TITLE, kFieldType, static_cast<uint16_t>(title.size()),
              title.data());
    if (l.filter) put_field(&room, &cursor, FID_DOC_MODIFIED, kFieldType, 8, timestamp);
    l.held_over_length = static_cast<uint32_t>(cursor - l.staging);
    return true;
}

// One call's view of the list it works on.
struct Call {
    DocumentList *list;
    bool first_request;
    OutputSink *sink;
    char *diag;
};

// The current step of the enumeration: a directory entry or an index record.
struct Step {
    int result = 0;
    FindEntry entry;
    MailIndexRecord record;
};

void next_step(DocumentList &l, Step &s) {
    if (l.kind == GroupKind::folder) {
        s.result = find_next(l.search, &s.entry);
    } else {
        s.record = MailIndexRecord{};
        s.result = read_mail_index_record(l.index.get(), &s.record);
    }
}

// The end of the walk: closes the enumeration and gives the call's result.
uint32_t end_walk(Call &c) {
    int rc = c.list->close_enumeration();
    if (rc != 0) {
        set_diagnostic(c.diag, c.first_request ? "DosFindClose1 %d" : "DosFindClose2 %d", rc);
        return LIB_RC_ERROR;
    }
    if (c.first_request && c.sink->first != FirstItem::placed) return LIB_RC_NONE;
    return LIB_RC_OK;
}

// Walks the group from the step at hand. Returns 1 with an entry held over
// in the staging area, or the result that ends the list.
uint32_t walk(Call &c, Step &s) {
    DocumentList &l = *c.list;
    for (;; next_step(l, s)) {
        if (s.result == kFindNoMore) return end_walk(c);
        bool mailbox = l.kind == GroupKind::mailbox;
        // A key longer than 259 bytes cannot make an identifier that opens;
        // a subject of any length is a title.
        if (s.result == kIndexOk && mailbox && s.record.key.size() > kKeyMax)
            s.result = kIndexFailed;
        if (s.result != kFindOk) {
            if (!kServerModule && mailbox && c.first_request) {
                l.close_enumeration();  // an unreadable index is an empty group here
                return LIB_RC_NONE;
            }
            set_diagnostic(c.diag, c.first_request ? "DosFindFirst/Next %d" : "DosFindNext %d",
                           s.result);
            return LIB_RC_ERROR;
        }
        const uint8_t *timestamp = nullptr;
        LibTimestamp file_time;
        if (mailbox) {
            // Access splits a message's identifier at its last backslash, so
            // a key holding one names no message: passed by, as a file with
            // a backslash in its name is.
            if (s.record.key.find('\\') != std::string::npos) continue;
            timestamp = s.record.indexed_at;
        } else {
            if (passed_by(s.entry.name, l.group_length)) continue;
            if (l.filter) {
                file_time = file_time_to_timestamp(s.entry.write_time);
                timestamp = file_time.data();
            }
        }
        if (l.filter && compare_timestamps(l.filter, timestamp) > 0) {
            c.sink->passed_over();
            continue;
        }
        bool staged = mailbox ? stage(l, s.record.key, s.record.subject, timestamp)
                              : stage(l, s.entry.name, s.entry.name, timestamp);
        if (!staged) {
            set_diagnostic(c.diag, "LD ALLOC ERROR");
            return LIB_RC_ERROR;
        }
        if (c.sink->fits(l.held_over_length)) {
            c.sink->place(l.staging, l.held_over_length);
            l.held_over_length = 0;
            continue;
        }
        if (c.sink->first == FirstItem::nothing) {
            set_diagnostic(c.diag, "DBUF TOO SMALL");
            return LIB_RC_ERROR;
        }
        return LIB_RC_MORE;
    }
}

#if KVX_SERVER_MODULE == 1
// The stamp for messages indexed for the first time. Without a context, the
// one LIB_INIT would give now.
const uint8_t *context_timestamp(void *context, LibTimestamp *clock) {
    if (context) return static_cast<ServiceContext *>(context)->context_timestamp;
    *clock = context_timestamp_from(platform().local_now());
    return clock->data();
}
#endif

uint32_t first_request(void *context, uint32_t input_length, const void *input,
                       void **continuation, OutputSink &sink, char *diag) {
    const auto *cursor = static_cast<const uint8_t *>(input);
    uint32_t remaining = cursor ? input_length : 0;
    const uint8_t *start = cursor;
    if (!get_field(&remaining, &cursor, FID_DGID, kFieldType, kAnyLength)) {
        set_diagnostic(diag, "INVALID DGID");
        return LIB_RC_BAD_REQUEST;
    }
    size_t data_length = static_cast<size_t>(cursor - start) - kFieldHeader;
    if (data_length > kGroupMax) {
        set_diagnostic(diag, "DGID LEN ERROR");
        return LIB_RC_ERROR;
    }
    DocumentList l;
    const auto *data = reinterpret_cast<const char *>(start + kFieldHeader);
    l.group_length = strnlen(data, data_length);
    std::memcpy(l.group, data, l.group_length);
    l.group[l.group_length] = '\0';

    const uint8_t *filter_at = cursor;
    if (get_field(&remaining, &cursor, FID_DTMR, kFieldType, 8)) {
        l.filter = static_cast<uint8_t *>(platform().allocate(8));
        if (!l.filter) {
            set_diagnostic(diag, "DTMR ALLOC ERROR");
            return LIB_RC_ERROR;
        }
        std::memcpy(l.filter, filter_at + kFieldHeader, 8);
    }
    l.staging = static_cast<uint8_t *>(platform().allocate(kStagingSize));
    l.staging_size = kStagingSize;
    if (!l.staging) {
        set_diagnostic(diag, "LD ALLOC ERROR");
        return LIB_RC_ERROR;
    }

    if (l.group_length > 7 && strncasecmp(l.group + l.group_length - 7, ".rmail\\", 7) == 0) {
        std::string mailbox(l.group, l.group_length - 1);
        std::string path;
        FileInfo info;
        if (!identifier_to_path(mailbox.c_str(), &path) ||
            platform().stat_path(path.c_str(), &info) != 0) {
            set_diagnostic(diag, "stat = -1");
            return LIB_RC_ERROR;
        }
        if (info.kind == FileKind::regular) l.kind = GroupKind::mailbox;
    }

    Step s;
    if (l.kind == GroupKind::mailbox) {
#if KVX_SERVER_MODULE == 1
        // The server brings the index up to date before it reads it.
        LibTimestamp clock;
        if (build_mail_index(l.group, context_timestamp(context, &clock)) != 0)
            return LIB_RC_UNREADABLE;
#endif
        s.result = open_mail_index(l.group, &l.index, &s.record);
    } else {
        std::string pattern(l.group, l.group_length);
        pattern += '*';
        s.result = find_first(pattern.c_str(), kMaskFiles, l.filter != nullptr, &l.search,
                              &s.entry);
    }
    (void)context;  // read by the server module alone

    Call c{&l, true, &sink, diag};
    uint32_t rc = walk(c, s);
    if (rc != LIB_RC_MORE) return rc;  // the list is over; `l` releases what it holds

    auto *b = new_block<DocumentList>();
    if (!b || !continuation || !register_block(b, BlockKind::document_list)) {
        delete_block(b);
        set_diagnostic(diag, "DLH_ALLOC_ERROR");
        return LIB_RC_ERROR;
    }
    b->adopt(l);
    *continuation = b;
    return LIB_RC_MORE;
}

uint32_t next_request(DocumentList *b, OutputSink &sink, char *diag) {
    if (!sink.fits(b->held_over_length)) {
        set_diagnostic(diag, "DBUF TOO SMALL");
        return LIB_RC_ERROR;
    }
    sink.place(b->staging, b->held_over_length);
    b->held_over_length = 0;
    Call c{b, false, &sink, diag};
    Step s;
    next_step(*b, s);
    return walk(c, s);
}

}  // namespace

uint32_t list_documents(void *context, uint32_t input_length, const void *input,
                        uint32_t output_capacity, uint32_t request_type, void **continuation,
                        uint32_t *output_length, void *output, char *diag) {
    ListCall call(request_type, continuation, output_capacity, output_length, output, diag,
                  BlockKind::document_list);
    if (!call.go_on()) return call.result();
    if (request_type == LIB_REQ_FIRST)
        return first_request(context, input_length, input, continuation, call.sink(), diag);

    auto *b = static_cast<DocumentList *>(call.block());
    uint32_t rc;
    if (request_type == LIB_REQ_CLOSE) {
        int closed = b->close_enumeration();
        rc = LIB_RC_OK;
        if (closed != 0) {
            set_diagnostic(diag, "DosFindClose3: %d", closed);
            rc = LIB_RC_ERROR;
        }
    } else {
        rc = next_request(b, call.sink(), diag);
        if (rc == LIB_RC_MORE) return rc;
    }
    release_block(b);
    *continuation = nullptr;
    return rc;
}

}  // namespace kvx
