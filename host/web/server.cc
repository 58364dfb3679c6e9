// The HTTP server: routes, limits, headers and errors (host/web/server.h).
#include "host/web/server.h"

#include <arpa/inet.h>
#include <httplib.h>

#include <cstdio>
#include <optional>

#include "host/search/search.h"
#include "host/store/sources.h"
#include "host/store/store.h"
#include "host/web/assets.h"
#include "host/web/document.h"
#include "host/web/pages.h"
#include "host/web/params.h"

namespace kvxhost::web {

namespace {

// Whatever is not listed falls back to 'none', and inline scripts and styles are not run, so pages
// must load both from this server. form-action, base-uri and frame-ancestors do not fall back to
// default-src and therefore have to be named.
constexpr char kPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

constexpr time_t kReadSeconds = 5;
constexpr time_t kWriteSeconds = 10;
constexpr time_t kKeepAliveSeconds = 5;
constexpr size_t kKeepAliveRequests = 100;
// That is 16384 bytes.
constexpr size_t kMaxBody = 16 * 1024;  // more is refused (413); GET needs none

const char kHtml[] = "text/html; charset=utf-8";
const char kJson[] = "application/json; charset=utf-8";

// rfind from position 0 can match only at the start, so this is a prefix test: "/api/doc" passes,
// "/api" does not.
bool is_api(const httplib::Request &req) { return req.path.rfind("/api/", 0) == 0; }

// Chooses the format by path alone, so it also serves handlers that run without a matched route.
// The query is used only by the HTML page, which puts it back in the box; JSON answers drop it.
void answer_error(const httplib::Request &req, httplib::Response &res, int status,
                  const std::string &message, const std::string &query = "") {
    res.status = status;
    if (is_api(req))
        res.set_content(error_json(status, message), kJson);
    else
        res.set_content(error_page(status, message, query), kHtml);
}

// The HTTP status for an index that cannot be searched.
int status_of(const store::Error &e) {
    // A bad query is the client's error (400). The states of the index that keep it from being
    // read give 503, and the remaining problems break out to 500.
    switch (e.problem()) {
    case store::Problem::bad_query: return 400;
    case store::Problem::missing:
    case store::Problem::no_access:
    case store::Problem::not_index:
    case store::Problem::earlier_format:
    case store::Problem::other_version:
    case store::Problem::locked: return 503;
    case store::Problem::full:
    case store::Problem::failed: break;
    }
    return 500;
}

// The wording follows the same split as status_of: either the query is at fault or the index is.
// The text of e.what() goes to the client.
std::string store_message(const store::Error &e) {
    if (e.problem() == store::Problem::bad_query)
        return std::string("the search cannot be run: ") + e.what();
    return std::string("the index cannot be searched: ") + e.what();
}

// The type must be right because answers carry nosniff: a browser then refuses a script or
// stylesheet sent under another type. A new kind of asset needs its extension here, or it goes out
// as application/octet-stream.
const char *content_type(std::string_view name) {
    auto ends = [&](std::string_view ext) {
        // The size test comes first because the subtraction would wrap around for a name shorter
        // than the extension.
        return name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext;
    };
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    return "application/octet-stream";
}

// The host part of a Host header: "[::1]:8080" -> "::1", "a:1" -> "a".
std::string host_of(const std::string &header) {
    // An IPv6 address contains colons itself, so its end is the bracket and not the first colon.
    if (!header.empty() && header[0] == '[') {
        size_t close = header.find(']');
        // In "[::1]:8080" the bracket closes at position 4, so three characters from position 1
        // are taken: "::1". Without a closing bracket the whole header is returned, which
        // is_loopback does not accept.
        return close == std::string::npos ? header : header.substr(1, close - 1);
    }
    // Without a port, find gives npos and substr returns the whole header.
    return header.substr(0, header.find(':'));
}

}  // namespace

// Decides from the text alone and looks up no names, so apart from the two spellings of localhost
// only literal addresses can pass.
bool is_loopback(const std::string &host) {
    if (host == "localhost" || host == "localhost.") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

// The options are copied, but the module is only referred to, so the caller must keep it alive as
// long as the server.
struct Server::Impl {
    ServerOptions options;
    SharedModule &module;
    httplib::Server http;
    // Stays -1 until bind succeeds.
    int port = -1;

    Impl(const ServerOptions &o, SharedModule &m) : options(o), module(m) {}

    // Runs once for each search or document request, so each reads the sources afresh and no
    // reader is shared between threads. Call it inside a try block that turns store::Error into an
    // answer.
    store::Reader open_index() {
        return store::Reader::open(store::read_sources(options.dbs), options.read);
    }

    // Serves both "/" and "/api/search"; json picks only the format and whether an empty search
    // shows the start page.
    void search(const httplib::Request &req, httplib::Response &res, bool json) {
        SearchParams p;
        std::string error;
        if (!parse_search_params(req.params, &p, &error)) return answer_error(req, res, 400, error);
        // Filters without words still make a search, but an order or offset alone does not:
        // "/?offset=10" shows the start page. The index is not opened for it, so this page appears
        // even when the index cannot be read.
        if (!json && p.q.empty() && !p.filtered()) {
            res.set_content(start_page(), kHtml);
            return;
        }
        try {
            store::Reader index = open_index();
            search::Request request;
            request.query = p.query();
            request.facets = true;
            request.module_wait = options.search_module_wait;
            search::Response r = search::run(index, module, request);
            res.set_content(json ? search_json(p, r) : search_page(p, r), json ? kJson : kHtml);
        } catch (const store::Error &e) {
            answer_error(req, res, status_of(e), store_message(e), p.q);
        }
    }

    void document(const httplib::Request &req, httplib::Response &res, bool json) {
        DocParams p;
        std::string error;
        if (!parse_doc_params(req.params, &p, &error)) return answer_error(req, res, 400, error);
        // Taken before the index is opened, so the time spent opening it counts against the
        // document's time.
        auto deadline = std::chrono::steady_clock::now() + options.document_time;
        try {
            store::Reader index = open_index();
            DocumentView v = view_document(index, module, p.id, p.server, p.q, deadline);
            // Only a document unknown to the index becomes an error page. The other outcomes set a
            // status and go on to the normal page or JSON, so a document that is gone is still
            // described, with a 410.
            switch (v.outcome) {
            case DocumentOutcome::not_in_index:
                return answer_error(req, res, 404, "the index holds no document of that identifier",
                                    p.q);
            case DocumentOutcome::shown: res.status = 200; break;
            case DocumentOutcome::gone: res.status = 410; break;
            case DocumentOutcome::unreadable: res.status = 502; break;
            case DocumentOutcome::busy:
                res.status = 503;
                // Asks the client to wait five seconds before it tries again.
                res.set_header("Retry-After", "5");
                break;
            }
            res.set_content(json ? document_json(v) : document_page(p, v), json ? kJson : kHtml);
        } catch (const store::Error &e) {
            answer_error(req, res, status_of(e), store_message(e), p.q);
        }
    }

    void asset(const httplib::Request &req, httplib::Response &res) {
        // The name is the route's captured group, which cannot contain a slash.
        std::string name = req.matches.size() > 1 ? std::string(req.matches[1]) : "";
        // layout.html is the template the pages are built on, so it is answered as if it did not
        // exist.
        const Asset *a = name == "layout.html" ? nullptr : find_asset(name);
        if (!a) return answer_error(req, res, 404, "no such file");
        if (!req.params.empty()) return answer_error(req, res, 400, "a file takes no parameters");
        res.set_content(std::string(a->bytes), content_type(a->name));
        // Here no-cache lets a browser keep its copy but makes it ask again before each reuse.
        res.set_header("Cache-Control", "no-cache");
    }

    // Every request, before its route: the methods and addresses answered.
    httplib::Server::HandlerResponse screen(const httplib::Request &req, httplib::Response &res) {
        // HEAD has to pass as well, because the library routes it through the handlers registered
        // with Get.
        if (req.method != "GET" && req.method != "HEAD") {
            // HTTP requires a 405 to name the allowed methods in this header.
            res.set_header("Allow", "GET, HEAD");
            answer_error(req, res, 405, "only GET and HEAD are answered");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (is_loopback(options.host) && req.has_header("Host") &&
            !is_loopback(host_of(req.get_header_value("Host")))) {
            answer_error(req, res, 421, "this server answers only requests addressed to "
                                        "localhost or a loopback address");
            return httplib::Server::HandlerResponse::Handled;
        }
        // Unhandled tells the library to carry on with the routes.
        return httplib::Server::HandlerResponse::Unhandled;
    }

    // Must run before listening starts. The handlers capture this, so the Impl may not move
    // afterwards; Server holds it by pointer.
    void setup() {
        size_t threads = options.threads;
        // The library calls this when it starts listening and deletes the pool itself, hence the
        // bare new. The count is captured by value.
        http.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
        http.set_read_timeout(kReadSeconds, 0);
        http.set_write_timeout(kWriteSeconds, 0);
        http.set_keep_alive_timeout(kKeepAliveSeconds);
        http.set_keep_alive_max_count(kKeepAliveRequests);
        http.set_payload_max_length(kMaxBody);
        http.set_tcp_nodelay(true);  // answers are written in pieces: no wait between them
        http.set_default_headers({{"Content-Security-Policy", kPolicy},
                                  {"X-Content-Type-Options", "nosniff"},
                                  {"Referrer-Policy", "no-referrer"},
                                  {"X-Frame-Options", "DENY"},
                                  {"Cache-Control", "no-store"}});
        http.set_pre_routing_handler(
            [this](const httplib::Request &req, httplib::Response &res) { return screen(req, res); });
        http.Get("/", [this](const auto &req, auto &res) { search(req, res, false); });
        http.Get("/api/search", [this](const auto &req, auto &res) { search(req, res, true); });
        http.Get("/doc", [this](const auto &req, auto &res) { document(req, res, false); });
        http.Get("/api/doc", [this](const auto &req, auto &res) { document(req, res, true); });
        // Allows one dot and a lower-case extension: "/static/app.css" captures "app.css", while
        // "/static/a.b.css" matches no route and ends as a 404.
        http.Get(R"(/static/([A-Za-z0-9_-]+\.[a-z]+))",
                 [this](const auto &req, auto &res) { asset(req, res); });
        // Statuses the library sets itself (404, 413, 414, 400 ...) get a
        // page or JSON body of the same kind as the routes'.
        http.set_error_handler([](const httplib::Request &req, httplib::Response &res) {
            // The library calls this handler for the routes' own error answers too. Without this
            // test, the 410 page of a document that is gone would be replaced by the general text
            // below.
            if (!res.body.empty()) return;
            std::string text = res.status == 404   ? "there is no such page"
                               : res.status == 413 ? "the request's body is too large"
                               : res.status == 414 ? "the address is too long"
                                                   : "the request cannot be answered";
            answer_error(req, res, res.status, text);
        });
        http.set_exception_handler(
            [](const httplib::Request &req, httplib::Response &res, std::exception_ptr ep) {
                std::string what = "unknown failure";
                try {
                    // An exception_ptr cannot be inspected directly; rethrowing is the way to
                    // reach its message. Something thrown that is not a std::exception keeps the
                    // text "unknown failure".
                    std::rethrow_exception(ep);
                } catch (const std::exception &e) {
                    what = e.what();
                } catch (...) {
                }
                std::fprintf(stderr, "kvxhost serve: %s %s failed: %s\n", req.method.c_str(),
                             req.path.c_str(), what.c_str());
                answer_error(req, res, 500, "the server failed on this request: " + what);
            });
    }
};

Server::Server(const ServerOptions &options, SharedModule &module)
    : impl_(std::make_unique<Impl>(options, module)) {
    // Routes and limits are in place before the caller can bind.
    impl_->setup();
}

// Defined here, where Impl is a complete type, because unique_ptr needs that to delete it.
Server::~Server() = default;

// Has to succeed before run() is called. *error is written only on failure.
bool Server::bind(std::string *error) {
    const ServerOptions &o = impl_->options;
    // Port 0 lets the system choose a free port, and bind_to_any_port returns the one it chose.
    // bind_to_port only reports success, so the requested number is stored instead, or -1.
    if (o.port == 0)
        impl_->port = impl_->http.bind_to_any_port(o.host);
    else
        impl_->port = impl_->http.bind_to_port(o.host, o.port) ? o.port : -1;
    if (impl_->port < 0) {
        *error = "cannot listen on " + o.host + " port " + std::to_string(o.port) +
                 " (in use, not an address of this machine, or not permitted)";
        return false;
    }
    return true;
}

// After a bind with port 0 this is the port actually chosen; before a bind or after a failed one
// it is -1.
int Server::port() const { return impl_->port; }

// Blocks while the server is listening, so stop() has to come from another thread or a handler.
bool Server::run() { return impl_->http.listen_after_bind(); }

void Server::stop() { impl_->http.stop(); }

}  // namespace kvxhost::web
