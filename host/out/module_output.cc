// Diverting a module's output to stderr during its calls.
#include "host/out/module_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace kvxhost {

namespace {

bool g_divert = false;
// kvxhost's stdout as it was when the diversion was turned on: put back when
// a scope could not keep its own copy (no descriptor left).
int g_stdout = -1;

int copy_above_stderr(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 3); }

}  // namespace

void divert_module_output(bool on) {
    g_divert = on;
    if (on && g_stdout < 0) g_stdout = copy_above_stderr(1);
}

ModuleCall::ModuleCall() {
    if (!g_divert) return;
    std::fflush(stdout);
    saved_ = copy_above_stderr(1);
    diverted_ = dup2(2, 1) == 1;
    if (!diverted_ && saved_ >= 0) {
        close(saved_);
        saved_ = -1;
    }
}

ModuleCall::~ModuleCall() {
    if (!diverted_) return;
    std::fflush(stdout);
    int back = saved_ >= 0 ? saved_ : g_stdout;
    if (back >= 0) {
        dup2(back, 1);
    } else {
        close(1);  // there was no stdout to put back
    }
    if (saved_ >= 0) close(saved_);
}

}  // namespace kvxhost
