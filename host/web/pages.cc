// The search page, the document page and the error page, in HTML and JSON.
#include "host/web/pages.h"

#include <algorithm>

#include "host/json.h"
#include "host/web/assets.h"
#include "host/web/html.h"

namespace kvxhost::web {

namespace {

// Builds the pages and their JSON counterparts from results the caller hands in. Small builders
// return HTML fragments, the page functions join them, and layout sets the whole into the
// template. Text from documents and requests is escaped in the fragment that writes it, so
// finished fragments are joined as they are. Links for filters, order and paging start from a copy
// of the current SearchParams with a few fields changed, which carries the rest of the search
// along.
constexpr size_t kMaxGroupsShown = 40;
constexpr size_t kPageLinks = 2;  // page numbers on each side of the current one

// Sets a page body into the template. title and query are plain text and escaped here; kept and
// main are HTML already, and escaping them again would show their tags. If layout.html is not
// found, the body is served alone, since the fallback template is just its placeholder.
std::string layout(const std::string &title, const char *page_class, const std::string &query,
                   const std::string &kept, const std::string &main) {
    const Asset *a = find_asset("layout.html");
    return fill(a ? a->bytes : "{{main}}",
                {{"title", escape(title)},
                 {"page", page_class},
                 {"query", escape(query)},
                 {"max_query", std::to_string(kMaxQueryBytes)},
                 {"kept", kept},
                 {"main", main}});
}

// A search without parameters becomes a bare / with no question mark. The result is a plain
// address, so callers escape it when they write it into an attribute.
std::string link(const SearchParams &p) {
    std::string qs = p.query_string();
    return qs.empty() ? "/" : "/?" + qs;
}

// Each value is encoded before the & signs join them, so an & inside an identifier cannot end its
// parameter. An empty server or query is left out.
std::string doc_link(const std::string &id, const std::string &server,
                     const std::string &query) {
    std::string s = "/doc?id=" + url_param(id);
    if (!server.empty()) s += "&server=" + url_param(server);
    if (!query.empty()) s += "&q=" + url_param(query);
    return s;
}

// "2024-11-11T09:14:22" as "2024-11-11 09:14".
std::string shown_date(const std::string &iso) {
    // Sixteen characters reach to the end of the minutes. A shorter or differently shaped value,
    // the empty one included, is shown as it came.
    if (iso.size() < 16 || iso[10] != 'T') return iso;
    return iso.substr(0, 10) + " " + iso.substr(11, 5);
}

const char *kind_label(store::Kind k) { return k == store::Kind::mail ? "Mail" : "Files"; }

const char *language_label(store::Language l) {
    switch (l) {
    case store::Language::english: return "English";
    case store::Language::german: return "German";
    // Leaves the switch, so that unknown shares the last return with any value outside the
    // enumeration.
    case store::Language::unknown: break;
    }
    return "Language unknown";
}

std::string icon(store::Kind k) {
    return k == store::Kind::mail
               ? R"(<img class="icon" src="/static/mail.svg" alt="Mail" width="24" height="24">)"
               : R"(<img class="icon" src="/static/file.svg" alt="File" width="24" height="24">)";
}

// The last part of a group identifier: "C:\mail\inbox.rmail\" -> "inbox.rmail".
std::string group_label(const std::string &group) {
    std::string g = group;
    // The closing backslash goes first, or the part after the last one would be empty.
    if (g.size() > 1 && g.back() == '\\') g.pop_back();
    size_t cut = g.rfind('\\');
    if (cut == std::string::npos) return group;
    std::string last = g.substr(cut + 1);
    return last.empty() ? group : last;
}

// A hit's title as the page shows it: its own, else its name, else its
// identifier.
std::string hit_title(const search::Hit &h) {
    if (!h.db.title.empty()) return h.db.title;
    if (h.status == AttrStatus::found && !h.name.empty()) return h.name;
    return h.db.id;
}

// One filter value as a link that narrows to it, or as the chosen one.
std::string facet_item(const std::string &label, uint64_t count, const SearchParams &narrowed,
                       bool chosen, const std::string &css = "",
                       const std::string &full_title = "") {
    std::string li = "<li" + (css.empty() ? "" : " class=\"" + css + "\"") + ">";
    // The tooltip carries the full value where the label is shortened, as with groups.
    std::string t = full_title.empty() ? "" : " title=\"" + escape(full_title) + "\"";
    if (chosen)
        li += "<strong" + t + ">" + escape(label) + "</strong>";
    else
        li += "<a href=\"" + escape(link(narrowed)) + "\"" + t + ">" + escape(label) + "</a>";
    return li + " <span class=\"n\">" + std::to_string(count) + "</span></li>\n";
}

// The groups worth a click: those holding some of the matches, and the
// innermost of those holding all of them; at most kMaxGroupsShown, the
// fullest first chosen, shown in identifier order.
std::vector<search::GroupCount> groups_shown(const std::vector<search::GroupCount> &all,
                                             uint64_t total, const std::vector<std::string> &in) {
    // The groups that hold every match: one chain, from the drive down.
    std::vector<const std::string *> full;
    for (const auto &g : all)
        if (g.count >= total) full.push_back(&g.group);
    auto inner_holds_all = [&](const std::string &group) {
        for (const std::string *f : full)
            if (f->size() > group.size() && f->compare(0, group.size(), group) == 0) return true;
        return false;
    };
    std::vector<search::GroupCount> kept;
    for (const auto &g : all) {
        bool chosen = std::find(in.begin(), in.end(), g.group) != in.end();
        // A chosen group passes even when an inner one holds every match too, so this step does
        // not drop the reader's own choice.
        if (chosen || g.count < total || !inner_holds_all(g.group)) kept.push_back(g);
    }
    if (kept.size() > kMaxGroupsShown) {
        // Sorted twice: by count to pick the fullest, where the stable sort leaves ties in their
        // former order, then by identifier, so that a folder stands above what it contains.
        std::vector<search::GroupCount> fullest = kept;
        std::stable_sort(fullest.begin(), fullest.end(),
                         [](const auto &a, const auto &b) { return a.count > b.count; });
        fullest.resize(kMaxGroupsShown);
        std::sort(fullest.begin(), fullest.end(),
                  [](const auto &a, const auto &b) { return a.group < b.group; });
        kept = std::move(fullest);
    }
    return kept;
}

std::string facets_html(const SearchParams &p, const search::Response &r) {
    const search::Facets &f = r.facets;
    std::string out = "<details class=\"facets\" open>\n<summary>Filters</summary>\n";
    SearchParams base = p;
    // Each filter link starts at the first page, as the current offset may lie beyond the end of a
    // narrower result.
    base.offset = 0;

    // items is finished HTML, while reset is a plain address and escaped here. Without items the
    // whole section is left out; an empty reset only leaves out the Any line.
    auto section = [&](const char *heading, const std::string &items, const std::string &reset) {
        if (items.empty()) return;
        out += "<section><h2>" + std::string(heading) + "</h2>\n<ul>\n" + items;
        if (!reset.empty()) out += "<li><a href=\"" + escape(reset) + "\">Any</a></li>\n";
        out += "</ul></section>\n";
    };

    std::string items;
    auto groups = groups_shown(f.groups, r.estimated, p.in);
    int top = groups.empty() ? 0 : groups.front().depth;
    for (const auto &g : groups) top = std::min(top, g.depth);
    for (const auto &g : groups) {
        SearchParams n = base;
        // Replaces the chosen groups instead of adding to them, so a click narrows to this one
        // alone.
        n.in = {g.group};
        bool chosen = std::find(p.in.begin(), p.in.end(), g.group) != p.in.end();
        // Indentation counts from the shallowest group shown and stops at 4: depths of 2, 3 and 8
        // give no class, d1 and d4.
        int depth = std::min(4, std::max(0, g.depth - top));
        items += facet_item(group_label(g.group), g.count, n, chosen,
                            depth ? "d" + std::to_string(depth) : "", g.group);
    }
    SearchParams any = base;
    any.in.clear();
    section("Folders and mailboxes", items, p.in.empty() ? "" : link(any));

    // A filter of a few named values, held in `member` of the parameters.
    auto choices = [&](const char *heading, const auto &counts, auto member, auto label) {
        std::string list;
        for (const auto &[value, count] : counts) {
            SearchParams n = base;
            n.*member = {value};
            bool chosen = (p.*member).size() == 1 && (p.*member)[0] == value;
            list += facet_item(label(value), count, n, chosen);
        }
        SearchParams none = base;
        (none.*member).clear();
        section(heading, list, (p.*member).empty() ? "" : link(none));
    };
    choices("Kind", f.kinds, &SearchParams::kinds, kind_label);
    choices("Language", f.languages, &SearchParams::languages, language_label);

    // Still holds the group entries, which would otherwise appear again under Time.
    items.clear();
    for (const auto &[year, count] : f.years) {
        SearchParams n = base;
        // A year is written as its first and last day. It shows as chosen only when both ends
        // match exactly, so a search since 2024-03-01 marks no year.
        n.since = year + "-01-01";
        n.until = year + "-12-31";
        bool chosen = p.since == n.since && p.until == n.until;
        items += facet_item(year, count, n, chosen);
    }
    any = base;
    any.since.clear();
    any.until.clear();
    section("Time", items, p.since.empty() && p.until.empty() ? "" : link(any));

    if (!f.exact) out += "<p class=\"approx\">Counts estimated from a sample of the hits.</p>\n";
    return out + "</details>\n";
}

// The chosen filters, each a link that takes it away.
std::string active_filters(const SearchParams &p) {
    if (!p.filtered()) return "";
    SearchParams base = p;
    base.offset = 0;
    std::string out = "<ul class=\"active\" aria-label=\"Chosen filters\">\n";
    // Takes the label as plain text and escapes it, so group identifiers can be passed in
    // directly.
    auto chip = [&](const std::string &label, const SearchParams &without) {
        out += "<li><a class=\"chip\" href=\"" + escape(link(without)) +
               "\" title=\"Remove this filter\">" + escape(label) + " \xC3\x97</a></li>\n";
    };
    for (size_t i = 0; i < p.in.size(); ++i) {
        SearchParams w = base;
        w.in.erase(w.in.begin() + static_cast<long>(i));
        chip("in " + p.in[i], w);
    }
    for (size_t i = 0; i < p.kinds.size(); ++i) {
        SearchParams w = base;
        w.kinds.erase(w.kinds.begin() + static_cast<long>(i));
        chip(kind_label(p.kinds[i]), w);
    }
    for (size_t i = 0; i < p.languages.size(); ++i) {
        SearchParams w = base;
        w.languages.erase(w.languages.begin() + static_cast<long>(i));
        chip(language_label(p.languages[i]), w);
    }
    // Both ends of the time range share one chip and are removed together.
    if (!p.since.empty() || !p.until.empty()) {
        SearchParams w = base;
        w.since.clear();
        w.until.clear();
        std::string label;
        // A whole calendar year is shortened: 2024-01-01 to 2024-12-31 reads 2024, while a start
        // of 2024-03-01 without an end reads "from 2024-03-01". The length tests come first
        // because substr(4) throws on a string shorter than that.
        if (p.since.size() == 10 && p.until.size() == 10 && p.since.substr(0, 4) == p.until.substr(0, 4) &&
            p.since.substr(4) == "-01-01" && p.until.substr(4) == "-12-31")
            label = p.since.substr(0, 4);
        else
            label = (p.since.empty() ? "" : "from " + p.since) +
                    (p.since.empty() || p.until.empty() ? "" : " ") +
                    (p.until.empty() ? "" : "until " + p.until);
        chip(label, w);
    }
    return out + "</ul>\n";
}

// The filters and the order travel with the next words typed into the box.
std::string kept_fields(const SearchParams &p) {
    std::string out;
    auto hidden = [&](const char *name, const std::string &value) {
        out += "<input type=\"hidden\" name=\"" + std::string(name) + "\" value=\"" +
               escape(value) + "\">\n";
    };
    for (const auto &g : p.in) hidden("in", g);
    for (store::Kind k : p.kinds) hidden("kind", store::kind_name(k));
    for (store::Language l : p.languages) hidden("lang", store::language_name(l));
    if (!p.since.empty()) hidden("since", p.since);
    if (!p.until.empty()) hidden("until", p.until);
    // Order and limit are written only when they differ from what a plain search uses. The offset
    // is not carried at all, so new words start at the first page.
    if (p.sort == store::Sort::date) hidden("sort", "date");
    if (p.limit != kDefaultLimit) hidden("limit", std::to_string(p.limit));
    return out;
}

std::string hit_html(const search::Hit &h, const std::string &query) {
    bool gone = search::is_gone(h);
    std::string out = "<li class=\"hit " + std::string(store::kind_name(h.db.kind)) +
                      (gone ? " gone" : "") + "\">" + icon(h.db.kind) + "<div class=\"body\">";
    // The server travels with the identifier, because view_document looks a document up by both.
    out += "<a class=\"title\" href=\"" + escape(doc_link(h.db.id, h.db.server, query)) + "\">" +
           escape(hit_title(h)) + "</a>\n<div class=\"meta\">";
    if (h.status == AttrStatus::found) {
        // A message's name is its subject, most often its title as well.
        std::string name = search::shown_name(h);
        // The comparison is with the title line as shown, so a name equal to it is not repeated,
        // whether that line came from the stored title or from a fallback.
        if (name != hit_title(h)) out += "<span class=\"name\">" + escape(name) + "</span>";
        out += "<span class=\"location\">" + escape(h.location) +
               "</span><span class=\"date\">" + escape(shown_date(h.date)) + "</span>";
    } else {
        // No answer from the module: what the index stored at the crawl.
        out += "<span class=\"location\">" + escape(h.db.group) + "</span>";
        if (!h.db.date.empty())
            out += "<span class=\"date\">" + escape(shown_date(h.db.date)) + "</span>";
    }
    out += "</div>\n";
    // is_gone can hold for a status other than not_found, and the second wording covers those.
    if (gone)
        out += std::string("<div class=\"gone-note\">Gone: ") +
               (h.status == AttrStatus::not_found ? "the document no longer exists"
                                                  : "the document cannot be looked up") +
               "</div>\n";
    out += "<p class=\"snippet\">" + marked(h.db.snippet) + "</p></div></li>\n";
    return out;
}

// Builds the previous, numbered and next links. There is no bar when everything fits on the first
// page, but an offset above 0 keeps it, so a reader past the end has a way back. p.limit must not
// be 0, as it divides below.
std::string pages_html(const SearchParams &p, uint64_t total) {
    if (total <= p.limit && p.offset == 0) return "";
    // Offset at which the last page starts. At 10 a page, 45 hits give (45 - 1) / 10 * 10 = 40,
    // while 40 hits give 30 and no empty fifth page. A total of 0 is handled apart because total -
    // 1 would wrap. The second value caps the result at the last page start within kMaxOffset.
    size_t last_offset = std::min<uint64_t>(total ? (total - 1) / p.limit * p.limit : 0,
                                            kMaxOffset / p.limit * p.limit);
    size_t current = p.offset / p.limit + 1, last = last_offset / p.limit + 1;
    std::string out = "<nav class=\"pages\" aria-label=\"Pages\">\n";
    // Pages count from 1 and offsets from 0: page 3 at 10 a page starts at offset 20. label is
    // written unescaped, so it must be a number or fixed text.
    auto page_link = [&](size_t page, const std::string &label, const char *rel) {
        SearchParams n = p;
        n.offset = (page - 1) * p.limit;
        out += "<a href=\"" + escape(link(n)) + "\"" +
               (rel ? std::string(" rel=\"") + rel + "\"" : "") + ">" + label + "</a>\n";
    };
    if (current > 1) page_link(current - 1, "\xE2\x86\x90 Previous", "prev");
    // The test comes before the subtraction because size_t would wrap below zero. On page 7 of 20
    // the bar shows 1, dots, 5 to 9, dots, 20. On page 4 the window starts at 2, directly after
    // the link to 1, so no dots are written there.
    size_t from = current > kPageLinks ? current - kPageLinks : 1;
    size_t to = std::min(last, current + kPageLinks);
    if (from > 1) {
        page_link(1, "1", nullptr);
        if (from > 2) out += "<span>\xE2\x80\xA6</span>\n";
    }
    for (size_t n = from; n <= to; ++n) {
        if (n == current)
            out += "<strong aria-current=\"page\">" + std::to_string(n) + "</strong>\n";
        else
            page_link(n, std::to_string(n), nullptr);
    }
    if (to < last) {
        if (to + 1 < last) out += "<span>\xE2\x80\xA6</span>\n";
        page_link(last, std::to_string(last), nullptr);
    }
    if (current < last) page_link(current + 1, "Next \xE2\x86\x92", "next");
    return out + "</nav>\n";
}

// The flags are tested independently, so neither notice hides the other.
std::string search_notices(const search::Response &r) {
    std::string out;
    if (r.module_busy)
        out += "<p class=\"notice\">The client module was busy: names, locations and dates are "
               "those the index stored at the crawl.</p>\n";
    if (r.attributes_failed)
        out += "<p class=\"notice error\">The client module could not tell names, locations and "
               "dates: " + escape(r.attributes_error.describe()) + "</p>\n";
    return out;
}

// Items must be JSON already, since they are joined as they are; plain strings go through
// json_string first. No items give [].
std::string json_array(const std::vector<std::string> &items) {
    std::string s = "[";
    for (size_t i = 0; i < items.size(); ++i) s += (i ? "," : "") + items[i];
    return s + "]";
}

// Only a busy module counts as stored. After a failed attribute call this still says module, and
// attributes_error in search_json tells the difference.
std::string attributes_source(const search::Response &r) {
    return r.module_busy ? "stored" : "module";
}

}  // namespace

std::string start_page() {
    std::string main =
        "<section class=\"help\">\n<h1>Search the indexed documents and mail</h1>\n"
        "<p>Type words into the box: a document must hold them all. <code>\"a phrase\"</code> "
        "finds the words in that order, <code>backup OR umzug</code> either word, "
        "<code>-draft</code> leaves out what holds a word, <code>back*</code> finds words that "
        "begin so, and <code>title:invoice</code> or <code>from:name</code> search one field. "
        "Beside the hits, filters narrow the search to a folder or mailbox, a kind, a language "
        "or a year; every search is an address you can bookmark.</p>\n</section>\n";
    // Neither query nor kept fields are passed, so a search from here starts with an empty box and
    // no filters.
    return layout("KVX search", "search-page", "", "", main);
}

std::string search_page(const SearchParams &p, const search::Response &r) {
    std::string main;
    std::string summary = "<div class=\"summary\"><span class=\"count\">";
    // Reads "No hits", "1 hit", or "About 1200 hits" when the facets are not exact.
    if (r.estimated == 0)
        summary += "No hits";
    else
        summary += std::string(r.facets.exact ? "" : "About ") + std::to_string(r.estimated) +
                   (r.estimated == 1 ? " hit" : " hits");
    if (!p.q.empty()) summary += " for <q>" + escape(p.q) + "</q>";
    summary += "</span>";
    if (r.estimated > 0) {
        // Positions count from 1: an offset of 20 with 10 hits gives 21 and 30. The test below
        // leaves the range out when one page holds everything, and on an empty page, where last
        // would fall below first.
        size_t first = p.offset + 1, last = p.offset + r.hits.size();
        if (r.hits.size() > 0 && (p.offset > 0 || r.estimated > r.hits.size()))
            summary += "<span class=\"range\">" + std::to_string(first) + "\xE2\x80\x93" +
                       std::to_string(last) + "</span>";
        // A new order starts at the first page, as the offset refers to positions in the old one.
        SearchParams by = p;
        by.offset = 0;
        summary += "<span class=\"sort\">Sort:";
        for (store::Sort s : {store::Sort::relevance, store::Sort::date}) {
            const char *label = s == store::Sort::relevance ? "relevance" : "date";
            by.sort = s;
            if (p.sort == s)
                summary += std::string("<strong>") + label + "</strong>";
            else
                summary += "<a href=\"" + escape(link(by)) + "\">" + label + "</a>";
        }
        summary += "</span>";
    }
    main += summary + "</div>\n" + active_filters(p) + search_notices(r);
    main += "<div class=\"results\">\n";
    // Depends on the estimate and not on the hits of this page, so the filters remain when the
    // offset lies past the last hit.
    if (r.estimated > 0) main += facets_html(p, r);
    main += "<div class=\"list\">\n";
    if (r.hits.empty()) {
        // An empty list has two causes: matches exist but not at this offset, or nothing matched
        // at all.
        main += r.estimated > 0 ? "<p class=\"empty\">No hits on this page.</p>\n"
                                : std::string("<p class=\"empty\">Nothing matches") +
                                      (p.filtered() ? " with these filters" : "") +
                                      ". Fewer or other words may find something.</p>\n";
    } else {
        // Continues the numbering across pages: an offset of 20 starts the list at 21.
        main += "<ol class=\"hits\" start=\"" + std::to_string(p.offset + 1) + "\">\n";
        for (const auto &h : r.hits) main += hit_html(h, p.q);
        main += "</ol>\n";
    }
    main += pages_html(p, r.estimated) + "</div>\n</div>\n";
    // Stays plain text, since layout escapes the title; escaping p.q here as well would show
    // entities in it.
    std::string title = p.q.empty() ? std::string("KVX search") : p.q + " \xE2\x80\x93 KVX search";
    return layout(title, "search-page", p.q, kept_fields(p), main);
}

// Gives the same result as data. Inner arrays and objects are rendered to strings first and go in
// through add_raw, while add takes the plain values.
std::string search_json(const SearchParams &p, const search::Response &r) {
    std::vector<std::string> hits;
    // Hits are numbered across pages, so the first one at offset 20 gets 21.
    for (size_t i = 0; i < r.hits.size(); ++i)
        hits.push_back(search::hit_json(p.offset + i + 1, r.hits[i]));
    std::vector<std::string> groups, kinds, languages, years;
    // Takes the groups as the response holds them, without the thinning that groups_shown does for
    // the page.
    for (const auto &g : r.facets.groups)
        groups.push_back(JsonObject().add("group", g.group).add("count", g.count).str());
    for (const auto &[k, n] : r.facets.kinds)
        kinds.push_back(JsonObject().add("kind", store::kind_name(k)).add("count", n).str());
    for (const auto &[l, n] : r.facets.languages)
        languages.push_back(
            JsonObject().add("language", store::language_name(l)).add("count", n).str());
    for (const auto &[y, n] : r.facets.years)
        years.push_back(JsonObject().add("year", y).add("count", n).str());
    std::string facets = JsonObject()
                             .add("exact", r.facets.exact)
                             .add_raw("groups", json_array(groups))
                             .add_raw("kinds", json_array(kinds))
                             .add_raw("languages", json_array(languages))
                             .add_raw("years", json_array(years))
                             .str();
    JsonObject o;
    o.add("query", p.q)
        .add("offset", static_cast<uint64_t>(p.offset))
        .add("limit", static_cast<uint64_t>(p.limit))
        .add("estimated", r.estimated)
        .add("attributes", attributes_source(r));
    // The key appears only after a failure, so its presence alone tells of one.
    if (r.attributes_failed) o.add("attributes_error", r.attributes_error.describe());
    return o.add_raw("hits", json_array(hits)).add_raw("facets", facets).str() + "\n";
}

// Shows a document or the reason it cannot be shown. Heading and attributes are written for every
// outcome; the body, sender, recipients and attachments only for shown, because v.text is not
// filled otherwise.
std::string document_page(const DocParams &p, const DocumentView &v) {
    const search::Hit &h = v.hit;
    std::string main = "<article class=\"doc\">\n";
    if (!p.q.empty())
        main += "<p class=\"back\"><a href=\"" + escape("/?q=" + url_param(p.q)) +
                "\">\xE2\x86\x90 Hits for " + escape(p.q) + "</a></p>\n";
    // This plain title also goes into the window title, while the heading uses the marked runs
    // when they exist. Both conditions have to stay the same, or the two would come from different
    // sources.
    std::string title = v.outcome == DocumentOutcome::shown && !v.text.title.empty()
                            ? v.text.title
                            : hit_title(h);
    main += "<h1>" + icon(h.db.kind) + "<span>" +
            (v.outcome == DocumentOutcome::shown && !v.text.title.empty() ? marked(v.title_marked)
                                                                           : escape(title)) +
            "</span></h1>\n";
    // The whole sentence is escaped, since the problem text may carry a diagnostic from the module
    // or a server name.
    if (v.outcome != DocumentOutcome::shown)
        main += "<p class=\"notice error\">" +
                escape(v.outcome == DocumentOutcome::gone ? "This document is gone: " + v.problem +
                                                                ". The index still lists it; the "
                                                                "next crawl removes it."
                       : v.outcome == DocumentOutcome::busy
                           ? "The document cannot be shown now: " + v.problem + ". Try again."
                           : "The document cannot be read: " + v.problem + ".") +
                "</p>\n";

    main += "<dl class=\"attrs\">\n";
    // Expects finished HTML and writes no row for an empty value, so callers need no test of their
    // own.
    auto row = [&](const char *label, const std::string &html) {
        if (!html.empty()) main += "<dt>" + std::string(label) + "</dt><dd>" + html + "</dd>\n";
    };
    bool mail = h.db.kind == store::Kind::mail;
    if (v.outcome == DocumentOutcome::shown && mail) {
        row("From", marked(v.from_marked));
        row("To", marked(v.to_marked));
    }
    if (h.status == AttrStatus::found) {
        row("Name", escape(search::shown_name(h)));
        row("Location", escape(h.location));
        row("Date", escape(shown_date(h.date)));
    } else {
        row("Group", escape(h.db.group));
        row("Date", escape(shown_date(h.db.date)));
    }
    if (v.outcome == DocumentOutcome::shown && mail && !v.text.attachment.empty()) {
        std::string list = v.text.attachment;
        // The names come as one string with a newline between them, so a.pdf and b.txt read
        // a.pdf,b.txt on the page.
        for (char &c : list)
            if (c == '\n') c = ',';
        row("Attachments", escape(list));
    }
    row("Kind", escape(std::string(kind_label(h.db.kind)) + ", " + language_label(h.db.language)));
    row("Identifier", "<code>" + escape(h.db.id) + "</code>");
    main += "</dl>\n";
    if (v.outcome == DocumentOutcome::shown) {
        main += "<pre class=\"text\">" + marked(v.body_marked) + "</pre>\n";
        // The shift turns bytes into MiB, 4u << 20 back into 4, so the sentence follows the
        // constant.
        if (v.cut)
            main += "<p class=\"notice\">The document is longer than the " +
                    std::to_string(kMaxShownBytes >> 20) + " MiB shown here.</p>\n";
    }
    main += "</article>\n";
    // The search words return to the box but no filters do, so a new search from here runs
    // unfiltered.
    return layout(title + " \xE2\x80\x93 KVX search", "doc-page", p.q, "", main);
}

// Attributes the module did not supply are written as null, so their keys are present either way.
// For an outcome other than shown, the object ends with the error and holds no text.
std::string document_json(const DocumentView &v) {
    const search::Hit &h = v.hit;
    JsonObject o;
    o.add("id", h.db.id).add("title", h.db.title);
    if (h.status == AttrStatus::found)
        o.add("name", search::shown_name(h)).add("location", h.location).add("date", h.date);
    else
        o.add_null("name").add_null("location").add_null("date");
    o.add("status", search::status_text(h.status))
        .add("gone", v.outcome == DocumentOutcome::gone)
        .add("group", h.db.group)
        .add("kind", store::kind_name(h.db.kind))
        .add("language", store::language_name(h.db.language));
    if (v.outcome != DocumentOutcome::shown) return o.add("error", v.problem).str() + "\n";
    if (h.db.kind == store::Kind::mail) {
        std::vector<std::string> attachments;
        std::string list = v.text.attachment;
        // Splits at newlines and skips empty pieces, so a.pdf, a blank line and b.txt give two
        // names. After the last piece, start passes the end of the string, which ends the loop.
        for (size_t start = 0; start < list.size();) {
            size_t end = list.find('\n', start);
            if (end == std::string::npos) end = list.size();
            if (end > start) attachments.push_back(json_string(list.substr(start, end - start)));
            start = end + 1;
        }
        // subject comes from the extracted message, whereas title above is the one stored in the
        // index.
        o.add("subject", v.text.title)
            .add("from", v.text.from)
            .add("to", v.text.to)
            .add_raw("attachments", json_array(attachments));
    }
    return o.add("text", v.text.text)
               .add("bytes", v.bytes)
               .add("truncated", v.cut)
               .str() +
           "\n";
}

// message is plain text and escaped here; query goes back into the box, so the reader can correct
// it.
std::string error_page(int status, const std::string &message, const std::string &query) {
    std::string main = "<p class=\"notice error\"><strong>" + std::to_string(status) +
                       "</strong> " + escape(message) + "</p>\n";
    return layout("Error " + std::to_string(status) + " \xE2\x80\x93 KVX search", "error-page",
                  query, "", main);
}

std::string error_json(int status, const std::string &message) {
    return JsonObject().add("status", status).add("error", message).str() + "\n";
}

}  // namespace kvxhost::web
