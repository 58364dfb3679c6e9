list(APPEND KVX_SRV_UNIT_TEST_SOURCES
  mailindex/rmail_test.cc
  mailindex/maildate_test.cc
)
# The readers are the same code in the client module.
list(APPEND KVX_CLI_UNIT_TEST_SOURCES mailindex/rmail_test.cc)
