// Fuzz target: the mailbox index readers over random and mutated ".rdx" files.
//
// The input is the index file itself. The target walks it with
// open_mail_index / read_mail_index_record, searches it with
// find_mail_index_record (from the start and from behind the first record)
// and lookup_mail_index_record, and lists it through the client module's
// LIB_LIST_DOCUMENTS and LIB_GET_DOC_ATTR_VALUES. A reference walk over the
// same bytes, written from the file layout alone, says what each reader must
// answer: which records are whole, which key is found where, and that a record
// with a negative string length ends the index as a corrupt one.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>


#include "kvxlib.h"
#include "mailindex/rmail.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using kvxfuzz::Field;

void *g_context = nullptr;
std::string g_index_path;
const char kGroup[] = "C:\\IX\\box.rmail\\";
const char kMailbox[] = "C:\\IX\\box.rmail";

struct RefRecord {
    size_t start = 0, end = 0;  // byte range of the whole record
    int16_t key_length = 0, subject_length = 0;
    std::string header, key, subject;
};

int16_t le16(const std::string &b, size_t at) {
    return static_cast<int16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}

// The records a reader must hand out, in order, and the code that ends the
// walk: 18 at a header cut short (or the end), 1 at a corrupt record.
std::vector<RefRecord> reference_walk(const std::string &b, int *end_code) {
    std::vector<RefRecord> out;
    size_t pos = 0;
    for (;;) {
        if (b.size() - pos < 32) {
            *end_code = kvx::kIndexEnd;
            return out;
        }
        RefRecord r;
        r.start = pos;
        r.header = b.substr(pos, 32);
        r.key_length = le16(b, pos);
        r.subject_length = le16(b, pos + 4);
        size_t strings = static_cast<size_t>(r.key_length) + static_cast<size_t>(r.subject_length);
        if (r.key_length < 0 || r.subject_length < 0 || b.size() - pos - 32 < strings) {
            *end_code = kvx::kIndexFailed;
            return out;
        }
        r.key = b.substr(pos + 32, static_cast<size_t>(r.key_length));
        r.subject = b.substr(pos + 32 + r.key.size(), static_cast<size_t>(r.subject_length));
        pos += 32 + strings;
        r.end = pos;
        out.push_back(std::move(r));
    }
}

// Where a forward search for `key` from byte `pos` stops with a find: the
// index of the record in `records`, or -1 when it is not found. A search
// passes over records it need not read, so it may go on over bytes the walk
// could not read as a whole record; it never goes past a corrupt header.
long reference_find(const std::string &b, size_t pos, const std::string &key,
                    const std::vector<RefRecord> &records) {
    while (b.size() - pos >= 32) {
        int16_t kl = le16(b, pos), sl = le16(b, pos + 4);
        if (kl < 0 || sl < 0) return -1;
        size_t k = static_cast<size_t>(kl), s = static_cast<size_t>(sl);
        size_t rest = b.size() - pos - 32;
        if (k == key.size()) {
            if (rest < k) return -1;
            if (b.compare(pos + 32, k, key) == 0) {
                if (rest - k < s) return -1;
                for (size_t i = 0; i < records.size(); ++i)
                    if (records[i].start == pos) return static_cast<long>(i);
                kvxfuzz::fail(__FILE__, __LINE__, "reference find outside the walk");
            }
        }
        if (rest < k + s) return -1;
        pos += 32 + k + s;
    }
    return -1;
}

void expect_record(const kvx::MailIndexRecord &got, const RefRecord &want) {
    uint8_t header[32];
    kvx::encode_record_header(got, header);
    // Reserved bytes (3, 22, 23) are not interpreted.
    std::string h(reinterpret_cast<const char *>(header), 32), w = want.header;
    h[3] = w[3] = 0;
    h[22] = w[22] = 0;
    h[23] = w[23] = 0;
    FUZZ_CHECK(h == w);
    FUZZ_CHECK(got.key == want.key && got.subject == want.subject);
}

bool has_nul(const std::string &s) { return s.find('\0') != std::string::npos; }

void check_walk(const std::string &bytes, const std::vector<RefRecord> &records, int end_code) {
    kvx::IndexStream stream;
    kvx::MailIndexRecord record;
    int rc = kvx::open_mail_index(kGroup, &stream, &record);
    FUZZ_CHECK(stream != nullptr);
    size_t n = 0;
    while (rc == kvx::kIndexOk) {
        FUZZ_CHECK(n < records.size());
        expect_record(record, records[n++]);
        rc = kvx::read_mail_index_record(stream.get(), &record);
    }
    FUZZ_CHECK(n == records.size() && rc == end_code);
    FUZZ_CHECK(kvx::close_mail_index(&stream) == 0 && stream == nullptr);
    (void)bytes;
}

void check_searches(const std::string &bytes, const std::vector<RefRecord> &records) {
    std::vector<std::string> keys;
    for (size_t i = 0; i < records.size() && keys.size() < 12; ++i)
        if (!has_nul(records[i].key)) keys.push_back(records[i].key);
    keys.push_back("");
    keys.push_back("a1b2c3.d4e5");
    keys.push_back(std::string(200, 'k'));
    if (!keys[0].empty()) {
        std::string other_case = keys[0];
        other_case[0] = static_cast<char>(other_case[0] ^ 0x20);
        if (!has_nul(other_case)) keys.push_back(other_case);
    }
    for (const std::string &key : keys) {
        long want = reference_find(bytes, 0, key, records);
        kvx::MailIndexRecord found;
        int rc = kvx::lookup_mail_index_record(kMailbox, key.c_str(), &found);
        FUZZ_CHECK(rc == (want >= 0 ? kvx::kIndexOk : kvx::kIndexFailed));
        if (want >= 0) expect_record(found, records[static_cast<size_t>(want)]);
    }
    // From behind the first record: what stands before the position is not
    // found again, and the stream stands just after a found record.
    if (records.empty()) return;
    kvx::IndexStream stream;
    kvx::MailIndexRecord record;
    FUZZ_CHECK(kvx::open_mail_index(kGroup, &stream, &record) == kvx::kIndexOk);
    for (size_t i = 0; i < keys.size() && i < 4; ++i) {
        int64_t at = stream->tell();
        FUZZ_CHECK(at >= 0);
        long want = reference_find(bytes, static_cast<size_t>(at), keys[i], records);
        kvx::MailIndexRecord found;
        int rc = kvx::find_mail_index_record(stream.get(), keys[i].c_str(), &found);
        FUZZ_CHECK(rc == (want >= 0 ? kvx::kIndexOk : kvx::kIndexFailed));
        if (want < 0) break;  // the stream stands wherever the search stopped
        expect_record(found, records[static_cast<size_t>(want)]);
        FUZZ_CHECK(stream->tell() == static_cast<int64_t>(records[static_cast<size_t>(want)].end));
    }
    FUZZ_CHECK(kvx::close_mail_index(&stream) == 0);
}

// The listing of the mailbox group through the client module: one entry per
// whole record whose key holds no backslash, its subject whole as the title,
// then the end. A record it cannot list (cut short, corrupt, or with a key
// longer than the 259 bytes an identifier leaves it) ends the list: with 3 in
// the first call, as the client answers for an unreadable index, with 8 in a
// later one; the entries before it are delivered either way. The output has
// room for the largest entry (a subject of 32767 bytes).
void check_listing(const std::vector<RefRecord> &records, int end_code) {
    constexpr uint32_t kCapacity = 65536;
    size_t readable = 0;
    while (readable < records.size() && records[readable].key.size() <= 259) ++readable;
    bool whole = readable == records.size() && end_code == kvx::kIndexEnd;
    std::vector<const RefRecord *> listed;
    for (size_t i = 0; i < readable; ++i)
        if (records[i].key.find('\\') == std::string::npos) listed.push_back(&records[i]);
    const std::string group(kGroup);
    std::string request = kvxfuzz::field(107, group);
    kvxfuzz::ExactBuffer input(request.data(), request.size());
    void *handle = nullptr;
    uint32_t type = LIB_REQ_FIRST;
    size_t entries = 0;
    for (int calls = 0; calls < 10000; ++calls) {
        kvxfuzz::ExactBuffer output(kCapacity);
        char diag[16];
        uint32_t len = 0;
        uint32_t rc = LIB_LIST_DOCUMENTS(g_context, static_cast<uint32_t>(request.size()),
                                         input.data(), kCapacity, type, &handle, &len,
                                         output.data(), diag);
        FUZZ_CHECK(len <= kCapacity);
        std::vector<Field> fields;
        FUZZ_CHECK(kvxfuzz::parse_fields(output.data(), len, &fields));
        FUZZ_CHECK(fields.size() % 2 == 0);
        for (size_t i = 0; i < fields.size(); i += 2) {
            FUZZ_CHECK(fields[i].id == 106 && fields[i + 1].id == 415);
            FUZZ_CHECK(fields[i].data.compare(0, group.size(), group) == 0);
            FUZZ_CHECK(entries < listed.size());
            const RefRecord &r = *listed[entries++];
            if (!has_nul(r.key)) FUZZ_CHECK(fields[i].data == group + r.key);
            if (!has_nul(r.subject)) FUZZ_CHECK(fields[i + 1].data == r.subject);
        }
        if (rc == LIB_RC_MORE) {
            FUZZ_CHECK(handle != nullptr);
            type = LIB_REQ_NEXT;
            continue;
        }
        FUZZ_CHECK(handle == nullptr);
        FUZZ_CHECK(entries == listed.size());
        if (whole)
            FUZZ_CHECK(rc == (entries > 0 ? LIB_RC_OK : LIB_RC_NONE));
        else
            FUZZ_CHECK(rc == (type == LIB_REQ_FIRST ? LIB_RC_NONE : LIB_RC_ERROR));
        return;
    }
    kvxfuzz::fail(__FILE__, __LINE__, "listing did not end");
}

// Attribute answers for the first few keys: found ones carry the subject,
// whole. The output has room for four answers with the longest subjects.
void check_attributes(const std::vector<RefRecord> &records) {
    constexpr uint32_t kCapacity = 4 * 34000;
    std::string request;
    for (const char *a : {"NM", "LO", "DT", "NM"}) request += kvxfuzz::field(1301, a);
    std::vector<std::string> wanted;
    for (size_t i = 0; i < records.size() && wanted.size() < 3; ++i)
        // Identifiers stay within the 260 bytes a request may carry.
        if (!has_nul(records[i].key) && records[i].key.find('\\') == std::string::npos &&
            records[i].key.size() <= 260 - sizeof kMailbox)
            wanted.push_back(std::string(kMailbox) + "\\" + records[i].key);
    wanted.push_back(std::string(kMailbox) + "\\nosuch");
    for (const std::string &id : wanted) request += kvxfuzz::field(106, id);
    kvxfuzz::ExactBuffer input(request.data(), request.size());
    kvxfuzz::ExactBuffer output(kCapacity);
    char diag[16];
    uint32_t len = 0;
    void *handle = nullptr;
    uint32_t rc = LIB_GET_DOC_ATTR_VALUES(g_context, static_cast<uint32_t>(request.size()),
                                          input.data(), kCapacity, LIB_REQ_FIRST, &handle, &len,
                                          output.data(), diag);
    FUZZ_CHECK(rc == LIB_RC_OK && handle == nullptr);
    std::vector<Field> fields;
    FUZZ_CHECK(kvxfuzz::parse_fields(output.data(), len, &fields));
    size_t i = 0;
    for (const std::string &id : wanted) {
        FUZZ_CHECK(i < fields.size() && fields[i].data == id);
        if (fields[i].id == 1024) {
            ++i;
            continue;
        }
        FUZZ_CHECK(fields[i].id == 106 && i + 7 <= fields.size());
        i += 7;
    }
    FUZZ_CHECK(i == fields.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const std::string &root = kvxfuzz::scratch_root();
    kvxfuzz::make_dirs(root + "/c/IX");
    kvxfuzz::write_file(root + "/c/IX/box.rmail", "BABYL OPTIONS:\n\x1f");
    g_index_path = root + "/c/IX/box.rmail.rdx";
    kvxfuzz::set_env("KVX_DRIVES", "C=" + root + "/c");
    char diag[16];
    if (LIB_INIT(nullptr, nullptr, &g_context, nullptr, nullptr, diag) != 0)
        kvxfuzz::fail(__FILE__, __LINE__, "LIB_INIT");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string bytes(reinterpret_cast<const char *>(data), size);
    kvxfuzz::write_file(g_index_path, bytes);
    int end_code = 0;
    std::vector<RefRecord> records = reference_walk(bytes, &end_code);
    check_walk(bytes, records, end_code);
    check_searches(bytes, records);
    check_listing(records, end_code);
    check_attributes(records);
    return 0;
}
