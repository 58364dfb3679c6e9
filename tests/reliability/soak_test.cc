// The soak: both built modules, loaded as a host loads them, crawl a
// generated tree of thousands of files and a mailbox of thousands of
// messages round after round, as the indexer and the search client would:
// every group and every document listed with random output capacities,
// some lists abandoned with LIB_REQ_CLOSE, every document accessed, read to
// its end in random pieces and closed, and in the client module the
// attributes of every document asked for. The server refreshes the mailbox's
// index in every round. After a warm-up round, the process's memory, its
// open descriptors and the temporary folder must stay flat.
//
// KVX_SOAK_ROUNDS (default 4), KVX_SOAK_FILES (default 2000) and
// KVX_SOAK_MESSAGES (default 2000) size the run; the random generator starts from a fixed value.
#include <gtest/gtest.h>
#include <malloc.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kvxlib.h"
#include "tests/support/fixtures.h"
#include "tests/support/module_loader.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

using namespace kvxtest;

namespace {

constexpr uint16_t kDid = 106;
constexpr uint16_t kDgid = 107;
constexpr uint16_t kNotFound = 1021;
constexpr uint16_t kDocError = 1024;
constexpr uint16_t kAtid = 1301;
constexpr uint32_t kSeed = 20251220;

int env_number(const char *name, int fallback) {
    const char *v = std::getenv(name);
    int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : fallback;
}

long vm_rss_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// Heap bytes in use: exact in the sanitizer build, glibc's own figure
// (blurred by its per-thread caches) elsewhere.
long heap_bytes() {
#if defined(__SANITIZE_ADDRESS__)
    return static_cast<long>(__sanitizer_get_current_allocated_bytes());
#else
    struct mallinfo2 m = mallinfo2();
    return static_cast<long>(m.uordblks + m.hblkhd);
#endif
}

std::string text_lines(std::mt19937 &rng, size_t bytes) {
    static const char *words[] = {"the", "und", "ist", "index", "Katze", "is", "if", "mail",
                                  "der", "tree", "folder", "es", "data", "die", "it"};
    std::string s;
    while (s.size() < bytes) {
        std::string line;
        while (line.size() < 60) line += std::string(words[rng() % 15]) + " ";
        s += line + "\n";
    }
    s.resize(bytes);
    if (!s.empty()) s.back() = '\n';
    return s;
}

void write_gzip(const std::string &path, const std::string &data) {
    make_dirs(path.substr(0, path.find_last_of('/')));
    gzFile f = gzopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (!data.empty()) {
        ASSERT_EQ(gzwrite(f, data.data(), static_cast<unsigned>(data.size())),
                  static_cast<int>(data.size()));
    }
    ASSERT_EQ(gzclose(f), Z_OK);
}

// The generated tree and what a crawl must find in it: the number of
// documents and, per document whose bytes are known, their count.
struct Tree {
    size_t documents = 0;
    std::map<std::string, size_t> sizes;  // identifier -> bytes read
};

// A Babyl mailbox of `count` messages; their texts' lengths as the index
// records them (up to the end of the last line's text).
void write_mailbox(const std::string &path, const std::string &id, int count, std::mt19937 &rng,
                   Tree *tree) {
    std::string box = "BABYL OPTIONS: -*- rmail -*-\nVersion: 5\nLabels:\nNote:   soak\n\x1f";
    for (int i = 0; i < count; ++i) {
        std::string key = "m" + std::to_string(i) + "@soak";
        std::string text = "Subject: message " + std::to_string(i) + "\nFrom: a@b\n\n" +
                           text_lines(rng, 20 + rng() % 3000);
        box += "\f\n1,,\nMessage-Id: <" + key + ">\nDate: 2 Feb 2021 08:0" +
               std::to_string(i % 10) + ":00\nSubject: message " + std::to_string(i) +
               "\n*** EOOH ***\n" + text + "\x1f";
        tree->sizes[id + "\\" + key] = text.size() - 1;
    }
    write_file(path, box);
    tree->documents += static_cast<size_t>(count);
}

Tree make_tree(const std::string &root, int files, int messages) {
    Tree t;
    std::mt19937 rng(kSeed);
    const int per_folder = 100;
    for (int i = 0; i < files; ++i) {
        int folder = i / per_folder;
        std::string dir = "docs/f" + std::to_string(folder) + (folder % 4 == 3 ? "/inner" : "");
        std::string id_dir = "C:\\" + dir;
        for (char &c : id_dir) c = c == '/' ? '\\' : c;
        std::string name = "file" + std::to_string(i);
        std::string content = text_lines(rng, rng() % 12000);
        if (i % 100 == 13) {
            name += ".html.gz";
            write_gzip(root + "/" + dir + "/" + name, "<html><body><p>" + content + "</p></body></html>");
        } else if (i % 50 == 7) {
            name += ".html";
            write_file(root + "/" + dir + "/" + name, "<html><body><p>" + content + "</p></body></html>");
        } else if (i % 10 == 3) {
            name += ".txt.gz";
            write_gzip(root + "/" + dir + "/" + name, content);
            t.sizes[id_dir + "\\" + name] = content.size();
        } else if (i % 25 == 11) {
            name += ".bak";  // passed by through KVX_IGNORE_EXT
            write_file(root + "/" + dir + "/" + name, content);
            continue;
        } else {
            name += ".txt";
            write_file(root + "/" + dir + "/" + name, content);
            t.sizes[id_dir + "\\" + name] = content.size();
        }
        ++t.documents;
        if (i % per_folder == 0)
            write_file(root + "/" + dir + "/.kvxrc", "* e ascii\n" + name + " d word\n");
    }
    write_mailbox(root + "/mail/big.rmail", "C:\\mail\\big.rmail", messages, rng, &t);
    write_mailbox(root + "/mail/small.rmail", "C:\\mail\\small.rmail", 20, rng, &t);
    return t;
}

struct Figures {
    size_t documents = 0;
    size_t bytes = 0;
    size_t lists = 0;
    size_t abandoned = 0;
    size_t attribute_answers = 0;
    std::vector<std::string> failures;
};

// One module's crawl of the tree, as its host makes it.
class Crawl {
public:
    Crawl(LoadedModule &m, std::mt19937 &rng, const Tree &tree, Figures &f)
        : m_(m), rng_(rng), tree_(tree), f_(f) {}

    void run() {
        char diag[16];
        if (m_.init(nullptr, nullptr, &ctx_, nullptr, nullptr, diag) != 0) {
            fail("LIB_INIT", 8, diag);
            return;
        }
        std::vector<std::string> groups = {std::string(4, '\xFF')};
        for (size_t g = 0; g < groups.size(); ++g) {
            bool drives = g == 0;
            const std::string group = groups[g];  // the vector grows below
            probe(m_.list_doc_groups, group, 265);
            for (auto &sub : list(m_.list_doc_groups, group, kDgid, 265, 1200)) groups.push_back(sub);
            if (drives) continue;
            std::string request = field(kDgid, group);
            if (rng_() % 3 == 0) request += field(1101, timestamp(1990, 1, 1, 0, 0, 0));
            probe(m_.list_documents, request, 300);
            auto ids = list(m_.list_documents, request, kDid, 300, 6000);
            for (const auto &id : ids) read_document(id);
            if (m_.get_doc_attr_values) attributes(ids);
        }
        m_.end(ctx_);
        ctx_ = nullptr;
    }

private:
    uint32_t pick(uint32_t lo, uint32_t hi) { return lo + rng_() % (hi - lo + 1); }

    void fail(const std::string &what, uint32_t rc, const char *diag) {
        if (f_.failures.size() < 20)
            f_.failures.push_back(what + " rc " + std::to_string(rc) + " \"" + diag_text(diag) + "\"");
    }

    // The whole list in calls of random capacities; the first field of each
    // item that is `key` gives the item.
    std::vector<std::string> list(ListFn fn, const std::string &input, uint16_t key, uint32_t lo,
                                  uint32_t hi) {
        std::vector<std::string> items;
        void *cont = nullptr;
        std::vector<uint8_t> out(hi);
        ++f_.lists;
        for (uint32_t type = LIB_REQ_FIRST;; type = LIB_REQ_NEXT) {
            uint32_t length = 0;
            char diag[16];
            uint32_t rc = fn(ctx_, static_cast<uint32_t>(input.size()), input.data(), pick(lo, hi),
                             type, &cont, &length, out.data(), diag);
            for (const auto &fld : parse_fields(out.data(), length))
                if (fld.id == key) items.push_back(fld.data);
            if (rc == 1) continue;
            if (rc != 0 && rc != 3) fail("list " + input.substr(0, 40), rc, diag);
            if (cont) fail("list over with its handle set", rc, diag);
            return items;
        }
    }

    // Now and then the same list again, abandoned after its first piece.
    void probe(ListFn fn, const std::string &input, uint32_t capacity) {
        if (rng_() % 4 != 0) return;
        void *cont = nullptr;
        std::vector<uint8_t> out(capacity);
        uint32_t length = 0;
        char diag[16];
        uint32_t rc = fn(ctx_, static_cast<uint32_t>(input.size()), input.data(), capacity,
                         LIB_REQ_FIRST, &cont, &length, out.data(), diag);
        if (rc != 1) return;
        rc = fn(ctx_, 0, nullptr, 0, LIB_REQ_CLOSE, &cont, &length, out.data(), diag);
        if (rc != 0 || cont) fail("abandoning a list", rc, diag);
        ++f_.abandoned;
    }

    void read_document(const std::string &id) {
        uint8_t fields[32];
        uint16_t length = 0;
        void *handle = nullptr;
        char diag[16];
        uint32_t rc = m_.access_doc(ctx_, static_cast<uint32_t>(id.size()), id.data(), &length,
                                    fields, &handle, diag);
        if (rc != 0) {
            fail("access " + id, rc, diag);
            return;
        }
        size_t got = 0;
        std::vector<uint8_t> out(8192);
        for (;;) {
            uint16_t delivered = 0;
            rc = m_.read_doc_content(ctx_, handle, 0, pick(1, 8192), &delivered, out.data(), diag);
            got += delivered;
            if (rc != 0) break;
        }
        if (rc != 4) fail("read " + id, rc, diag);
        if (m_.close_doc(ctx_, handle) != 0) fail("close " + id, 8, diag);
        auto it = tree_.sizes.find(id);
        if (it != tree_.sizes.end() && it->second != got)
            fail("read " + id + " gave " + std::to_string(got) + " bytes", 0, diag);
        ++f_.documents;
        f_.bytes += got;
    }

    // The attributes of the documents, eight at a time; some requests are
    // abandoned after their first piece.
    void attributes(const std::vector<std::string> &ids) {
        for (size_t start = 0; start < ids.size(); start += 8) {
            std::string input;
            for (const char *a : {"NM", "LO", "DT", "TI"}) input += field(kAtid, a);
            size_t n = std::min<size_t>(8, ids.size() - start);
            for (size_t i = 0; i < n; ++i) input += field(kDid, ids[start + i]);
            bool abandon = rng_() % 10 == 0;
            void *cont = nullptr;
            std::vector<uint8_t> out(2000);
            size_t answered = 0;
            uint32_t type = LIB_REQ_FIRST;
            for (;;) {
                if (type == LIB_REQ_FIRST) answered = 0;
                uint32_t length = 0;
                char diag[16];
                uint32_t rc = m_.get_doc_attr_values(ctx_, static_cast<uint32_t>(input.size()),
                                                     input.data(), pick(850, 2000), type, &cont,
                                                     &length, out.data(), diag);
                for (const auto &fld : parse_fields(out.data(), length)) {
                    if (fld.id == kDid) ++answered;
                    if (fld.id == kNotFound || fld.id == kDocError)
                        fail("attributes of " + fld.data, rc, diag);
                }
                type = LIB_REQ_NEXT;
                if (rc == 1 && abandon) {
                    rc = m_.get_doc_attr_values(ctx_, 0, nullptr, 0, LIB_REQ_CLOSE, &cont, &length,
                                                out.data(), diag);
                    if (rc != 0 || cont) fail("abandoning attributes", rc, diag);
                    ++f_.abandoned;
                    // The host asks again for what it gave up.
                    abandon = false;
                    type = LIB_REQ_FIRST;
                    continue;
                }
                if (rc == 1) continue;
                if (rc != 0) fail("attributes", rc, diag);
                if (answered != n) fail("attributes answered " + std::to_string(answered), rc, diag);
                break;
            }
            f_.attribute_answers += answered;
        }
    }

    LoadedModule &m_;
    std::mt19937 &rng_;
    const Tree &tree_;
    Figures &f_;
    void *ctx_ = nullptr;
};

}  // namespace

TEST(Soak, CrawlsLeaveMemoryDescriptorsAndTemporaryFilesFlat) {
    const int rounds = env_number("KVX_SOAK_ROUNDS", 4);
    const int files = env_number("KVX_SOAK_FILES", 2000);
    const int messages = env_number("KVX_SOAK_MESSAGES", 2000);
    TempDir root, tmp;
    Tree tree = make_tree(root.path(), files, messages);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    std::string filter = std::string(KVX_HOST_PATH);
    filter = filter.substr(0, filter.find_last_of('/')) + "/kvx-html2text";
    EnvGuard env;
    env.set("KVX_DRIVES", "C=" + root.path());
    env.set("KVX_RC_FILENAME", ".kvxrc");
    env.set("KVX_IGNORE_EXT", ".bak");
    env.set("KVX_HTML_FILTER", filter);
    env.set("TMPDIR", tmp.path());

    auto server = load_module(ModuleKind::server);
    auto client = load_module(ModuleKind::client);
    std::mt19937 rng(kSeed);
    const std::string big = root / "mail/big.rmail";
    const time_t base = get_mtime(big);

    int fds = open_descriptor_count();
    long rss0 = 0, heap0 = 0, rss_max = 0, heap_max = 0;
    std::printf("[soak] %d rounds of %zu documents per module (%d files, %d + 20 messages)\n",
                rounds, tree.documents, files, messages);
    for (int round = 1; round <= rounds; ++round) {
        auto start = std::chrono::steady_clock::now();
        // The mailbox changes in every round, so the server refreshes its index.
        set_mtime(big, base + round);
        Figures fs, fc;
        Crawl(*server, rng, tree, fs).run();
        Crawl(*client, rng, tree, fc).run();
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        long rss = vm_rss_kb(), heap = heap_bytes();
        int open_now = open_descriptor_count();
        size_t temporaries = list_dir(tmp.path()).size();
        std::printf("[soak] round %d: %.2f s, %zu+%zu documents, %zu+%zu MB read, %zu+%zu lists "
                    "(%zu+%zu abandoned), %zu attribute answers; VmRSS %ld kB, heap %ld kB, "
                    "%d descriptors, %zu temporary entries\n",
                    round, seconds, fs.documents, fc.documents, fs.bytes >> 20, fc.bytes >> 20,
                    fs.lists, fc.lists, fs.abandoned, fc.abandoned, fc.attribute_answers, rss,
                    heap >> 10, open_now, temporaries);
        std::fflush(stdout);

        for (const Figures *f : {&fs, &fc}) {
            EXPECT_EQ(f->documents, tree.documents) << "round " << round;
            for (const auto &failure : f->failures) ADD_FAILURE() << "round " << round << ": " << failure;
        }
        EXPECT_EQ(fs.bytes, fc.bytes) << "both modules read the same documents";
        EXPECT_EQ(fc.attribute_answers, tree.documents) << "round " << round;
        EXPECT_EQ(open_now, fds) << "round " << round;
        EXPECT_EQ(temporaries, 0u) << "round " << round;
        if (::testing::Test::HasFailure()) return;
        if (round == 1) {
            rss0 = rss;
            heap0 = heap;
        }
        rss_max = std::max(rss_max, rss - rss0);
        heap_max = std::max(heap_max, heap - heap0);
    }
    std::printf("[soak] after the first round: VmRSS grew by at most %ld kB, heap by at most %ld kB\n",
                rss_max, heap_max >> 10);
    // What a round holds for good (the content buffer at its largest, the
    // lookup cache, the block registry) is in place after the first one.
#if defined(__SANITIZE_ADDRESS__)
    // Exact figures here; the resident size mostly shows the sanitizer's
    // quarantine of freed memory, so it is reported only.
    EXPECT_LE(heap_max, 64 * 1024);
#else
    EXPECT_LE(heap_max, 256 * 1024);
    EXPECT_LE(rss_max, 8 * 1024);
#endif
}
