// LIB_LIST_DOCUMENTS: the plain files of a folder group, the indexed
// messages of a mailbox group.
#ifndef KVX_LISTING_LISTING_H
#define KVX_LISTING_LISTING_H

#include <cstdint>

namespace kvx {

uint32_t list_documents(void *context, uint32_t input_length, const void *input,
                        uint32_t output_capacity, uint32_t request_type, void **continuation,
                        uint32_t *output_length, void *output, char *diag);

}  // namespace kvx

#endif
