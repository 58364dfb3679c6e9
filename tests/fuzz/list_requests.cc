// Fuzz target: the request buffers of the list exports (LIB_LIST_DOC_GROUPS,
// LIB_LIST_DOCUMENTS and, in the client module, LIB_GET_DOC_ATTR_VALUES).
//
// The input is a script of calls. Each call picks an export, one of four
// lists of that export, a request type (first, next, close or any byte), an
// output capacity and, for a first request, its input: built from the
// identifiers of a small fixed tree (and those the lists returned so far),
// mutated, or raw bytes. Every input and output buffer has exactly the size
// passed, so a read or write beyond it is caught. After each call the target
// checks what the continuation protocol and the item layouts promise: codes,
// output length within the capacity, whole fields of the right kinds in the
// right order, blank diagnostics on success, and who holds which block.
// Built once per module; KVX_SERVER_MODULE tells which. Identifiers without a
// drive name paths below the current folder: tests/fuzz/run starts the
// targets in an empty one.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>


#include "kvxlib.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using kvxfuzz::Field;
using kvxfuzz::field;

constexpr uint16_t kDid = 106, kDgid = 107, kTitle = 415, kAttrValue = 460, kNotFound = 1021,
                   kDocError = 1024, kDtmr = 1101, kModified = 1102, kAtid = 1301;

#if KVX_SERVER_MODULE
constexpr int kExports = 2;
#else
constexpr int kExports = 3;
#endif
enum Export { kGroups = 0, kDocuments = 1, kAttributes = 2 };
constexpr int kSlots = 4;

void *g_context = nullptr;

// One Babyl message of the fixture mailboxes.
struct Message {
    std::string key, subject, date, body;
};

// The mailbox text and, beside it, the index a builder would write for it.
void write_mailbox(const std::string &path, const std::vector<Message> &messages,
                   bool with_index) {
    std::string box = "BABYL OPTIONS: -*- rmail -*-\nVersion: 5\nLabels:\n";
    std::string index;
    const uint8_t indexed_at[8] = {0x07, 0xCF, 12, 31, 23, 58, 0, 0};
    for (size_t i = 0; i < messages.size(); ++i) {
        const Message &m = messages[i];
        box += "\x1f\x0c\n1,,\n";
        box += "Date: " + m.date + "\nMessage-Id: <" + m.key + ">\nSubject: " + m.subject + "\n";
        box += "\n*** EOOH ***\n";
        int32_t offset = static_cast<int32_t>(box.size());
        box += "Subject: " + m.subject + "\n\n" + m.body + "\n";
        if (i + 1 == messages.size()) box += "\x1f";
        // The range ends 2 bytes before the next separator or the end of the file.
        int32_t length = static_cast<int32_t>(box.size()) - 2 - offset;
        const uint8_t date[8] = {0x07, 0xCE, 3, 3, 14, 5, static_cast<uint8_t>(i), 0};
        index += kvxfuzz::index_record(m.key, m.subject, i % 2 ? 'd' : 'e', date, indexed_at,
                                       offset, length);
    }
    kvxfuzz::write_file(path, box);
    if (with_index) {
        kvxfuzz::write_file(path + ".rdx", index);
        // The index is current when it is not older than the mailbox.
        kvxfuzz::set_mtime(path, 900000000);
        kvxfuzz::set_mtime(path + ".rdx", 900000000);
    }
}

// The fixed tree behind drives C: and D:.
void build_tree(const std::string &root) {
    using kvxfuzz::make_dirs;
    using kvxfuzz::write_file;
    std::string c = root + "/c", d = root + "/d";
    make_dirs(c + "/DOCS/sub1");
    make_dirs(c + "/DOCS/sub2.rmail");
    make_dirs(c + "/MAIL/archive");
    make_dirs(c + "/EMPTY");
    make_dirs(d);
    write_file(c + "/readme.txt", "read me\n");
    write_file(c + "/DOCS/a.txt", "alpha\n");
    write_file(c + "/DOCS/b.txt", "");
    write_file(c + "/DOCS/report.BAK", "old\n");
    write_file(c + "/DOCS/notes.tmp", "tmp\n");
    write_file(c + "/DOCS/.kvxrc", "* e ascii\na.txt d word\n");
    write_file(c + "/DOCS/old.rmail.rdx", "");
    write_file(c + "/DOCS/.rmail", "six\n");
    write_file(c + "/DOCS/sub1/inner.txt", "inner\n");
    write_file(c + "/DOCS/sub2.rmail/inner.txt", "inner\n");
    write_file(c + "/DOCS/" + std::string(200, 'n') + ".txt", "long name\n");
    std::string deep = c + "/" + std::string(100, 'p') + "/" + std::string(100, 'q') + "/" +
                       std::string(40, 'r');
    make_dirs(deep);
    write_file(deep + "/abcdefghijklmnopqrst.txt", "deep\n");
    write_file(deep + "/s.txt", "deep\n");
    write_mailbox(c + "/MAIL/inbox.rmail",
                  {{"a1b2c3.d4e5@example.org", "first", "Tue, 3 Mar 1998 14:05:09 +0100",
                    "Das ist es."},
                   {"k2@example.org", "", "3 Mar 98 14:05", "the end"},
                   {std::string(200, 'k'), std::string(250, 's'), "Mar 3 14:05:09 1998", "x"}},
                  true);
    write_mailbox(c + "/MAIL/fresh.rmail",
                  {{"f1@example.org", "fresh one", "Tue, 3 Mar 1998 14:05:09 +0100", "it is"},
                   {"f2@example.org", "fresh two", "Wed, 4 Mar 1998 10:00:00 +0100", "die"}},
                  false);
    write_file(c + "/MAIL/broken.rmail", "not a mailbox\n");
    write_file(c + "/MAIL/empty.rmail", "BABYL OPTIONS: -*- rmail -*-\n\x1f");
    write_file(c + "/MAIL/empty.rmail.rdx", "");
    write_file(d + "/x.txt", "x\n");
}

const std::vector<std::string> &known_groups() {
    static const std::vector<std::string> ids = {
        "C:\\", "D:\\", "E:\\", "c:\\", "C:\\DOCS\\", "c:\\DOCS\\", "C:\\docs\\",
        "C:\\DOCS\\sub1\\", "C:\\DOCS\\sub2.rmail\\", "C:\\DOCS\\a.txt\\", "C:\\MAIL\\",
        "C:\\MAIL\\inbox.rmail\\", "C:\\MAIL\\INBOX.RMAIL\\", "C:\\MAIL\\fresh.rmail\\",
        "C:\\MAIL\\broken.rmail\\", "C:\\MAIL\\empty.rmail\\", "C:\\MAIL\\nosuch.rmail\\",
        "C:\\MAIL\\archive\\", "C:\\EMPTY\\", "C:\\NOSUCH\\", "C:\\DOCS", "C:", "\\", ".rmail\\",
        "c\\DOCS\\", "C:\\DOCS\\\\", "C:\\MAIL\\inbox.rmail\\\\",
        "C:\\" + std::string(100, 'p') + "\\",
        "C:\\" + std::string(100, 'p') + "\\" + std::string(100, 'q') + "\\",
        "C:\\" + std::string(100, 'p') + "\\" + std::string(100, 'q') + "\\" +
            std::string(40, 'r') + "\\",
        "C:\\" + std::string(255, 'z') + "\\",
        "C:\\" + std::string(256, 'z') + "\\",
    };
    return ids;
}

const std::vector<std::string> &known_documents() {
    static const std::vector<std::string> ids = {
        "C:\\readme.txt", "C:\\DOCS\\a.txt", "C:\\DOCS\\b.txt", "C:\\DOCS\\missing.txt",
        "C:\\NOSUCH\\x.txt", "C:\\DOCS\\sub1", "E:\\x", "D:\\x.txt", "noslash", "\\", "C:\\",
        "C:\\MAIL\\inbox.rmail\\a1b2c3.d4e5@example.org", "C:\\MAIL\\inbox.rmail\\k2@example.org",
        "C:\\MAIL\\inbox.rmail\\" + std::string(200, 'k'), "C:\\MAIL\\inbox.rmail\\nokey",
        "C:\\MAIL\\INBOX.RMAIL\\k2@example.org", "C:\\MAIL\\fresh.rmail\\f1@example.org",
        "C:\\MAIL\\broken.rmail\\k", "x.rmail\\k", "C:\\DOCS\\sub2.rmail\\inner.txt",
        "C:\\DOCS\\" + std::string(200, 'n') + ".txt",
        "C:\\" + std::string(100, 'p') + "\\" + std::string(100, 'q') + "\\" +
            std::string(40, 'r') + "\\abcdefghijklmnopqrst.txt",
        std::string(260, 'A'), std::string(261, 'A'),
    };
    return ids;
}

// A list as the target holds it between calls.
struct Slot {
    void *block = nullptr;
    std::string group;                // groups, documents: the group being listed
    bool drive_list = false;          // groups
    bool filtered = false;            // documents
    std::string filter;               // documents: the 8-byte filter
    std::vector<std::string> wanted;  // attributes: identifiers in request order
    size_t answered = 0;              // attributes: answers delivered so far
    std::string input;                // the first request
    std::string delivered;            // every piece of output so far, in order
};

struct Script {
    explicit Script(FuzzedDataProvider &provider) : in(provider) {}
    FuzzedDataProvider &in;
    Slot slots[kExports][kSlots];
    std::vector<void *> dead;  // addresses of ended blocks, to pass as stale handles
    std::vector<std::string> seen_groups, seen_documents;
};

// ---- building first-request inputs -------------------------------------

std::string pick(FuzzedDataProvider &in, const std::vector<std::string> &a,
                 const std::vector<std::string> &b) {
    size_t n = a.size() + b.size();
    size_t i = in.ConsumeIntegralInRange<size_t>(0, n - 1);
    return i < a.size() ? a[i] : b[i - a.size()];
}

std::string mutate(FuzzedDataProvider &in, std::string s) {
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
        if (!s.empty()) s.resize(in.ConsumeIntegralInRange<size_t>(0, s.size() - 1));
        break;
    case 1:
        s.push_back(static_cast<char>(in.ConsumeIntegral<uint8_t>()));
        break;
    case 2:
        if (!s.empty())
            s[in.ConsumeIntegralInRange<size_t>(0, s.size() - 1)] =
                static_cast<char>(in.ConsumeIntegral<uint8_t>());
        break;
    case 3:
        s += in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 270));
        break;
    case 4:
        s.insert(in.ConsumeIntegralInRange<size_t>(0, s.size()), 1, '\0');
        break;
    default:  // most picks stay as they are
        break;
    }
    return s;
}

std::string pick_group(Script &s) {
    return mutate(s.in, pick(s.in, known_groups(), s.seen_groups));
}

std::string pick_document(Script &s) {
    return mutate(s.in, pick(s.in, known_documents(), s.seen_documents));
}

std::string timestamp_field(FuzzedDataProvider &in) {
    static const char *fixed[] = {
        "\x07\xce\x03\x03\x0e\x05\x00\x00",  // 1998-03-03 14:05
        "\x00\x00\x00\x00\x00\x00\x00\x00",  // before everything
        "\xff\xff\xff\xff\xff\xff\xff\xff",  // after everything
        "\x07\xcf\x0c\x1f\x17\x3a\x00\x00",  // the fixture's indexed_at
    };
    if (in.ConsumeBool()) return std::string(fixed[in.ConsumeIntegralInRange<int>(0, 3)], 8);
    std::string t = in.ConsumeBytesAsString(8);
    t.resize(8, '\0');
    return t;
}

std::string groups_input(Script &s) {
    switch (s.in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: {
        std::string drives("\xff\xff\xff\xff", 4);
        drives.resize(s.in.ConsumeIntegralInRange<size_t>(0, 6), '\xff');
        return drives;
    }
    case 1:
        return pick_group(s);
    case 2:
        return s.in.ConsumeBytesAsString(s.in.ConsumeIntegralInRange<size_t>(0, 300));
    default:
        return pick_group(s) + '\0' + s.in.ConsumeBytesAsString(8);
    }
}

std::string documents_input(Script &s) {
    std::string group = pick_group(s);
    switch (s.in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
        return field(kDgid, group);
    case 1:
        return field(kDgid, group) + field(kDtmr, timestamp_field(s.in));
    case 2: {
        // A filter that must not be recognised: another length or place.
        std::string ts = timestamp_field(s.in);
        ts.resize(s.in.ConsumeBool() ? 7 : 9, '\0');
        if (s.in.ConsumeBool()) return field(kDgid, group) + field(kDtmr, ts);
        return field(kDgid, group) + field(kTitle, "x") + field(kDtmr, ts.substr(0, 8));
    }
    case 3:
        return s.in.ConsumeBytesAsString(s.in.ConsumeIntegralInRange<size_t>(0, 300));
    default: {
        std::string f = field(kDgid, group) + field(kDtmr, timestamp_field(s.in));
        // Damage one byte of the header or the type.
        size_t at = s.in.ConsumeIntegralInRange<size_t>(0, 4);
        if (s.in.ConsumeBool() && at < f.size()) at += 5 + group.size();
        if (at < f.size()) f[at] = static_cast<char>(s.in.ConsumeIntegral<uint8_t>());
        return f;
    }
    }
}

std::string attributes_input(Script &s) {
    static const char *atids[] = {"NM", "LO", "DT", "XX"};
    int mode = s.in.ConsumeIntegralInRange<int>(0, 4);
    if (mode == 4) return s.in.ConsumeBytesAsString(s.in.ConsumeIntegralInRange<size_t>(0, 400));
    std::string req;
    int count = mode == 1 ? s.in.ConsumeIntegralInRange<int>(0, 6) : 4;
    for (int i = 0; i < count; ++i) {
        std::string a = atids[s.in.ConsumeIntegralInRange<int>(0, 3)];
        if (mode == 2 && s.in.ConsumeBool()) a.resize(s.in.ConsumeIntegralInRange<size_t>(0, 3), 'M');
        req += field(s.in.ConsumeIntegralInRange<int>(0, 15) ? kAtid : kDid, a);
    }
    int documents = s.in.ConsumeIntegralInRange<int>(0, 6);
    for (int i = 0; i < documents; ++i) req += field(kDid, pick_document(s));
    if (mode == 3) {
        // A bad tail: an empty identifier, another field or a cut field.
        switch (s.in.ConsumeIntegralInRange<int>(0, 2)) {
        case 0:
            req += field(kDid, "");
            break;
        case 1:
            req += field(kTitle, "C:\\readme.txt");
            break;
        default:
            if (!req.empty()) req.resize(req.size() - 1);
            break;
        }
    }
    return req;
}

uint32_t pick_capacity(FuzzedDataProvider &in) {
    static const uint32_t table[] = {0,   1,   4,   5,   7,   8,   12,  13,  16,   20,
                                     64,  100, 212, 213, 264, 265, 278, 300, 420,  815,
                                     816, 999, 1000, 4096, 65536};
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
        return in.ConsumeIntegralInRange<uint32_t>(0, 40);
    case 1:
        return table[in.ConsumeIntegralInRange<size_t>(0, sizeof table / sizeof table[0] - 1)];
    case 2:
        return in.ConsumeIntegralInRange<uint32_t>(0, 2048);
    default:
        return in.ConsumeIntegralInRange<uint32_t>(0, 600);
    }
}

// ---- what the target knows of a first request ---------------------------

// The identifier text of a bare group input: up to its length or first NUL.
std::string bare_text(const std::string &input) {
    size_t nul = input.find('\0');
    return nul == std::string::npos ? input : input.substr(0, nul);
}

// The first field of a request as get_field would check it: id, type 193,
// non-empty data (or `exact` bytes of it when exact >= 0).
bool read_field(const std::string &in, size_t *pos, uint16_t id, int exact, std::string *data) {
    size_t left = in.size() - *pos;
    if (left < 5) return false;
    auto b = [&](size_t i) { return static_cast<uint8_t>(in[*pos + i]); };
    size_t ll = static_cast<size_t>(b(0) << 8 | b(1));
    if (ll > left || ll < 5) return false;
    if ((b(2) << 8 | b(3)) != id || b(4) != 193) return false;
    if (exact < 0 ? ll == 5 : ll - 5 != static_cast<size_t>(exact)) return false;
    *data = in.substr(*pos + 5, ll - 5);
    *pos += ll;
    return true;
}

// ---- checks after each call ---------------------------------------------

bool blank(const char *diag) {
    for (int i = 0; i < 16; ++i)
        if (diag[i] != ' ') return false;
    return true;
}

void check_groups(const Slot &slot, const std::vector<Field> &fields) {
    for (const Field &f : fields) {
        FUZZ_CHECK(f.id == kDgid);
        FUZZ_CHECK(!f.data.empty() && f.data.size() <= 259 && f.data.back() == '\\');
        if (slot.drive_list) {
            FUZZ_CHECK(f.data.size() == 3 && f.data[0] >= 'C' && f.data[0] <= 'Z' &&
                       f.data[1] == ':');
        } else {
            FUZZ_CHECK(f.data.size() > slot.group.size());
            FUZZ_CHECK(f.data.compare(0, slot.group.size(), slot.group) == 0);
        }
    }
}

void check_documents(const Slot &slot, const std::vector<Field> &fields) {
    size_t per_entry = slot.filtered ? 3 : 2;
    FUZZ_CHECK(fields.size() % per_entry == 0);
    for (size_t i = 0; i < fields.size(); i += per_entry) {
        const Field &did = fields[i];
        FUZZ_CHECK(did.id == kDid);
        FUZZ_CHECK(did.data.size() > slot.group.size());
        FUZZ_CHECK(did.data.compare(0, slot.group.size(), slot.group) == 0);
        FUZZ_CHECK(fields[i + 1].id == kTitle);
        if (slot.filtered) {
            FUZZ_CHECK(fields[i + 2].id == kModified && fields[i + 2].data.size() == 8);
            FUZZ_CHECK(std::memcmp(fields[i + 2].data.data(), slot.filter.data(), 8) >= 0);
        }
    }
}

void check_attributes(Slot &slot, const std::vector<Field> &fields) {
    size_t i = 0;
    while (i < fields.size()) {
        FUZZ_CHECK(slot.answered < slot.wanted.size());
        const std::string &id = slot.wanted[slot.answered++];
        const Field &head = fields[i];
        FUZZ_CHECK(head.data == id);
        if (head.id == kNotFound || head.id == kDocError) {
            ++i;
            continue;
        }
        FUZZ_CHECK(head.id == kDid && i + 7 <= fields.size());
        FUZZ_CHECK(fields[i + 1].id == kAtid && fields[i + 1].data == "NM");
        FUZZ_CHECK(fields[i + 2].id == kAttrValue && !fields[i + 2].data.empty() &&
                   fields[i + 2].data.back() == '\0');
        FUZZ_CHECK(fields[i + 3].id == kAtid && fields[i + 3].data == "LO");
        FUZZ_CHECK(fields[i + 4].id == kAttrValue);
        size_t split = id.rfind('\\');
        if (split != std::string::npos) FUZZ_CHECK(fields[i + 4].data == id.substr(0, split));
        FUZZ_CHECK(fields[i + 5].id == kAtid && fields[i + 5].data == "DT");
        FUZZ_CHECK(fields[i + 6].id == kAttrValue && fields[i + 6].data.size() == 8);
        i += 7;
    }
}

using ListFn = uint32_t (*)(void *, uint32_t, const void *, uint32_t, uint32_t, void **,
                            uint32_t *, void *, char *);

ListFn export_fn(int e) {
    switch (e) {
    case kGroups:
        return LIB_LIST_DOC_GROUPS;
    case kDocuments:
        return LIB_LIST_DOCUMENTS;
#if !KVX_SERVER_MODULE
    case kAttributes:
        return LIB_GET_DOC_ATTR_VALUES;
#endif
    default:
        return nullptr;
    }
}

bool allowed_code(int e, uint32_t rc) {
    switch (e) {
    case kGroups:
        return rc == 0 || rc == 1 || rc == 3 || rc == 8;
    case kDocuments:
        return rc == 0 || rc == 1 || rc == 3 || rc == 8 || rc == 18 || rc == 104;
    default:
        return rc == 0 || rc == 1 || rc == 8 || rc == 18;
    }
}

bool is_live(const Script &s, const void *p) {
    for (const auto &row : s.slots)
        for (const Slot &slot : row)
            if (slot.block == p) return true;
    return false;
}

void remember(std::vector<std::string> *pool, const std::string &id) {
    if (pool->size() < 32) pool->push_back(id);
}

struct Call {
    int e;
    uint32_t type;
    uint32_t capacity;
    std::string input;
};

// With KVX_FUZZ_TRACE set, every call is shown on standard error, so that a
// kept input can be read as the calls it makes.
bool g_trace = false;

void trace(const Call &c, const void *before, const void *after, uint32_t rc, uint32_t out_len,
           const char *diag) {
    static const char *names[] = {"GROUPS", "DOCUMENTS", "ATTR_VALUES"};
    std::string shown;
    for (unsigned char ch : c.input) {
        char buf[8];
        if (ch >= 0x20 && ch < 0x7F && ch != '\\') {
            shown += static_cast<char>(ch);
        } else {
            std::snprintf(buf, sizeof buf, "\\x%02x", ch);
            shown += buf;
        }
    }
    std::fprintf(stderr, "%s type %u capacity %u handle %p -> rc %u length %u handle %p diag '%.16s' input '%s'\n",
                 names[c.e], c.type, c.capacity, before, rc, out_len, after, diag, shown.c_str());
}

// The group list asks for the drives when its first four input bytes are
// FF, whatever length comes with them, so a host passes those four bytes
// even with a shorter length: an input shorter than four bytes lies at the
// start of a buffer of four, continued with FF when it holds nothing else
// (the drive request) and with NUL otherwise. Other inputs and the other
// exports get a buffer of exactly their length.
bool drive_request(const std::string &input) {
    size_t n = std::min<size_t>(input.size(), 4);
    return input.compare(0, n, std::string(n, '\xff')) == 0;
}

std::string host_buffer(int e, const std::string &input) {
    if (e != kGroups || input.size() >= 4) return input;
    std::string b = input;
    b.resize(4, drive_request(input) ? '\xff' : '\0');
    return b;
}

// Whether an identifier stays inside the fixed tree or the empty current
// folder; a leading backslash or ".." reaches folders that other programs
// change while the target runs (such a list is still checked, but not
// compared with a second listing).
bool inside_fixture(const std::string &id) {
    return id.find("..") == std::string::npos && (id.empty() || (id[0] != '\\' && id[0] != '/'));
}

// A list that ended complete must have delivered, piece by piece, exactly
// what one call with room for everything delivers: nothing lost, repeated or
// cut at a piece boundary.
void compare_whole(int e, const Slot &slot) {
    if (!inside_fixture(slot.group)) return;
    for (const std::string &id : slot.wanted)
        if (!inside_fixture(id)) return;
    constexpr uint32_t kRoom = 1u << 15;  // more than any list of the fixed tree
    std::string buffer = host_buffer(e, slot.input);
    kvxfuzz::ExactBuffer input(buffer.data(), buffer.size());
    kvxfuzz::ExactBuffer output(kRoom);
    kvxfuzz::ExactBuffer diag(16);
    uint32_t out_len = 0;
    void *handle = nullptr;
    uint32_t rc = export_fn(e)(g_context, static_cast<uint32_t>(slot.input.size()), input.data(),
                               kRoom, LIB_REQ_FIRST, &handle, &out_len, output.data(),
                               reinterpret_cast<char *>(diag.data()));
    FUZZ_CHECK(rc == 0 && handle == nullptr);
    FUZZ_CHECK(std::string(reinterpret_cast<const char *>(output.data()), out_len) ==
               slot.delivered);
}

// Makes one call and checks it; `slot` is the list it continues or starts.
void run_call(Script &s, Slot &slot, const Call &c, void **handle, bool foreign) {
    std::string buffer = host_buffer(c.e, c.input);
    kvxfuzz::ExactBuffer input(buffer.data(), buffer.size());
    kvxfuzz::ExactBuffer output(c.capacity);
    kvxfuzz::ExactBuffer diag(16);
    std::memset(diag.data(), 'X', 16);
    uint32_t out_len = 0xDEADBEEF;
    void *before = *handle;
    uint32_t rc = export_fn(c.e)(g_context, static_cast<uint32_t>(c.input.size()), input.data(),
                                 c.capacity, c.type, handle, &out_len, output.data(),
                                 reinterpret_cast<char *>(diag.data()));
    const char *d = reinterpret_cast<const char *>(diag.data());
    if (g_trace) trace(c, before, *handle, rc, out_len, d);
    bool close = c.type == LIB_REQ_CLOSE, first = c.type == LIB_REQ_FIRST;
    bool known = first || close || c.type == LIB_REQ_NEXT;

    FUZZ_CHECK(allowed_code(c.e, rc));
    if (foreign) {
        // A block of another export, or one that has ended, is not followed;
        // how it is refused is the export's own affair.
        FUZZ_CHECK(rc != 1);
        return;
    }
    if (c.e == kAttributes && close) {
        FUZZ_CHECK(std::memcmp(d, "XXXXXXXXXXXXXXXX", 16) == 0);
        FUZZ_CHECK(out_len == 0xDEADBEEF);
        out_len = 0;
    } else if (rc == 0 || rc == 1 || rc == 3 || (c.e == kDocuments && rc == 104)) {
        FUZZ_CHECK(blank(d));
    } else {
        FUZZ_CHECK(d[0] != ' ' && d[0] != 'X');
    }
    FUZZ_CHECK(out_len <= c.capacity);
    if (!known) FUZZ_CHECK(rc == 8 && out_len == 0);
    if (close) FUZZ_CHECK(out_len == 0);

    std::vector<Field> fields;
    FUZZ_CHECK(kvxfuzz::parse_fields(output.data(), out_len, &fields));
    for (const Field &f : fields) FUZZ_CHECK(f.type == 193);
    if (c.e == kGroups) check_groups(slot, fields);
    if (c.e == kDocuments) check_documents(slot, fields);
    if (c.e == kAttributes) check_attributes(slot, fields);
    if (known && !close)
        slot.delivered.append(reinterpret_cast<const char *>(output.data()), out_len);
    if (rc == 0 && known && !close && (first || before != nullptr)) compare_whole(c.e, slot);
    for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].id == kDgid) remember(&s.seen_groups, fields[i].data);
        if (fields[i].id == kDid) remember(&s.seen_documents, fields[i].data);
    }

    if (rc == 1) {
        FUZZ_CHECK(known && !close && *handle != nullptr);
        if (!first) FUZZ_CHECK(*handle == before);
        if (c.e != kDocuments) FUZZ_CHECK(out_len > 0);
        slot.block = *handle;
        return;
    }
    if (first) {
        FUZZ_CHECK(*handle == before);  // nothing was stored
        if (c.e == kGroups && rc == 3) FUZZ_CHECK(out_len == 0);
        if (rc == 0) FUZZ_CHECK(out_len > 0);
    } else if (known) {
        FUZZ_CHECK(*handle == nullptr);
        if (before) s.dead.push_back(before);
        slot.block = nullptr;
    } else {
        FUZZ_CHECK(*handle == before);
    }
    if (c.e == kAttributes && rc == 0 && known && !close)
        FUZZ_CHECK(slot.answered == slot.wanted.size());
}

// Ends a live list the way a host abandons one.
void close_slot(Script &s, int e, Slot &slot) {
    if (!slot.block) return;
    Call c{e, LIB_REQ_CLOSE, 0, {}};
    void *handle = slot.block;
    run_call(s, slot, c, &handle, false);
    FUZZ_CHECK(handle == nullptr && slot.block == nullptr);
}

// Fills in what the target knows of a first request before it is made.
void prepare_first(Slot &slot, int e, const std::string &input) {
    slot = Slot{};
    slot.input = input;
    if (e == kGroups) {
        slot.drive_list = drive_request(input);
        slot.group = bare_text(input);
    } else if (e == kDocuments) {
        size_t pos = 0;
        std::string data;
        if (read_field(input, &pos, kDgid, -1, &data)) {
            slot.group = bare_text(data);
            std::string ts;
            if (read_field(input, &pos, kDtmr, 8, &ts)) {
                slot.filtered = true;
                slot.filter = ts;
            }
        }
    } else {
        size_t pos = 0;
        std::string data;
        for (int i = 0; i < 4; ++i)
            if (!read_field(input, &pos, kAtid, 2, &data)) return;
        while (read_field(input, &pos, kDid, -1, &data)) slot.wanted.push_back(bare_text(data));
    }
}

void step(Script &s) {
    FuzzedDataProvider &in = s.in;
    int e = in.ConsumeIntegralInRange<int>(0, kExports - 1);
    Slot &slot = s.slots[e][in.ConsumeIntegralInRange<int>(0, kSlots - 1)];
    int kind = in.ConsumeIntegralInRange<int>(0, 19);
    Call c{e, 0, pick_capacity(in), {}};
    if (kind < 8) {
        c.type = LIB_REQ_FIRST;
    } else if (kind < 16) {
        c.type = LIB_REQ_NEXT;
    } else if (kind < 19) {
        c.type = LIB_REQ_CLOSE;
    } else {
        c.type = in.ConsumeIntegral<uint8_t>();
        if (in.ConsumeBool()) c.type |= static_cast<uint32_t>(in.ConsumeIntegral<uint8_t>()) << 8;
    }

    bool known_next = (c.type & 0xFF) == LIB_REQ_NEXT || (c.type & 0xFF) == LIB_REQ_CLOSE;
    if (known_next && c.type > 0xFF) c.type &= 0xFF;  // high bits are ignored; keep the script simple
    if (c.type == LIB_REQ_FIRST || (c.type & 0xFF) == LIB_REQ_FIRST) {
        c.type = LIB_REQ_FIRST;
        close_slot(s, e, slot);  // a host ends a list before reusing its handle
        c.input = e == kGroups ? groups_input(s) : e == kDocuments ? documents_input(s)
                                                                   : attributes_input(s);
        prepare_first(slot, e, c.input);
        void *handle = nullptr;
        run_call(s, slot, c, &handle, false);
        return;
    }

    if (known_next && in.ConsumeIntegralInRange<int>(0, 15) == 0) {
        // Hand over a block that is not this export's, or one already ended.
        void *stranger = nullptr;
        if (!s.dead.empty() && in.ConsumeBool()) {
            stranger = s.dead[in.ConsumeIntegralInRange<size_t>(0, s.dead.size() - 1)];
            if (is_live(s, stranger)) stranger = nullptr;
        } else {
            int other = (e + 1 + in.ConsumeIntegralInRange<int>(0, kExports - 2)) % kExports;
            stranger = s.slots[other][in.ConsumeIntegralInRange<int>(0, kSlots - 1)].block;
        }
        if (stranger) {
            Slot scratch;
            run_call(s, scratch, c, &stranger, true);
            return;
        }
    }
    void *handle = slot.block;
    run_call(s, slot, c, &handle, false);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const std::string &root = kvxfuzz::scratch_root();
    build_tree(root);
    kvxfuzz::set_env("KVX_DRIVES", "C=" + root + "/c;D=" + root + "/d");
    kvxfuzz::set_env("KVX_RC_FILENAME", ".kvxrc");
    kvxfuzz::set_env("KVX_IGNORE_EXT", ";.bak;;.TMP;");
    kvxfuzz::silence_stdout();
    g_trace = std::getenv("KVX_FUZZ_TRACE") != nullptr;
    char diag[16];
    if (LIB_INIT(nullptr, nullptr, &g_context, nullptr, nullptr, diag) != 0)
        kvxfuzz::fail(__FILE__, __LINE__, "LIB_INIT");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    Script s(in);
    for (int calls = 0; calls < 48 && in.remaining_bytes() > 0; ++calls) step(s);
    for (int e = 0; e < kExports; ++e)
        for (Slot &slot : s.slots[e]) close_slot(s, e, slot);
    return 0;
}
