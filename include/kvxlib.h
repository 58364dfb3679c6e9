/* kvxlib.h: the C interface of the KVX library-services modules.
 *
 * Both modules (libquordsrv.so, the server module loaded by the indexer, and
 * libquordcli.so, the client module loaded by the search client) export these
 * functions with C linkage. Every pointer handed out by a module (the context,
 * continuation blocks, document handles) belongs to the module and is released
 * by the module (LIB_END, the end of a list, LIB_CLOSE_DOC). Every buffer passed
 * in stays the caller's. The diagnostic area is always 16 bytes owned by the
 * caller. Calls into one process must not overlap.
 */
#ifndef KVXLIB_H
#define KVXLIB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Return codes. */
#define LIB_RC_OK 0u             /* done; for a list, its last items were delivered */
#define LIB_RC_MORE 1u           /* more items follow: call again with LIB_REQ_NEXT */
#define LIB_RC_NONE 3u           /* the list is empty */
#define LIB_RC_END_OF_CONTENT 4u /* the document's content is exhausted */
#define LIB_RC_ERROR 8u          /* failure; the diagnostic area holds the text */
#define LIB_RC_BAD_REQUEST 18u   /* the request lacks a field or holds a malformed one */
#define LIB_RC_NOT_FOUND 103u    /* the mail message is not in its mailbox's index */
#define LIB_RC_UNREADABLE 104u   /* a document or mailbox cannot be opened or read */
#define LIB_RC_NOT_SUPPORTED 121u /* the request is not supported */

/* Request types of the list exports. */
#define LIB_REQ_FIRST 198u /* start a list; the input holds the request */
#define LIB_REQ_NEXT 213u  /* continue the list held by the continuation handle */
#define LIB_REQ_CLOSE 195u /* abandon the list held by the continuation handle */

typedef struct {
    uint32_t ordinal;
    const char *name;
    void *function;
} LibExport;

typedef struct {
    const char *name;        /* "QUORDSRV" or "QUORDCLI" */
    const char *description; /* "KVX AddON Library Services - Server" / "... - Client" */
    uint32_t export_count;
    const LibExport *exports; /* ordered by ordinal */
} LibModuleInfo;

extern const LibModuleInfo LIB_MODULE_INFO;

uint32_t LIB_INIT(void *unused1, void *unused2, void **context, void *unused4, void *unused5,
                  char *diagnostic_area);
uint32_t LIB_END(void *context);
uint32_t LIB_LIST_DOC_GROUPS(void *context, uint32_t input_length, const void *input,
                             uint32_t output_capacity, uint32_t request_type,
                             void **continuation, uint32_t *output_length, void *output,
                             char *diagnostic_area);
uint32_t LIB_LIST_DOCUMENTS(void *context, uint32_t input_length, const void *input,
                            uint32_t output_capacity, uint32_t request_type,
                            void **continuation, uint32_t *output_length, void *output,
                            char *diagnostic_area);
/* Client module only. */
uint32_t LIB_GET_DOC_ATTR_VALUES(void *context, uint32_t input_length, const void *input,
                                 uint32_t output_capacity, uint32_t request_type,
                                 void **continuation, uint32_t *output_length, void *output,
                                 char *diagnostic_area);
/* Client module only. */
uint32_t LIB_GET_DOC_GROUP_ATTR_VALUES(void *context, uint32_t input_length, const void *input,
                                       uint32_t output_capacity, uint32_t request_type,
                                       void **continuation, uint32_t *output_length,
                                       void *output, char *diagnostic_area);
uint32_t LIB_ACCESS_DOC(void *context, uint32_t identifier_length, const void *identifier,
                        uint16_t *output_length, void *output, void **document_handle,
                        char *diagnostic_area);
uint32_t LIB_READ_DOC_CONTENT(void *context, void *document_handle, uint32_t skip_count,
                              uint32_t read_count, uint16_t *delivered_count,
                              void *destination, char *diagnostic_area);
uint32_t LIB_CLOSE_DOC(void *context, void *document_handle);

#ifdef __cplusplus
}
#endif

#endif /* KVXLIB_H */
