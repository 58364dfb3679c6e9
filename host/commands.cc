// The table of kvxhost's commands.
#include "host/commands.h"

namespace kvxhost {

// The table is built on the first call and lives until the program ends, so the reference may be
// kept. run_crawl_worker has no entry, which hides it from --help; serve goes through
// run_serve_library, which loads the library holding run_serve.
const std::vector<Command> &commands() {
    static const std::vector<Command> table = {
        {"groups", "list document groups (drives, folders, mailboxes)", run_groups},
        {"docs", "list the documents of one group", run_docs},
        {"index", "bring a mailbox's index up to date and show its records", run_index},
        {"read", "access one document and write its content to stdout", run_read},
        {"attrs", "show name, location and date of documents", run_attrs},
        {"crawl", "crawl groups into a full-text index", run_crawl},
        {"search", "search a full-text index and show the hits", run_search},
        {"serve", "serve the search page and its JSON API over HTTP", run_serve_library},
    };
    return table;
}

}  // namespace kvxhost
