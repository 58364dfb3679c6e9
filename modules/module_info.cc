// LIB_MODULE_INFO: the module's name, description and exports by ordinal,
// from the rows the build wrote for this module.
#include "kvxlib.h"

namespace {

#define KVX_ENTRY(ordinal, function) {ordinal, #function, reinterpret_cast<void *>(&function)},
const LibExport kExports[] = {
#include "module_exports.inc"
};
#undef KVX_ENTRY

}  // namespace

extern "C" __attribute__((visibility("default"))) const LibModuleInfo LIB_MODULE_INFO = {
    KVX_MODULE_NAME, KVX_MODULE_DESCRIPTION, sizeof kExports / sizeof kExports[0], kExports};
