// LIB_GET_DOC_ATTR_VALUES and LIB_GET_DOC_GROUP_ATTR_VALUES (client module).
#ifndef KVX_ATTRIBUTES_ATTRIBUTES_H
#define KVX_ATTRIBUTES_ATTRIBUTES_H

#include <cstdint>

namespace kvx {

// Answers name, location and date for a list of documents over as many calls as the output needs,
// the continuation handle carrying the request between them; the group variant only zeroes the
// output length and returns LIB_RC_NOT_SUPPORTED.
uint32_t get_doc_attr_values(void *context, uint32_t input_length, const void *input,
                             uint32_t output_capacity, uint32_t request_type,
                             void **continuation, uint32_t *output_length, void *output,
                             char *diag);
uint32_t get_doc_group_attr_values(void *context, uint32_t input_length, const void *input,
                                   uint32_t output_capacity, uint32_t request_type,
                                   void **continuation, uint32_t *output_length, void *output,
                                   char *diag);

}  // namespace kvx

#endif
