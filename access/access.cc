// Document access (not built yet).
#include "access/access.h"

#include "frame/diag.h"
#include "kvxlib.h"

namespace kvx {

uint32_t access_doc(void *, uint32_t, const void *, uint16_t *, void *, void **, char *diag) {
    blank_diagnostic(diag);
    set_diagnostic(diag, "NOT BUILT");
    return LIB_RC_ERROR;
}

uint32_t read_doc_content(void *, void *, uint32_t, uint32_t, uint16_t *delivered, void *,
                          char *diag) {
    blank_diagnostic(diag);
    if (delivered) *delivered = 0;
    set_diagnostic(diag, "NOT BUILT");
    return LIB_RC_ERROR;
}

uint32_t close_doc(void *, void *) { return LIB_RC_OK; }

}  // namespace kvx
