// The UTF-8 and code-page helpers moved to host/text/; this name stays for
// the code that includes it.
#ifndef KVX_HOST_TEXT_H
#define KVX_HOST_TEXT_H

#include "host/text/charset.h"
#include "host/text/utf8.h"

#endif
