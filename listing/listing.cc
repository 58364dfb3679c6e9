// Document listing (not built yet).
#include "listing/listing.h"

#include "frame/diag.h"
#include "kvxlib.h"

namespace kvx {

uint32_t list_documents(void *, uint32_t, const void *, uint32_t, uint32_t, void **,
                        uint32_t *output_length, void *, char *diag) {
    blank_diagnostic(diag);
    if (output_length) *output_length = 0;
    set_diagnostic(diag, "NOT BUILT");
    return LIB_RC_ERROR;
}

}  // namespace kvx
