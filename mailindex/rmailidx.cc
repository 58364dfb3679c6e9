// The index builder of the server module: keeps "<mailbox>.rdx" current by
// scanning the Babyl mailbox line by line and writing a complete new index
// under "<mailbox>.rdx.new", which then replaces the old one by a rename.
//
// A refresh carries over each known message's language and first-indexed
// time from the previous index and reports on standard output how the
// message changed; new messages get their language detected. The new index
// is forced to disk and given the mailbox's times before the rename, so a
// failed or interrupted build leaves the previous index as it was.
//
// Builders of the same mailbox in several processes take turns: each holds
// an exclusive lock on the ".rdx.new" file it writes, from before it empties
// the file until after the rename, and only the holder renames or removes
// that name. A builder that waited sees the index the other one made and
// leaves it alone when it is current.
#include "mailindex/rmailidx.h"

#include <sys/file.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "frame/config.h"
#include "frame/file.h"
#include "frame/platform.h"
#include "mailindex/language.h"
#include "mailindex/prev_index.h"
#include "mailindex/rmail.h"
#include "mailindex/scanner.h"

namespace kvx {

namespace {

constexpr size_t kValueMax = kPathBuffer - 1;  // header values keep 259 characters
constexpr size_t kMailboxBuffer = 256 * 1024;
constexpr char kNoSubject[] = "Kein Subject!";
// Each retry of the lock follows another builder's rename or removal of the
// new index, so a few are plenty; the bound only keeps the call finite.
constexpr int kLockAttempts = 100;

bool g_bulk_line_passing = true;

unsigned char fold(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// ASCII case-insensitive prefix test, whatever locale the host has set.
bool starts_with_ci(const char *text, const char *prefix, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (text[i] == '\0' || fold(static_cast<unsigned char>(text[i])) !=
                                   fold(static_cast<unsigned char>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

// Whether the line, taken up to its first NUL, is "*** EOOH ***" in any case.
bool is_eooh(const LineView &line) {
    static const char kEooh[] = "*** EOOH ***";
    constexpr size_t n = sizeof kEooh - 1;
    if (line.length < n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (fold(static_cast<unsigned char>(line.text[i])) !=
            fold(static_cast<unsigned char>(kEooh[i])))
            return false;
    }
    return line.length == n || line.text[n] == '\0';
}

// Copies at most 259 characters of `text` and a terminator.
void copy_value(char *out, const char *text, size_t length) {
    if (length > kValueMax) length = kValueMax;
    std::memcpy(out, text, length);
    out[length] = '\0';
}

bool earlier(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

class Builder {
public:
    explicit Builder(const uint8_t *timestamp) : timestamp_(timestamp) {}
    int run(const char *group_path);

private:
    enum class Close { at_separator, at_end };

    bool start(const char *group_path, int *result);
    bool lock_new_index();
    void unlock_new_index();
    bool scan();
    bool finish();
    void fail();

    bool lines_pass_by() const;
    void take_headers(const char *text);
    void on_text_line(LineView *line, int64_t text_end);
    void look_up();
    bool close_message(Close how);
    void clear_message();

    const uint8_t *timestamp_;
    LanguageDetector detector_;
    std::string mailbox_path_, index_path_, new_path_;
    FileInfo mailbox_info_;
    std::unique_ptr<File> mailbox_;
    std::unique_ptr<File> lock_;  // ".rdx.new" under the exclusive lock, never written
    FileInfo locked_;             // the file lock_ holds
    bool locked_known_ = false;   // locked_ is filled
    bool owns_new_path_ = false;  // the name ".rdx.new" is this builder's to rename or remove
    std::unique_ptr<File> new_index_;  // the same file, opened again to write it
    bool refreshing_ = false;
    PreviousIndex previous_;
    LineBuffer line_;
    std::unique_ptr<MailboxLines> lines_;  // the mailbox's lines after the first
    int64_t position_ = 0;  // mailbox offset after the last line read

    // Per message.
    char subject_[kPathBuffer] = {};
    char key_[kPathBuffer] = {};
    char date_[kPathBuffer] = {};
    bool have_subject_ = false, have_key_ = false, have_date_ = false;
    bool in_text_ = false, looked_up_ = false;
    bool needs_detection_ = true;
    long german_lines_ = 0, english_lines_ = 0;
    int64_t content_offset_ = 0;
    int64_t text_end_ = -1;  // where the last text line's text ends; -1: none yet
    uint8_t message_date_[8] = {};
    MailIndexRecord found_;
    bool have_found_ = false;
};

int Builder::run(const char *group_path) {
    int result = 1;
    if (!start(group_path, &result)) return result;
    if (!scan() || !finish()) {
        fail();
        return 1;
    }
    return 0;
}

// Decides between current, refresh and a build from scratch, and opens
// what the scan needs. False with *result set when the call ends here.
bool Builder::start(const char *group_path, int *result) {
    *result = 1;
    if (!detector_.compile()) return false;

    size_t len = strnlen(group_path, kPathBuffer);
    if (len == static_cast<size_t>(kPathBuffer)) return false;
    if (len > 0 && group_path[len - 1] == '\\') --len;
    if (len + std::strlen(".rdx.new") > kValueMax) return false;
    std::string mailbox_id(group_path, len);
    if (!identifier_to_path(mailbox_id.c_str(), &mailbox_path_)) return false;
    index_path_ = mailbox_path_ + ".rdx";
    new_path_ = mailbox_path_ + ".rdx.new";

    Platform &p = platform();
    if (p.stat_path(mailbox_path_.c_str(), &mailbox_info_) != 0) return false;
    FileInfo index_info;
    if (p.stat_path(index_path_.c_str(), &index_info) == 0 &&
        !earlier(index_info.mtime, mailbox_info_.mtime)) {
        *result = 0;
        return false;
    }

    if (!lock_new_index()) return false;
    // Another builder may have made the index current while this one waited;
    // the times written onto the index are those of this moment.
    if (p.stat_path(mailbox_path_.c_str(), &mailbox_info_) != 0) {
        fail();
        return false;
    }
    if (p.stat_path(index_path_.c_str(), &index_info) == 0) {
        if (!earlier(index_info.mtime, mailbox_info_.mtime)) {
            fail();
            *result = 0;
            return false;
        }
        refreshing_ = true;
    }

    mailbox_ = File::open(mailbox_path_.c_str(), File::Mode::read, nullptr, kMailboxBuffer);
    if (!mailbox_) {
        fail();
        return false;
    }
    // A second descriptor writes the file, so that closing it after the
    // write keeps the lock until the rename. Whatever a builder that died
    // left in the file goes, once the file is known to be the locked one.
    new_index_ = File::open(new_path_.c_str(), File::Mode::write_shared);
    if (!new_index_) {
        fail();
        return false;
    }
    FileInfo opened;
    if (locked_known_ && p.fstat_file(new_index_->descriptor(), &opened) == 0 &&
        (opened.device != locked_.device || opened.inode != locked_.inode)) {
        // Someone else put a file under the name: it is not this builder's.
        owns_new_path_ = false;
        fail();
        return false;
    }
    if (p.truncate_file(new_index_->descriptor(), 0) != 0) {
        fail();
        return false;
    }
    if (refreshing_) {
        std::unique_ptr<File> old = File::open(index_path_.c_str(), File::Mode::read);
        if (!old) {
            refreshing_ = false;
        } else if (!previous_.load(std::move(old))) {
            fail();
            return false;
        }
    }

    if (!line_.allocate()) {
        fail();
        return false;
    }
    int64_t n = read_mailbox_line(&line_, mailbox_.get());
    if (n <= 0 || !starts_with_ci(line_.data(), "BABYL OPTIONS:", 14)) {
        fail();
        return false;
    }
    position_ = n;
    lines_ = std::make_unique<MailboxLines>(&line_, mailbox_.get());
    return true;
}

// Opens the new index and takes its exclusive lock, waiting while another
// builder of the mailbox holds it. The lock counts only on the file that the
// name still leads to: the builder that held it may have renamed it to the
// index or removed it meanwhile, and then the name is opened anew. Nothing
// is removed here: a file whose lock is not held belongs to another builder.
// Where the file system refuses the lock, or the file cannot be told apart
// from another, the build goes on as a single builder's would.
bool Builder::lock_new_index() {
    Platform &p = platform();
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        lock_ = File::open(new_path_.c_str(), File::Mode::write_shared, nullptr, 1);
        if (!lock_) return false;
        owns_new_path_ = true;
        if (p.lock_file(lock_->descriptor(), LOCK_EX) != 0) return true;
        if (p.fstat_file(lock_->descriptor(), &locked_) != 0) return true;
        locked_known_ = true;
        FileInfo named;
        int rc = p.stat_path(new_path_.c_str(), &named);
        if (rc != 0 && rc != ENOENT) return true;
        if (rc == 0 && named.device == locked_.device && named.inode == locked_.inode) return true;
        owns_new_path_ = locked_known_ = false;
        lock_.reset();
    }
    return false;
}

// Gives the lock up; the name has been renamed or removed by then.
void Builder::unlock_new_index() {
    if (lock_) lock_->close();
    lock_.reset();
}

// Every line after the first, through the header, EOOH, 0x1F and text tests
// in that order. The first byte tells which tests can apply at all: a header
// line begins with its name's letter, the EOOH line with '*', and the other
// two tests need 0x1F; each test takes the line as the C string it would be
// in a buffer of its own, up to its first NUL.
bool Builder::scan() {
    for (;;) {
        if (lines_pass_by()) {
            // Lines no rule acts on but to mark where the text ends go by
            // in bulk, up to the next line whose first byte may matter.
            MailboxLines::Stops stops;
            stops.star = !in_text_;
            stops.s = !have_subject_;
            stops.m = !have_key_;
            stops.d = !have_date_;
            size_t text_end = 0;
            const size_t passed = lines_->pass_lines(stops, &text_end);
            if (passed > 0) {
                if (in_text_) text_end_ = position_ + static_cast<int64_t>(text_end);
                position_ += static_cast<int64_t>(passed);
            }
        }
        const int64_t line_start = position_;
        LineView line;
        int64_t n = lines_->next(&line);
        if (n < 0) return false;
        if (n == 0) break;
        position_ += n;

        const char first = line.length > 0 ? line.text[0] : '\0';
        switch (first) {
            case 'S': case 's': case 'M': case 'm': case 'D': case 'd':
                take_headers(terminated_line(&line_, &line));
                break;
            case '*':
                if (!in_text_ && is_eooh(line)) {
                    in_text_ = true;
                    german_lines_ = english_lines_ = 0;
                    content_offset_ = position_;
                    text_end_ = -1;
                    continue;
                }
                break;
            case '\x1f':
                if (line.length == 1 || line.text[1] == '\0') continue;
                if (line.text[1] == '\f') {
                    if (!close_message(Close::at_separator)) return false;
                    continue;
                }
                break;
            default:
                break;
        }
        if (in_text_) on_text_line(&line, line_start + static_cast<int64_t>(line.length));
    }
    // A read error is no end of the mailbox: the index would miss messages.
    if (mailbox_->error()) return false;
    return close_message(Close::at_end);
}

// Whether a line whose first byte calls for none of the header, EOOH and
// 0x1F rules does nothing but, in the text, mark where the text ends: in the
// received headers always; in the text once the message is looked up (or
// has no key) and while its language need not be detected.
bool Builder::lines_pass_by() const {
    if (!g_bulk_line_passing) return false;
    if (!in_text_) return true;
    return (looked_up_ || !have_key_) && !(have_key_ && needs_detection_);
}

// The first Subject and Message-Id of a message, and its Date
// lines until one parses.
void Builder::take_headers(const char *text) {
    if (!have_subject_ && starts_with_ci(text, "Subject:", 8)) {
        const char *v = text + 8;
        while (*v == ' ') ++v;
        copy_value(subject_, v, strnlen(v, kValueMax));
        have_subject_ = true;
    }
    if (!have_key_ && starts_with_ci(text, "Message-Id:", 11)) {
        const char *v = text + 11;
        while (*v == ' ' || *v == '<') ++v;
        size_t n = strnlen(v, kPathBuffer);
        if (n < static_cast<size_t>(kPathBuffer) && n > 0 && v[n - 1] == '>') --n;
        copy_value(key_, v, n);
        have_key_ = true;
    }
    if (!have_date_ && starts_with_ci(text, "Date:", 5)) {
        const char *v = text + 5;
        while (*v == ' ') ++v;
        copy_value(date_, v, strnlen(v, kValueMax));
        if (parse_mail_date(date_, message_date_) == 0) {
            have_date_ = true;
        } else {
            std::printf("Date <%s> not parsable!\n", date_);
        }
    }
}

// A line of the message's text: looked up once the key is known, counted
// while its language must be detected.
void Builder::on_text_line(LineView *line, int64_t text_end) {
    text_end_ = text_end;
    if (!looked_up_ && have_key_) {
        looked_up_ = true;
        look_up();
    }
    if (have_key_ && needs_detection_) {
        LanguageHits hits = detector_.match(terminated_line(&line_, line), line->length);
        if (hits.german) ++german_lines_;
        if (hits.english) ++english_lines_;
    }
}

// Is the message in the previous index, after the last one found?
void Builder::look_up() {
    if (!refreshing_) {
        needs_detection_ = true;
        return;
    }
    if (previous_.find(key_, &found_) == kIndexOk) {
        needs_detection_ = false;
        have_found_ = true;
    } else {
        needs_detection_ = true;
        std::printf("mail <%s> not found!\n", key_);
    }
}

void Builder::clear_message() {
    have_subject_ = have_key_ = have_date_ = false;
    in_text_ = looked_up_ = false;
    text_end_ = -1;
    if (have_found_) {
        found_ = MailIndexRecord();
        have_found_ = false;
    }
}

// Writes the record of the message just ended (at a separator or at the end
// of the file), if it gets one.
bool Builder::close_message(Close how) {
    if (have_key_ && !have_date_) {
        // The line after the separator is scanned as an ordinary line.
        clear_message();
        return true;
    }
    // A record needs a key, a date and a text line; its range must fit the
    // index's signed 32-bit fields.
    const int64_t length = text_end_ - content_offset_;
    const bool recorded = have_key_ && looked_up_ && text_end_ >= 0 &&
                          content_offset_ <= INT32_MAX && length <= INT32_MAX;
    if (recorded) {
        const char *subject = have_subject_ ? subject_ : kNoSubject;
        MailIndexRecord r;
        r.key_length = static_cast<int16_t>(std::strlen(key_));
        r.subject_length = static_cast<int16_t>(std::strlen(subject));
        std::memcpy(r.message_date, message_date_, 8);
        std::memcpy(r.indexed_at, timestamp_, 8);
        r.content_offset = static_cast<int32_t>(content_offset_);
        r.content_length = static_cast<int32_t>(length);
        if (needs_detection_ || !have_found_) {
            r.language = decide_language(german_lines_, english_lines_);
        } else {
            r.language = found_.language;
            std::memcpy(r.indexed_at, found_.indexed_at, 8);
            auto report = [&](const char *line) {
                if (how == Close::at_separator) std::printf("mail <%s>:\n", key_);
                std::fputs(line, stdout);
            };
            if (r.content_length != found_.content_length) report("Error! Maillen differs\n");
            if (std::memcmp(r.message_date, found_.message_date, 8) != 0) {
                report("Error! Date differs\n");
            }
            if (found_.subject != subject) report("Error! Subject differs\n");
        }
        uint8_t header[kRecordHeader];
        encode_record_header(r, header);
        if (!new_index_->write(header, kRecordHeader) ||
            !new_index_->write(key_, static_cast<size_t>(r.key_length)) ||
            !new_index_->write(subject, static_cast<size_t>(r.subject_length))) {
            return false;
        }
    }
    clear_message();
    if (how == Close::at_separator) {
        // The message's attribute line follows the separator; it is passed by.
        LineView attributes;
        int64_t n = lines_->next(&attributes);
        if (n < 0) return false;
        position_ += n;
    }
    return true;
}

// After the last message: the new index, complete and on disk, with
// the mailbox's times, takes the place of the old one.
bool Builder::finish() {
    mailbox_->close();
    mailbox_.reset();
    bool ok = new_index_->sync();
    int rc = new_index_->close();
    new_index_.reset();
    if (!ok || rc != 0) return false;
    Platform &p = platform();
    if (p.set_times(new_path_.c_str(), mailbox_info_.atime, mailbox_info_.mtime) != 0) {
        return false;
    }
    if (p.rename_path(new_path_.c_str(), index_path_.c_str()) != 0) return false;
    unlock_new_index();
    return true;
}

// Closes what is open and, while still holding the lock, removes the new
// index.
void Builder::fail() {
    mailbox_.reset();
    if (new_index_) {
        new_index_->close();
        new_index_.reset();
    }
    if (lock_ && owns_new_path_) platform().remove_path(new_path_.c_str());
    unlock_new_index();
}

}  // namespace

bool set_bulk_line_passing(bool on) {
    bool before = g_bulk_line_passing;
    g_bulk_line_passing = on;
    return before;
}

int build_mail_index(const char *group_path, const uint8_t timestamp[8]) {
    int rc = 1;
    {
        Builder builder(timestamp);
        rc = builder.run(group_path);
    }
    std::fflush(stdout);
    return rc;
}

}  // namespace kvx
