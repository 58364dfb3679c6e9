// Module loading for kvxhost.
#include "host/module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "host/out/module_output.h"

#ifndef KVX_HOST_LIB_RELATIVE
// Taken relative to the folder of the running executable, not to the working directory; a build
// may define another value.
#define KVX_HOST_LIB_RELATIVE "../lib"
#endif

namespace kvxhost {

// The order matters: LIB_END is code inside the library, so it must run before dlclose unmaps it.
// A module that never started, or whose start failed, has no context and is only unloaded.
Module::~Module() {
    if (context && end) {
        ModuleCall call;
        end(context);
    }
    if (library) dlclose(library);
}

std::string default_module_path(bool server) {
    return host_library_path(server ? "libquordsrv.so" : "libquordcli.so");
}

std::string host_library_path(const std::string &file) {
    char exe[PATH_MAX];
    // readlink adds no terminator, so one byte is held back for the one written below.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    // Without the executable's folder the bare name is returned; having no slash, it makes dlopen
    // use its own search path.
    if (n <= 0) return file;
    exe[n] = '\0';
    std::string dir(exe);
    dir = dir.substr(0, dir.find_last_of('/'));
    // Installed: the configured library folder; build tree: ../lib; else beside kvxhost.
    for (const char *rel : {KVX_HOST_LIB_RELATIVE, "../lib"}) {
        // With the executable in /opt/kvx/bin, "../lib" gives /opt/kvx/bin/../lib/ and the file
        // name. The first readable candidate wins; the last resort below is returned unchecked,
        // leaving dlopen to report a missing file.
        std::string candidate = dir + "/" + rel + "/" + file;
        if (access(candidate.c_str(), R_OK) == 0) return candidate;
    }
    return dir + "/" + file;
}

// Returns null with *error set when the library or the symbol is missing. The handle is not closed
// on success, so the entry stays valid after the return.
void *host_library_entry(const std::string &file, const char *symbol, std::string *error) {
    std::string path = host_library_path(file);
    // RTLD_NOW makes unresolved symbols fail here rather than in a later call; RTLD_LOCAL keeps
    // the library's names out of the lookups of libraries loaded afterwards.
    void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char *why = dlerror();
        *error = why ? why : path + " cannot be loaded";
        return nullptr;
    }
    void *entry = dlsym(lib, symbol);
    if (!entry) *error = path + " does not export " + symbol;
    return entry;
}

// Looks up one export and stores it with the type of the pointer it fills. A missing optional
// export counts as success and leaves *out untouched, so callers must test such a pointer before
// using it.
template <class T>
static bool bind(void *lib, const char *name, T *out, bool required, std::string *error) {
    void *sym = dlsym(lib, name);
    if (!sym) {
        if (required) *error = std::string("the module does not export ") + name;
        return !required;
    }
    *out = reinterpret_cast<T>(sym);
    return true;
}

// On failure the library handle stays in *m, and the Module's destructor closes it.
bool load_module(const std::string &path, Module *m, std::string *error) {
    m->library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m->library) {
        const char *e = dlerror();
        *error = "cannot load module " + path + ": " + (e ? e : "unknown error");
        return false;
    }
    m->info = static_cast<const LibModuleInfo *>(dlsym(m->library, "LIB_MODULE_INFO"));
    if (!m->info) {
        *error = path + " is not a library-services module (no LIB_MODULE_INFO)";
        return false;
    }
    // The two attribute-value calls are required of the client module only; any other module may
    // lack them.
    bool client = std::strcmp(m->info->name, "QUORDCLI") == 0;
    if (!bind(m->library, "LIB_INIT", &m->init, true, error) ||
        !bind(m->library, "LIB_END", &m->end, true, error) ||
        !bind(m->library, "LIB_LIST_DOC_GROUPS", &m->list_doc_groups, true, error) ||
        !bind(m->library, "LIB_LIST_DOCUMENTS", &m->list_documents, true, error) ||
        !bind(m->library, "LIB_ACCESS_DOC", &m->access_doc, true, error) ||
        !bind(m->library, "LIB_READ_DOC_CONTENT", &m->read_doc_content, true, error) ||
        !bind(m->library, "LIB_CLOSE_DOC", &m->close_doc, true, error) ||
        !bind(m->library, "LIB_GET_DOC_ATTR_VALUES", &m->get_doc_attr_values, client, error) ||
        !bind(m->library, "LIB_GET_DOC_GROUP_ATTR_VALUES", &m->get_doc_group_attr_values,
              client, error))
        return false;
    // Every export the table lists must be the one bound by name.
    for (uint32_t i = 0; i < m->info->export_count; ++i) {
        const LibExport &e = m->info->exports[i];
        if (dlsym(m->library, e.name) != e.function) {
            *error = std::string("export table of ") + path + " disagrees for " + e.name;
            return false;
        }
    }
    return true;
}

// The area is 16 bytes, padded with blanks or ended early by a NUL, and need not be terminated.
// "read" and twelve blanks give "read"; an area of blanks gives an empty string.
std::string diag_text(const char *area) {
    size_t n = 0;
    while (n < 16 && area[n] != '\0') ++n;
    std::string s(area, n);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

bool start_module(Module *m, std::string *error) {
    char diag[16];
    uint32_t rc;
    {
        // The inner block ends the ModuleCall as soon as LIB_INIT returns, before the result is
        // looked at.
        ModuleCall call;
        rc = m->init(nullptr, nullptr, &m->context, nullptr, nullptr, diag);
    }
    if (rc != LIB_RC_OK) {
        // Clears whatever a failed LIB_INIT may have stored, so that the destructor does not call
        // LIB_END for it.
        m->context = nullptr;
        *error = "LIB_INIT failed with " + std::to_string(rc) + ": " + diag_text(diag);
        return false;
    }
    return true;
}

}  // namespace kvxhost
