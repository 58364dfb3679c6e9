// Where the indexes of one search are: local index folders, and indexes
// that file servers serve with the engine's remote protocol (xapian-tcpsrv
// on a TCP port, or xapian-progsrv run by a program such as ssh). A search
// names them by --db arguments, each a folder, a remote address
// tcp://HOST:PORT, or a stub file in the engine's own format, which lists
// one index a line and which the engine's tools (xapian-delve, quest) read
// too:
//
//   # comment                   blank lines and lines from '#' are passed by
//   auto PATH                   a local index folder, or another stub file
//   glass PATH                  a local index folder
//   remote HOST:PORT            xapian-tcpsrv on HOST ([ADDRESS] for IPv6)
//   remote :PROGRAM ARGS        a program that speaks the protocol on its
//                               standard input and output, such as
//                               "ssh fs2 xapian-progsrv /srv/kvx/index"
//
// A relative PATH is relative to the folder of the stub file.
//
// Also here: the file server's name an index records, and what a hit of
// another server shows in place of the client module's attributes.
#ifndef KVX_HOST_STORE_SOURCES_H
#define KVX_HOST_STORE_SOURCES_H

#include <string>
#include <vector>

#include "host/store/store.h"

namespace kvxhost::store {

struct Source {
    enum class Type { local, tcp, program };
    Type type = Type::local;
    std::string path;     // local: the index folder
    std::string host;     // tcp
    unsigned port = 0;    // tcp
    std::string program;  // program: what to run, and its arguments
    std::string args;

    // For people and messages: PATH, tcp://HOST:PORT, or "PROGRAM ARGS".
    std::string label() const;
    bool remote() const { return type != Type::local; }
};

// A local index of the sources that cannot be opened (thrown by
// Reader::open); `source` is its path as the sources give it.
class SourceError : public Error {
public:
    SourceError(const Error &e, std::string source) : Error(e), source_(std::move(source)) {}
    const std::string &source() const { return source_; }

private:
    std::string source_;
};

// The sources of --db arguments, in order, each listed once. Throws Error
// (not_index) for a stub file with a line this kvxhost cannot use, naming
// the file and the line; a path that holds nothing or no index is left to
// Reader::open to tell.
std::vector<Source> read_sources(const std::vector<std::string> &db_arguments);

// This machine's name as the system gives it ("localhost" when it gives none).
std::string this_host_name();

// At a crawl: records in the index the name of the file server whose
// documents it holds, with the Writer's next commit. That is `given`
// (--host-name) when there is one, else the name the index records, else
// (its first crawl) this machine's. Returns the name; *renamed gets the
// name it recorded before when `given` replaces it ("" otherwise). Throws
// Error.
std::string record_host_name(Writer &w, const std::string &given, std::string *renamed);

// False with *why when `name` cannot name a file server: it must be 1 to
// 64 bytes of printable characters without blanks, ':' or '\', so that
// SERVER:IDENTIFIER always reads one way.
bool valid_host_name(const std::string &name, std::string *why);

// Host names compared as the network does: ASCII letters in either case alike.
bool same_host_name(const std::string &a, const std::string &b);

// What the index itself tells of a hit, for one the client module cannot be
// asked about: the document's name (a file's last name, a message's
// decoded subject) and its location (the identifier before its last
// backslash, as the module gives it). Its date is Hit::date.
std::string stored_name(const Hit &h);
std::string stored_location(const Hit &h);

}  // namespace kvxhost::store

#endif
