// Loading the text extraction library.
#include "host/text/library.h"

#include <dlfcn.h>

#include <mutex>
#include <stdexcept>

#include "host/module.h"

namespace kvxhost {

namespace {

struct Loaded {
    const TextFunctions *functions = nullptr;
    std::string error;
};

const Loaded &loaded() {
    static Loaded once;
    static std::once_flag flag;
    std::call_once(flag, [] {
        std::string path = host_library_path("kvxhost/text.so");
        // Never unloaded: GMime and glib keep state for the process.
        void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            const char *why = dlerror();
            once.error = "cannot load the text extraction: " + std::string(why ? why : path);
            return;
        }
        using Entry = const TextFunctions *(*)();
        auto entry = reinterpret_cast<Entry>(dlsym(lib, "kvxhost_text_functions"));
        if (!entry || !entry()) {
            once.error = path + " is not kvxhost's text extraction";
            return;
        }
        once.functions = entry();
    });
    return once;
}

}  // namespace

bool load_text_library(std::string *error) {
    const Loaded &l = loaded();
    if (!l.functions && error) *error = l.error;
    return l.functions != nullptr;
}

const TextFunctions &text_library() {
    const Loaded &l = loaded();
    if (!l.functions) throw std::runtime_error(l.error);
    return *l.functions;
}

}  // namespace kvxhost
