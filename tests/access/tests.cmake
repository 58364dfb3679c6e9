list(APPEND KVX_MODULE_TEST_SOURCES
  access/access_test.cc
  access/html2text_test.cc
  access/mail_test.cc
  access/non_regular_test.cc
  access/prepare_test.cc
)
list(APPEND KVX_SRV_UNIT_TEST_SOURCES
  access/access_unit_test.cc
  access/folder_settings_unit_test.cc
  access/swapped_name_unit_test.cc
)
# The module tests run the project's HTML filter; build it before them.
cmake_language(DEFER CALL add_dependencies kvx_module_tests kvx-html2text)
