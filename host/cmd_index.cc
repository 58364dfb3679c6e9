// kvxhost index: brings one mailbox's index up to date the way the indexer
// does (by listing the mailbox group through the server module) and then
// reads the index file with the project's own reader, one record a line.
// With --check every record's byte range is verified against the mailbox.
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "frame/config.h"
#include "frame/file.h"
#include "host/cli.h"
#include "host/clock.h"
#include "host/commands.h"
#include "host/hint.h"
#include "host/module.h"
#include "host/walk.h"
#include "mailindex/rmail.h"

namespace kvxhost {

// Prints the records of a mailbox index after a full listing has been run for its side effect,
// with the listed entries thrown away. The order matters: list first, then open the mailbox for
// --check, then the index, so that both are seen as the listing left them. MailboxCheck holds the
// open mailbox and its size and judges one record at a time, while run_index prints, counts and
// decides the exit status.
static const char kIndexHelp[] =
    "usage: kvxhost index MAILBOX [--check] [--module PATH]\n\n"
    "Brings the index of MAILBOX (a mailbox group such as 'C:\\MAIL\\inbox.rmail\\',\n"
    "with or without its final backslash) up to date by listing it through the\n"
    "server module, then prints the index's records, one a line, the columns\n"
    "separated by tabs: key, language, subject, message date, indexed at, offset,\n"
    "length.\n"
    "  --check        also verify that every record's range lies inside the mailbox\n"
    "                 and starts right after an \"*** EOOH ***\" line; exit status 1\n"
    "                 when a record fails\n"
    "  --module PATH  the module to list through (default: the server module beside\n"
    "                 kvxhost; the client module only reads the index)\n";

namespace {

// The mailbox file, opened for the checks.
class MailboxCheck {
public:
    // Takes the identifier without its final backslash, since it names the mailbox as a file. Must
    // succeed before check is called, which uses file_ without a null test.
    bool open(const std::string &mailbox_id, std::string *error) {
        std::string path;
        if (!kvx::identifier_to_path(mailbox_id.c_str(), &path)) {
            *error = "the drive of " + mailbox_id + " is not mapped";
            return false;
        }
        int e = 0;
        file_ = kvx::File::open(path.c_str(), kvx::File::Mode::read, &e, 4096);
        // A failed open stops the test before size() is called on a null pointer. EIO stands in
        // when no error code was set, because strerror(0) would describe success.
        if (!file_ || (size_ = file_->size()) < 0) {
            *error = "cannot open the mailbox " + path + ": " + std::strerror(e ? e : EIO);
            return false;
        }
        return true;
    }

    // Empty when the record's range is sound, else what is wrong with it.
    std::string check(const kvx::MailIndexRecord &r) {
        int64_t offset = r.content_offset;
        int64_t length = r.content_length;
        // A range may end exactly at the end of the file: in 1000 bytes, offset 900 with length
        // 100 passes and length 101 fails.
        if (offset < 0 || length < 0 || offset + length > size_)
            return "bytes " + std::to_string(offset) + " to " + std::to_string(offset + length) +
                   " lie outside the mailbox of " + std::to_string(size_) + " bytes";
        static const char kLine[] = "*** EOOH ***";
        constexpr int64_t kLineLength = sizeof kLine - 1;
        // The line with its LF or CR LF, and the line end before it.
        char before[kLineLength + 3];
        // Up to 15 bytes before the content are read: 12 for the line, 2 for CR LF and 1 for the
        // preceding LF. For offset 100 that is bytes 85 to 99; for offset 13 it is the first 13
        // bytes of the file.
        int64_t want = offset < kLineLength + 3 ? offset : kLineLength + 3;
        int64_t from = offset - want;
        if (!file_->seek(from, SEEK_SET) ||
            file_->read(before, static_cast<size_t>(want)) != static_cast<size_t>(want))
            return "cannot read the mailbox before byte " + std::to_string(offset);
        const char *end = before + want;
        for (int64_t eol : {1, 2}) {
            // Too few bytes for the line with this ending; going on would point line before the
            // buffer.
            if (want < kLineLength + eol) continue;
            const char *line = end - eol - kLineLength;
            bool ends = eol == 1 ? end[-1] == '\n' : (end[-2] == '\r' && end[-1] == '\n');
            // line equals before only if want is 13 or 14, which means the file starts with this
            // line and there is no earlier LF to look for.
            bool starts_line = line == before ? from == 0 : line[-1] == '\n';
            // With CR LF the first pass also finds an LF at the end, but its 12 bytes are shifted
            // by one and end in CR, so memcmp fails and the second pass decides.
            if (ends && starts_line && std::memcmp(line, kLine, kLineLength) == 0) return "";
        }
        return "does not start right after an \"*** EOOH ***\" line";
    }

private:
    std::unique_ptr<kvx::File> file_;
    int64_t size_ = 0;
};

// A field for one tab-separated column: control characters shown escaped.
std::string column(const std::string &s) {
    std::string out;
    for (char ch : s) {
        // As a signed char, bytes from 0x80 up would be negative and count as control characters;
        // unsigned, UTF-8 text passes unchanged.
        auto c = static_cast<unsigned char>(ch);
        if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        } else {
            out += ch;
        }
    }
    return out;
}

bool is_mailbox_group(const std::string &group) {
    // The suffix has 7 characters, so the size test keeps the pointer inside the string and
    // demands at least one character before the suffix. Case is ignored.
    return group.size() > 7 && strcasecmp(group.c_str() + group.size() - 7, ".rmail\\") == 0;
}

}  // namespace

int run_index(const std::vector<std::string> &argv) {
    Args args(argv);
    if (args.flag("--help")) {
        std::fputs(kIndexHelp, stdout);
        return kExitOk;
    }
    bool check = args.flag("--check");
    std::string module_path = default_module_path(true);
    args.option("--module", &module_path);
    if (!args.unknown_option().empty())
        return usage_error("index", "unknown option " + args.unknown_option());
    if (args.rest().size() != 1) return usage_error("index", "give exactly one MAILBOX");
    std::string group = args.rest()[0];
    if (!group.empty() && group.back() != '\\') group += '\\';
    if (!is_mailbox_group(group))
        return usage_error("index", "MAILBOX must name a mailbox file ending in .rmail");
    std::string mailbox = group.substr(0, group.size() - 1);

    std::string error;
    Module m;
    if (!load_module(module_path, &m, &error) || !start_module(&m, &error)) {
        std::fprintf(stderr, "kvxhost index: %s\n", error.c_str());
        return kExitUsage;
    }
    if (std::strcmp(m.info->name, "QUORDSRV") != 0)
        std::fprintf(stderr, "kvxhost index: %s does not update indexes; the index is shown "
                             "as it stands\n", m.info->name);
    CallError err;
    // A failure ends the command here, so no records are shown from an index that may not have
    // been brought up to date.
    if (!list_documents(m, group, nullptr, 4096, [](const DocumentEntry &) {}, &err)) {
        std::fflush(stdout);
        std::fprintf(stderr, "kvxhost index: listing %s failed: %s\n", group.c_str(),
                     err.describe().c_str());
        report_hint("index", group, err);
        return kExitFailures;
    }
    std::fflush(stdout);  // the builder's lines come before the records

    MailboxCheck box;
    if (check && !box.open(mailbox, &error)) {
        std::fprintf(stderr, "kvxhost index: %s\n", error.c_str());
        return kExitFailures;
    }
    kvx::IndexStream stream;
    kvx::MailIndexRecord r;
    // The first record arrives in r together with the stream, which is why the loop below prints
    // before it makes its first read call.
    int rc = kvx::open_mail_index(group.c_str(), &stream, &r);
    if (!stream) {
        std::fprintf(stderr, "kvxhost index: cannot open the index %s.rdx\n", mailbox.c_str());
        return kExitFailures;
    }
    int status = kExitOk;
    long count = 0, failed = 0;
    for (; rc == kvx::kIndexOk; rc = kvx::read_mail_index_record(stream.get(), &r)) {
        ++count;
        std::printf("%s\t%s\t%s\t%s\t%s\t%ld\t%ld\n", column(r.key).c_str(),
                    column(std::string(1, r.language)).c_str(),
                    column(r.subject).c_str(), timestamp_iso(r.message_date).c_str(),
                    timestamp_iso(r.indexed_at).c_str(), static_cast<long>(r.content_offset),
                    static_cast<long>(r.content_length));
        if (!check) continue;
        std::string problem = box.check(r);
        if (problem.empty()) continue;
        ++failed;
        std::fflush(stdout);
        std::fprintf(stderr, "kvxhost index: record %ld (key %s): %s\n", count, r.key.c_str(),
                     problem.c_str());
    }
    std::fflush(stdout);
    // The loop stops on any code but kIndexOk, and only kIndexEnd is a normal end. Control goes on
    // from here so that the stream is closed and the totals are still printed.
    if (rc != kvx::kIndexEnd) {
        std::fprintf(stderr, "kvxhost index: the index cannot be read after record %ld\n", count);
        status = kExitFailures;
    }
    kvx::close_mail_index(&stream);
    if (check) {
        std::fprintf(stderr, "kvxhost index: %ld records checked, %ld failed\n", count, failed);
        if (failed) status = kExitFailures;
    }
    return status;
}

}  // namespace kvxhost
