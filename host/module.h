// Loading a module as a host does: dlopen, then bind every export by name
// and check it against the module's LIB_MODULE_INFO ordinal table. Every call
// of an export runs inside a ModuleCall scope (host/out/module_output.h), so
// that with --json what the module prints stays off stdout.
#ifndef KVX_HOST_MODULE_H
#define KVX_HOST_MODULE_H

#include <string>

#include "kvxlib.h"

namespace kvxhost {

using ListFn = uint32_t (*)(void *, uint32_t, const void *, uint32_t, uint32_t, void **,
                            uint32_t *, void *, char *);

struct Module {
    void *library = nullptr;
    const LibModuleInfo *info = nullptr;
    uint32_t (*init)(void *, void *, void **, void *, void *, char *) = nullptr;
    uint32_t (*end)(void *) = nullptr;
    ListFn list_doc_groups = nullptr;
    ListFn list_documents = nullptr;
    ListFn get_doc_attr_values = nullptr;        // client module only
    ListFn get_doc_group_attr_values = nullptr;  // client module only
    uint32_t (*access_doc)(void *, uint32_t, const void *, uint16_t *, void *, void **,
                           char *) = nullptr;
    uint32_t (*read_doc_content)(void *, void *, uint32_t, uint32_t, uint16_t *, void *,
                                 char *) = nullptr;
    uint32_t (*close_doc)(void *, void *) = nullptr;
    void *context = nullptr;  // from LIB_INIT

    Module() = default;
    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;
    ~Module();
};

// The default module file: "server" or "client", beside kvxhost.
std::string default_module_path(bool server);

// A library kvxhost installs, `file` under its library folder (for the
// search page's server "kvxhost/serve.so"): the installed one, the build
// tree's, or beside kvxhost.
std::string host_library_path(const std::string &file);

// Loads that library for the rest of the process and returns its entry
// point `symbol`; nullptr with why in *error when it cannot.
void *host_library_entry(const std::string &file, const char *symbol, std::string *error);

// Loads and binds; false with a message in *error.
bool load_module(const std::string &path, Module *m, std::string *error);
// LIB_INIT; false with the code and text in *error.
bool start_module(Module *m, std::string *error);

// Text of a diagnostic area.
std::string diag_text(const char *area);

}  // namespace kvxhost

#endif
