// Names that are no regular file through both built modules: a named pipe,
// a link to /dev/zero, a UNIX socket and a folder under the name of a
// document, of a mailbox and of its index, put there after the name was
// listed as a regular file. Each answer comes within a deadline (a forked
// child), as for a file that cannot be opened; nothing waits and nothing
// streams without end.
#include <unistd.h>

#include "tests/access/access_fixture.h"
#include "tests/support/hostile.h"
#include "tests/support/lists.h"

using namespace kvxtest;

namespace {

class NonRegularTest : public AccessFixture {
public:
    void SetUp() override {
        AccessFixture::SetUp();
        filter_log_ = tools_ / "filter.log";
        env_.set("KVX_HTML_FILTER", "/bin/sh -c 'echo ran >> " + filter_log_ + "; cat \"$1\" > \"$2\"' f");
        env_.set("KVX_RC_FILENAME", ".kvxrc");
    }

    // The answer of one access: code, text, the three values and, when it
    // succeeded, the bytes it delivers.
    std::string access_line(const std::string &id) {
        Accessed a = access(id);
        std::string line = "access " + std::to_string(a.rc) + " \"" + a.diag + "\" " +
                           std::to_string(a.format()) + "/" + std::to_string(a.code_page()) +
                           "/" + std::to_string(a.language());
        if (a.rc == 0) {
            line += " \"" + read_all(a.handle) + "\"";
            m_->close_doc(ctx_, a.handle);
        }
        return line;
    }

    // A whole list of `fn` for `input`: its last code and text, and the
    // identifiers of `id_field` it delivered.
    std::string list_line(const char *what, ListFn fn, const std::string &input,
                          uint16_t id_field) {
        std::string ids, diag;
        uint32_t rc = walk_list([&](uint32_t type, void **cont) {
            ListCallBytes c = call_list(fn, ctx_, input, 4096, type, cont, 0);
            if (c.rc <= LIB_RC_MORE)
                for (const auto &f : parse_fields(c.out.data(), c.length))
                    if (f.id == id_field) ids += " " + f.data;
            diag = diag_text(c.diag);
            return c.rc;
        });
        return std::string(what) + " " + std::to_string(rc) + " \"" + diag + "\"" + ids;
    }

    std::string documents(const std::string &group) {
        return list_line("list", m_->list_documents, document_request(group), kDid);
    }

    // The client's attribute answer for one identifier: the identifiers of
    // the fields it wrote.
    std::string attributes(const std::string &id) {
        if (!m_->get_doc_attr_values) return "";
        std::string fields, diag;
        uint32_t rc = walk_list([&](uint32_t type, void **cont) {
            ListCallBytes c =
                call_list(m_->get_doc_attr_values, ctx_, attr_request({id}), 4096, type, cont, 0);
            if (c.rc <= LIB_RC_MORE)
                for (const auto &f : parse_fields(c.out.data(), c.length))
                    fields += " " + std::to_string(f.id);
            diag = diag_text(c.diag);
            return c.rc;
        });
        return "; attrs " + std::to_string(rc) + " \"" + diag + "\"" + fields;
    }

    int filter_runs() {
        int n = 0;
        for (char c : read_file(filter_log_)) n += c == '\n';
        unlink(filter_log_.c_str());
        return n;
    }

    TempDir tools_;
    std::string filter_log_;
};

struct NameCase {
    const char *what;
    const char *listed;  // the group listed before the name is swapped
    const char *swapped;  // the name (below C:) that becomes no regular file
    std::function<std::string(NonRegularTest &)> run;
    // The answers, for the server and the client module.
    const char *server;
    const char *client;
    // The server's answer where a folder stands under the name, when it differs.
    const char *server_folder = nullptr;
};

}  // namespace

TEST_P(NonRegularTest, NamesThatAreNoRegularFileFailWithoutWaiting) {
    const std::vector<NameCase> cases = {
        {"document", "C:\\D\\", "D/doc.txt",
         [](NonRegularTest &t) { return t.access_line("C:\\D\\doc.txt"); },
         "access 104 \"fopen failed\" 4098/4946/4841", "access 104 \"fopen failed\" 4098/4946/4841"},
        {"compressed document", "C:\\D\\", "D/doc.txt.gz",
         [](NonRegularTest &t) { return t.access_line("C:\\D\\doc.txt.gz"); },
         "access 104 \"file_uncompress\" 14/4946/6011",
         "access 104 \"file_uncompress\" 14/4946/6011"},
        {"HTML document", "C:\\D\\", "D/page.htm",
         [](NonRegularTest &t) {
             return t.access_line("C:\\D\\page.htm") + "; filter runs " +
                    std::to_string(t.filter_runs());
         },
         "access 104 \"unh fehler\" 14/4946/6011; filter runs 0",
         "access 104 \"unh fehler\" 14/4946/6011; filter runs 0"},
        {"settings file", "C:\\D\\", "D/.kvxrc",
         [](NonRegularTest &t) { return t.access_line("C:\\D\\doc.txt"); },
         "access 0 \"\" 14/4946/6011 \"text\"", "access 0 \"\" 14/4946/6011 \"text\""},
        // A mailbox group whose mailbox is no regular file is listed as a
        // folder; the attributes come from the index alone.
        {"mailbox", "C:\\M\\box.rmail\\", "M/box.rmail",
         [](NonRegularTest &t) {
             return t.access_line("C:\\M\\box.rmail\\k1@x") + t.attributes("C:\\M\\box.rmail\\k1@x");
         },
         "access 104 \"readmail err\" -1/-1/-1",
         "access 104 \"readmail err\" -1/-1/-1; attrs 0 \"\" 106 1301 460 1301 460 1301 460"},
        {"mailbox index", "C:\\M\\box.rmail\\", "M/box.rmail.rdx",
         [](NonRegularTest &t) {
             return t.access_line("C:\\M\\box.rmail\\k1@x") + "; " +
                    t.documents("C:\\M\\box.rmail\\") + t.attributes("C:\\M\\box.rmail\\k1@x");
         },
         // The index that cannot be opened: not found. The server's listing
         // takes a name that is no regular file for no index and builds one
         // in its place (this mailbox's one message has no date, so the new
         // index is empty); a folder there cannot be replaced, so the build
         // fails. The client's list is empty and has no such message.
         "access 103 \"\" -1/-1/-1; list 3 \"\"",
         "access 103 \"\" -1/-1/-1; list 3 \"\"; attrs 0 \"\" 1024",
         "access 103 \"\" -1/-1/-1; list 104 \"\""},
    };
    start();
    for (const auto &c : cases) {
        for (Special kind : kSpecials) {
            SCOPED_TRACE(std::string(c.what) + " as a " + special_name(kind));
            // The mailbox is older than whatever is put under the index's
            // name, so that the server never rebuilds the index over it.
            write_document_tree(root_);
            ASSERT_EQ(filter_runs(), 0);
            // Listed as a regular file first, as a crawl sees it; the server
            // builds the mailbox's index then.
            std::string listed = documents(c.listed);
            EXPECT_EQ(listed.rfind("list 0 \"\"", 0), 0u) << listed;
            ASSERT_TRUE(make_special(root_ / c.swapped, kind));
            std::string got = run_in_child([&] { return c.run(*this); });
            const char *want = c.client;
            if (GetParam() == ModuleKind::server)
                want = kind == Special::folder && c.server_folder ? c.server_folder : c.server;
            EXPECT_EQ(got, want);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modules, NonRegularTest,
                         ::testing::Values(ModuleKind::server, ModuleKind::client),
                         [](const auto &info) { return std::string(kind_name(info.param)); });
