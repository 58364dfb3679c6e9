list(APPEND KVX_MODULE_TEST_SOURCES
  attributes/attributes_test.cc
  attributes/attributes_mail_test.cc
  attributes/listed_tree_test.cc
  attributes/kvxhost_attrs_test.cc)
list(APPEND KVX_CLI_UNIT_TEST_SOURCES attributes/attributes_unit_test.cc)
