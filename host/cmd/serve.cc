// kvxhost serve: the search page and its JSON API over HTTP (host/web/),
// on the index that `kvxhost crawl` wrote, with the client module telling
// the hits' names, locations and dates and reading the documents. Runs
// until SIGINT or SIGTERM, then finishes the requests being answered.
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/cli.h"
#include "host/cmd/index_errors.h"
#include "host/cmd/indexes.h"
#include "host/commands.h"
#include "host/module.h"
#include "host/shared_module.h"
#include "host/store/store.h"
#include "host/text/library.h"
#include "host/web/server.h"

namespace kvxhost {

namespace {

// The default address repeats the one set in run_serve, and the default of --threads comes from
// web::ServerOptions; the text has to follow when either changes.
const char kServeHelp[] =
    "usage: kvxhost serve --db PATH... [--listen HOST:PORT] [--threads N] [--module PATH]\n"
    "                     [--shard-timeout SECONDS] [--host-name NAME]\n\n"
    "Serves the search page for the index that 'kvxhost crawl' wrote (read access\n"
    "is enough, also while a crawl writes it): one search box with the query\n"
    "syntax of 'kvxhost search', the hits with their snippets, filters by folder or\n"
    "mailbox, kind, language and year, and each document as text. The same as JSON:\n"
    "  /api/search?q=WORDS[&in=GROUP][&kind=mail|file][&lang=english|german|unknown]\n"
    "              [&since=DATE][&until=DATE][&sort=relevance|date][&offset=N][&limit=N]\n"
    "  /api/doc?id=IDENTIFIER[&q=WORDS]\n"
    "It prints the address it listens on, and stops on SIGINT or SIGTERM.\n\n"
    "  --listen HOST:PORT  the address (default 127.0.0.1:8080; port 0: any free\n"
    "                      port; [::1]:8080 for IPv6). Anyone who reaches it can\n"
    "                      search the index and read every document in it: an\n"
    "                      address other than loopback is warned about\n"
    "  --threads N         requests answered at once, 1-256 (default 16)\n"
    "  --module PATH       the module to load (default: the client module beside kvxhost)\n";

const char kServeExit[] =
    "\nExit status: 0 stopped by a signal, 2 bad usage, or the module, an index or\n"
    "the address cannot be opened.\n";

// "127.0.0.1:8080", "[::1]:80", "localhost:0"; false when malformed.
bool parse_listen(const std::string &s, std::string *host, int *port) {
    size_t colon;
    if (!s.empty() && s[0] == '[') {
        // In the bracket form the colon before the port must directly follow the bracket. For
        // "[::1]:80" the bracket closes at 4, the host is the 3 characters from 1, "::1", and the
        // colon is at 5. The size test comes first so that s[close + 1] is not read past the end.
        size_t close = s.find(']');
        if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':')
            return false;
        *host = s.substr(1, close - 1);
        colon = close + 1;
    } else {
        // Searching from both ends makes sure there is exactly one colon. An IPv6 address without
        // brackets, such as "::1:8080", is refused, because its port could not be told from its
        // last group.
        colon = s.rfind(':');
        if (colon == std::string::npos || s.find(':') != colon) return false;
        *host = s.substr(0, colon);
    }
    std::string digits = s.substr(colon + 1);
    // Five digits at most keep stoi within int, so it cannot throw: 99999 still converts, and the
    // range test after it refuses it.
    if (host->empty() || digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *port = std::stoi(digits);
    // The host and port are already written when this returns false, so a caller must not use them
    // then.
    return *port <= 65535;
}

// A URL's host part: an IPv6 address in brackets.
std::string url_host(const std::string &host) {
    // A colon is proof enough of IPv6: parse_listen removes the brackets and lets no other host
    // contain one. "::1" becomes "[::1]", "localhost" stays.
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

// The order of the steps matters: options, indexes, module and text library are checked before the
// address is bound, and the address is printed only after that, so whoever reads the line can
// connect. The main thread then stays in server.run() until the signal thread stops it or it ends
// by itself.
int run_serve(const std::vector<std::string> &argv) {
    Args args(argv);
    if (args.flag("--help")) {
        std::printf("%s%s%s", kServeHelp, kIndexOptionsHelp, kServeExit);
        return kExitOk;
    }
    std::string error;
    web::ServerOptions options;
    IndexChoice indexes;
    if (!take_index_options(args, &indexes, &error)) return usage_error("serve", error);
    // The server is given the paths and read options, not an open index. The reader open_indexes
    // returns further down serves as a check only and is dropped at once.
    options.dbs = indexes.dbs;
    options.read = indexes.read;
    std::string listen = "127.0.0.1:8080";
    args.option("--listen", &listen);
    if (!parse_listen(listen, &options.host, &options.port))
        return usage_error("serve", "--listen takes HOST:PORT, such as 127.0.0.1:8080 or "
                                    "[::1]:8080, not '" + listen + "'");
    // Starts from the server's own default, so that the number is kept in one place.
    uint64_t threads = options.threads;
    if (!args.number("--threads", &threads, &error)) return usage_error("serve", error);
    if (threads < 1 || threads > 256)
        return usage_error("serve", "--threads must be between 1 and 256");
    options.threads = static_cast<size_t>(threads);
    std::string module_path = default_module_path(false);
    args.option("--module", &module_path);
    if (!args.unknown_option().empty())
        return usage_error("serve", "unknown option " + args.unknown_option());
    if (!args.rest().empty()) return usage_error("serve", "unexpected argument " + args.rest()[0]);

    // Every index opens (a remote one that does not answer is left out
    // until it does), or the server does not start.
    if (!open_indexes("serve", indexes)) return kExitUsage;
    Module m;
    if (!load_module(module_path, &m, &error) || !start_module(&m, &error)) {
        std::fprintf(stderr, "kvxhost serve: %s\n", error.c_str());
        return kExitUsage;
    }
    // Both entry points are needed: one for the attributes of the hits, the other for opening a
    // document to show its text.
    if (!m.get_doc_attr_values || !m.access_doc) {
        std::fprintf(stderr, "kvxhost serve: %s does not answer attribute requests "
                     "(use the client module)\n", module_path.c_str());
        return kExitUsage;
    }
    if (!load_text_library(&error)) {
        std::fprintf(stderr, "kvxhost serve: %s\n", error.c_str());
        return kExitUsage;
    }
    // Done once here, before the server starts to answer requests on several threads.
    text_library().init_text_extraction();

    // The signals are taken by one thread of their own; every other thread,
    // the server's workers included, runs with them blocked.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // A new thread inherits the mask of the one that creates it, so this has to precede the signal
    // thread and the server. Blocked signals stay pending until sigtimedwait takes them;
    // unblocked, they would end the process without finishing the requests.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // Writing to a connection the browser has closed would otherwise raise SIGPIPE and end the
    // whole server; ignored, the write merely fails.
    signal(SIGPIPE, SIG_IGN);

    SharedModule shared(m);
    web::Server server(options, shared);
    if (!server.bind(&error)) {
        std::fprintf(stderr, "kvxhost serve: %s\n", error.c_str());
        return kExitUsage;
    }
    if (!web::is_loopback(options.host))
        std::fprintf(stderr,
                     "kvxhost serve: warning: listening on %s, not on a loopback address: "
                     "anyone who can reach it can search the index and read every document "
                     "in it, with no password\n",
                     options.host.c_str());
    // Asks the server for the port instead of using options.port, which is still 0 when any free
    // port was requested.
    std::printf("kvxhost serve: listening on http://%s:%d/\n", url_host(options.host).c_str(),
                server.port());
    // Into a pipe or file stdout is buffered in blocks, and a program waiting for this line would
    // not get it while the server runs.
    std::fflush(stdout);

    std::atomic<bool> done{false};
    std::thread signals([&] {
        // 200 ms: the longest the thread sleeps before it looks at `done` again, and so about the
        // longest the join below waits.
        const timespec tick = {0, 200 * 1000 * 1000};
        while (!done) {
            // A positive result is the number of the signal taken. A timeout gives -1, and the
            // loop goes round. As this is an ordinary thread and no signal handler, stop() may
            // take locks or allocate.
            if (sigtimedwait(&stop_signals, nullptr, &tick) > 0) {
                server.stop();
                return;
            }
        }
    });
    bool ok = server.run();
    // Must be set before the join: when run() ended without a signal, the thread would otherwise
    // wait for one forever.
    done = true;
    signals.join();
    if (!ok) {
        std::fprintf(stderr, "kvxhost serve: the server stopped listening\n");
        return kExitUsage;
    }
    std::fprintf(stderr, "kvxhost serve: stopped\n");
    return kExitOk;
}

}  // namespace kvxhost
