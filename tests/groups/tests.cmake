list(APPEND KVX_MODULE_TEST_SOURCES groups/groups_test.cc groups/kvxhost_groups_test.cc)
list(APPEND KVX_SRV_UNIT_TEST_SOURCES groups/groups_unit_test.cc)
