/* The public header compiles as strict C on its own. */
#include "kvxlib.h"

static uint32_t (*const bound_init)(void *, void *, void **, void *, void *, char *) = LIB_INIT;

uint32_t kvx_header_check(void) { return bound_init == 0 ? LIB_RC_ERROR : LIB_RC_OK; }
