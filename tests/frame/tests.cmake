list(APPEND KVX_MODULE_TEST_SOURCES frame/module_test.cc)
