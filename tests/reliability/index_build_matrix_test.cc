// The server module's index build, from scratch and as a refresh, with every
// platform call of the listing that runs it made to fail in turn: a build
// that fails leaves the previous index as it was and no new index behind; a
// listing that succeeds lists a complete index.
#include <gtest/gtest.h>

#include "kvxlib.h"
#include "mailindex/rmailidx.h"
#include "tests/reliability/fault_matrix.h"
#include "tests/reliability/matrix_tree.h"

using namespace kvxtest;

namespace {

constexpr time_t kOldIndexTime = kTreeTime - 100;
const char kGroup[] = "C:\\N\\box.rmail\\";

// The records of an index file, each header with its two strings.
std::vector<std::string> index_records(const std::string &bytes) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos + 32 <= bytes.size()) {
        size_t key = static_cast<uint8_t>(bytes[pos]) | static_cast<uint8_t>(bytes[pos + 1]) << 8;
        size_t subject =
            static_cast<uint8_t>(bytes[pos + 4]) | static_cast<uint8_t>(bytes[pos + 5]) << 8;
        size_t end = pos + 32 + key + subject;
        if (end > bytes.size()) break;
        out.push_back(bytes.substr(pos, end - pos));
        pos = end;
    }
    return out;
}

// Whether every item of `got` is the one of `a` or of `b` at its place.
bool each_from(const std::vector<std::string> &got, const std::vector<std::string> &a,
               const std::vector<std::string> &b) {
    if (got.size() != a.size() || got.size() != b.size()) return false;
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != a[i] && got[i] != b[i]) return false;
    return true;
}

class BuildMatrix : public MatrixTree {
protected:
    void SetUp() override {
        MatrixTree::SetUp();
        messages_ = {{"n1@host", "erste", "Das ist es.\nDie Katze.\n"},
                     {"n2@host", "second", "It is the end.\n"},
                     {"n3@host", "third", filler(3, 'y')},
                     {"n4@host", "vierte", "Der Hund ist da.\n"}};
        box_ = babyl(messages_, matrix_stamp()).box;
        // The previous index knows the first three messages; its languages
        // are marked so that a carried-over record shows.
        write_file(box(), babyl({messages_[0], messages_[1], messages_[2]}, matrix_stamp()).box);
        set_mtime(box(), kOldIndexTime);
        std::string old_stamp = timestamp(2024, 1, 1, 8, 0, 0);
        ASSERT_EQ(kvx::build_mail_index(kGroup, reinterpret_cast<const uint8_t *>(old_stamp.data())), 0);
        old_index_ = read_file(index());
        for (size_t pos = 0; pos + 32 <= old_index_.size();) {
            old_index_[pos + 2] = 'q';
            pos += 32 + static_cast<uint8_t>(old_index_[pos]) + static_cast<uint8_t>(old_index_[pos + 4]);
        }
    }

    std::string box() { return root_ / "N/box.rmail"; }
    std::string index() { return box() + ".rdx"; }

    void from_scratch() {
        write_file(box(), box_);
        set_mtime(box(), kTreeTime);
        std::remove(index().c_str());
        std::remove((index() + ".new").c_str());
    }
    void for_refresh() {
        from_scratch();
        write_file(index(), old_index_);
        set_mtime(index(), kOldIndexTime);
    }

    MatrixPath build_path(const std::string &name) {
        MatrixPath p;
        p.name = "index build/" + name;
        std::string input = doc_request(kGroup, true);
        p.run = [input](Host &h) {
            if (h.init()) h.list("mailbox", &LIB_LIST_DOCUMENTS, input, 60);
        };
        p.expects = {
            {Op::allocate, "INIT", nullptr, 0, LIB_RC_ERROR, "LSD ALLOC ERR"},
            {Op::allocate, "FIRST", nullptr, 1, LIB_RC_ERROR, "DTMR ALLOC ERROR"},
            {Op::allocate, "FIRST", nullptr, 2, LIB_RC_ERROR, "LD ALLOC ERROR"},
            {Op::allocate, "FIRST", nullptr, 3, LIB_RC_UNREADABLE, ""},  // the line buffer
            {Op::allocate, "FIRST", nullptr, 4, LIB_RC_ERROR, "DLH_ALLOC_ERROR"},
            {Op::stat_path, "FIRST", "/N/box.rmail", 1, LIB_RC_ERROR, "stat = -1"},
            {Op::stat_path, "FIRST", "/N/box.rmail", 2, LIB_RC_UNREADABLE, ""},
            {Op::open_file, "FIRST", "/N/box.rmail", 0, LIB_RC_UNREADABLE, ""},
            {Op::read_file, "FIRST", "/N/box.rmail", 0, LIB_RC_UNREADABLE, ""},
            {Op::open_file, "FIRST", ".rdx.new", 0, LIB_RC_UNREADABLE, ""},
            {Op::write_file, "FIRST", ".rdx.new", 0, LIB_RC_UNREADABLE, ""},
            {Op::sync_file, "FIRST", ".rdx.new", 0, LIB_RC_UNREADABLE, ""},
            // The written file's close; the locked folder's close after the
            // rename loses nothing.
            {Op::close_file, "FIRST", ".rdx.new", 1, LIB_RC_UNREADABLE, ""},
            {Op::set_times, "FIRST", nullptr, 0, LIB_RC_UNREADABLE, ""},
            {Op::rename_path, "FIRST", nullptr, 0, LIB_RC_UNREADABLE, ""},
        };
        // Where the file system refuses the lock, the build is a single
        // builder's: nothing the host sees changes. Nothing stands under the
        // new index's name here, so a failed deletion of it changes nothing.
        p.absorbs = {Op::lock_file, Op::remove_path};
        return p;
    }

    // Runs the path and makes sure it reached the lock and the deletion of
    // a leftover new index, so that their failures were tried.
    void build_matrix(const MatrixPath &p) {
        MatrixFigures f = matrix(p);
        EXPECT_GT(f.calls[Op::lock_file], 0) << p.name;
        EXPECT_GT(f.calls[Op::remove_path], 0) << p.name;
    }

    // The index on disk after a run: the previous one, untouched, or
    // `ok(records)` for a new one; never a new index left half-way.
    std::string index_state(const Outcome &o, const std::string &previous, time_t previous_time,
                            const std::function<bool(const std::vector<std::string> &)> &ok) {
        if (file_exists(index() + ".new")) return "a new index was left behind";
        bool listed = !o.init_failed() && o.units.size() > 1 &&
                      o.units[1].steps[0].rc != LIB_RC_ERROR &&
                      o.units[1].steps[0].rc != LIB_RC_UNREADABLE;
        bool unchanged = previous.empty() ? !file_exists(index())
                                          : file_exists(index()) && read_file(index()) == previous &&
                                                get_mtime(index()) == previous_time;
        if (unchanged) return listed ? "listed without a new index" : "";
        bool build_failed = o.units.size() > 1 && o.units[1].steps[0].rc == LIB_RC_UNREADABLE;
        if (build_failed) return "the build failed, but the previous index changed";
        if (!file_exists(index())) return "the index is gone";
        if (get_mtime(index()) != kTreeTime) return "the new index lacks the mailbox's time";
        if (!ok(index_records(read_file(index())))) return "the new index is not complete";
        return "";
    }

    std::string box_;
    std::string old_index_;
};

}  // namespace

TEST_F(BuildMatrix, BuildFromScratch) {
    MatrixPath p = build_path("from scratch");
    p.prepare = [this] { from_scratch(); };
    // The complete index, learnt from the clean run.
    auto built = std::make_shared<std::vector<std::string>>();
    from_scratch();
    {
        Outcome o;
        {
            TracingFaults clock;
            Host h(&o);
            p.run(h);
        }
        ASSERT_EQ(o.units.size(), 2u);
        *built = index_records(read_file(index()));
        ASSERT_EQ(built->size(), 4u);
    }
    p.check_files = [this, built](const Outcome &o) {
        return index_state(o, "", 0, [&](const std::vector<std::string> &r) { return r == *built; });
    };
    build_matrix(p);
}

TEST_F(BuildMatrix, Refresh) {
    MatrixPath p = build_path("refresh");
    // What a build from scratch and a refresh each give, in the index and
    // in the listing: a refresh that cannot use the previous index (or part
    // of it) treats its messages as new, which is no loss.
    auto scratch = std::make_shared<std::vector<std::string>>();
    auto refreshed = std::make_shared<std::vector<std::string>>();
    auto scratch_listing = std::make_shared<std::string>();
    for (bool refresh : {false, true}) {
        if (refresh)
            for_refresh();
        else
            from_scratch();
        Outcome o;
        {
            TracingFaults clock;
            Host h(&o);
            p.run(h);
        }
        ASSERT_EQ(o.units.size(), 2u);
        (refresh ? *refreshed : *scratch) = index_records(read_file(index()));
        if (!refresh) *scratch_listing = o.units[1].data;
    }
    ASSERT_EQ(refreshed->size(), 4u);
    ASSERT_NE(*refreshed, *scratch);
    ASSERT_EQ((*refreshed)[0][2], 'q');  // carried over

    p.prepare = [this] { for_refresh(); };
    p.check_files = [this, scratch, refreshed](const Outcome &o) {
        return index_state(o, old_index_, kOldIndexTime, [&](const std::vector<std::string> &r) {
            return each_from(r, *refreshed, *scratch);
        });
    };
    p.permitted = [scratch_listing](const Unit &got, const Unit &ref, const Injected &) -> std::string {
        for (const auto &s : got.steps)
            if (s.rc != LIB_RC_OK && s.rc != LIB_RC_MORE) return "failed";
        auto g = split_items(got.data, {kFidDid});
        if (!each_from(g, split_items(ref.data, {kFidDid}), split_items(*scratch_listing, {kFidDid})))
            return "entries neither refreshed nor new";
        return "";
    };
    build_matrix(p);
}
