list(APPEND KVX_COMMON_SOURCES mailindex/rmail.cc mailindex/lookup_cache.cc mailindex/key_table.cc)
list(APPEND KVX_SERVER_SOURCES
  mailindex/rmailidx.cc
  mailindex/maildate.cc
  mailindex/scanner.cc
  mailindex/language.cc
  mailindex/prev_index.cc
)
