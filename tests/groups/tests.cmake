list(APPEND KVX_MODULE_TEST_SOURCES groups/groups_test.cc)
