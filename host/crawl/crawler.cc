// The crawl's walk and its incremental rules.
#include "host/crawl/crawler.h"

#include <cstring>
#include <optional>
#include <unordered_map>

#include "host/crawl/workers.h"

namespace kvxhost::crawl {

namespace {

// The group that holds `group` ("" for a drive, whose holder is the drive list).
std::string parent_group(const std::string &group) {
    std::string g = group;
    if (!g.empty() && g.back() == '\\') g.pop_back();
    size_t slash = g.find_last_of('\\');
    return slash == std::string::npos ? std::string() : g.substr(0, slash + 1);
}

// "D:" of a group on a drive ("D:\\..."), else "".
std::string drive_of(const std::string &group) {
    bool on_drive = group.size() >= 3 && group[1] == ':' && group[2] == '\\';
    return on_drive ? group.substr(0, 2) : std::string();
}

}  // namespace

Crawler::Crawler(Module &m, store::Writer &w, const Options &o, Events &events)
    : m_(m), w_(w), o_(o), events_(events) {
    if (o.jobs > 1)
        sink_ = std::make_unique<WorkerPool>(o, w.shard_count(), stats_, events_);
    else
        sink_ = std::make_unique<InlineSink>(m, w, o, stats_, events_);
}

Crawler::~Crawler() = default;

void Crawler::run(const Timestamp &crawl_start) {
    start_iso_ = timestamp_iso(crawl_start);
    if (o_.roots.empty()) {
        walk("");
    } else {
        // A given group on a drive that is not attached is not walked: its
        // listing could only fail. When the drive list itself fails, each
        // group is walked and tells for itself.
        std::set<std::string> drives;
        bool known = list_drives(&drives, false);
        for (const auto &r : o_.roots) {
            std::string drive = drive_of(r);
            if (known && !drive.empty() && !drives.count(drive))
                report_missing(drive, r);
            else
                walk(r);
        }
    }
    sink_->finish();
}

// The drives the module lists ("C:", ...); false when the list fails,
// which is reported and counted with `report`.
bool Crawler::list_drives(std::set<std::string> *drives, bool report) {
    std::vector<std::string> groups;
    CallError err;
    if (!list_groups(m_, "", o_.capacity, &groups, &err)) {
        if (!report) return false;
        ++stats_.groups_failed;
        events_.group_failed("", "LIB_LIST_DOC_GROUPS", err);
        return false;
    }
    for (const auto &g : groups) drives->insert(drive_of(g));
    return true;
}

void Crawler::report_missing(const std::string &drive, const std::string &group) {
    ++stats_.drives_missing;
    events_.drive_missing(drive, group, w_.documents_within(group));
}

// Walks `root` and every group below it, depth first, then removes the
// groups that are gone.
void Crawler::walk(const std::string &root) {
    std::vector<std::string> stack;
    if (root.empty()) {
        std::set<std::string> drives;
        if (!list_drives(&drives, true)) return;
        if (drives.empty()) stats_.no_drives = true;
        // The drives the index holds that the list does not name.
        std::set<std::string> missing;
        for (const auto &g : w_.groups()) {
            std::string drive = drive_of(g);
            if (!drive.empty() && !drives.count(drive)) missing.insert(drive);
        }
        for (const auto &d : missing) report_missing(d, d + "\\");
        for (auto it = drives.rbegin(); it != drives.rend(); ++it) stack.push_back(*it + "\\");
    } else {
        stack.push_back(root);
    }
    while (!stack.empty()) {
        std::string group = std::move(stack.back());
        stack.pop_back();
        if (!visited_.insert(group).second) continue;  // reached twice (overlapping roots)
        ++stats_.groups;
        events_.group_started(group, stats_);
        std::vector<std::string> below;
        CallError err;
        bool failed = false;
        if (list_groups(m_, group, o_.capacity, &below, &err)) {
            listed_.insert(group);
        } else {
            ++stats_.groups_failed;
            events_.group_failed(group, "LIB_LIST_DOC_GROUPS", err);
            failed = true;
        }
        crawl_group(group, failed);
        for (auto it = below.rbegin(); it != below.rend(); ++it) stack.push_back(*it);
    }
    remove_vanished_groups(root);
}

// Groups the index holds below `root` that the walk did not reach: a group
// is gone when the nearest group above it that the walk reached was listed
// completely and did not name it. The drive list is no such group: a drive
// it leaves out is not attached, not gone.
void Crawler::remove_vanished_groups(const std::string &root) {
    for (const auto &g : w_.groups()) {
        if (g.compare(0, root.size(), root) != 0 || visited_.count(g)) continue;
        std::string a = parent_group(g);
        while (!a.empty() && !visited_.count(a) && a.size() > root.size()) a = parent_group(a);
        if (!a.empty() && visited_.count(a) && listed_.count(a) && removed_.insert(g).second)
            sink_->remove_group(g);
    }
}

// Lists one group's documents and brings the index up to date with them.
// `groups_failed`: its group listing failed (reported already).
void Crawler::crawl_group(const std::string &group, bool groups_failed) {
    // The earliest timestamp as the filter: every document, each with its
    // timestamp. Listing order, each identifier once.
    static const uint8_t kEarliest[8] = {};
    std::vector<DocumentEntry> entries;
    std::unordered_set<std::string> seen;
    CallError err;
    bool complete = list_documents(m_, group, kEarliest, o_.capacity,
                                   [&](const DocumentEntry &e) {
                                       if (seen.insert(e.id).second) entries.push_back(e);
                                   },
                                   &err);
    if (!complete && !groups_failed) {
        ++stats_.groups_failed;
        events_.group_failed(group, "LIB_LIST_DOCUMENTS", err);
    }

    std::unordered_map<std::string, store::KnownDocument> known = w_.group_documents(group);
    // The group's times as the shards recorded them, each parsed once.
    std::unordered_map<std::string, std::optional<Timestamp>> times;
    auto time_of = [&](const std::string &iso) -> const std::optional<Timestamp> & {
        auto [it, fresh] = times.try_emplace(iso);
        Timestamp t{};
        if (fresh && parse_timestamp_iso(iso, &t)) it->second = t;
        return it->second;
    };
    bool changed = false;
    for (const auto &e : entries) {
        ++stats_.documents;
        std::string modified = e.has_modified ? timestamp_iso(e.modified) : std::string();
        // A known document is judged by the group's last crawl start as
        // the shard holding it recorded it.
        auto k = known.find(e.id);
        const std::optional<Timestamp> *since = k == known.end() ? nullptr : &time_of(k->second.since);
        bool read = o_.full || !since || !*since || !k->second.indexed || modified.empty() ||
                    modified != k->second.modified ||
                    k->second.extraction_version != extraction_version() ||
                    (!is_mail_identifier(e.id) && std::memcmp(e.modified, (*since)->data(), 8) >= 0);
        if (!read) {
            ++stats_.unchanged;
            continue;
        }
        sink_->read(ReadJob{e.id, group, e.title, modified});
        changed = true;
    }
    // Only a complete listing tells what is gone, and only then does the
    // time move on; the sink records it after the group's documents. A group
    // in which nothing was read or removed keeps its time: every document it
    // holds is older than that, so a later time would tell no more.
    if (complete) {
        for (const auto &[id, k] : known) {
            if (seen.count(id)) continue;
            sink_->remove(id);
            changed = true;
        }
        if (changed) sink_->group_done(group, start_iso_);
    }
}

}  // namespace kvxhost::crawl
