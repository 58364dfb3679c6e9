// Timing, memory and result lines of the benchmark driver.
#include "bench/measure.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

namespace kvxbench {

namespace {

// Times repeated work, reads the process's memory figures from /proc and prints one line per
// figure. repeat() fills a Figure and print() condenses it. quiet_stdout() belongs before the
// first report line, since it moves this shared stream to a duplicate of the original output.
FILE *g_report = stdout;

// A "VmXXX:" line of /proc/self/status, in kB.
long status_kb(const char *key) {
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long value = -1;
    size_t n = std::strlen(key);
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, key, n) == 0) {
            // strtol skips the blanks after the colon and stops at the unit, so "VmRSS:   1234 kB"
            // gives 1234. The value stays -1 when no line matches.
            value = std::strtol(line + n, nullptr, 10);
            break;
        }
    }
    std::fclose(f);
    return value;
}

// Quotes a note for the result line: no spaces or quotes inside.
std::string quoted(const std::string &text) {
    // Spaces are kept, so a reader has to go by the enclosing quotes: a "b" c comes out as "a 'b'
    // c".
    std::string out;
    for (char c : text) out += (c == '"' || c == '\n') ? '\'' : c;
    return "\"" + out + "\"";
}

}  // namespace

double now_seconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

FILE *report() { return g_report; }

void quiet_stdout(const std::string &log_path) {
    // Text still buffered must leave now, or it would end up in the log once descriptor 1 is
    // switched.
    std::fflush(stdout);
    int keep = dup(1);
    int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (keep < 0 || log < 0) return;
    g_report = fdopen(keep, "w");
    dup2(log, 1);
    close(log);
}

long rss_kb() {
    // Free heap pages would take new allocations unseen: hand them back first.
    malloc_trim(0);
    return status_kb("VmRSS:");
}

void reset_peak() {
    // Writing 5 here makes Linux set VmHWM back to the current resident size. If the file can't be
    // opened, the peak still covers the whole life of the process.
    int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t ignored = write(fd, "5", 1);
    (void)ignored;
    close(fd);
}

long peak_kb() { return status_kb("VmHWM:"); }

void repeat(Figure *figure, int reps, const std::function<bool(Figure *)> &body,
            const std::function<bool(Figure *)> &setup) {
    // The baseline has to be taken before the peak is reset and before any setup runs, so memory
    // used by `setup` counts as growth too.
    long before = rss_kb();
    reset_peak();
    for (int i = 0; i < reps; ++i) {
        if (setup && !setup(figure)) break;
        double start = now_seconds();
        bool ok = body(figure);
        // The time is stored before `ok` is tested, so a failing run leaves its sample as well.
        figure->seconds.push_back(now_seconds() - start);
        if (!ok) break;
    }
    figure->rss_growth_kb = std::max(0L, peak_kb() - before);
}

void print(const Figure &figure) {
    std::vector<double> s = figure.seconds;
    std::sort(s.begin(), s.end());
    // An even count averages the middle two: 1, 2, 3 and 5 seconds give 2.5. With no samples both
    // figures are 0.
    double median = s.empty() ? 0 : (s.size() % 2 ? s[s.size() / 2]
                                                  : (s[s.size() / 2 - 1] + s[s.size() / 2]) / 2);
    double fastest = s.empty() ? 0 : s.front();
    std::fprintf(report(),
                 "result name=%s secs=%.9f min=%.9f reps=%zu bytes=%llu items=%llu rss_kb=%ld "
                 "note=%s\n",
                 figure.name.c_str(), median, fastest, s.size(),
                 static_cast<unsigned long long>(figure.bytes),
                 static_cast<unsigned long long>(figure.items), figure.rss_growth_kb,
                 quoted(figure.note).c_str());
    std::fflush(report());
}

}  // namespace kvxbench
