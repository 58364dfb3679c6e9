// The search client's road through the client module: walk a tree of folders
// and a mailbox with LIB_LIST_DOC_GROUPS and LIB_LIST_DOCUMENTS, then ask
// LIB_GET_DOC_ATTR_VALUES about every listed identifier in one request.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>

#include "tests/attributes/attr_support.h"
#include "tests/support/fixtures.h"
#include "tests/support/index_writer.h"
#include "tests/support/lists.h"
#include "tests/support/module_loader.h"

using namespace kvxtest;

namespace {

// What a listing told about one document, as the raw field data. The identifier is the key of the
// map that holds these.
struct Listed {
    std::string title;
    std::string modified;
};

// Lists a tree through one module and asks the client module about what was listed. The members
// are destroyed in reverse order, so the module goes before the directory and the environment it
// worked with.
class ListedTree : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("KVX_DRIVES", "C=" + root_.path());
        env_.set("KVX_RC_FILENAME", ".kvxrc");
        // Cleared so that a setting in the tester's own environment cannot hide files from the
        // listing.
        env_.set("KVX_IGNORE_EXT", std::nullopt);
        m_ = load_module(ModuleKind::client);
        char diag[16];
        ASSERT_EQ(m_->init(nullptr, nullptr, &ctx_, nullptr, nullptr, diag), 0u);
    }
    void TearDown() override { m_->end(ctx_); }

    // Every call of one list, through the continuation protocol.
    void each_piece(void *ctx, ListFn fn, const std::string &input, uint32_t capacity,
                    const std::function<void(const std::vector<Field> &)> &piece) {
        // One buffer serves all calls, so each piece has to be taken out before the next call
        // overwrites it.
        std::vector<uint8_t> out(capacity);
        void *cont = nullptr;
        uint32_t type = LIB_REQ_FIRST;
        // The bound turns a module that reports more without end into a failed test instead of a
        // hanging one.
        for (int calls = 0; calls < 10000; ++calls) {
            uint32_t len = 0;
            char diag[16];
            uint32_t rc = fn(ctx, static_cast<uint32_t>(input.size()), input.data(), capacity,
                             type, &cont, &len, out.data(), diag);
            // Runs before the return code is looked at, because the last call of a list carries
            // data too. The piece may therefore be empty, for example for a group with nothing in
            // it.
            piece(parse_fields(out.data(), len));
            if (rc == LIB_RC_MORE) {
                type = LIB_REQ_NEXT;
                continue;
            }
            // An empty list is as good an end as a full one. The assertion leaves only this
            // method, so the caller goes on with the pieces it got.
            ASSERT_TRUE(rc == LIB_RC_OK || rc == LIB_RC_NONE)
                << "rc " << rc << " " << diag_text(diag) << " for " << input;
            return;
        }
        FAIL() << "the list does not end";
    }

    // Walks the groups from the drives, listing every group's documents with
    // a filter early enough to let all of them through with their timestamps.
    std::map<std::string, Listed> list_tree(LoadedModule &m, void *ctx, uint32_t capacity) {
        // Sorted by identifier and free of duplicates: a document listed twice would show only
        // once.
        std::map<std::string, Listed> docs;
        // A named function object, because the lambda has to call itself for each level of
        // folders.
        std::function<void(const std::string &)> walk = [&](const std::string &group) {
            std::vector<std::string> below;
            each_piece(ctx, m.list_doc_groups, group, capacity, [&](const std::vector<Field> &fs) {
                // The groups are collected first, so the list of one level is finished before the
                // lists of the levels below are opened.
                for (const auto &f : fs) below.push_back(f.data);
            });
            for (const auto &g : below) {
                std::string request = document_request(g, timestamp(1980, 1, 1, 0, 0, 0));
                each_piece(ctx, m.list_documents, request, capacity,
                           [&](const std::vector<Field> &fs) {
                               // Each document is three fields in a fixed order: identifier,
                               // title, time. The bound i + 2 keeps an incomplete group at the end
                               // from being read past the vector.
                               for (size_t i = 0; i + 2 < fs.size(); i += 3) {
                                   EXPECT_EQ(fs[i].id, kDid);
                                   EXPECT_EQ(fs[i + 1].id, kTitle);
                                   EXPECT_EQ(fs[i + 2].id, kModified);
                                   docs[fs[i].data] = {fs[i + 1].data, fs[i + 2].data};
                               }
                               // A document must not be split between two calls. With 7 fields,
                               // for instance, two documents would be stored and the odd field
                               // reported here.
                               EXPECT_EQ(fs.size() % 3, 0u);
                           });
                walk(g);
            }
        };
        // The request for the drives starts the walk. It is not a group itself, so no documents
        // are asked for it.
        walk(kDriveRequest);
        return docs;
    }

    // The client's answers for `ids`, one request in pieces of `capacity`.
    std::vector<std::vector<Field>> ask(const std::vector<std::string> &ids, uint32_t capacity) {
        // The fields of all calls are encoded again and joined, so that the answers can be split
        // as if they had come in one buffer.
        std::string bytes;
        each_piece(ctx_, m_->get_doc_attr_values, attr_request(ids), capacity,
                   [&](const std::vector<Field> &fs) {
                       // Each call has to bring at least one answer, or a client could go on
                       // asking without getting further.
                       EXPECT_FALSE(fs.empty()) << "a call that delivered nothing";
                       for (const auto &f : fs) bytes += field(f.id, f.data, f.type);
                   });
        return split_answers(parse_fields(bytes.data(), bytes.size()));
    }

    UtcZone utc_;
    EnvGuard env_;
    TempDir root_;
    std::unique_ptr<LoadedModule> m_;
    void *ctx_ = nullptr;
};

}  // namespace

TEST_F(ListedTree, EveryListedDocumentIsFoundWithMatchingAttributes) {
    // Plain files, each with a time of its own (UTC), and what the answer's
    // date must be: seconds rounded down to an even number.
    struct File {
        const char *path;
        time_t mtime;
        std::string date;
    } files[] = {
        {"readme.txt", 946684799, timestamp(1999, 12, 31, 23, 59, 58)},
        {"DOCS/plan.txt", 1709210097, timestamp(2024, 2, 29, 12, 34, 56)},
        {"DOCS/Bericht.TXT", 1262304000, timestamp(2010, 1, 1, 0, 0, 0)},
        {"DOCS/archiv/2019/notiz.txt", 1563127201, timestamp(2019, 7, 14, 18, 0, 0)},
        {"MAIL/notes.txt", 1600000000, timestamp(2020, 9, 13, 12, 26, 40)},
    };
    // An odd time such as 1709210097, which is 12:34:57, is expected back as 12:34:56; an even one
    // such as 1600000000 stays as it is.
    for (const auto &f : files) {
        write_file(root_ / f.path, std::string("content of ") + f.path + "\n");
        set_mtime(root_ / f.path, f.mtime);
    }
    write_file(root_ / "DOCS/.kvxrc", "*.txt ascii 819 english\n");  // never listed

    std::vector<IndexRecord> messages = {
        {"20230101.1234@mail.example.org", "Neujahrsgruesse"},
        {"a1b2c3.d4e5", "Minutes of the March meeting"},
        {"no-subject@example.org", "Kein Subject!"},
    };
    messages[0].message_date = timestamp(2023, 1, 1, 10, 15, 0);
    messages[1].message_date = timestamp(2024, 3, 12, 16, 2, 44);
    messages[2].message_date = timestamp(2024, 4, 1, 8, 0, 0);
    // The mailbox has only its header line, so the three messages can come from nowhere but the
    // index written next to it.
    write_file(root_ / "MAIL/inbox.rmail", "BABYL OPTIONS:\n");
    write_file(root_ / "MAIL/inbox.rmail.rdx", encode_index(messages));

    auto docs = list_tree(*m_, ctx_, 120);
    // Five files and three messages make 8. The settings file, the mailbox and its index must not
    // be counted as documents.
    ASSERT_EQ(docs.size(), std::size(files) + messages.size());

    std::vector<std::string> ids;
    // The identifiers keep the order of the map, and the answers come in the order of the request,
    // so both can be compared by position.
    for (const auto &[id, listed] : docs) ids.push_back(id);
    auto answers = ask(ids, 200);
    ASSERT_EQ(answers.size(), ids.size());

    std::map<std::string, std::string> expected_dates;
    for (const auto &f : files) {
        // Turns the path into the identifier the listing should give: DOCS/plan.txt becomes
        // C:\DOCS\plan.txt.
        std::string id = "C:\\" + std::string(f.path);
        for (auto &c : id)
            if (c == '/') c = '\\';
        expected_dates[id] = f.date;
    }
    for (const auto &m : messages)
        expected_dates["C:\\MAIL\\inbox.rmail\\" + m.key] = m.message_date;

    for (size_t i = 0; i < ids.size(); ++i) {
        const std::string &id = ids[i];
        const Listed &listed = docs[id];
        // Stops here for an unknown identifier, since the lookup by brackets further down would
        // quietly add an empty date for it.
        ASSERT_TRUE(expected_dates.count(id)) << "listed but not in the tree: " << id;
        // Everything before the last backslash: "C:" for a file at the top, and the mailbox path
        // for a message.
        const std::string location = id.substr(0, id.rfind('\\'));
        // The name in the answer must be the title from the listing, so the two calls have to
        // agree on what a document is called.
        EXPECT_EQ(answers[i], found_answer(id, listed.title, location, expected_dates[id])) << id;
        // A plain file's date is the timestamp its listing carried.
        if (location.find(".rmail") == std::string::npos) {
            EXPECT_EQ(listed.modified, expected_dates[id]) << id;
        }
    }
}

// The shipped sample tree, listed by the server module (which builds the
// mailbox's index from the Babyl file) and answered by the client module.
TEST_F(ListedTree, SampleTreeListedByTheServerIsAnsweredByTheClient) {
    // Works on a copy, because listing with the server module writes an index into the tree.
    std::filesystem::copy(std::string(KVX_SOURCE_DIR) + "/examples/tree", root_.path(),
                          std::filesystem::copy_options::recursive);
    auto server = load_module(ModuleKind::server);
    void *server_ctx = nullptr;
    char diag[16];
    ASSERT_EQ(server->init(nullptr, nullptr, &server_ctx, nullptr, nullptr, diag), 0u);
    // Has to come before the index is read and before the client is asked, since this listing
    // creates the index that both need.
    auto docs = list_tree(*server, server_ctx, 150);
    server->end(server_ctx);

    // What the server wrote into the index, record by record.
    const std::string index = read_file(root_ / "mail/inbox.rmail.rdx");
    std::map<std::string, IndexRecord> records;
    for (const auto &r : decode_index(index)) records[r.key] = r;
    // The records are held by key, so two messages with the same key would also bring this number
    // below 12.
    ASSERT_EQ(records.size(), 12u);
    EXPECT_EQ(records["20241111091422.4711@mail.example.com"].message_date,
              timestamp(2024, 11, 11, 9, 14, 22));

    size_t files = 0;
    std::vector<std::string> ids;
    for (const auto &[id, listed] : docs) ids.push_back(id);
    // Uses the client context from the set-up, made before the tree was copied in, so the client
    // must find files that appeared later.
    auto answers = ask(ids, 300);
    ASSERT_EQ(answers.size(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        const std::string &id = ids[i];
        const std::string location = id.substr(0, id.rfind('\\'));
        // For a message, the part after the last backslash is its key in the index; for a plain
        // file it is the file name.
        const std::string name = id.substr(id.rfind('\\') + 1);
        if (location == "C:\\mail\\inbox.rmail") {
            // Checked first, because the lookups by key below would otherwise create an empty
            // record.
            ASSERT_TRUE(records.count(name)) << id;
            EXPECT_EQ(answers[i], found_answer(id, records[name].subject, location,
                                               records[name].message_date));
            EXPECT_EQ(docs[id].title, records[name].subject);
        } else {
            ++files;
            // A plain file has no index record to compare with, so its date is held against the
            // time the server listed for it.
            EXPECT_EQ(answers[i], found_answer(id, name, location, docs[id].modified));
        }
    }
    EXPECT_EQ(files, 8u);  // the folder settings file is not a document
}
