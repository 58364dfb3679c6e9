// Fuzz target: the index builder's in-memory search of the previous index
// (kvx::PreviousIndex) against the stream search it stands in for.
//
// Input: an index file, optionally followed by the line "@@KEYS@@" and keys,
// one per line, in the order a refresh would look them up (without that
// line: every key of the file in order, then in reverse). The refresh keeps
// one stream on the previous index, searches forward from the position after
// the last hit with find_mail_index_record, and on a miss goes back to that
// position. PreviousIndex must answer every lookup of the sequence exactly as
// that stream does: found or not, and the same record.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "frame/file.h"
#include "mailindex/prev_index.h"
#include "mailindex/rmail.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

std::string g_index_path;
const char kKeysLine[] = "\n@@KEYS@@\n";

// Keys of the whole records from the start, as far as the chain is intact.
std::vector<std::string> file_keys(const std::string &b) {
    std::vector<std::string> keys;
    size_t pos = 0;
    while (b.size() - pos >= 32) {
        auto le16 = [&](size_t at) {
            return static_cast<int16_t>(static_cast<uint8_t>(b[at]) |
                                        static_cast<uint8_t>(b[at + 1]) << 8);
        };
        int16_t kl = le16(pos), sl = le16(pos + 4);
        if (kl < 0 || sl < 0 || b.size() - pos - 32 < static_cast<size_t>(kl + sl)) break;
        keys.push_back(b.substr(pos + 32, static_cast<size_t>(kl)));
        pos += 32 + static_cast<size_t>(kl + sl);
    }
    return keys;
}

void same_record(const kvx::MailIndexRecord &a, const kvx::MailIndexRecord &b) {
    uint8_t ha[32], hb[32];
    kvx::encode_record_header(a, ha);
    kvx::encode_record_header(b, hb);
    FUZZ_CHECK(std::memcmp(ha, hb, 32) == 0);
    FUZZ_CHECK(a.key == b.key && a.subject == b.subject);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_index_path = kvxfuzz::scratch_root() + "/previous.rdx";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string input(reinterpret_cast<const char *>(data), size);
    size_t cut = input.find(kKeysLine);
    std::string index = input.substr(0, cut);
    std::vector<std::string> keys;
    if (cut != std::string::npos) {
        std::string rest = input.substr(cut + sizeof kKeysLine - 1);
        for (size_t pos = 0; pos <= rest.size() && keys.size() < 64;) {
            size_t lf = rest.find('\n', pos);
            if (lf == std::string::npos) lf = rest.size();
            keys.push_back(rest.substr(pos, lf - pos));
            pos = lf + 1;
        }
    } else {
        keys = file_keys(index);
        if (keys.size() > 32) keys.resize(32);
        std::vector<std::string> back(keys.rbegin(), keys.rend());
        keys.insert(keys.end(), back.begin(), back.end());
    }
    kvxfuzz::write_file(g_index_path, index);

    // The builder's keys are C strings of at most 259 bytes.
    for (std::string &k : keys) {
        k = k.substr(0, std::strlen(k.c_str()));
        if (k.size() > 259) k.resize(259);
    }

    auto loaded = kvx::File::open(g_index_path.c_str(), kvx::File::Mode::read);
    FUZZ_CHECK(loaded != nullptr);
    kvx::PreviousIndex previous;
    FUZZ_CHECK(previous.load(loaded.get()));
    loaded.reset();

    auto stream = kvx::File::open(g_index_path.c_str(), kvx::File::Mode::read);
    FUZZ_CHECK(stream != nullptr);
    int64_t resume = 0;
    for (const std::string &key : keys) {
        FUZZ_CHECK(stream->seek(resume, SEEK_SET));
        kvx::MailIndexRecord by_stream, in_memory;
        int want = kvx::find_mail_index_record(stream.get(), key.c_str(), &by_stream);
        int got = previous.find(key.c_str(), &in_memory);
        FUZZ_CHECK(got == want);
        if (want == kvx::kIndexOk) {
            same_record(by_stream, in_memory);
            resume = stream->tell();
        }
    }
    return 0;
}
