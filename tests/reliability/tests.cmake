# The fault matrix links each module's code, so that every platform call can
# be made to fail; the soak test loads the built modules as a host does.
list(APPEND KVX_SRV_UNIT_TEST_SOURCES
  reliability/fault_matrix.cc
  reliability/fault_regressions_test.cc
  reliability/matrix_test.cc
  reliability/index_build_matrix_test.cc
)
list(APPEND KVX_CLI_UNIT_TEST_SOURCES
  reliability/fault_matrix.cc
  reliability/fault_regressions_test.cc
  reliability/matrix_test.cc
  reliability/attribute_matrix_test.cc
)
list(APPEND KVX_MODULE_TEST_SOURCES reliability/soak_test.cc)
# The soak writes its gzip documents with zlib, and reads HTML through the
# project's filter.
cmake_language(DEFER CALL target_link_libraries kvx_module_tests PRIVATE ZLIB::ZLIB)
cmake_language(DEFER CALL add_dependencies kvx_module_tests kvx-html2text)
