// Mailbox index builder (not built yet).
#include "mailindex/rmailidx.h"

namespace kvx {

int build_mail_index(const char *, const uint8_t *) { return 1; }

}  // namespace kvx
