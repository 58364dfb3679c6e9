// Fuzz target: the server module's mailbox scanner and index builder
// (kvx::build_mail_index) over random and mutated Babyl files, with and
// without a previous index, followed by the index readers and by document
// access of the indexed messages.
//
// Input: one mode byte, then the mailbox text A, optionally followed by the
// line "@@NEXT@@" and a text B. Modes:
//   0  A is indexed from scratch;
//   1  A is indexed, then replaced by B (A again when there is no B) and
//      refreshed, then listed once more unchanged;
//   2  A is refreshed over B taken as a damaged previous index;
//   3  A is indexed, then B is appended to it and the index refreshed.
// After every build the target checks what the builder promises: 0 or 1; no
// ".rdx.new" left behind; on failure the previous index as it was; on success
// an index of whole records carrying the mailbox's modification time, whose
// ranges lie inside the mailbox, whose first-indexed times are the callers'
// stamps, and which the readers and the mail access read back exactly.
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kvxlib.h"
#include "mailindex/rmail.h"
#include "mailindex/rmailidx.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

void *g_context = nullptr;
std::string g_mailbox, g_index, g_new_index;
const char kGroup[] = "C:\\MB\\box.rmail\\";
const char kDelimiter[] = "\n@@NEXT@@\n";
const uint8_t kStamp1[8] = {0x07, 0xCF, 12, 31, 23, 58, 0, 0};
const uint8_t kStamp2[8] = {0x07, 0xD0, 1, 1, 0, 0, 0, 0};
const uint8_t kGarbageStamp[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
constexpr time_t kTime1 = 1000000000;

struct Record {
    int16_t key_length, subject_length;
    char language;
    uint8_t message_date[8], indexed_at[8];
    int32_t content_offset, content_length;
    std::string key, subject;
};

int32_t le32(const std::string &b, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
    return static_cast<int32_t>(v);
}

// The index as the format lays it out; every byte must belong to a whole record.
std::vector<Record> parse_index(const std::string &b) {
    std::vector<Record> out;
    size_t pos = 0;
    while (pos < b.size()) {
        FUZZ_CHECK(b.size() - pos >= 32);
        Record r;
        r.key_length = static_cast<int16_t>(static_cast<uint8_t>(b[pos]) |
                                            static_cast<uint8_t>(b[pos + 1]) << 8);
        r.language = b[pos + 2];
        r.subject_length = static_cast<int16_t>(static_cast<uint8_t>(b[pos + 4]) |
                                                static_cast<uint8_t>(b[pos + 5]) << 8);
        std::memcpy(r.message_date, b.data() + pos + 6, 8);
        std::memcpy(r.indexed_at, b.data() + pos + 14, 8);
        r.content_offset = le32(b, pos + 24);
        r.content_length = le32(b, pos + 28);
        FUZZ_CHECK(r.key_length >= 0 && r.key_length <= 259);
        FUZZ_CHECK(r.subject_length >= 0 && r.subject_length <= 259);
        size_t strings = static_cast<size_t>(r.key_length + r.subject_length);
        FUZZ_CHECK(b.size() - pos - 32 >= strings);
        r.key = b.substr(pos + 32, static_cast<size_t>(r.key_length));
        r.subject = b.substr(pos + 32 + r.key.size(), static_cast<size_t>(r.subject_length));
        pos += 32 + strings;
        out.push_back(std::move(r));
    }
    return out;
}

bool same_stamp(const uint8_t *a, const uint8_t *b) { return std::memcmp(a, b, 8) == 0; }

struct timespec mtime_of(const std::string &path) {
    struct stat st;
    FUZZ_CHECK(::stat(path.c_str(), &st) == 0);
    return st.st_mtim;
}

// The records read back through the readers and, for a few keys, through a
// lookup and a document access that delivers the message's bytes.
void read_back(const std::string &box, const std::vector<Record> &records) {
    kvx::IndexStream stream;
    kvx::MailIndexRecord r;
    int rc = kvx::open_mail_index(kGroup, &stream, &r);
    size_t n = 0;
    while (rc == kvx::kIndexOk) {
        FUZZ_CHECK(n < records.size());
        FUZZ_CHECK(r.key == records[n].key && r.subject == records[n].subject);
        FUZZ_CHECK(r.content_offset == records[n].content_offset &&
                   r.content_length == records[n].content_length);
        ++n;
        rc = kvx::read_mail_index_record(stream.get(), &r);
    }
    FUZZ_CHECK(rc == kvx::kIndexEnd && n == records.size());
    FUZZ_CHECK(kvx::close_mail_index(&stream) == 0);

    int accessed = 0;
    for (size_t i = 0; i < records.size() && accessed < 3; ++i) {
        const std::string &key = records[i].key;
        std::string id = std::string(kGroup) + key;
        if (key.find('\\') != std::string::npos || id.size() > 259) continue;
        // The first record with this key is the one every lookup finds.
        size_t first = 0;
        while (records[first].key != key) ++first;
        const Record &want = records[first];
        ++accessed;

        kvxfuzz::ExactBuffer out(21);
        kvxfuzz::ExactBuffer ident(id.data(), id.size());
        uint16_t out_len = 0;
        void *handle = nullptr;
        char diag[16];
        uint32_t arc = LIB_ACCESS_DOC(g_context, static_cast<uint32_t>(id.size()), ident.data(),
                                      &out_len, out.data(), &handle, diag);
        if (arc == LIB_RC_UNREADABLE) {
            // No item of 0 bytes can be read; beyond 65535 the delivery is the module's choice.
            FUZZ_CHECK(want.content_length == 0 || want.content_length > 65535);
            FUZZ_CHECK(handle == nullptr);
            continue;
        }
        FUZZ_CHECK(arc == LIB_RC_OK && handle != nullptr && out_len == 21);
        std::string text;
        uint32_t last = kvxfuzz::read_document(
            g_context, handle, 997, static_cast<int>(want.content_length / 997) + 3, &text);
        FUZZ_CHECK(last == LIB_RC_END_OF_CONTENT);
        if (want.content_length <= 65535)
            FUZZ_CHECK(text == box.substr(static_cast<size_t>(want.content_offset),
                                          static_cast<size_t>(want.content_length)));
        FUZZ_CHECK(LIB_CLOSE_DOC(g_context, handle) == 0);
    }
}

enum class Previous { none, ours, garbage };

// One build and everything it promises. `stamps` are the first-indexed times
// a record may carry.
void build_and_check(const std::string &box, uint8_t const *stamp, Previous previous,
                     std::vector<const uint8_t *> stamps) {
    bool had_index = kvxfuzz::exists(g_index);
    std::string before = had_index ? kvxfuzz::read_file(g_index) : std::string();
    bool current = had_index && [&] {
        struct timespec a = mtime_of(g_index), b = mtime_of(g_mailbox);
        return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec >= b.tv_nsec;
    }();

    int rc = kvx::build_mail_index(kGroup, stamp);
    FUZZ_CHECK(rc == 0 || rc == 1);
    FUZZ_CHECK(!kvxfuzz::exists(g_new_index));
    if (rc != 0 || current) {
        FUZZ_CHECK(current ? rc == 0 : true);
        FUZZ_CHECK(kvxfuzz::exists(g_index) == had_index);
        if (had_index) FUZZ_CHECK(kvxfuzz::read_file(g_index) == before);
        if (rc != 0) return;
    }
    FUZZ_CHECK(kvxfuzz::exists(g_index));
    struct timespec im = mtime_of(g_index), mm = mtime_of(g_mailbox);
    FUZZ_CHECK(im.tv_sec == mm.tv_sec && im.tv_nsec == mm.tv_nsec);

    std::vector<Record> records = parse_index(kvxfuzz::read_file(g_index));
    for (const Record &r : records) {
        FUZZ_CHECK(r.key.find('\0') == std::string::npos);
        FUZZ_CHECK(r.subject.find('\0') == std::string::npos);
        FUZZ_CHECK(r.content_offset >= 0 && r.content_length >= 0);
        FUZZ_CHECK(static_cast<int64_t>(r.content_offset) + r.content_length <=
                   static_cast<int64_t>(box.size()));
        FUZZ_CHECK(r.message_date[2] >= 1 && r.message_date[2] <= 12 && r.message_date[7] == 0);
        if (previous != Previous::garbage) {
            FUZZ_CHECK(r.language == 'd' || r.language == 'e' || r.language == '?');
            bool known = false;
            for (const uint8_t *s : stamps) known = known || same_stamp(r.indexed_at, s);
            FUZZ_CHECK(known);
        }
    }
    read_back(box, records);
}

void write_mailbox(const std::string &box, time_t mtime) {
    kvxfuzz::write_file(g_mailbox, box);
    kvxfuzz::set_mtime(g_mailbox, mtime);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const std::string &root = kvxfuzz::scratch_root();
    kvxfuzz::make_dirs(root + "/c/MB");
    g_mailbox = root + "/c/MB/box.rmail";
    g_index = g_mailbox + ".rdx";
    g_new_index = g_mailbox + ".rdx.new";
    kvxfuzz::set_env("KVX_DRIVES", "C=" + root + "/c");
    kvxfuzz::silence_stdout();
    char diag[16];
    if (LIB_INIT(nullptr, nullptr, &g_context, nullptr, nullptr, diag) != 0)
        kvxfuzz::fail(__FILE__, __LINE__, "LIB_INIT");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    int mode = data[0] % 4;
    std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    size_t cut = rest.find(kDelimiter);
    std::string a = rest.substr(0, cut);
    bool has_b = cut != std::string::npos;
    std::string b = has_b ? rest.substr(cut + sizeof kDelimiter - 1) : std::string();

    kvxfuzz::remove_path(g_index);
    kvxfuzz::remove_path(g_new_index);
    switch (mode) {
    case 0:
        write_mailbox(a, kTime1);
        build_and_check(a, kStamp1, Previous::none, {kStamp1});
        break;
    case 1:
    case 3: {
        write_mailbox(a, kTime1);
        build_and_check(a, kStamp1, Previous::none, {kStamp1});
        std::string next = mode == 1 ? (has_b ? b : a) : a + b;
        write_mailbox(next, kTime1 + 100);
        Previous previous = kvxfuzz::exists(g_index) ? Previous::ours : Previous::none;
        build_and_check(next, kStamp2, previous, {kStamp1, kStamp2});
        build_and_check(next, kStamp2, previous, {kStamp1, kStamp2});
        break;
    }
    default:
        kvxfuzz::write_file(g_index, b);
        kvxfuzz::set_mtime(g_index, kTime1);
        write_mailbox(a, kTime1 + 100);
        build_and_check(a, kGarbageStamp, Previous::garbage, {});
        break;
    }
    return 0;
}
