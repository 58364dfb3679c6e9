list(APPEND KVX_MODULE_TEST_SOURCES frame/module_test.cc frame/system_entries_test.cc
     frame/temp_sweep_test.cc)
list(APPEND KVX_SRV_UNIT_TEST_SOURCES frame/frame_unit_test.cc)
