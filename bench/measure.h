// Timing, memory and result lines of the benchmark driver.
//
// Each subcommand of kvxbench runs in a process of its own and prints one
// "result" line per figure on the report stream: the median and the fastest of
// its repetitions, the bytes and items it handled, and how far the resident
// memory grew above what the process held before the measured work. bench/run
// reads these lines; nothing else goes to the report stream.
#ifndef KVX_BENCH_MEASURE_H
#define KVX_BENCH_MEASURE_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kvxbench {

double now_seconds();

// The stream the result lines go to. The modules' own standard output (the
// index builder's lines) is sent to a log file instead, see quiet_stdout().
FILE *report();
// Sends file descriptor 1 to `log_path` (appending), keeping the report on a
// duplicate of the original standard output.
void quiet_stdout(const std::string &log_path);

// Resident memory in kB (after returning free heap pages to the system), and
// a reset of the peak so that peak_kb() tells the highest resident size since
// the reset.
long rss_kb();
void reset_peak();
long peak_kb();

struct Figure {
    explicit Figure(std::string figure_name) : name(std::move(figure_name)) {}
    std::string name;
    std::vector<double> seconds;  // one per repetition
    uint64_t bytes = 0;           // handled by one repetition
    uint64_t items = 0;           // messages, entries, lines: per repetition
    long rss_growth_kb = 0;       // peak above the resident size before the first repetition
    std::string note;
};

// Runs `body` `reps` times, each time after an untimed `setup` (when given);
// either returns false to stop early (an error), leaving a note in `figure`.
// The memory growth is taken over all repetitions.
void repeat(Figure *figure, int reps, const std::function<bool(Figure *)> &body,
            const std::function<bool(Figure *)> &setup = {});

void print(const Figure &figure);

}  // namespace kvxbench

#endif
