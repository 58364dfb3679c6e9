list(APPEND KVX_MODULE_TEST_SOURCES
  listing/listing_test.cc
  listing/mailbox_test.cc
  listing/kvxhost_listing_test.cc
)
list(APPEND KVX_SRV_UNIT_TEST_SOURCES listing/listing_unit_test.cc)
