// A WebDriver client for the browser test: chromedriver started on a free
// loopback port in a process group of its own (tests/web/web_support.h),
// one headless Chromium session through it, and the few commands the test
// needs, each over HTTP with a time limit. Chromium and chromedriver are
// found through KVX_CHROMIUM and KVX_CHROMEDRIVER, else on PATH.
#ifndef KVX_TESTS_WEB_WEBDRIVER_H
#define KVX_TESTS_WEB_WEBDRIVER_H

#include <glib.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/web/web_support.h"

namespace webtest {

// The first of `names` that is an executable on PATH, or the setting `env`.
inline std::string find_program(const char *env, const std::vector<std::string> &names) {
    if (const char *set = std::getenv(env); set && *set) return access(set, X_OK) == 0 ? set : "";
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (const auto &name : names)
        for (size_t start = 0; start <= dirs.size();) {
            size_t end = dirs.find(':', start);
            if (end == std::string::npos) end = dirs.size();
            std::string candidate = dirs.substr(start, end - start) + "/" + name;
            if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
            start = end + 1;
        }
    return "";
}

class WebDriver {
public:
    static constexpr const char *kElement = "element-6066-11e4-a52e-4f735466cecf";

    // Starts chromedriver and a session of a headless browser of the given
    // window size, its profile in `profile`; false with *error.
    bool start(const std::string &driver, const std::string &browser, const std::string &profile,
               const std::string &log, std::string *error) {
        process_ = std::make_unique<Process>(
            std::vector<std::string>{driver, "--port=0", "--log-path=" + log}, log + ".stderr");
        const std::string lead = "ChromeDriver was started successfully on port ";
        for (;;) {
            auto line = process_->read_line(30);
            if (!line) {
                *error = "chromedriver did not start: " + process_->err();
                return false;
            }
            if (line->find(lead) != std::string::npos) {
                port_ = std::atoi(line->c_str() + line->find(lead) + lead.size());
                break;
            }
        }
        http_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
        http_->set_connection_timeout(10, 0);
        http_->set_read_timeout(60, 0);
        nlohmann::json args = {"--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                               "--disable-background-networking", "--disable-component-update",
                               "--disable-sync", "--disable-extensions",
                               "--user-data-dir=" + profile, "--window-size=1280,1000"};
        // Chromium refuses to run as root with its sandbox; users are not root.
        if (geteuid() == 0) args.push_back("--no-sandbox");
        nlohmann::json caps = {
            {"capabilities",
             {{"alwaysMatch",
               {{"browserName", "chrome"},
                {"goog:chromeOptions", {{"binary", browser}, {"args", args}}}}}}}};
        nlohmann::json r = call("POST", "/session", caps);
        if (!r.contains("value") || !r["value"].contains("sessionId")) {
            *error = "no browser session: " + r.dump();
            return false;
        }
        session_ = "/session/" + r["value"]["sessionId"].get<std::string>();
        call("POST", session_ + "/timeouts", {{"implicit", 5000}, {"pageLoad", 30000},
                                              {"script", 10000}});
        return true;
    }

    ~WebDriver() {
        if (!session_.empty()) call("DELETE", session_, nullptr);
    }

    void go(const std::string &url) { call("POST", session_ + "/url", {{"url", url}}); }
    std::string url() { return value(call("GET", session_ + "/url", nullptr)); }

    // The first element the CSS selector finds (waiting up to 5 s), or "".
    std::string find(const std::string &css) {
        nlohmann::json r = call("POST", session_ + "/element",
                                {{"using", "css selector"}, {"value", css}});
        return r["value"].is_object() && r["value"].contains(kElement)
                   ? r["value"][kElement].get<std::string>()
                   : "";
    }
    std::vector<std::string> find_all(const std::string &css) {
        nlohmann::json r = call("POST", session_ + "/elements",
                                {{"using", "css selector"}, {"value", css}});
        std::vector<std::string> out;
        if (r["value"].is_array())
            for (const auto &e : r["value"]) out.push_back(e[kElement].get<std::string>());
        return out;
    }
    void click(const std::string &element) {
        call("POST", session_ + "/element/" + element + "/click", nlohmann::json::object());
    }
    void type(const std::string &element, const std::string &text) {
        call("POST", session_ + "/element/" + element + "/value", {{"text", text}});
    }
    std::string text(const std::string &element) {
        return value(call("GET", session_ + "/element/" + element + "/text", nullptr));
    }
    // The result of a script run in the page (as a function body).
    nlohmann::json run(const std::string &script) {
        return call("POST", session_ + "/execute/sync", {{"script", script}, {"args", nlohmann::json::array()}})["value"];
    }
    void window(int width, int height) {
        call("POST", session_ + "/window/rect", {{"width", width}, {"height", height}});
    }
    // The page as PNG bytes.
    std::string screenshot() {
        std::string b64 = value(call("GET", session_ + "/screenshot", nullptr));
        gsize n = 0;
        guchar *bytes = g_base64_decode(b64.c_str(), &n);
        std::string png(reinterpret_cast<const char *>(bytes), n);
        g_free(bytes);
        return png;
    }

private:
    static std::string value(const nlohmann::json &r) {
        return r.contains("value") && r["value"].is_string() ? r["value"].get<std::string>() : "";
    }
    nlohmann::json call(const std::string &method, const std::string &path,
                        const nlohmann::json &body) {
        httplib::Result r = method == "GET"      ? http_->Get(path)
                            : method == "DELETE" ? http_->Delete(path)
                                                 : http_->Post(path, body.dump(), "application/json");
        if (!r) {
            ADD_FAILURE() << method << " " << path << ": " << httplib::to_string(r.error());
            return nlohmann::json::object();
        }
        nlohmann::json j = nlohmann::json::parse(r->body, nullptr, false);
        if (j.is_discarded() || !j.is_object()) j = nlohmann::json::object();
        if (r->status != 200 && path.find("/element") == std::string::npos)
            ADD_FAILURE() << method << " " << path << ": " << r->status << " " << r->body;
        if (!j.contains("value")) j["value"] = nullptr;
        return j;
    }

    std::unique_ptr<Process> process_;
    std::unique_ptr<httplib::Client> http_;
    int port_ = -1;
    std::string session_;
};

}  // namespace webtest

#endif
