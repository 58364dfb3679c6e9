// Every platform call of the exports' main paths made to fail in turn, in the
// module this binary links: group lists, document lists of a folder and of a
// mailbox, and the access, reading and closing of each kind of document.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "access/handle.h"
#include "kvxlib.h"
#include "tests/reliability/fault_matrix.h"
#include "tests/reliability/matrix_tree.h"

using namespace kvxtest;

namespace {

// A constant rather than an #if, so that the server's and the client's expectations are both
// compiled in either module.
constexpr bool kServer = KVX_SERVER_MODULE == 1;

// The paths built by the fixture below start with Host::init, so a failed allocation there has the
// same outcome whatever is listed or accessed afterwards. Taking the rows by value lets a test
// pass a braced list and get it back with this row at the end.
std::vector<Expect> with_init(std::vector<Expect> rows) {
    rows.push_back({Op::allocate, "INIT", nullptr, 0, LIB_RC_ERROR, "LSD ALLOC ERR"});
    return rows;
}

// Whether `got` keeps `ref`'s items in order, leaving some out.
bool subsequence(const std::vector<std::string> &got, const std::vector<std::string> &ref) {
    // j only moves forward, and a match is used up. With ref {a, b, c}, got {a, c} skips b and
    // passes, while {c, a} and {a, a} run off the end and fail. An empty got passes, so callers
    // that care how many items were left out must compare the sizes themselves.
    size_t j = 0;
    for (const auto &g : got) {
        while (j < ref.size() && ref[j] != g) ++j;
        if (j == ref.size()) return false;
        ++j;
    }
    return true;
}

// LIB_RC_MORE and LIB_RC_NONE are ordinary answers of a list, so they count as success along with
// LIB_RC_OK. A unit without steps passes too.
bool succeeded(const Unit &u) {
    for (const auto &s : u.steps)
        if (s.rc != LIB_RC_OK && s.rc != LIB_RC_MORE && s.rc != LIB_RC_NONE) return false;
    return true;
}

// An entry whose status cannot be read is a system entry: a failing status
// query of one of `ops` leaves that entry out (every entry, from then on) and
// the list goes on.
std::function<std::string(const Unit &, const Unit &, const Injected &)> leaves_entries_out(
    std::vector<Op> ops, uint16_t item_start) {
    // The captures are copies because the returned function outlives this call. It answers an
    // empty string when the difference from the clean run is acceptable, and otherwise the reason
    // why it is not.
    return [=](const Unit &got, const Unit &ref, const Injected &inj) -> std::string {
        if (std::find(ops.begin(), ops.end(), inj.op) == ops.end()) return "not an entry's status";
        if (!succeeded(got)) return "failed";
        // An abandoned list shows a part of the entries only, which one left
        // out shifts: other entries may show.
        if (ref.steps.back().call == Call::list_close) return "";
        // The replies are compared as items, cut at each item_start field, so an entry counts as a
        // whole with the fields that follow its name.
        auto g = split_items(got.data, {item_start}), r = split_items(ref.data, {item_start});
        if (!subsequence(g, r)) return "entries that the clean run does not list";
        // A single failure may cost one entry at most: with five in the clean run, four or five
        // pass and three do not. Five must pass, since a failed query need not drop its entry. A
        // sticky failure has no such limit and may even empty the list.
        if (!inj.sticky && g.size() + 1 < r.size()) return "more than the one entry missing";
        return "";
    };
}

// The queries of one entry's status, kind, real path and file system.
const std::vector<Op> kEntryStatus = {Op::stat_at, Op::lstat_at, Op::resolve_path,
                                      Op::statfs_path};

// The three attribute fields an access answers.
std::string attribute_fields(uint16_t format, uint16_t code_page, uint16_t language) {
    // The order matters to the plain file test, which puts these three fields in place of the
    // first 21 bytes of the clean run's data and compares the result byte for byte.
    return field16(1011, format) + field16(115, code_page) + field16(116, language);
}

// Builds the paths that the tests run. Each builder sets how to drive the host and which
// deviations from the clean run are acceptable; the test adds the exact codes and texts it
// expects, or replaces a rule, and hands the path to matrix().
class Matrix : public MatrixTree {
protected:
    MatrixPath group_path(const std::string &name, const std::string &input, uint32_t capacity,
                          int close_after = 0) {
        MatrixPath p;
        p.name = "groups/" + name;
        // Copies the arguments, since the path is run after this builder has returned. When init
        // fails nothing is listed, and the run ends with the INIT unit.
        p.run = [=](Host &h) {
            if (h.init()) h.list("groups", &LIB_LIST_DOC_GROUPS, input, capacity, close_after);
        };
        p.permitted = leaves_entries_out(kEntryStatus, kFidDgid);
        return p;
    }
    MatrixPath document_path(const std::string &name, const std::string &group, bool filtered,
                             uint32_t capacity, int close_after = 0) {
        MatrixPath p;
        p.name = "documents/" + name;
        // Filtering adds a date field to the request. The library then makes one more allocation
        // ahead of the others, which is why the filtered tests number their allocations
        // differently.
        std::string input = doc_request(group, filtered);
        p.run = [=](Host &h) {
            if (h.init()) h.list("documents", &LIB_LIST_DOCUMENTS, input, capacity, close_after);
        };
        p.permitted = leaves_entries_out(kEntryStatus, kFidDid);
        return p;
    }
    MatrixPath mailbox_path(const std::string &name, bool filtered, uint32_t capacity,
                            int close_after = 0) {
        MatrixPath p = document_path(name, "C:\\M\\in.rmail\\", filtered, capacity, close_after);
        // Restoring rewrites the index, sets its time back and deletes a leftover new index. The
        // time has to be set back as well: mailbox_unchanged compares it, and an index whose time
        // differs from the mailbox's would not count as the same state.
        p.prepare = [this] { restore_mailbox(); };
        p.check_files = [this](const Outcome &) { return mailbox_unchanged(); };
        // The client lists a mailbox whose index cannot be read as empty.
        p.permitted = nullptr;
        // The rule inherited from document_path was dropped above because the entries come from
        // the index, not from status queries. Only the client gets a new one; in the server module
        // an unreadable index has to show as an error.
        if (!kServer) {
            p.permitted = [](const Unit &got, const Unit &ref, const Injected &inj) -> std::string {
                const Step &last = got.steps.back();
                if (inj.call->subject.find(".rdx") == std::string::npos) return "not the index";
                if (last.call != Call::list_first || last.rc != LIB_RC_NONE || !last.diag.empty())
                    return "not 3";
                // The entries given before the failure must be the clean run's first ones, byte
                // for byte. No data at all is a prefix too, and data longer than the clean run's
                // is not.
                if (ref.data.compare(0, got.data.size(), got.data) != 0) return "not a prefix";
                return "";
            };
        }
        return p;
    }
    MatrixPath document_access(const std::string &name, std::vector<std::string> ids,
                               uint16_t count) {
        MatrixPath p;
        p.name = "access/" + name;
        // The content buffer outlives a single access. Dropping it before and after keeps one
        // run's size from deciding whether the next run allocates.
        p.enter = [] { forget_content_buffer(); };
        p.leave = [] { forget_content_buffer(); };
        p.run = [=](Host &h) {
            if (!h.init()) return;
            // All documents are accessed through one host, one after the other, so a failure in
            // the first also shows whether the context still serves the next.
            for (const auto &id : ids) h.document(id, count);
        };
        return p;
    }
    std::string content_size_;
};

}  // namespace

TEST_F(Matrix, GroupListOfTheDrivesContinued) {
    // The request is four 0xFF bytes instead of a folder name. The small capacity splits the few
    // drives over several replies.
    MatrixPath p = group_path("drives, continued", std::string(4, '\xFF'), 8);
    p.expects = with_init({
        {Op::allocate, "FIRST", nullptr, 1, LIB_RC_ERROR, "LDG ALLOC ERROR"},
        {Op::allocate, "FIRST", nullptr, 2, LIB_RC_ERROR, "DGLH_ALLOC_ERROR"},
    });
    // A drive whose attachment cannot be queried is passed by without a text.
    p.permitted = [](const Unit &got, const Unit &ref, const Injected &inj) -> std::string {
        if (inj.op != Op::stat_path) return "not a drive query";
        if (!succeeded(got)) return "failed";
        auto g = split_items(got.data, {kFidDgid}), r = split_items(ref.data, {kFidDgid});
        if (!subsequence(g, r)) return "drives that the clean run does not list";
        // Stricter than the rule for folder entries: one failed query must cost exactly one drive.
        // With three in the clean run, two pass, while three would mean that a drive was listed
        // although its query failed.
        if (!inj.sticky && g.size() + 1 != r.size()) return "more than the one drive missing";
        return "";
    };
    matrix(p);
}

TEST_F(Matrix, GroupListOfAFolder) {
    MatrixPath p = group_path("folder", "C:\\G\\", 4096);
    // The diagnostic field holds 16 characters, so a longer text is expected cut off, as in
    // "DosFindFirst/Nex".
    p.expects = with_init({
        {Op::open_dir, "FIRST", nullptr, 0, LIB_RC_ERROR, "DosFindFirst/Nex"},
        {Op::read_dir, "FIRST", nullptr, 0, LIB_RC_ERROR, "DosFindFirst/Nex"},
        {Op::close_dir, "FIRST", nullptr, 0, LIB_RC_ERROR, "DosFindClose = 1"},
    });
    matrix(p);
}

TEST_F(Matrix, GroupListOfAFolderContinued) {
    // Twenty bytes cannot hold the whole list, so the search stays open between calls. The same
    // failing directory read then has one text in the first call and another in a later one.
    MatrixPath p = group_path("folder, continued", "C:\\G\\", 20);
    p.expects = with_init({
        {Op::read_dir, "FIRST", nullptr, 0, LIB_RC_ERROR, "DosFindFirst/Nex"},
        {Op::read_dir, "NEXT", nullptr, 0, LIB_RC_ERROR, "DosFindNext 13"},
        {Op::close_dir, "NEXT", nullptr, 0, LIB_RC_ERROR, "DosFindClose ="},
        {Op::allocate, "FIRST", nullptr, 1, LIB_RC_ERROR, "LDG ALLOC ERROR"},
        {Op::allocate, "FIRST", nullptr, 2, LIB_RC_ERROR, "DGLH_ALLOC_ERROR"},
    });
    matrix(p);
}

TEST_F(Matrix, GroupListOfAFolderAbandoned) {
    // The clean run ends with a close, so the rule from group_path only asks that the calls
    // succeed and does not compare the entries.
    matrix(group_path("folder, closed", "C:\\G\\", 20, 1));
}

TEST_F(Matrix, GroupListOfAMailbox) {
    MatrixPath p = group_path("mailbox", "C:\\G\\box.rmail\\", 4096);
    // A mailbox is a single file, so the path's own status query decides here, where the folder
    // tests expect directory errors.
    p.expects = with_init({{Op::stat_path, "FIRST", nullptr, 0, LIB_RC_ERROR, "stat = -1"}});
    matrix(p);
}

TEST_F(Matrix, DocumentListOfAFolder) {
    MatrixPath p = document_path("folder", "C:\\F\\", false, 4096);
    // Without a date filter the list's own allocation is the first one numbered here; the filtered
    // test below has it second, after the one for the date.
    p.expects = with_init({
        {Op::allocate, "FIRST", nullptr, 1, LIB_RC_ERROR, "LD ALLOC ERROR"},
        {Op::open_dir, "FIRST", nullptr, 0, LIB_RC_ERROR, "DosFindFirst/Nex"},
        {Op::read_dir, "FIRST", nullptr, 0, LIB_RC_ERROR, "DosFindFirst/Nex"},
        {Op::close_dir, "FIRST", nullptr, 0, LIB_RC_ERROR, "DosFindClose1 13"},
    });
    matrix(p);
}

TEST_F(Matrix, DocumentListOfAFolderFilteredAndContinued) {
    MatrixPath p = document_path("folder, filtered, continued", "C:\\F\\", true, 38);
    p.expects = with_init({
        {Op::allocate, "FIRST", nullptr, 1, LIB_RC_ERROR, "DTMR ALLOC ERROR"},
        {Op::allocate, "FIRST", nullptr, 2, LIB_RC_ERROR, "LD ALLOC ERROR"},
        {Op::allocate, "FIRST", nullptr, 3, LIB_RC_ERROR, "DLH_ALLOC_ERROR"},
        {Op::read_dir, "NEXT", nullptr, 0, LIB_RC_ERROR, "DosFindNext 13"},
        {Op::close_dir, "NEXT", nullptr, 0, LIB_RC_ERROR, "DosFindClose2 13"},
    });
    matrix(p);
}

TEST_F(Matrix, DocumentListOfAFolderAbandoned) {
    MatrixPath p = document_path("folder, closed", "C:\\F\\", false, 25, 2);
    // The digit after DosFindClose tells where the search was closed: 1 in the first call, 2 in a
    // later one, 3 in the explicit close. Closing early is the way to reach the third.
    p.expects = with_init({{Op::close_dir, "CLOSE", nullptr, 0, LIB_RC_ERROR, "DosFindClose3: 1"}});
    matrix(p);
}

TEST_F(Matrix, DocumentListOfAMailbox) {
    MatrixPath p = mailbox_path("mailbox", false, 4096);
    p.expects = with_init({
        {Op::allocate, "FIRST", nullptr, 1, LIB_RC_ERROR, "LD ALLOC ERROR"},
        {Op::stat_path, "FIRST", nullptr, 1, LIB_RC_ERROR, "stat = -1"},
    });
    if (kServer) {
        // The first status query is the listing's own and gives "stat = -1". The second belongs to
        // the index check that only the server makes, so its failure has another code and no text.
        p.expects.push_back({Op::stat_path, "FIRST", "/M/in.rmail", 2, LIB_RC_UNREADABLE, ""});
        p.expects.push_back({Op::open_file, "FIRST", ".rdx", 0, LIB_RC_ERROR, "DosFindFirst/Nex"});
        // A failed read of the index is no end of the list: "DosFindFirst/Next 1".
        p.expects.push_back({Op::read_file, "FIRST", ".rdx", 0, LIB_RC_ERROR, "DosFindFirst/Nex"});
        p.expects.push_back({Op::close_file, "FIRST", ".rdx", 0, LIB_RC_ERROR, "DosFindClose1 5"});
    } else {
        // LIB_RC_NONE makes an index that cannot be opened look like an empty mailbox, where the
        // server reports an error for the same failure.
        p.expects.push_back({Op::open_file, "FIRST", ".rdx", 0, LIB_RC_NONE, ""});
        // The client lists a mailbox whose index cannot be read as empty.
        p.expects.push_back({Op::read_file, "FIRST", ".rdx", 0, LIB_RC_NONE, ""});
        p.expects.push_back({Op::close_file, "FIRST", ".rdx", 0, LIB_RC_ERROR, "DosFindClose1 5"});
    }
    matrix(p);
}

TEST_F(Matrix, DocumentListOfAMailboxFilteredAndContinued) {
    MatrixPath p = mailbox_path("mailbox, filtered, continued", true, 50);
    // These numbers hold while the index is up to date. A build allocates a line buffer third and
    // moves DLH_ALLOC_ERROR to the fourth place, as the index build test expects, so the index's
    // restored time matters here too.
    p.expects = with_init({
        {Op::allocate, "FIRST", nullptr, 1, LIB_RC_ERROR, "DTMR ALLOC ERROR"},
        {Op::allocate, "FIRST", nullptr, 3, LIB_RC_ERROR, "DLH_ALLOC_ERROR"},
        {Op::close_file, "NEXT", ".rdx", 0, LIB_RC_ERROR, "DosFindClose2 5"},
    });
    matrix(p);
}

TEST_F(Matrix, DocumentListOfAMailboxAbandoned) {
    MatrixPath p = mailbox_path("mailbox, closed", false, 50, 1);
    p.expects = with_init({{Op::close_file, "CLOSE", ".rdx", 0, LIB_RC_ERROR, "DosFindClose3: 5"}});
    matrix(p);
}

TEST_F(Matrix, AccessOfAPlainFileWithFolderSettings) {
    MatrixPath p = document_access("plain file", {"C:\\W\\doc.txt"}, 3000);
    // Settings that open but fail to read fail the access, whereas settings that cannot be opened
    // fall under the permitted rule below.
    p.expects = with_init({
        {Op::allocate, "ACCESS", nullptr, 1, LIB_RC_ERROR, "DOCHD ALLOC ERR"},
        {Op::read_file, "ACCESS", "/.kvxrc", 0, LIB_RC_UNREADABLE, "RCFILE READ ERR"},
        {Op::open_file, "ACCESS", "/W/doc.txt", 0, LIB_RC_UNREADABLE, "fopen failed"},
        {Op::read_file, "READ", nullptr, 0, LIB_RC_UNREADABLE, ""},
        {Op::allocate, "READ", nullptr, 0, LIB_RC_ERROR, ""},
    });
    // Settings that cannot be opened are no error: the document gets the
    // defaults. The open checks, with a status query, that it opened a
    // regular file and makes it blocking again; either failing fails the open.
    p.permitted = [](const Unit &got, const Unit &ref, const Injected &inj) -> std::string {
        bool opening = inj.op == Op::open_file || inj.op == Op::fstat_file ||
                       inj.op == Op::set_blocking;
        if (!opening || inj.call->subject.find("/.kvxrc") == std::string::npos)
            return "not the settings";
        // Only the attributes may differ. The clean run's first 21 bytes, which reflect the line
        // for doc.txt in the settings, give way to the defaults, and the rest, the text included,
        // must be identical. Data shorter than 21 bytes would make substr throw.
        std::string expected = attribute_fields(14, 4946, 6011) + ref.data.substr(21);
        return got.data == expected && got.steps.size() == ref.steps.size() ? "" : "not the defaults";
    };
    matrix(p);
}

TEST_F(Matrix, AccessOfACompressedFile) {
    MatrixPath p = document_access("gzip file", {"C:\\W\\page.txt.gz"}, 3000);
    // The unpacked file is opened twice: first to write it, where a failure is an unpacking error,
    // then to read it as the document, where it is "fopen failed". The number in the row tells the
    // two apart.
    p.expects = with_init({
        {Op::make_temp_folder, "ACCESS", nullptr, 0, LIB_RC_UNREADABLE, "file_uncompress"},
        {Op::open_file, "ACCESS", "/unpacked", 1, LIB_RC_UNREADABLE, "file_uncompress"},
        {Op::write_file, "ACCESS", "/unpacked", 0, LIB_RC_UNREADABLE, "file_uncompress"},
        {Op::close_file, "ACCESS", "/unpacked", 1, LIB_RC_UNREADABLE, "file_uncompress"},
        {Op::open_file, "ACCESS", "/unpacked", 2, LIB_RC_UNREADABLE, "fopen failed"},
        {Op::read_file, "READ", nullptr, 0, LIB_RC_UNREADABLE, ""},
    });
    matrix(p);
}

TEST_F(Matrix, AccessOfAnHtmlFileThroughTheFilter) {
    MatrixPath p = document_access("HTML file", {"C:\\W\\page.html"}, 3000);
    // The filter writes its output to a temporary folder, and the document is then read from
    // there. A failure up to the end of the filter's run has the filter's text; a later one has
    // the text of an ordinary failed open.
    p.expects = with_init({
        {Op::make_temp_folder, "ACCESS", nullptr, 0, LIB_RC_UNREADABLE, "unh fehler"},
        {Op::run_program, "ACCESS", nullptr, 0, LIB_RC_UNREADABLE, "unh fehler"},
        {Op::open_file, "ACCESS", "/filtered.txt", 0, LIB_RC_UNREADABLE, "fopen failed"},
    });
    matrix(p);
}

TEST_F(Matrix, AccessOfACompressedHtmlFile) {
    MatrixPath p = document_access("compressed HTML file", {"C:\\W\\page.html.gz"}, 3000);
    // Unpacking comes before filtering, so a failing temporary folder is reported as an unpacking
    // error here and as a filter error for the plain HTML file.
    p.expects = with_init({
        {Op::make_temp_folder, "ACCESS", nullptr, 0, LIB_RC_UNREADABLE, "file_uncompress"},
        {Op::open_file, "ACCESS", "/unpacked.html", 0, LIB_RC_UNREADABLE, "file_uncompress"},
        {Op::write_file, "ACCESS", "/unpacked.html", 0, LIB_RC_UNREADABLE, "file_uncompress"},
        {Op::run_program, "ACCESS", nullptr, 0, LIB_RC_UNREADABLE, "unh fehler"},
        {Op::open_file, "ACCESS", "/filtered.txt", 0, LIB_RC_UNREADABLE, "fopen failed"},
    });
    matrix(p);
}

TEST_F(Matrix, AccessOfMailMessages) {
    MatrixPath p = document_access("mail messages", {"C:\\M\\in.rmail\\k1@host",
                                                     "C:\\M\\in.rmail\\k2@host"}, 1000);
    p.prepare = [this] { restore_mailbox(); };
    // A buffer too small for the first message, so that it must be enlarged.
    p.enter = [] {
        // Replaces the enter step of document_access. The buffer an earlier run enlarged is
        // dropped first, so that each run has to enlarge it again. A failed ASSERT_TRUE leaves
        // only this lambda, not the test.
        forget_content_buffer();
        ASSERT_TRUE(kvx::reserve_content(kvx::kDefaultContentSize));
    };
    p.check_files = [this](const Outcome &) { return mailbox_unchanged(); };
    // The buffer for the first message: its text and a terminator.
    std::string text = "Subject: first\nFrom: a@b\n\n" + messages_[0].body;
    // The index leaves out the message's last line end, and the terminator takes its place in the
    // count. The headers are 26 bytes and the body 72 lines of 70, so 26 + 5040 gives " 5066
    // bytes".
    content_size_ = " " + std::to_string(text.size()) + " bytes";
    // The row for the enlargement points into content_size_, a member, so the string must be set
    // before this and stay unchanged until matrix() returns. An index that cannot be opened means
    // the message is not found; a failing mailbox is unreadable.
    p.expects = with_init({
        {Op::allocate, "ACCESS", nullptr, 1, LIB_RC_ERROR, "DOCHD ALLOC ERR"},
        {Op::allocate, "ACCESS", content_size_.c_str(), 0, LIB_RC_ERROR, "Realloc Failure"},
        {Op::open_file, "ACCESS", ".rdx", 0, LIB_RC_NOT_FOUND, ""},
        {Op::open_file, "ACCESS", "/M/in.rmail", 0, LIB_RC_UNREADABLE, "readmail err"},
        {Op::fstat_file, "ACCESS", "/M/in.rmail", 0, LIB_RC_UNREADABLE, "readmail err"},
        {Op::read_file, "ACCESS", "/M/in.rmail", 0, LIB_RC_UNREADABLE, "readmail err"},
    });
    matrix(p);
}
