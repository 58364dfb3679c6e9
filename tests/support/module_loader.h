// Loads a built module the way a host does, for tests.
#ifndef KVX_TESTS_SUPPORT_MODULE_LOADER_H
#define KVX_TESTS_SUPPORT_MODULE_LOADER_H

#include <memory>
#include <string>

#include "kvxlib.h"

namespace kvxtest {

enum class ModuleKind { server, client };

using ListFn = uint32_t (*)(void *, uint32_t, const void *, uint32_t, uint32_t, void **,
                            uint32_t *, void *, char *);

struct LoadedModule {
    void *library = nullptr;
    std::string copy_path;  // private copy removed on unload, when one was made
    const LibModuleInfo *info = nullptr;
    decltype(&LIB_INIT) init = nullptr;
    decltype(&LIB_END) end = nullptr;
    ListFn list_doc_groups = nullptr;
    ListFn list_documents = nullptr;
    ListFn get_doc_attr_values = nullptr;        // client only
    ListFn get_doc_group_attr_values = nullptr;  // client only
    decltype(&LIB_ACCESS_DOC) access_doc = nullptr;
    decltype(&LIB_READ_DOC_CONTENT) read_doc_content = nullptr;
    decltype(&LIB_CLOSE_DOC) close_doc = nullptr;
    ~LoadedModule();
};

std::string module_path(ModuleKind kind);

// dlopen()s the module and binds its exports by name. With `fresh_copy` the
// module file is copied first, so no process-wide state of an earlier load
// carries over.
std::unique_ptr<LoadedModule> load_module(ModuleKind kind, bool fresh_copy = false);

inline const char *kind_name(ModuleKind k) { return k == ModuleKind::server ? "server" : "client"; }

}  // namespace kvxtest

#endif
