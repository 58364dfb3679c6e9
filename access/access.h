// LIB_ACCESS_DOC, LIB_READ_DOC_CONTENT and LIB_CLOSE_DOC.
#ifndef KVX_ACCESS_ACCESS_H
#define KVX_ACCESS_ACCESS_H

#include <cstdint>

namespace kvx {

// Handles from access_doc feed read_doc_content until close_doc frees them, one document at a time
// because all share one buffer.
uint32_t access_doc(void *context, uint32_t identifier_length, const void *identifier,
                    uint16_t *output_length, void *output, void **document_handle, char *diag);
// End of content can still deliver bytes: 100 asked with 40 left gives 40.
uint32_t read_doc_content(void *context, void *document_handle, uint32_t skip_count,
                          uint32_t read_count, uint16_t *delivered_count, void *destination,
                          char *diag);
// Leaves the shared buffer allocated for the next document.
uint32_t close_doc(void *context, void *document_handle);

}  // namespace kvx

#endif
