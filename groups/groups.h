// LIB_LIST_DOC_GROUPS: drives, and the folders and mailboxes below a group.
#ifndef KVX_GROUPS_GROUPS_H
#define KVX_GROUPS_GROUPS_H

#include <cstdint>

namespace kvx {

uint32_t list_doc_groups(void *context, uint32_t input_length, const void *input,
                         uint32_t output_capacity, uint32_t request_type, void **continuation,
                         uint32_t *output_length, void *output, char *diag);

}  // namespace kvx

#endif
