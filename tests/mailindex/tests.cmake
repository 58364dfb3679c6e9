list(APPEND KVX_SRV_UNIT_TEST_SOURCES
  mailindex/rmail_test.cc
  mailindex/maildate_test.cc
  mailindex/scanner_test.cc
  mailindex/language_test.cc
  mailindex/prev_index_test.cc
  mailindex/rmailidx_test.cc
  mailindex/babyl_test.cc
  mailindex/fuzz_test.cc
  mailindex/lookup_cache_test.cc
  mailindex/concurrent_build_test.cc
  mailindex/mail_read_test.cc
)
# The readers are the same code in the client module.
list(APPEND KVX_CLI_UNIT_TEST_SOURCES mailindex/rmail_test.cc mailindex/lookup_cache_test.cc
  mailindex/mail_read_test.cc)
list(APPEND KVX_MODULE_TEST_SOURCES mailindex/lookup_module_test.cc
  mailindex/leftover_new_index_test.cc)
