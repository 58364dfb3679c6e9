// Reading one document through a module, and the totals of a walk that
// reads many (host/read.h).
#include "host/read.h"

#include <string_view>
#include <vector>

#include "host/fields.h"
#include "host/out/module_output.h"
#include "kvxlib.h"

namespace kvxhost {

namespace {

// The first 16-bit number field `id` of the access's answer.
uint16_t field_value(const uint8_t *out, uint16_t length, uint16_t id, bool *found) {
    uint16_t value = 0;
    *found = false;
    for_each_field(out, length, [&](uint16_t fid, std::string_view data) {
        // The callback returns nothing, so *found makes it ignore whatever follows the first
        // match. A field with this id whose data is not two bytes long is passed over, and a later
        // one may still match.
        if (*found || fid != id || data.size() != 2) return;
        *found = true;
        value = field_number(data);
    });
    // 0 when no field matched, so a caller tells a real 0 from an absent field by *found.
    return value;
}

SharedModule::Turn turn(SharedModule &m, const ReadOptions &o) {
    return o.deadline ? m.take_until(*o.deadline) : m.take();
}

// No call was made, so there is no code or diagnostic area to take the error from. `stage` is kept
// as a pointer and must outlive the result, as a string literal does.
void busy(DocumentRead *r, const char *stage) {
    r->stage = stage;
    r->timed_out = true;
    r->error.code = 0;
    r->error.text = "the module was busy with other calls until the time limit";
}

}  // namespace

DocumentRead read_document(SharedModule &shared, const std::string &id,
                           const ReadOptions &options) {
    Module &m = shared.module();
    DocumentRead r;
    uint8_t fields[64] = {};
    uint16_t length = 0;
    void *handle = nullptr;
    char diag[16];
    uint32_t rc;
    // The document turn comes before any call turn. A thread that held a call turn while waiting
    // here could block the current reader, which needs call turns to finish and close. `open`
    // lives to the end of the function, past close_doc.
    SharedModule::Turn open = shared.take_document(options.deadline);
    if (!open) {
        busy(&r, "access");
        return r;
    }
    {
        // The block bounds the call turn. `call` is destroyed before `t`, so descriptor 1, which
        // the whole process shares, is put back before another thread can start its call.
        SharedModule::Turn t = turn(shared, options);
        if (!t) {
            busy(&r, "access");
            return r;
        }
        ModuleCall call;
        rc = m.access_doc(m.context, static_cast<uint32_t>(id.size()), id.data(), &length, fields,
                          &handle, diag);
    }
    // Looked at before rc, so a refused access still reports the attributes it wrote. A shorter
    // answer leaves all three at 0 and has_attributes false.
    if (length >= 21) {
        bool f1 = false, f2 = false, f3 = false;
        r.format = field_value(fields, length, kvx::FID_DOC_FORMAT, &f1);
        r.code_page = field_value(fields, length, kvx::FID_CODE_PAGE, &f2);
        r.language = field_value(fields, length, kvx::FID_LANGUAGE, &f3);
        r.has_attributes = f1 && f2 && f3;
    }
    if (rc != LIB_RC_OK) {
        r.stage = "access";
        r.error.code = rc;
        r.error.text = diag_text(diag);
        return r;
    }
    // A count of 0 would give an empty buffer and ask for nothing, so it becomes 1.
    uint32_t count = options.count ? options.count : 1;
    std::vector<uint8_t> buf(count);
    // The skip applies to the first call alone: with skip 100 and count 4000 the calls ask for
    // (100, 4000), then (0, 4000) until the end.
    for (uint32_t first_skip = options.skip;; first_skip = 0) {
        uint16_t delivered = 0;
        {
            SharedModule::Turn t = turn(shared, options);
            if (!t) {
                // Leaves by break, not return, because the document is open and must reach
                // close_doc below. r.bytes keeps what was delivered so far.
                busy(&r, "read");
                break;
            }
            ModuleCall call;
            rc = m.read_doc_content(m.context, handle, first_skip, count, &delivered, buf.data(),
                                    diag);
        }
        // Handled before rc, since the call that reports the end or an error may deliver a last
        // piece too.
        if (delivered > 0) {
            r.bytes += delivered;
            if (options.sink &&
                !options.sink(std::string_view(reinterpret_cast<const char *>(buf.data()),
                                               delivered))) {
                // A sink that stops decides the outcome: the rc of this same call is not looked
                // at.
                r.ok = r.stopped = true;
                break;
            }
        }
        if (rc == LIB_RC_OK) continue;
        if (rc == LIB_RC_END_OF_CONTENT) {
            r.ok = true;
        } else {
            r.stage = "read";
            r.error.code = rc;
            r.error.text = diag_text(diag);
        }
        break;
    }
    {
        // Waits without the deadline: the document turn must not pass on while this document is
        // open.
        SharedModule::Turn t = shared.take();
        ModuleCall call;
        m.close_doc(m.context, handle);
    }
    return r;
}

DocumentRead read_document(Module &m, const std::string &id, uint32_t skip, uint32_t count,
                           std::FILE *sink) {
    // Its mutexes are new and known to this call alone, so each turn comes at once and shuts out
    // no other user of `m`.
    SharedModule alone(m);
    ReadOptions o;
    o.skip = skip;
    o.count = count;
    if (sink)
        o.sink = [sink](std::string_view piece) {
            std::fwrite(piece.data(), 1, piece.size(), sink);
            return true;
        };
    return read_document(alone, id, o);
}

std::string describe_attributes(const DocumentRead &r) {
    return "format " + std::to_string(r.format) + ", code page " + std::to_string(r.code_page) +
           ", language " + std::to_string(r.language);
}

void ReadSummary::add(const std::string &id, const DocumentRead &r) {
    ++documents;
    // A failed or stopped reading counts with the bytes it delivered before it ended.
    bytes += r.bytes;
    if (!r.ok) failures.emplace_back(id, std::string(r.stage) + " failed: " + r.error.describe());
}

void ReadSummary::print(std::FILE *out) const {
    std::fprintf(out, "documents %llu, bytes %llu, failures %zu\n",
                 static_cast<unsigned long long>(documents),
                 static_cast<unsigned long long>(bytes), failures.size());
    for (const auto &[id, what] : failures) std::fprintf(out, "  %s: %s\n", id.c_str(), what.c_str());
}

}  // namespace kvxhost
