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
// Nothing is ever written through a name the builder did not just make:
// whatever a failed or foreign build left under ".rdx.new" (a file, a link,
// a pipe, an empty folder) is deleted, and the new index is created afresh
// and exclusively, not following a link. Builders of the same mailbox in
// several processes take turns on an advisory lock (flock) of the mailbox's
// folder, held from before the leftover is deleted until after the rename,
// so only the holder deletes, creates, renames or removes that name; the
// lock is taken on the open folder, which no host or tool sees. A builder
// that waited sees the index the other one made and leaves it alone when it
// is current.
#include "mailindex/rmailidx.h"

#include <fcntl.h>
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
// Each retry of the lock follows a folder put in the place of the one
// locked, so a few are plenty; the bound only keeps the call finite.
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

bool same_file(const FileInfo &a, const FileInfo &b) {
    return a.device == b.device && a.inode == b.inode;
}

// The folder a file-system path stands in.
std::string folder_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A platform descriptor, closed when it goes (with it any lock held on it).
class Descriptor {
public:
    Descriptor() = default;
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) platform().close_file(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

class Builder {
public:
    explicit Builder(const uint8_t *timestamp) : timestamp_(timestamp) {}
    int run(const char *group_path);

private:
    enum class Close { at_separator, at_end };

    bool start(const char *group_path, int *result);
    bool lock_folder();
    void remove_leftover();
    bool still_named() const;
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
    Descriptor folder_lock_;           // the mailbox's folder, under the exclusive lock
    std::unique_ptr<File> new_index_;  // ".rdx.new", made by this builder
    bool owns_new_path_ = false;       // the name ".rdx.new" is this builder's to rename or remove
    FileInfo created_;                 // the file new_index_ made
    bool created_known_ = false;       // created_ is filled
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
    if (mailbox_info_.kind != FileKind::regular) return false;
    // Only a regular file is an index; anything else under the name (a
    // pipe, a device, a folder) is never opened, and is replaced.
    FileInfo index_info;
    if (p.stat_path(index_path_.c_str(), &index_info) == 0 &&
        index_info.kind == FileKind::regular && !earlier(index_info.mtime, mailbox_info_.mtime)) {
        *result = 0;
        return false;
    }

    if (!lock_folder()) return false;
    // Another builder may have made the index current while this one waited;
    // the times written onto the index are those of this moment.
    if (p.stat_path(mailbox_path_.c_str(), &mailbox_info_) != 0 ||
        mailbox_info_.kind != FileKind::regular) {
        fail();
        return false;
    }
    if (p.stat_path(index_path_.c_str(), &index_info) == 0 &&
        index_info.kind == FileKind::regular) {
        if (!earlier(index_info.mtime, mailbox_info_.mtime)) {
            fail();
            *result = 0;
            return false;
        }
        refreshing_ = true;
    }

    remove_leftover();
    mailbox_ = File::open(mailbox_path_.c_str(), File::Mode::read, nullptr, kMailboxBuffer);
    if (!mailbox_) {
        fail();
        return false;
    }
    // Whatever still stands under the name (a folder with files in it, or
    // anything put there since) makes the creation fail, and is left alone.
    new_index_ = File::create_new(new_path_.c_str());
    if (!new_index_) {
        fail();
        return false;
    }
    owns_new_path_ = true;
    created_known_ = p.fstat_file(new_index_->descriptor(), &created_) == 0;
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

// Opens the mailbox's folder and takes its exclusive lock, waiting while
// another builder holds it. The lock counts only on the folder that the
// path still leads to; a folder put in its place meanwhile is opened anew.
// Where the folder cannot be opened or the file system refuses the lock,
// the build goes on as a single builder's would.
bool Builder::lock_folder() {
    Platform &p = platform();
    const std::string folder = folder_of(mailbox_path_);
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        folder_lock_.reset(p.open_file(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK, 0));
        if (folder_lock_.get() < 0) return true;
        if (p.lock_file(folder_lock_.get(), LOCK_EX) != 0) {
            folder_lock_.reset();
            return true;
        }
        FileInfo locked, named;
        if (p.fstat_file(folder_lock_.get(), &locked) != 0 ||
            p.stat_path(folder.c_str(), &named) != 0 || same_file(locked, named))
            return true;
    }
    folder_lock_.reset();
    return false;
}

// Deletes what a build that failed or was killed left under the new
// index's name, whatever it is: the name itself, never what a link there
// leads to; a folder only when it is empty.
void Builder::remove_leftover() {
    Platform &p = platform();
    const int rc = p.remove_path(new_path_.c_str());
    if (rc == EISDIR || rc == EPERM) p.remove_folder(new_path_.c_str());
}

// Whether the new index's name still leads to the file this builder made.
// Only an answer that shows another file or none says no: without the lock
// another builder may have deleted it and made its own.
bool Builder::still_named() const {
    if (!created_known_) return true;
    FileInfo named;
    const int rc = platform().stat_path(new_path_.c_str(), &named);
    if (rc == ENOENT) return false;
    return rc != 0 || same_file(named, created_);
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
    if (!still_named()) {
        owns_new_path_ = false;  // not this builder's file any more
        return false;
    }
    Platform &p = platform();
    if (p.set_times(new_path_.c_str(), mailbox_info_.atime, mailbox_info_.mtime) != 0) {
        return false;
    }
    if (p.rename_path(new_path_.c_str(), index_path_.c_str()) != 0) return false;
    owns_new_path_ = false;
    folder_lock_.reset();
    return true;
}

// Closes what is open and, while still holding the lock, removes the new
// index this builder made.
void Builder::fail() {
    mailbox_.reset();
    if (new_index_) {
        new_index_->close();
        new_index_.reset();
    }
    if (owns_new_path_) platform().remove_path(new_path_.c_str());
    owns_new_path_ = false;
    folder_lock_.reset();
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
