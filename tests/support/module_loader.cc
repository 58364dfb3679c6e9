/*
 * Turns a module kind into a loaded shared library whose exports can be called through typed
 * pointers. load_module picks the path, copies the file when asked, opens it and looks up each
 * export by name. The struct it returns owns the library handle and the copy, and its destructor
 * gives both back, so no pointer taken from it may be used after that.
 */
#include "tests/support/module_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace kvxtest {

LoadedModule::~LoadedModule() {
    if (library) dlclose(library);
    if (!copy_path.empty()) unlink(copy_path.c_str());
}

std::string module_path(ModuleKind kind) {
    return kind == ModuleKind::server ? KVX_SRV_PATH : KVX_CLI_PATH;
}

// dlsym gives null for a name the library does not export, so such a pointer ends up null and the
// load still succeeds.
template <class T>
static void bind(LoadedModule &m, const char *name, T *out) {
    *out = reinterpret_cast<T>(dlsym(m.library, name));
}

std::unique_ptr<LoadedModule> load_module(ModuleKind kind, bool fresh_copy) {
    auto m = std::make_unique<LoadedModule>();
    std::string path = module_path(kind);
    if (fresh_copy) {
        const char *tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kvxmod-XXXXXX";
        std::string buf = tmpl;
        int fd = mkstemp(buf.data());
        if (fd < 0) throw std::runtime_error("mkstemp failed");
        close(fd);
        std::ifstream in(path, std::ios::binary);
        std::ofstream out(buf, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
        out.close();
        // Recorded before dlopen, so that a failed load, which destroys m on the throw, still
        // removes the copy.
        m->copy_path = buf;
        path = buf;
    }
    m->library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m->library) throw std::runtime_error(std::string("dlopen failed: ") + dlerror());
    m->info = static_cast<const LibModuleInfo *>(dlsym(m->library, "LIB_MODULE_INFO"));
    bind(*m, "LIB_INIT", &m->init);
    bind(*m, "LIB_END", &m->end);
    bind(*m, "LIB_LIST_DOC_GROUPS", &m->list_doc_groups);
    bind(*m, "LIB_LIST_DOCUMENTS", &m->list_documents);
    bind(*m, "LIB_GET_DOC_ATTR_VALUES", &m->get_doc_attr_values);
    bind(*m, "LIB_GET_DOC_GROUP_ATTR_VALUES", &m->get_doc_group_attr_values);
    bind(*m, "LIB_ACCESS_DOC", &m->access_doc);
    bind(*m, "LIB_READ_DOC_CONTENT", &m->read_doc_content);
    bind(*m, "LIB_CLOSE_DOC", &m->close_doc);
    return m;
}

}  // namespace kvxtest
