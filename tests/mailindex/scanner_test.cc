// The mailbox line reader: its line semantics, and the block-wise reader and
// the reader that hands lines out in place against the byte-wise reference
// on random files and read-buffer sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "frame/file.h"
#include "mailindex/scanner.h"
#include "tests/support/fault_platform.h"
#include "tests/support/fixtures.h"

namespace {

// A reader's answer for one line. The result counts the line end as well, so "ab\r\n" gives 4 with
// the text "ab"; 0 is the end of the file and a negative result a failure.
struct Line {
    int64_t result;
    std::string text;  // the buffer's bytes up to the line's length
};

enum class Reader { bytewise, block, view };

// Every line of a file through one reader, opened with the given buffer size.
// The view reader's lines are also asked for NUL-terminated.
std::vector<Line> lines_of(const std::string &path, Reader reader, size_t buffer_size,
                           std::vector<size_t> *capacities = nullptr) {
    auto f = kvx::File::open(path.c_str(), kvx::File::Mode::read, nullptr, buffer_size);
    EXPECT_NE(f, nullptr);
    kvx::LineBuffer buf;
    EXPECT_TRUE(buf.allocate());
    // Bound to the same buffer and file that the two copying readers use. In a view run no other
    // reader takes bytes from the file, so the positions cannot mix.
    kvx::MailboxLines in_place(&buf, f.get());
    std::vector<Line> out;
    for (;;) {
        int64_t n = 0;
        if (reader == Reader::view) {
            kvx::LineView view;
            n = in_place.next(&view);
            // The text is copied before terminated_line() is called, so that the bytes it returns
            // can be compared with those the view showed first.
            std::string text(view.text, view.length);
            if (n >= 0) {
                const char *held = kvx::terminated_line(&buf, &view);
                EXPECT_EQ(std::string(held, view.length), text);
                EXPECT_EQ(held[view.length], '\0');
            }
            out.push_back(Line{n, n >= 0 ? text : std::string(buf.data(), buf.length())});
        } else {
            n = reader == Reader::bytewise ? kvx::read_mailbox_line_bytewise(&buf, f.get())
                                           : kvx::read_mailbox_line(&buf, f.get());
            EXPECT_EQ(buf.data()[buf.length()], '\0');
            out.push_back(Line{n, std::string(buf.data(), buf.length())});
        }
        // Noted after each call, the one that meets the end included, so the capacities run
        // parallel to the lines and show at which line the buffer grew.
        if (capacities) capacities->push_back(buf.capacity());
        // The closing answer is stored before the loop ends, so the vector is never empty and
        // "ab\n" yields two entries, {3, "ab"} and {0, ""}.
        if (n <= 0) break;
    }
    return out;
}

}  // namespace

TEST(MailboxLine, CountsTheLineEndAndKeepsItOutOfTheText) {
    // The lines of each case end with the {0, ""} entry that lines_of() adds at the end of the
    // file. The NUL cases need the string constructor with a length, as a plain literal would stop
    // at the NUL.
    struct Case {
        const char *what;
        std::string file;
        std::vector<Line> lines;
    } cases[] = {
        {"empty file", "", {{0, ""}}},
        {"LF", "ab\n", {{3, "ab"}, {0, ""}}},
        {"CR LF", "ab\r\n", {{4, "ab"}, {0, ""}}},
        {"empty lines", "\n\r\n", {{1, ""}, {2, ""}, {0, ""}}},
        {"last line without end", "ab\ncd", {{3, "ab"}, {2, "cd"}, {0, ""}}},
        {"CR at the end of the file stays", "a\r", {{2, "a\r"}, {0, ""}}},
        {"only the CR before LF goes", "\r\r\n", {{3, "\r"}, {0, ""}}},
        {"CR inside a line", "a\rb\n", {{4, "a\rb"}, {0, ""}}},
        {"NUL inside a line", std::string("a\0b\n", 4), {{4, std::string("a\0b", 3)}, {0, ""}}},
    };
    kvxtest::TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = kvxtest::write_file(dir / "f", c.file);
        for (Reader reader : {Reader::block, Reader::bytewise, Reader::view}) {
            auto got = lines_of(path, reader, 4096);
            // Must stop the test on a mismatch, because the loop below uses the positions of one
            // vector to index the other.
            ASSERT_EQ(got.size(), c.lines.size());
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].result, c.lines[i].result) << i;
                EXPECT_EQ(got[i].text, c.lines[i].text) << i;
            }
        }
    }
}

TEST(MailboxLine, BlockReaderMatchesTheByteReader) {
    // A fixed seed makes each run build the same files, so a failing round can be repeated.
    std::mt19937 rng(20240601);
    kvxtest::TempDir dir;
    // CR and LF are among the random bytes, so one pass of the loop below may write several lines,
    // empty ones and stray CRs too; `lines` is a lower bound of the LFs in the file.
    const char alphabet[] = {'a', 'b', ' ', '\r', '\n', '\0', '\x1f', '\x0c', 'Z'};
    for (int round = 0; round < 60; ++round) {
        std::string file;
        int lines = static_cast<int>(rng() % 40);
        for (int i = 0; i < lines; ++i) {
            // Mostly short lines, some across every doubling, a few very long.
            size_t len = rng() % 8 == 0 ? rng() % 3000 : rng() % 30;
            if (rng() % 50 == 0) len = 70000 + rng() % 200000;
            for (size_t j = 0; j < len; ++j) file += alphabet[rng() % sizeof alphabet];
            file += rng() % 3 == 0 ? "\r\n" : "\n";
        }
        // Half of the files get a tail with no line end, which may have length 0, and a quarter
        // end in a CR that no LF follows and that therefore belongs to the text.
        if (rng() % 2) file += std::string(rng() % 300, 'q');
        if (rng() % 4 == 0) file += '\r';
        std::string path = kvxtest::write_file(dir / "f", file);
        std::vector<size_t> ref_caps;
        auto ref = lines_of(path, Reader::bytewise, 65536, &ref_caps);
        // Sizes 199 to 201 lie around the 200 bytes the line buffer starts with, and the smallest
        // ones split lines, and CR LF pairs, over separate fills of the read buffer.
        for (size_t buffer : {1u, 2u, 7u, 199u, 200u, 201u, 4096u, 65536u}) {
            if (buffer < 100 && file.size() > 20000) continue;  // one system call per byte
            for (Reader reader : {Reader::block, Reader::view}) {
                SCOPED_TRACE("round " + std::to_string(round) + " buffer " +
                             std::to_string(buffer) +
                             (reader == Reader::view ? " in place" : " copied"));
                std::vector<size_t> caps;
                auto got = lines_of(path, reader, buffer, &caps);
                ASSERT_EQ(got.size(), ref.size());
                int64_t total = 0;
                for (size_t i = 0; i < got.size(); ++i) {
                    ASSERT_EQ(got[i].result, ref[i].result) << i;
                    ASSERT_EQ(got[i].text, ref[i].text) << i;
                    total += got[i].result;
                }
                EXPECT_EQ(caps, ref_caps);  // the buffer grows through the same doublings
                // The results include the line ends, so together they must give the file's size:
                // no byte is lost or counted twice.
                EXPECT_EQ(total, static_cast<int64_t>(file.size()));
            }
        }
    }
}

TEST(MailboxLine, BufferThatCannotGrowGivesMinusOne) {
    kvxtest::TempDir dir;
    std::string path = kvxtest::write_file(dir / "f", std::string(199, 'x') + "\n" +
                                                          std::string(200, 'y') + "\n");
    for (Reader reader : {Reader::block, Reader::bytewise, Reader::view}) {
        auto f = kvx::File::open(path.c_str(), kvx::File::Mode::read);
        kvx::LineBuffer buf;
        ASSERT_TRUE(buf.allocate());
        kvx::MailboxLines in_place(&buf, f.get());
        // Set up after the file is open and the line buffer allocated, so that the first
        // allocation to fail is the one that would enlarge the line buffer.
        kvxtest::FaultPlatform fp;
        fp.fail(kvxtest::Op::allocate, 1, ENOMEM);
        auto read = [&] {
            kvx::LineView view;
            switch (reader) {
                case Reader::bytewise: return kvx::read_mailbox_line_bytewise(&buf, f.get());
                case Reader::block: return kvx::read_mailbox_line(&buf, f.get());
                case Reader::view: break;
            }
            return in_place.next(&view);  // not copied, grown all the same
        };
        EXPECT_EQ(read(), 200);  // 199 bytes and the terminator fit into 200
        EXPECT_EQ(read(), -1);   // 200 bytes do not
        // The failed growth leaves the buffer at its old capacity.
        EXPECT_EQ(buf.capacity(), 200u);
    }
}

// Passing lines by in bulk between lines handed out one by one: every pass
// ends where a line ends, passes only lines that begin with no stop byte and
// are shorter than the line buffer, and says where the last one's text ends;
// the lines after it, and the buffer's growth, are those of reading every
// line.
TEST(MailboxLine, PassingLinesByLeavesTheOtherLinesAsTheyWere) {
    std::mt19937 rng(77);
    kvxtest::TempDir dir;
    const char alphabet[] = {'a', ' ', '\r', '\n', '\n', '\0', '\x1f', 'S', 's', 'm', 'M',
                             'd', 'D', '*', 'x', 'y'};
    for (int round = 0; round < 200; ++round) {
        std::string file;
        const int lines = static_cast<int>(rng() % 200);
        for (int i = 0; i < lines; ++i) {
            size_t len = rng() % 6 == 0 ? rng() % 700 : rng() % 70;
            for (size_t j = 0; j < len; ++j) file += alphabet[rng() % sizeof alphabet];
            file += rng() % 3 == 0 ? "\r\n" : "\n";
        }
        if (rng() % 2) file += std::string(rng() % 300, 'q');
        std::string path = kvxtest::write_file(dir / "f", file);
        std::vector<size_t> ref_caps;
        const auto ref = lines_of(path, Reader::bytewise, 65536, &ref_caps);
        // Running sums of the results, one entry more than `ref` has. Lines "ab\r\n" and "c\n"
        // have the results 4, 2, 0 and give the offsets 0, 4, 6, 6, so offsets[k + 1] exists for
        // every line k.
        std::vector<size_t> offsets = {0};  // where each line begins
        for (const auto &l : ref)
            offsets.push_back(offsets.back() + static_cast<size_t>(std::max<int64_t>(l.result, 0)));

        for (size_t buffer : {64u, 100u, 1000u, 4096u}) {
            SCOPED_TRACE("round " + std::to_string(round) + " buffer " + std::to_string(buffer));
            auto f = kvx::File::open(path.c_str(), kvx::File::Mode::read, nullptr, buffer);
            kvx::LineBuffer buf;
            ASSERT_TRUE(buf.allocate());
            kvx::MailboxLines in_place(&buf, f.get());
            size_t i = 0;  // the next line of `ref`
            while (i < ref.size()) {
                // A coin decides between a bulk pass and a single line, so passes begin at varied
                // places in the file and in the read buffer.
                if (rng() % 2) {
                    kvx::MailboxLines::Stops stops;
                    stops.star = rng() % 2;
                    stops.s = rng() % 2;
                    stops.m = rng() % 2;
                    stops.d = rng() % 2;
                    const size_t capacity = buf.capacity();
                    // An arbitrary mark: it must still be there when no line was passed.
                    size_t text_end = 12345;
                    const size_t passed = in_place.pass_lines(stops, &text_end);
                    if (passed == 0) {
                        EXPECT_EQ(text_end, 12345u);
                        // The position stays as it was, and a later toss that picks next() moves
                        // the loop on.
                        continue;
                    }
                    const size_t from = offsets[i];
                    // Found from the byte count. With offsets 0, 4, 6, 6, i = 0 and passed = 6, k
                    // moves to 1 and stops, and offsets[2] - 0 equals 6. A pass of 5 bytes would
                    // also stop at k = 1 but fail the check below, since it ends inside that line.
                    size_t k = i;  // the last line passed
                    while (k + 1 < ref.size() && offsets[k + 1] - from < passed) ++k;
                    ASSERT_EQ(offsets[k + 1] - from, passed) << "a pass ends inside line " << k;
                    for (size_t j = i; j <= k; ++j) {
                        const auto first = static_cast<unsigned char>(file[offsets[j]]);
                        // Setting bit 0x20 turns 'S' (0x53) into 's' (0x73), so each letter stop
                        // holds for both cases. The star is compared unfolded, and 0x1f stops a
                        // pass whatever the flags are.
                        const auto folded = static_cast<unsigned char>(first | 0x20);
                        EXPECT_FALSE(first == 0x1f || (stops.star && first == '*') ||
                                     (stops.s && folded == 's') || (stops.m && folded == 'm') ||
                                     (stops.d && folded == 'd'))
                            << "line " << j << " begins with a stop byte";
                        // Its bytes before the LF fit the buffer without growing it.
                        EXPECT_LE(static_cast<size_t>(ref[j].result), capacity) << j;
                    }
                    // The text's end is counted from the start of the pass, not of the file or the
                    // last line. For "ab\r\n" and "c\n" passed together it is 4 + 1 - 0 = 5, one
                    // less than the 6 bytes passed.
                    EXPECT_EQ(text_end, offsets[k] + ref[k].text.size() - from);
                    i = k + 1;
                    continue;
                }
                kvx::LineView view;
                const int64_t n = in_place.next(&view);
                ASSERT_EQ(n, ref[i].result) << i;
                if (n < 0) break;
                ASSERT_EQ(std::string(view.text, view.length), ref[i].text) << i;
                // The end-of-file entry of `ref` is matched by next() too, so the loop finishes
                // only after the end has been seen.
                ++i;
            }
            // Lines too long for the buffer are not passed, so next() has to hand them out and the
            // buffer grows just as if every line had been read.
            EXPECT_EQ(buf.capacity(), ref_caps.back());
        }
    }
}
