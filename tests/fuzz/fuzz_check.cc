// The check of the fuzz targets (FUZZ_CHECK), apart from the rest of their
// support so that the targets of host libraries, which link no module, have
// it too.
#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/fuzz_support.h"

namespace kvxfuzz {

void fail(const char *file, int line, const char *what) {
    std::fprintf(stderr, "\n==kvxfuzz== broken promise at %s:%d: %s\n", file, line, what);
    std::fflush(stderr);
    std::abort();
}

}  // namespace kvxfuzz
