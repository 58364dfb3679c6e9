// Document attribute values (not built yet).
#include "attributes/attributes.h"

#include "frame/diag.h"
#include "kvxlib.h"

namespace kvx {

uint32_t get_doc_attr_values(void *, uint32_t, const void *, uint32_t, uint32_t, void **,
                             uint32_t *output_length, void *, char *diag) {
    blank_diagnostic(diag);
    if (output_length) *output_length = 0;
    set_diagnostic(diag, "NOT BUILT");
    return LIB_RC_ERROR;
}

uint32_t get_doc_group_attr_values(void *, uint32_t, const void *, uint32_t, uint32_t, void **,
                                   uint32_t *output_length, void *, char *) {
    if (output_length) *output_length = 0;
    return LIB_RC_NOT_SUPPORTED;
}

}  // namespace kvx
