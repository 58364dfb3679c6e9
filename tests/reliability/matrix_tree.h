// The tree the fault-matrix tests run their paths on: drives, folders of
// groups and plain documents, a folder settings file, gzip and HTML
// documents with a filter script, and a Babyl mailbox with its index (built
// by the server's own builder in the server module, written by hand for the
// client, which cannot build one).
#ifndef KVX_TESTS_RELIABILITY_MATRIX_TREE_H
#define KVX_TESTS_RELIABILITY_MATRIX_TREE_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "frame/config.h"
#include "frame/timestamp.h"
#include "tests/reliability/fault_matrix.h"
#include "tests/support/fixtures.h"
#if KVX_SERVER_MODULE == 1
#include "mailindex/rmailidx.h"
#endif

namespace kvxtest {

constexpr time_t kTreeTime = 1700000000;
constexpr uint16_t kFidDid = 106;
constexpr uint16_t kFidDgid = 107;
constexpr uint16_t kFidDtmr = 1101;
constexpr uint16_t kFidNotFound = 1021;
constexpr uint16_t kFidDocError = 1024;
constexpr uint16_t kFidAtid = 1301;

struct TestMessage {
    std::string key;
    std::string subject;
    std::string body;  // lines, each ending in LF
};

struct Babyl {
    std::string box;
    std::string index;  // as the builder would write it, for the client's tests
};

// A Babyl mailbox of the messages, and a hand-written index whose ranges
// run from the line after "*** EOOH ***" to the end of the message's last
// text line, without its line end.
inline Babyl babyl(const std::vector<TestMessage> &messages, const std::string &indexed_at) {
    Babyl b;
    b.box = "BABYL OPTIONS: -*- rmail -*-\nVersion: 5\nLabels:\nNote:   kept by the tests\n\x1f";
    for (const auto &m : messages) {
        b.box += "\f\n1,,\nMessage-Id: <" + m.key + ">\nDate: 1 Jan 2020 10:00:00\nSubject: " +
                 m.subject + "\n*** EOOH ***\n";
        std::string text = "Subject: " + m.subject + "\nFrom: a@b\n\n" + m.body;
        uint32_t offset = static_cast<uint32_t>(b.box.size());
        uint32_t length = static_cast<uint32_t>(text.size() - 1);
        b.box += text + "\x1f";
        std::string h(32, '\0');
        h[0] = static_cast<char>(m.key.size());
        h[2] = '?';
        h[4] = static_cast<char>(m.subject.size());
        h.replace(6, 8, timestamp(2020, 1, 1, 10, 0, 0));
        h.replace(14, 8, indexed_at);
        for (int i = 0; i < 4; ++i) {
            h[24 + i] = static_cast<char>((offset >> (8 * i)) & 0xFF);
            h[28 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
        }
        b.index += h + m.key + m.subject;
    }
    return b;
}

inline void write_gzip(const std::string &path, const std::string &data) {
    gzFile f = gzopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(gzwrite(f, data.data(), static_cast<unsigned>(data.size())),
              static_cast<int>(data.size()));
    ASSERT_EQ(gzclose(f), Z_OK);
}

// Lines without any of the words the language detection counts.
inline std::string filler(size_t lines, char c) {
    std::string s;
    for (size_t i = 0; i < lines; ++i) s += std::string(69, c) + "\n";
    return s;
}

// The stamp LIB_INIT gives on the matrix clock: what new messages get.
inline std::string matrix_stamp() {
    kvx::LibTimestamp t = kvx::context_timestamp_from(matrix_clock());
    return std::string(reinterpret_cast<const char *>(t.data()), 8);
}

class MatrixTree : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string r = root_.path();
        filter_ = root_ / "filter.sh";
        env_.set("KVX_DRIVES", "C=" + r + ";D=" + r + "/G;E=" + r + "/F");
        env_.set("KVX_RC_FILENAME", ".kvxrc");
        env_.set("KVX_IGNORE_EXT", std::nullopt);
        env_.set("KVX_HTML_FILTER", filter_);
        env_.set("TMPDIR", tmp_.path());
        kvx::read_configuration();
        for (const char *d : {"G/sub1", "G/sub2", "F/sub"}) make_dirs(root_ / d);
        write_file(root_ / "G/box.rmail", "BABYL OPTIONS:\n\x1f");
        write_file(root_ / "G/notes.txt", "notes");
        for (const char *f : {"a.txt", "b.txt", "c.txt", "d.txt"})
            write_file(root_ / "F/" + f, std::string("text of ") + f + "\n");
        write_file(root_ / "F/.kvxrc", "* e ascii\n");
        // Links the searches follow: to a file of the folder, to another folder.
        ASSERT_EQ(symlink("a.txt", (root_ / "F/e.txt").c_str()), 0);
        ASSERT_EQ(symlink("../W", (root_ / "G/linked").c_str()), 0);
        write_file(root_ / "W/doc.txt", filler(130, 'p'));  // 9100 bytes: three refills
        write_file(root_ / "W/.kvxrc", "* e ascii\ndoc.txt d word\n");
        write_gzip(root_ / "W/page.txt.gz", filler(130, 'g'));
        write_file(root_ / "W/page.html", "<html><body><p>Hello page</p></body></html>\n");
        write_gzip(root_ / "W/page.html.gz", "<html><body><p>Packed page</p></body></html>\n");
        write_file(filter_, "#!/bin/sh\nsed -e 's/<[^>]*>//g' \"$1\" > \"$2\"\n");
        chmod(filter_.c_str(), 0755);
        messages_ = {{"k1@host", "first", filler(72, 'z')},  // over 3900 bytes
                     {"k2@host", "second", "short one\n"},
                     {"k3@host", "third", "short two\n"}};
        Babyl b = babyl(messages_, timestamp(2024, 3, 2, 11, 0, 0));
        write_file(root_ / "M/in.rmail", b.box);
        set_mtime(root_ / "M/in.rmail", kTreeTime);
#if KVX_SERVER_MODULE == 1
        ASSERT_EQ(kvx::build_mail_index(
                      "C:\\M\\in.rmail\\",
                      reinterpret_cast<const uint8_t *>(matrix_stamp().data())),
                  0);
#else
        write_file(root_ / "M/in.rmail.rdx", b.index);
#endif
        set_mtime(root_ / "M/in.rmail.rdx", kTreeTime);
        index_ = read_file(root_ / "M/in.rmail.rdx");
        for (auto &f : list_dir(root_ / "F")) set_mtime(root_ / "F/" + f, kTreeTime);

    }

    // The mailbox and its index as SetUp left them.
    void restore_mailbox() {
        write_file(root_ / "M/in.rmail.rdx", index_);
        set_mtime(root_ / "M/in.rmail.rdx", kTreeTime);
        std::remove((root_ / "M/in.rmail.rdx.new").c_str());
    }
    std::string mailbox_unchanged() {
        if (file_exists(root_ / "M/in.rmail.rdx.new")) return "a new index was left behind";
        if (read_file(root_ / "M/in.rmail.rdx") != index_) return "the index changed";
        if (get_mtime(root_ / "M/in.rmail.rdx") != kTreeTime) return "the index's time changed";
        return "";
    }

    // Runs the path through the matrix and notes its figures.
    MatrixFigures matrix(const MatrixPath &path) {
        MatrixFigures f = run_matrix(path, tmp_.path());
        std::string calls;
        for (const auto &[op, n] : f.calls) calls += std::string(" ") + op_name(op) + "=" + std::to_string(n);
        std::printf("[matrix] %s:%s; %d injected runs, %d absorbed\n", path.name.c_str(),
                    calls.c_str(), f.injected_runs, f.absorbed);
        std::fflush(stdout);
        return f;
    }

    TempDir root_, tmp_;
    EnvGuard env_;
    std::string filter_;
    std::vector<TestMessage> messages_;
    std::string index_;
};

// A request for a document list.
inline std::string doc_request(const std::string &group, bool filtered) {
    return field(kFidDgid, group) + (filtered ? field(kFidDtmr, timestamp(1990, 1, 1, 0, 0, 0)) : "");
}

}  // namespace kvxtest

#endif
