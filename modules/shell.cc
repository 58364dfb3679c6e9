// The exported C functions: a thin shell over the C++ code. No exception
// crosses this boundary; one that escapes is turned into a failure here.
#include <new>

#include "access/access.h"
#include "frame/context.h"
#include "frame/diag.h"
#include "groups/groups.h"
#include "kvxlib.h"
#include "listing/listing.h"
#if KVX_SERVER_MODULE == 0
#include "attributes/attributes.h"
#endif

// Gives the module its C entry points. A call packs its arguments into a lambda, guarded runs it
// at once, and the code from the kvx function goes back to the caller unchanged. No state is kept
// here: the host passes in the context it got from LIB_INIT and the document handle it got from
// LIB_ACCESS_DOC. Input lengths, read counts and request types are cut to their low 16 or 8 bits
// on the way in. The two attribute functions exist only where KVX_SERVER_MODULE is 0.
#define KVX_API extern "C" __attribute__((visibility("default")))

namespace {

// Body runs before guarded returns, so the callers' lambdas may capture their parameters by
// reference. LIB_END and LIB_CLOSE_DOC have no text parameter and pass null for diag.
template <class F>
uint32_t guarded(char *diag, F &&body) {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        // This handler has to stand before the catch-all, which the language allows only in last
        // place.
        kvx::set_diagnostic(diag, "NO MEMORY");
    } catch (...) {
        kvx::set_diagnostic(diag, "INTERNAL ERROR");
    }
    // Reached only after one of the handlers; a body that returns normally has already left with
    // its own code, even if that code is a failure.
    return LIB_RC_ERROR;
}

}  // namespace

// The four unnamed pointers are accepted to keep the calling interface and are not passed on.
KVX_API uint32_t LIB_INIT(void *, void *, void **context, void *, void *, char *diag) {
    return guarded(diag, [&] { return kvx::lib_init(context, diag); });
}

KVX_API uint32_t LIB_END(void *context) {
    return guarded(nullptr, [&] { return kvx::lib_end(context); });
}

KVX_API uint32_t LIB_LIST_DOC_GROUPS(void *context, uint32_t input_length, const void *input,
                                     uint32_t output_capacity, uint32_t request_type,
                                     void **continuation, uint32_t *output_length, void *output,
                                     char *diag) {
    return guarded(diag, [&] {
        // Only the low 16 bits of the length and the low 8 of the request type count: 0x10005
        // arrives as 5, and 0x101 as 1. The output capacity keeps its full width.
        return kvx::list_doc_groups(context, input_length & 0xFFFF, input, output_capacity,
                                    request_type & 0xFF, continuation, output_length, output,
                                    diag);
    });
}

KVX_API uint32_t LIB_LIST_DOCUMENTS(void *context, uint32_t input_length, const void *input,
                                    uint32_t output_capacity, uint32_t request_type,
                                    void **continuation, uint32_t *output_length, void *output,
                                    char *diag) {
    return guarded(diag, [&] {
        return kvx::list_documents(context, input_length & 0xFFFF, input, output_capacity,
                                   request_type & 0xFF, continuation, output_length, output,
                                   diag);
    });
}

#if KVX_SERVER_MODULE == 0
KVX_API uint32_t LIB_GET_DOC_ATTR_VALUES(void *context, uint32_t input_length,
                                         const void *input, uint32_t output_capacity,
                                         uint32_t request_type, void **continuation,
                                         uint32_t *output_length, void *output, char *diag) {
    return guarded(diag, [&] {
        return kvx::get_doc_attr_values(context, input_length & 0xFFFF, input, output_capacity,
                                        request_type & 0xFF, continuation, output_length,
                                        output, diag);
    });
}

KVX_API uint32_t LIB_GET_DOC_GROUP_ATTR_VALUES(void *context, uint32_t input_length,
                                               const void *input, uint32_t output_capacity,
                                               uint32_t request_type, void **continuation,
                                               uint32_t *output_length, void *output,
                                               char *diag) {
    return guarded(nullptr, [&] {
        return kvx::get_doc_group_attr_values(context, input_length & 0xFFFF, input,
                                              output_capacity, request_type & 0xFF,
                                              continuation, output_length, output, diag);
    });
}
#endif

// The output length is a 16-bit field here, while the list functions write a 32-bit one; a caller
// must supply storage of the matching width.
KVX_API uint32_t LIB_ACCESS_DOC(void *context, uint32_t identifier_length,
                                const void *identifier, uint16_t *output_length, void *output,
                                void **document_handle, char *diag) {
    return guarded(diag, [&] {
        return kvx::access_doc(context, identifier_length & 0xFFFF, identifier, output_length,
                               output, document_handle, diag);
    });
}

KVX_API uint32_t LIB_READ_DOC_CONTENT(void *context, void *document_handle, uint32_t skip_count,
                                      uint32_t read_count, uint16_t *delivered_count,
                                      void *destination, char *diag) {
    return guarded(diag, [&] {
        // Both counts wrap at 65536: a read count of 70000 arrives as 4464, and one of 65536 as 0.
        return kvx::read_doc_content(context, document_handle, skip_count & 0xFFFF,
                                     read_count & 0xFFFF, delivered_count, destination, diag);
    });
}

KVX_API uint32_t LIB_CLOSE_DOC(void *context, void *document_handle) {
    return guarded(nullptr, [&] { return kvx::close_doc(context, document_handle); });
}
