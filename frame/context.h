// The ServiceContext that LIB_INIT creates and LIB_END frees.
#ifndef KVX_FRAME_CONTEXT_H
#define KVX_FRAME_CONTEXT_H

#include <cstdint>
#include <memory>

#include "frame/config.h"
#include "frame/file.h"

namespace kvx {

struct ServiceContext {
    char eye_catcher[8];            // "LSDATA  ", never tested
    uint8_t context_timestamp[8];   // start of the minute before LIB_INIT ran
    std::unique_ptr<File> mailbox_stream;  // the mailbox kept open by document access
    char mailbox_path[kPathBuffer];        // meaningful while mailbox_stream is set
};

uint32_t lib_init(void **context, char *diagnostic_area);
uint32_t lib_end(void *context);

}  // namespace kvx

#endif
