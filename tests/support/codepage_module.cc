// A server module for kvxhost's tests that reports a code page an
// administrator chose: it loads the real server module and forwards every
// export to it, and the access of a plain file answers the code page named
// by the environment variable KVX_TEST_CODE_PAGE (a number) in place of the
// default one. Mail messages keep theirs. Loaded through `--module`, as a
// host loads any module; one load per process, like the real one.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#include "frame/fields.h"
#include "kvxlib.h"

#define KVX_TEST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Real {
    decltype(&LIB_INIT) init = nullptr;
    decltype(&LIB_END) end = nullptr;
    decltype(&LIB_LIST_DOC_GROUPS) list_doc_groups = nullptr;
    decltype(&LIB_LIST_DOCUMENTS) list_documents = nullptr;
    decltype(&LIB_ACCESS_DOC) access_doc = nullptr;
    decltype(&LIB_READ_DOC_CONTENT) read_doc_content = nullptr;
    decltype(&LIB_CLOSE_DOC) close_doc = nullptr;
};

// The real module, loaded at the first LIB_INIT and kept for the process.
const Real *real() {
    static const Real r = [] {
        Real out;
        void *lib = dlopen(KVX_SRV_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!lib) return out;
        out.init = reinterpret_cast<decltype(out.init)>(dlsym(lib, "LIB_INIT"));
        out.end = reinterpret_cast<decltype(out.end)>(dlsym(lib, "LIB_END"));
        out.list_doc_groups =
            reinterpret_cast<decltype(out.list_doc_groups)>(dlsym(lib, "LIB_LIST_DOC_GROUPS"));
        out.list_documents =
            reinterpret_cast<decltype(out.list_documents)>(dlsym(lib, "LIB_LIST_DOCUMENTS"));
        out.access_doc = reinterpret_cast<decltype(out.access_doc)>(dlsym(lib, "LIB_ACCESS_DOC"));
        out.read_doc_content =
            reinterpret_cast<decltype(out.read_doc_content)>(dlsym(lib, "LIB_READ_DOC_CONTENT"));
        out.close_doc = reinterpret_cast<decltype(out.close_doc)>(dlsym(lib, "LIB_CLOSE_DOC"));
        return out;
    }();
    return &r;
}

bool names_message(const void *identifier, uint32_t length) {
    const char *id = static_cast<const char *>(identifier);
    for (uint32_t i = 0; i + 7 <= length; ++i)
        if (std::memcmp(id + i, ".rmail\\", 7) == 0) return true;
    return false;
}

}  // namespace

KVX_TEST_EXPORT uint32_t LIB_INIT(void *u1, void *u2, void **context, void *u4, void *u5,
                                  char *diag) {
    if (!real()->init) {
        std::memcpy(diag, "NO REAL MODULE  ", 16);
        return LIB_RC_ERROR;
    }
    return real()->init(u1, u2, context, u4, u5, diag);
}

KVX_TEST_EXPORT uint32_t LIB_END(void *context) { return real()->end(context); }

KVX_TEST_EXPORT uint32_t LIB_LIST_DOC_GROUPS(void *context, uint32_t in_length, const void *in,
                                             uint32_t capacity, uint32_t request,
                                             void **continuation, uint32_t *out_length,
                                             void *out, char *diag) {
    return real()->list_doc_groups(context, in_length, in, capacity, request, continuation,
                                   out_length, out, diag);
}

KVX_TEST_EXPORT uint32_t LIB_LIST_DOCUMENTS(void *context, uint32_t in_length, const void *in,
                                            uint32_t capacity, uint32_t request,
                                            void **continuation, uint32_t *out_length,
                                            void *out, char *diag) {
    return real()->list_documents(context, in_length, in, capacity, request, continuation,
                                  out_length, out, diag);
}

KVX_TEST_EXPORT uint32_t LIB_ACCESS_DOC(void *context, uint32_t id_length, const void *id,
                                        uint16_t *out_length, void *out, void **handle,
                                        char *diag) {
    uint32_t rc = real()->access_doc(context, id_length, id, out_length, out, handle, diag);
    const char *chosen = std::getenv("KVX_TEST_CODE_PAGE");
    if (rc != LIB_RC_OK || !chosen || names_message(id, id_length)) return rc;
    auto value = static_cast<uint16_t>(std::atoi(chosen));
    auto *p = static_cast<uint8_t *>(out);
    // Fields: a 2-byte length (header included), a 2-byte identifier, the
    // type byte, the data; the code page's data is 2 bytes, big-endian.
    for (size_t at = 0; at + 5 <= *out_length;) {
        size_t ll = static_cast<size_t>(p[at] << 8 | p[at + 1]);
        if (ll < 5 || at + ll > *out_length) break;
        if ((p[at + 2] << 8 | p[at + 3]) == kvx::FID_CODE_PAGE && ll == 7) {
            p[at + 5] = static_cast<uint8_t>(value >> 8);
            p[at + 6] = static_cast<uint8_t>(value & 0xFF);
        }
        at += ll;
    }
    return rc;
}

KVX_TEST_EXPORT uint32_t LIB_READ_DOC_CONTENT(void *context, void *handle, uint32_t skip,
                                              uint32_t count, uint16_t *delivered, void *out,
                                              char *diag) {
    return real()->read_doc_content(context, handle, skip, count, delivered, out, diag);
}

KVX_TEST_EXPORT uint32_t LIB_CLOSE_DOC(void *context, void *handle) {
    return real()->close_doc(context, handle);
}

namespace {

const LibExport kExports[] = {
    {1, "LIB_CLOSE_DOC", reinterpret_cast<void *>(&LIB_CLOSE_DOC)},
    {2, "LIB_ACCESS_DOC", reinterpret_cast<void *>(&LIB_ACCESS_DOC)},
    {3, "LIB_END", reinterpret_cast<void *>(&LIB_END)},
    {4, "LIB_LIST_DOCUMENTS", reinterpret_cast<void *>(&LIB_LIST_DOCUMENTS)},
    {5, "LIB_INIT", reinterpret_cast<void *>(&LIB_INIT)},
    {6, "LIB_READ_DOC_CONTENT", reinterpret_cast<void *>(&LIB_READ_DOC_CONTENT)},
    {7, "LIB_LIST_DOC_GROUPS", reinterpret_cast<void *>(&LIB_LIST_DOC_GROUPS)},
};

}  // namespace

KVX_TEST_EXPORT const LibModuleInfo LIB_MODULE_INFO = {
    "QUORDSRV", "KVX AddON Library Services - Server (chosen code page, for tests)",
    sizeof kExports / sizeof kExports[0], kExports};
