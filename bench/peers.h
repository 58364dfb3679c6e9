// The plain C loops the modules are measured against: what a careful
// programmer writes for the same job without the modules' protocol. Each
// works on the same file or folder as the module operation beside it and
// returns what it handled, so the driver can check both saw the same data.
#ifndef KVX_BENCH_PEERS_H
#define KVX_BENCH_PEERS_H

#include <cstdint>
#include <string>
#include <vector>

namespace kvxbench {

struct Tally {
    uint64_t bytes = 0;
    uint64_t items = 0;    // lines, entries, messages
    uint64_t german = 0;   // lines holding one of der, das, die, es, ist
    uint64_t english = 0;  // lines holding one of the, if, it, is
    bool ok = true;
};

// read(2) in 1 MiB pieces (what `cat` does).
Tally read_loop(const std::string &path);
// The lines of an mmap'ed file, found with memchr.
Tally mmap_lines(const std::string &path);
// getline(3) over a stdio stream.
Tally getline_loop(const std::string &path);
// Every line of the mmap'ed file through an exact hand-written matcher of
// the two word lists (ASCII word characters, letter case folded): the same
// decision as the two language patterns, line by line.
Tally word_matcher(const std::string &path);
// Every line through regexec with the two language patterns (C locale).
Tally regexec_lines(const std::string &path);

// One message's place in a mailbox, from its index file.
struct MessageRange {
    int64_t offset = 0;
    int64_t length = 0;
};
// The records of "<mailbox>.rdx"; false when it cannot be read whole.
bool read_index(const std::string &index_path, std::vector<MessageRange> *ranges);
// lseek + read of each range, in the given order.
Tally seek_read(const std::string &mailbox, const std::vector<MessageRange> &ranges,
                const std::vector<uint32_t> &order);

// readdir(3) over a folder, counting regular files.
Tally readdir_loop(const std::string &folder);
// readdir(3) with fstatat(2) on every entry.
Tally readdir_stat_loop(const std::string &folder);

// fread(3) in pieces of `piece` bytes.
Tally fread_loop(const std::string &path, size_t piece);
// zlib's gzread in 16 KB pieces.
Tally gzread_loop(const std::string &path);
// `gzip -dc <path>` to /dev/null; bytes is not known (0).
Tally gzip_command(const std::string &path);

}  // namespace kvxbench

#endif
