// Frames of the crawl's worker protocol.
#include "host/crawl/wire.h"

#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace kvxhost::crawl::wire {

namespace {

class Encoder {
public:
    // The four zero bytes hold the place of the length, which `frame` fills in once the size is
    // known.
    explicit Encoder(uint8_t kind) : out_(4, '\0') { out_ += static_cast<char>(kind); }
    Encoder &put(std::string_view v) {
        number(v.size());
        out_.append(v);
        return *this;
    }
    // Numbers travel as decimal text in an ordinary field: 300 becomes the length 3 and the bytes
    // "300".
    Encoder &put(uint64_t v) { return put(std::to_string(v)); }
    // To be called once, last, because it moves the buffer out. The length leaves out its own four
    // bytes: a frame of the kind alone is 5 bytes long and says 1.
    std::string frame() {
        auto n = static_cast<uint32_t>(out_.size() - 4);
        for (int i = 0; i < 4; ++i) out_[static_cast<size_t>(i)] = static_cast<char>(n >> (8 * i));
        return std::move(out_);
    }

private:
    // Seven bits a byte, lowest first, the high bit set while more follow: 300 becomes 0xAC 0x02.
    void number(uint64_t n) {
        for (;; n >>= 7) {
            if (n < 0x80) {
                out_ += static_cast<char>(n);
                return;
            }
            out_ += static_cast<char>(0x80 | (n & 0x7F));
        }
    }
    std::string out_;
};

class Decoder {
public:
    explicit Decoder(std::string_view body) : body_(body) {}
    // Must be called before any other read, as it moves `at_` past the kind byte to the first
    // field.
    uint8_t kind() {
        if (body_.empty()) bad();
        auto k = static_cast<uint8_t>(body_[0]);
        at_ = 1;
        return k;
    }
    std::string text() {
        uint64_t n = 0;
        for (int shift = 0;; shift += 7) {
            // A shift of 56 belongs to the ninth byte, so a length has at most 63 bits and the
            // shift below stays within the 64-bit type.
            if (at_ >= body_.size() || shift > 56) bad();
            auto b = static_cast<unsigned char>(body_[at_++]);
            n |= static_cast<uint64_t>(b & 0x7F) << shift;
            if (!(b & 0x80)) break;
        }
        // Compared with what remains, not as `at_ + n`, which a huge n could wrap around. `at_`
        // never passes the end, so the subtraction cannot wrap.
        if (n > body_.size() - at_) bad();
        std::string s(body_.substr(at_, n));
        at_ += n;
        return s;
    }
    uint64_t number() {
        std::string s = text();
        // `std::stoull` alone would accept leading blanks or a sign and ignore trailing
        // characters, so anything but digits is refused first.
        if (s.empty() || s.size() > 20 || s.find_first_not_of("0123456789") != std::string::npos)
            bad();
        return std::stoull(s);
    }
    // Bytes left over mean that the two sides disagree about the fields.
    void end() const {
        if (at_ != body_.size()) bad();
    }

private:
    [[noreturn]] static void bad() { throw std::runtime_error("a damaged message"); }
    std::string_view body_;
    size_t at_ = 0;
};

// The body of the first whole frame in `buffer`, taken off it; nullopt when
// it holds no whole frame yet.
std::optional<std::string> take_frame(std::string *buffer) {
    if (buffer->size() < 4) return std::nullopt;
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i)
        n |= static_cast<uint32_t>(static_cast<unsigned char>((*buffer)[static_cast<size_t>(i)]))
             << (8 * i);
    // Tested before waiting for the rest, so a corrupt length fails at once instead of leaving the
    // caller to collect bytes that may never come.
    if (n > kMaxFrame) throw std::runtime_error("a message longer than any");
    if (buffer->size() < 4 + static_cast<size_t>(n)) return std::nullopt;
    std::string body = buffer->substr(4, n);
    buffer->erase(0, 4 + static_cast<size_t>(n));
    return body;
}

}  // namespace

// Every kind sends all fields, unused ones at their defaults. Fields carry no names, so the order
// here must match `take_request` exactly.
std::string encode(const Request &r) {
    return Encoder(r.kind)
        .put(r.seq)
        .put(r.job.id)
        .put(r.job.group)
        .put(r.job.title)
        .put(r.job.modified)
        .put(r.start)
        .put(uint64_t{r.rc})
        .put(r.diag)
        .frame();
}

// The order must match `take_reply`, as for requests.
std::string encode(const Reply &r) {
    return Encoder(r.kind)
        .put(r.seq)
        .put(r.id)
        .put(r.group)
        .put(r.failed_in)
        .put(r.diag)
        .put(r.extraction)
        .put(uint64_t{r.truncated})
        .put(uint64_t{r.rc})
        .put(r.bytes)
        .put(r.text_bytes)
        .put(r.count)
        .put(static_cast<uint64_t>(r.problem))
        .put(r.text)
        .frame();
}

// The frame is off the buffer before it is decoded, so one that throws is already gone from it.
std::optional<Request> take_request(std::string *buffer) {
    std::optional<std::string> body = take_frame(buffer);
    if (!body) return std::nullopt;
    Decoder d(*body);
    Request r;
    uint8_t kind = d.kind();
    // Relies on the kinds being consecutive from `read` to `commit`; a kind added after `commit`
    // needs this bound moved.
    if (kind < Request::read || kind > Request::commit) throw std::runtime_error("an unknown request");
    r.kind = static_cast<Request::Kind>(kind);
    r.seq = d.number();
    r.job.id = d.text();
    r.job.group = d.text();
    r.job.title = d.text();
    r.job.modified = d.text();
    r.start = d.text();
    r.rc = static_cast<uint32_t>(d.number());
    r.diag = d.text();
    d.end();
    return r;
}

std::optional<Reply> take_reply(std::string *buffer) {
    std::optional<std::string> body = take_frame(buffer);
    if (!body) return std::nullopt;
    Decoder d(*body);
    Reply r;
    uint8_t kind = d.kind();
    if (kind < Reply::done || kind > Reply::error) throw std::runtime_error("an unknown reply");
    r.kind = static_cast<Reply::Kind>(kind);
    r.seq = d.number();
    r.id = d.text();
    r.group = d.text();
    r.failed_in = d.text();
    r.diag = d.text();
    r.extraction = d.text();
    r.truncated = d.number() != 0;
    r.rc = static_cast<uint32_t>(d.number());
    r.bytes = d.number();
    r.text_bytes = d.number();
    r.count = d.number();
    uint64_t problem = d.number();
    // Checked before the cast, so that no value above `failed` becomes a Problem.
    if (problem > static_cast<uint64_t>(store::Problem::failed)) throw std::runtime_error("an unknown problem");
    r.problem = static_cast<store::Problem>(problem);
    r.text = d.text();
    d.end();
    return r;
}

// `want` is first the 4 length bytes, then the whole frame. The length stays in *frame, as
// `take_request` and `take_reply` expect it. After false, *frame may hold part of a frame.
bool read_frame(int fd, std::string *frame) {
    frame->clear();
    size_t want = 4;
    while (frame->size() < want) {
        char buf[65536];
        // Never asks for more than this frame lacks, so the start of the next one stays in the
        // pipe for the next call.
        size_t room = std::min(sizeof buf, want - frame->size());
        ssize_t n = ::read(fd, buf, room);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        frame->append(buf, static_cast<size_t>(n));
        if (want == 4 && frame->size() == 4) {
            uint32_t len = 0;
            for (int i = 0; i < 4; ++i)
                len |= static_cast<uint32_t>(static_cast<unsigned char>((*frame)[static_cast<size_t>(i)]))
                       << (8 * i);
            if (len > kMaxFrame) return false;
            want = 4 + static_cast<size_t>(len);
        }
    }
    return true;
}

// A write may take only part of the bytes; the loop goes on with the rest. Once it returns false,
// part of a frame may already have been sent.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace kvxhost::crawl::wire
