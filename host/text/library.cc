// Loading the text extraction library.
#include "host/text/library.h"

#include <mutex>
#include <stdexcept>

#include "host/module.h"

namespace kvxhost {

namespace {

// Result of the single load attempt, shared by both public functions: a null `functions` means it
// failed and `error` says why.
struct Loaded {
    const TextFunctions *functions = nullptr;
    std::string error;
};

const Loaded &loaded() {
    static Loaded once;
    static std::once_flag flag;
    // Threads arriving during the load wait for it. A failed load also returns normally, which
    // sets the flag, so later calls get the same error without another attempt.
    std::call_once(flag, [] {
        // Never unloaded: GMime and glib keep state for the process.
        using Entry = const TextFunctions *(*)();
        auto entry = reinterpret_cast<Entry>(
            host_library_entry("kvxhost/text.so", "kvxhost_text_functions", &once.error));
        once.functions = entry ? entry() : nullptr;
        if (!once.functions) once.error = "cannot load the text extraction: " + once.error;
    });
    return once;
}

}  // namespace

bool load_text_library(std::string *error) {
    const Loaded &l = loaded();
    // `error` may be null, and is left untouched on success.
    if (!l.functions && error) *error = l.error;
    return l.functions != nullptr;
}

const TextFunctions &text_library() {
    const Loaded &l = loaded();
    if (!l.functions) throw std::runtime_error(l.error);
    return *l.functions;
}

}  // namespace kvxhost
