// The messages between a crawl and its worker processes, on two pipes: the
// crawl sends requests, each worker answers every request, in order, with
// one reply. A message is a frame: its length (4 bytes, little-endian),
// then its kind and its fields, each a length (base-128) and its bytes.
// Nothing of a document's text crosses: the worker that reads a document
// stores it, and replies with its outcome alone.
#ifndef KVX_HOST_CRAWL_WIRE_H
#define KVX_HOST_CRAWL_WIRE_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/crawl/prepare.h"
#include "host/store/store.h"

namespace kvxhost::crawl::wire {

// The largest frame either side accepts; identifiers and titles are far
// shorter, so a longer one means a broken stream.
inline constexpr uint32_t kMaxFrame = 16u << 20;

struct Request {
    enum Kind : uint8_t {
        read = 1,      // read `job` and store it
        fail,          // store `job` as failed with `rc` and `diag`, unread
        remove,        // remove the document `job.id`
        remove_group,  // remove the group `job.group` and its documents
        group_done,    // record `start` as the crawl start of `job.group`
        commit,        // make everything so far durable
    };
    Kind kind = read;
    uint64_t seq = 0;
    ReadJob job;
    std::string start;
    uint32_t rc = 0;
    std::string diag;
};

struct Reply {
    enum Kind : uint8_t {
        done = 1,   // a read or fail: the document's outcome
        removed,    // a remove or remove_group: `count` documents
        ack,        // a group_done
        committed,  // a commit
        error,      // the store failed (`problem`, `text`); the worker ends
    };
    Kind kind = done;
    uint64_t seq = 0;
    // done: the document as stored, without its fields.
    std::string id, group, failed_in, diag;
    std::string extraction;  // what the text extraction found
    bool truncated = false;  // a limit cut its content or a field
    uint32_t rc = 0;
    uint64_t bytes = 0;       // content bytes read
    uint64_t text_bytes = 0;  // of the text indexed
    uint64_t count = 0;
    store::Problem problem = store::Problem::failed;
    std::string text;
};

// A whole frame, length included.
std::string encode(const Request &r);
std::string encode(const Reply &r);

// Takes the first whole frame off the front of `buffer`: nullopt when it
// holds none yet. Throws std::runtime_error for a frame that is not one.
std::optional<Request> take_request(std::string *buffer);
std::optional<Reply> take_reply(std::string *buffer);

// Reads one whole frame from a blocking descriptor into *frame: false at
// the end of the stream (or an error) before a whole one came.
bool read_frame(int fd, std::string *frame);
// Writes all of `bytes` to a blocking descriptor; false on an error.
bool write_all(int fd, std::string_view bytes);

}  // namespace kvxhost::crawl::wire

#endif
