// LIB_LIST_DOC_GROUPS: the drive list, and the folders and mailboxes directly
// below a group, delivered whole item by item under the continuation protocol.
// The block of an unfinished list owns its held-over item and its open search.
#include "groups/groups.h"

#include <strings.h>

#include <cstring>

#include "frame/blocks.h"
#include "frame/config.h"
#include "frame/diag.h"
#include "frame/fields.h"
#include "frame/find.h"
#include "frame/listing_protocol.h"
#include "kvxlib.h"

namespace kvx {

namespace {

// Answers a list call by walking the drive letters or a folder search and packing each entry as
// one whole FID_DGID field. Both walks go through place: an item that no longer fits is copied
// into a GroupListBlock, which becomes the caller's continuation, and the call returns
// LIB_RC_MORE. The next call delivers that item first and resumes at the stored letter or open
// search. The block is released when a continued call ends with another result, or on a close
// request.
constexpr uint32_t kHeldOverSize = 265;

// Lives from a call's LIB_RC_MORE to the call that ends the list. A drive list leaves search null;
// a folder list has next_letter 0.
struct GroupListBlock {
    char eye_catcher[8];
    uint32_t held_over_length = 0;
    uint8_t *held_over = nullptr;  // kHeldOverSize bytes, platform memory
    FindSearch *search = nullptr;  // folder list only
    char group[kPathBuffer] = {};  // empty for a drive list
    bool drive_list = false;
    char next_letter = 'C';        // drive list: the next letter to query
};

// Accepts null. A search the walk has already closed must have been set to null in the block, or
// it would be closed twice here.
void release_block(GroupListBlock *b) {
    if (!b) return;
    unregister_block(b);
    if (b->search) find_close(b->search);
    platform().release(b->held_over);
    delete_block(b);
}

bool ends_with_ci(const char *text, size_t len, const char *suffix) {
    size_t n = std::strlen(suffix);
    // The text must be longer than the suffix, so a.RMAIL matches but a bare .rmail does not.
    return len > n && strncasecmp(text + len - n, suffix, n) == 0;
}

// One walk step's outcome for the caller to return.
struct Walk {
    GroupListBlock *block;  // existing block (next) or null (first)
    bool first_request;
    OutputSink *sink;
    char *diag;
    void **continuation;
};

// Holds `item` over; returns the call's result (1, or 8 when it cannot).
uint32_t hold_over(Walk &w, const uint8_t *item, uint32_t ll, FindSearch *search,
                   const char *group, bool drive_list, char next_letter) {
    // A continued list keeps its block: the group and the search in it are still the ones being
    // walked, so only the item and the next letter change.
    if (w.block) {
        std::memcpy(w.block->held_over, item, ll);
        w.block->held_over_length = ll;
        w.block->next_letter = next_letter;
        return LIB_RC_MORE;
    }
    // Until a block owns the search, this call does, so each failure from here on has to close it.
    auto *held = static_cast<uint8_t *>(platform().allocate(kHeldOverSize));
    if (!held) {
        set_diagnostic(w.diag, "LDG ALLOC ERROR");
        if (search) find_close(search);
        return LIB_RC_ERROR;
    }
    std::memcpy(held, item, ll);
    auto *b = new_block<GroupListBlock>();
    // Without a place to return the block the list could not be continued, so a null continuation
    // is undone like a failed allocation.
    if (!b || !w.continuation || !register_block(b, BlockKind::group_list)) {
        if (b) delete_block(b);
        platform().release(held);
        if (search) find_close(search);
        set_diagnostic(w.diag, "DGLH_ALLOC_ERROR");
        return LIB_RC_ERROR;
    }
    std::memcpy(b->eye_catcher, "LSDGLHDL", 8);
    b->held_over = held;
    b->held_over_length = ll;
    b->search = search;
    std::strcpy(b->group, group);
    b->drive_list = drive_list;
    b->next_letter = next_letter;
    *w.continuation = b;
    return LIB_RC_MORE;
}

// Places one FID_DGID item; returns 0 when placed and the walk goes on,
// otherwise the call's result.
uint32_t place(Walk &w, const char *id, size_t len, FindSearch *search, const char *group,
               bool drive_list, char next_letter, bool *done) {
    // As large as the held-over memory, so whatever is built here can be copied there whole.
    uint8_t item[kHeldOverSize];
    uint8_t *cursor = item;
    uint32_t room = sizeof item;
    put_field(&room, &cursor, FID_DGID, kFieldType, static_cast<uint16_t>(len), id);
    uint32_t ll = static_cast<uint32_t>(cursor - item);
    if (w.sink->fits(ll)) {
        w.sink->place(item, ll);
        *done = false;
        return 0;
    }
    *done = true;
    // Nothing is placed yet, so another call with this buffer would stop at the same item;
    // continuing would not help.
    if (w.sink->first != FirstItem::placed) {
        set_diagnostic(w.diag, "DGBUF TOO SMALL");
        if (search) find_close(search);
        return LIB_RC_ERROR;
    }
    return hold_over(w, item, ll, search, group, drive_list, next_letter);
}

// A list held over at Z resumes with the character after Z, so the loop does not run and the list
// ends with LIB_RC_OK.
uint32_t walk_drives(Walk &w, char letter) {
    for (; letter <= 'Z'; ++letter) {
        if (query_drive(letter) != 0) continue;
        char id[4] = {letter, ':', '\\', '\0'};
        bool done = false;
        uint32_t rc = place(w, id, 3, nullptr, "", true, static_cast<char>(letter + 1), &done);
        if (done) return rc;
    }
    // Only a first request can find the list empty; a later one has already delivered its
    // held-over item.
    if (w.first_request && w.sink->first != FirstItem::placed) return LIB_RC_NONE;
    return LIB_RC_OK;
}

// Takes over the search, with `result` as the outcome of the caller's find call. The search is
// closed at the end of the list and on errors, and stays open only with LIB_RC_MORE, when the
// block holds it.
uint32_t walk_folder(Walk &w, const char *group, FindSearch *search, int result,
                     FindEntry &entry) {
    size_t glen = std::strlen(group);
    for (;;) {
        if (result == kFindNoMore) {
            if (search) {
                int rc = find_close(search);
                if (rc != 0) {
                    set_diagnostic(w.diag, w.first_request ? "DosFindClose = %i"
                                                           : "DosFindClose =  %i", rc);
                    return LIB_RC_ERROR;
                }
            }
            if (w.first_request && w.sink->first != FirstItem::placed) return LIB_RC_NONE;
            return LIB_RC_OK;
        }
        if (result != kFindOk) {
            set_diagnostic(w.diag, w.first_request ? "DosFindFirst/Next %d" : "DosFindNext %d",
                           result);
            if (search) find_close(search);
            return LIB_RC_ERROR;
        }
        const std::string &name = entry.name;
        bool folder = (entry.attributes & kAttrFolder) != 0;
        // Folders count except the two dot entries; anything else must be a mailbox by its ending.
        bool keep = folder ? (name != "." && name != "..")
                           : ends_with_ci(name.c_str(), name.size(), ".rmail");
        // A name with a backslash cannot be written as an identifier, and an
        // identifier must stay within 259 characters.
        if (keep && name.find('\\') == std::string::npos &&
            glen + name.size() + 1 < static_cast<size_t>(kPathBuffer)) {
            char id[kPathBuffer];
            std::memcpy(id, group, glen);
            std::memcpy(id + glen, name.data(), name.size());
            id[glen + name.size()] = '\\';
            id[glen + name.size() + 1] = '\0';
            bool done = false;
            uint32_t rc = place(w, id, glen + name.size() + 1, search, group, false, 0, &done);
            if (done) return rc;
        }
        result = find_next(search, &entry);
    }
}

uint32_t first_request(uint32_t input_length, const void *input, Walk &w) {
    const auto *in = static_cast<const uint8_t *>(input);
    // The drive request is FF FF FF FF whatever length comes with it: the
    // bytes are compared one by one up to the first that differs, so a group
    // identifier is read no further than its first byte.
    bool drives = in != nullptr;
    for (uint32_t i = 0; drives && i < 4; ++i) drives = in[i] == 0xFF;
    if (drives) return walk_drives(w, 'C');

    char group[kPathBuffer];
    size_t len = 0;
    // The group ends at the first NUL or at input_length, whichever comes first; a null input
    // gives an empty group.
    while (in && len < input_length && in[len] != 0) {
        if (len >= kPathBuffer - 1) {
            set_diagnostic(w.diag, "DGID LEN ERROR");
            return LIB_RC_ERROR;
        }
        group[len] = static_cast<char>(in[len]);
        ++len;
    }
    group[len] = '\0';

    // A mailbox that is a regular file has nothing below it and is answered without a search; one
    // that is a folder goes on to the search.
    if (ends_with_ci(group, len, ".rmail\\")) {
        char mailbox[kPathBuffer];
        // Drops the final backslash, so that the path names the mailbox itself.
        std::memcpy(mailbox, group, len - 1);
        mailbox[len - 1] = '\0';
        std::string path;
        FileInfo info;
        if (!identifier_to_path(mailbox, &path) || platform().stat_path(path.c_str(), &info) != 0) {
            set_diagnostic(w.diag, "stat = -1");
            return LIB_RC_ERROR;
        }
        if (info.kind == FileKind::regular) return LIB_RC_NONE;
    }
    // One byte more than the group's buffer, for the asterisk after a group of full length.
    char pattern[kPathBuffer + 1];
    std::memcpy(pattern, group, len);
    pattern[len] = '*';
    pattern[len + 1] = '\0';
    FindSearch *search = nullptr;
    FindEntry entry;
    int result = find_first(pattern, kMaskFolders, false, &search, &entry);
    return walk_folder(w, group, search, result, entry);
}

// When even the held-over item does not fit, the search is still open in the block, and the
// caller's release_block closes it.
uint32_t next_request(GroupListBlock *b, Walk &w) {
    w.block = b;
    if (!w.sink->fits(b->held_over_length)) {
        set_diagnostic(w.diag, "DGBUF TOO SMALL");
        return LIB_RC_ERROR;
    }
    w.sink->place(b->held_over, b->held_over_length);
    b->held_over_length = 0;
    if (b->drive_list) return walk_drives(w, b->next_letter);
    FindEntry entry;
    int result = find_next(b->search, &entry);
    uint32_t rc = walk_folder(w, b->group, b->search, result, entry);
    if (rc != LIB_RC_MORE) b->search = nullptr;  // the walk ended it
    return rc;
}

}  // namespace

uint32_t list_doc_groups(void *, uint32_t input_length, const void *input,
                         uint32_t output_capacity, uint32_t request_type, void **continuation,
                         uint32_t *output_length, void *output, char *diag) {
    ListCall call(request_type, continuation, output_capacity, output_length, output, diag,
                  BlockKind::group_list);
    if (!call.go_on()) return call.result();
    Walk w{nullptr, request_type == LIB_REQ_FIRST, &call.sink(), diag, continuation};
    if (request_type == LIB_REQ_FIRST) return first_request(input_length, input, w);

    auto *b = static_cast<GroupListBlock *>(call.block());
    if (request_type == LIB_REQ_CLOSE) {
        release_block(b);
        *continuation = nullptr;
        return LIB_RC_OK;
    }
    uint32_t rc = next_request(b, w);
    if (rc != LIB_RC_MORE) {
        // The handle is cleared along with the block, so the caller keeps no pointer to released
        // memory.
        release_block(b);
        *continuation = nullptr;
    }
    return rc;
}

}  // namespace kvx
