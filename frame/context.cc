// LIB_INIT and LIB_END.
#include "frame/context.h"

#include <cstring>
#include <new>

#include "frame/blocks.h"
#include "frame/diag.h"
#include "frame/temp_sweep.h"
#include "frame/timestamp.h"
#include "kvxlib.h"

namespace kvx {

uint32_t lib_init(void **context, char *diag) {
    blank_diagnostic(diag);
    auto *ctx = new_block<ServiceContext>();
    if (!ctx) {
        // On this path *context is left unwritten, so the caller must go by the return code.
        set_diagnostic(diag, "LSD ALLOC ERR");
        return LIB_RC_ERROR;
    }
    *context = ctx;
    std::memcpy(ctx->eye_catcher, "LSDATA  ", 8);
    ctx->mailbox_path[0] = '\0';
    LibTimestamp ts = context_timestamp_from(platform().local_now());
    std::memcpy(ctx->context_timestamp, ts.data(), 8);
    // This refills the shared configuration, so contexts that already exist see the new values
    // too.
    read_configuration();
    sweep_stale_temp_folders();
    return LIB_RC_OK;
}

uint32_t lib_end(void *context) {
    if (!context) return LIB_RC_OK;
    // Destroying the context also destroys the File that mailbox_stream may still hold.
    delete_block(static_cast<ServiceContext *>(context));
    return LIB_RC_OK;
}

}  // namespace kvx
