// Messages for an index that cannot be opened.
#include "host/cmd/index_errors.h"

namespace kvxhost {

// Turns a failed open into one line for the user, choosing the wording by the error's problem code
// and by whether the caller meant to write or to search. Cases that only add advice keep the
// store's own text, and a code without a case gets the general sentence at the end.
std::string index_open_failure(const std::string &path, const store::Error &e, bool writing) {
    const std::string what = e.what();
    const char *again = "crawl again into a new index with a new --db path";
    switch (e.problem()) {
    case store::Problem::missing:
        // Only a search is told to crawl first; a writing caller leaves the switch and gets the
        // general message with the store's text.
        if (!writing) return "no index at " + path + " (run 'kvxhost crawl --db " + path + "' first)";
        break;
    case store::Problem::locked:
        // A pid of 0 or less gives "another process", while 4242 gives "another crawl (process
        // 4242)".
        return (e.pid() > 0 ? "another crawl (process " + std::to_string(e.pid()) + ")"
                            : std::string("another process")) +
               " is writing the index " + path +
               "; run this crawl when it is done, or give --wait to wait for it";
    case store::Problem::earlier_format:
        return path + " is a crawl database of an earlier kvxhost version, which this version " +
               (writing ? "neither reads nor changes" : "cannot search") + "; " + again +
               " (a folder that does not exist yet)";
    case store::Problem::other_version: return what + "; " + again;
    case store::Problem::not_index:
        return what + (writing ? ", and is left as it is; give --db a path that does not exist "
                                 "yet for a new index"
                               : "");
    case store::Problem::no_access:
        return writing ? "cannot write the index " + path + " (" + what +
                             "); a crawl needs write access to the index folder and its files"
                       : "cannot read the index " + path + " (" + what + ")";
    case store::Problem::full:
        return "cannot create the index " + path + ": the file system is full (" + what + ")";
    default: break;
    }
    return "cannot open the index " + path + ": " + what;
}

}  // namespace kvxhost
