// kvxhost's HTTP server (cpp-httplib): the search page at /, one document
// at /doc, the same as JSON at /api/search and /api/doc, and the page's own
// files at /static/. Only GET and HEAD; every answer carries a
// Content-Security-Policy that allows the page's own script, styles and
// images alone.
//
// Limits: a request's line and headers as the library bounds them (8 KiB
// each; a longer address is answered 414), no body, the request read within
// 5 s and the answer written within 10 s, idle connections closed after 5 s;
// searches and documents as host/web/params.h bounds them. When the server
// listens on a loopback address it answers only requests addressed to a
// loopback name (a Host header of localhost, 127.x.x.x or [::1]), so that a
// web site whose name a browser was made to resolve to this machine cannot
// read the index through it.
//
// Concurrency: a pool of worker threads answers requests at once. Each
// request opens the index for itself (a Reader of its own, the latest
// revision, also while a crawl commits). The client module is shared: a
// search waits at most search_module_wait for its turn and otherwise shows
// the index's stored names and dates; a document waits for the one document
// the module keeps open at a time, and then for each of its calls, until the
// document's time is up.
#ifndef KVX_HOST_WEB_SERVER_H
#define KVX_HOST_WEB_SERVER_H

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "host/shared_module.h"
#include "host/store/store.h"

namespace kvxhost::web {

struct ServerOptions {
    std::vector<std::string> dbs;   // the indexes: folders, tcp://HOST:PORT, stub files
    store::ReadOptions read;        // the time limit of remote indexes, this machine's name
    std::string host = "127.0.0.1"; // the address listened on
    int port = 8080;                // 0: any free port
    size_t threads = 16;
    std::chrono::milliseconds search_module_wait{1000};
    std::chrono::milliseconds document_time{15000};  // a document's whole reading
};

// True for 127.0.0.0/8, ::1 and "localhost".
bool is_loopback(const std::string &host);

class Server {
public:
    Server(const ServerOptions &options, SharedModule &module);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Binds the listening socket; false with a message in *error.
    bool bind(std::string *error);
    int port() const;  // after bind
    // Answers requests until stop(); false when listening failed.
    bool run();
    // From any thread (a signal's, say): run() returns once the requests
    // being answered are done.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kvxhost::web

#endif
