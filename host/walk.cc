// Group and document listing through the continuation protocol.
#include "host/walk.h"

#include <algorithm>
#include <vector>

#include "host/clock.h"
#include "host/fields.h"
#include "host/out/module_output.h"

namespace kvxhost {

// Drives a module's list functions call by call and turns the field buffers they fill into group
// names or document entries. walk_list owns the buffer and the continuation handle and hands each
// delivery to a callback; the two list functions supply that callback and judge the final return
// code through ended_well. Results delivered before a failure stay with the caller, as nothing is
// rolled back.
std::string CallError::describe() const {
    std::string s = "return code " + std::to_string(code);
    if (!text.empty()) s += " (" + text + ")";
    return s;
}

uint32_t walk_list(ListFn fn, Module &m, std::string_view input, uint32_t capacity,
                   const std::function<void(const uint8_t *, uint32_t)> &take, CallError *last) {
    // At least one byte of storage, so that data() points at something even for a capacity of 0;
    // the module is still told the capacity as given.
    std::vector<uint8_t> buf(capacity ? capacity : 1);
    // One handle for the whole walk: what the module leaves here in one call reaches it again in
    // the next.
    void *cont = nullptr;
    uint32_t type = LIB_REQ_FIRST;
    for (;;) {
        uint32_t len = 0;
        char diag[16];
        uint32_t rc;
        {
            // The block ends before take runs, so the ModuleCall object covers the call into the
            // module but not the callback's work.
            ModuleCall call;
            rc = fn(m.context, static_cast<uint32_t>(input.size()), input.data(), capacity, type,
                    &cont, &len, buf.data(), diag);
        }
        // Runs before the code is looked at, so data that comes with the last or a failing call is
        // not lost. The min keeps a reported length above the capacity from reaching past the
        // buffer.
        take(buf.data(), std::min(len, capacity));
        if (rc == LIB_RC_MORE) {
            type = LIB_REQ_NEXT;
            continue;
        }
        last->code = rc;
        last->text = diag_text(diag);
        return rc;
    }
}

namespace {

// 0 and 3 (nothing to list) end a group or document list well.
bool ended_well(uint32_t rc, const CallError &last, CallError *err) {
    if (rc == LIB_RC_OK || rc == LIB_RC_NONE) return true;
    *err = last;
    return false;
}

}  // namespace

bool list_groups(Module &m, const std::string &group, uint32_t capacity,
                 std::vector<std::string> *out, CallError *err) {
    // The array has no terminating NUL, so its length of 4 is given explicitly.
    static const char drives[4] = {'\xFF', '\xFF', '\xFF', '\xFF'};
    std::string_view input = group.empty() ? std::string_view(drives, 4) : std::string_view(group);
    CallError last;
    uint32_t rc = walk_list(
        m.list_doc_groups, m, input, capacity,
        [&](const uint8_t *buf, uint32_t len) {
            for_each_field(buf, len,
                           [&](uint16_t, std::string_view data) { out->emplace_back(data); });
        },
        &last);
    return ended_well(rc, last, err);
}

bool list_documents(Module &m, const std::string &group, const uint8_t *since,
                    uint32_t capacity, const std::function<void(const DocumentEntry &)> &each,
                    CallError *err) {
    std::string request;
    append_field(&request, kvx::FID_DGID, group);
    if (since)
        append_field(&request, kvx::FID_DTMR,
                     std::string_view(reinterpret_cast<const char *>(since), 8));
    CallError last;
    uint32_t rc = walk_list(
        m.list_documents, m, request, capacity,
        [&](const uint8_t *buf, uint32_t len) {
            // An entry begins with its FID_DID; the fields after it belong to it.
            DocumentEntry entry;
            // Starts afresh with each buffer, so an entry cannot continue in the next one. Fields
            // ahead of the first FID_DID are dropped.
            bool open = false;
            for_each_field(buf, len, [&](uint16_t id, std::string_view data) {
                if (id == kvx::FID_DID) {
                    if (open) each(entry);
                    entry = DocumentEntry{};
                    entry.id.assign(data);
                    open = true;
                } else if (id == kvx::FID_DOC_TITLE) {
                    entry.title.assign(data);
                } else if (id == kvx::FID_DOC_MODIFIED && data.size() == 8) {
                    entry.has_modified = true;
                    std::copy(data.begin(), data.end(), entry.modified);
                }
            });
            // Only the next FID_DID closes an entry, so the last one in the buffer is handed over
            // here.
            if (open) each(entry);
        },
        &last);
    return ended_well(rc, last, err);
}

std::string document_line(const DocumentEntry &e) {
    std::string line = e.id + "\t" + e.title;
    if (e.has_modified) line += "\t" + timestamp_iso(e.modified);
    return line;
}

}  // namespace kvxhost
