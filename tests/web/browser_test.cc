// The search page in a real browser: headless Chromium driven through
// chromedriver over WebDriver, against kvxhost serve on a crawled tree. A
// person's way through it: type words, see the hits, narrow them to a
// folder, page on, open a document with the words marked, see a title that
// holds markup as text, and the page at a phone's width. Screenshots of the
// results go into the build folder (test-artifacts/). Skipped, saying why,
// where no Chromium or chromedriver is installed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/web/web_support.h"
#include "tests/web/webdriver.h"

namespace {

using webtest::enc;

constexpr int kDeadlineSeconds = 240;

void keep_artifact(const std::string &name, const std::string &png) {
    kvxtest::make_dirs(KVX_TEST_ARTIFACTS);
    std::string path = std::string(KVX_TEST_ARTIFACTS) + "/" + name;
    kvxtest::write_file(path, png);
    std::printf("screenshot: %s\n", path.c_str());
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n") << name;
}

TEST(SearchPageInABrowser, TypeNarrowPageOpenAndSeeMarkupAsText) {
    std::string browser = webtest::find_program("KVX_CHROMIUM", {"chromium", "chromium-browser",
                                                                 "google-chrome"});
    std::string driver = webtest::find_program("KVX_CHROMEDRIVER", {"chromedriver"});
    if (browser.empty() || driver.empty())
        GTEST_SKIP() << "no " << (browser.empty() ? "Chromium" : "chromedriver")
                     << " found (PATH, or KVX_CHROMIUM and KVX_CHROMEDRIVER): the browser test "
                        "needs both (Debian: apt-get install chromium chromium-driver)";

    webtest::Watchdog watchdog(kDeadlineSeconds);
    kvxtest::TempDir dir;
    kvxtest::EnvGuard env;
    webtest::Site site(dir);
    ASSERT_NO_FATAL_FAILURE(site.make(&env));
    ASSERT_NO_FATAL_FAILURE(site.serve());

    webtest::WebDriver web;
    std::string error;
    ASSERT_TRUE(web.start(driver, browser, dir / "profile", dir / "chromedriver.log", &error))
        << error;

    // The start page: one box; the words typed and Enter.
    web.go(site.base() + "/");
    std::string box = web.find("input#q");
    ASSERT_FALSE(box.empty());
    web.type(box, "ledger\xEE\x80\x87");  // U+E007: the Enter key
    ASSERT_FALSE(web.find("ol.hits li.hit").empty()) << web.url();
    EXPECT_EQ(web.url(), site.base() + "/?q=ledger");
    EXPECT_EQ(web.find_all("ol.hits li.hit").size(), 10u);
    EXPECT_EQ(web.text(web.find(".summary .count")), "25 hits for ledger");
    EXPECT_EQ(web.find_all("li.hit img.icon[alt=File]").size() +
                  web.find_all("li.hit img.icon[alt=Mail]").size(),
              10u);
    keep_artifact("search-results.png", web.screenshot());

    // A folder in the filters beside the hits: the search narrows, and the
    // address says so.
    std::string docs = web.find(".facets a[title='C:\\\\docs\\\\archive\\\\']");
    ASSERT_FALSE(docs.empty());
    EXPECT_EQ(web.text(docs), "archive");
    web.click(docs);
    EXPECT_EQ(web.url(), site.base() + "/?q=ledger&in=" + enc("C:\\docs\\archive\\"));
    auto locations = web.find_all("li.hit .location");
    ASSERT_EQ(locations.size(), 3u);
    for (const auto &l : locations) EXPECT_EQ(web.text(l), "C:\\docs\\archive");
    EXPECT_EQ(web.text(web.find(".active .chip")), "in C:\\docs\\archive\\ \xC3\x97");
    // The chip takes the filter away again.
    web.click(web.find(".active .chip"));
    EXPECT_EQ(web.url(), site.base() + "/?q=ledger");

    // Paging on, and back.
    web.click(web.find("nav.pages a[rel=next]"));
    EXPECT_EQ(web.url(), site.base() + "/?q=ledger&offset=10");
    EXPECT_EQ(web.run("return document.querySelector('ol.hits').start;"), 11);
    EXPECT_EQ(web.find_all("ol.hits li.hit").size(), 10u);
    web.click(web.find("nav.pages a[rel=next]"));
    EXPECT_EQ(web.find_all("ol.hits li.hit").size(), 5u);
    EXPECT_EQ(web.run("return document.querySelector('nav.pages a[rel=next]') === null;"), true);
    web.click(web.find("nav.pages a[rel=prev]"));
    EXPECT_EQ(web.url(), site.base() + "/?q=ledger&offset=10");

    // A document, opened from its hit: its text with the words marked.
    std::string first = web.find("ol.hits li.hit a.title");
    std::string title = web.text(first);
    web.click(first);
    EXPECT_EQ(web.url().rfind(site.base() + "/doc?id=", 0), 0u) << web.url();
    EXPECT_EQ(web.text(web.find(".doc h1")), title);
    auto marks = web.find_all(".doc .text mark");
    ASSERT_FALSE(marks.empty());
    EXPECT_EQ(web.run("return Array.from(document.querySelectorAll('.doc .text mark'))"
                      ".every(m => m.textContent.toLowerCase() === 'ledger');"),
              true);
    // The page's own script runs: n goes to the next marked word.
    web.run("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'n'}));");
    EXPECT_EQ(web.run("return document.querySelectorAll('.doc .text mark.current').length;"), 1);
    web.click(web.find(".back a"));
    EXPECT_EQ(web.url(), site.base() + "/?q=ledger");

    // Markup in a message's subject and in a file's name shows as text:
    // nothing of it became an element.
    web.go(site.base() + "/?q=" + enc("ledger") + "&limit=100");
    ASSERT_FALSE(web.find("ol.hits li.hit").empty());
    EXPECT_EQ(web.run("return Array.from(document.querySelectorAll('li.hit a.title'))"
                      ".map(a => a.textContent).filter(t => t.includes('<')).sort();"),
              nlohmann::json({webtest::kMarkupFile, webtest::kMarkupSubject}));
    EXPECT_EQ(web.find_all("li.hit img.icon[alt=Mail]").size(), 2u);
    EXPECT_EQ(web.run("return document.scripts.length;"), 1);
    EXPECT_EQ(web.run("return document.querySelectorAll('img[src=x], b').length;"), 0);
    std::string markup = web.find("li.hit a.title[href*='m1%40example.org']");
    ASSERT_FALSE(markup.empty());
    web.click(markup);
    EXPECT_EQ(web.text(web.find(".doc h1")), webtest::kMarkupSubject);
    EXPECT_EQ(web.run("return document.scripts.length;"), 1);

    // A phone's width: one column, the filters folded away by the page's
    // script, nothing wider than the screen.
    web.window(390, 844);
    web.go(site.base() + "/?q=ledger");
    ASSERT_FALSE(web.find("ol.hits li.hit").empty());
    EXPECT_EQ(web.run("return document.querySelector('details.facets').open;"), false);
    EXPECT_EQ(web.run("return document.documentElement.scrollWidth <= window.innerWidth;"), true);
    keep_artifact("search-results-phone.png", web.screenshot());
}

}  // namespace
