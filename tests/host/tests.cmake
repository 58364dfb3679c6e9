list(APPEND KVX_MODULE_TEST_SOURCES host/crawl_test.cc host/drives_test.cc host/index_test.cc host/jobs_test.cc host/install_test.cc
     host/usage_test.cc host/json_output_test.cc host/hint_test.cc host/mime_crawl_test.cc
     host/search_test.cc host/shards_test.cc)
list(APPEND KVX_STORE_TEST_SOURCES host/store_test.cc host/query_test.cc host/remote_store_test.cc)
# The kvxhost tests read its JSON output with the same library kvxhost writes it with.
find_package(nlohmann_json 3.2 REQUIRED)
cmake_language(DEFER CALL target_link_libraries kvx_module_tests PRIVATE
               nlohmann_json::nlohmann_json)
# ... and read the index it makes with the engine itself.
cmake_language(DEFER CALL target_link_libraries kvx_module_tests PRIVATE PkgConfig::XAPIAN)

# The install test installs this build tree into a temporary prefix and
# builds a small host against it with the same tools.
set(kvx_install_test_defs
  "KVX_BUILD_DIR=\"${CMAKE_BINARY_DIR}\""
  "KVX_CMAKE_COMMAND=\"${CMAKE_COMMAND}\""
  "KVX_CMAKE_GENERATOR=\"${CMAKE_GENERATOR}\""
  "KVX_MAKE_PROGRAM=\"${CMAKE_MAKE_PROGRAM}\""
  "KVX_C_COMPILER=\"${CMAKE_C_COMPILER}\""
  "KVX_INSTALL_LIBDIR=\"${CMAKE_INSTALL_LIBDIR}\""
  "KVX_INSTALL_BINDIR=\"${CMAKE_INSTALL_BINDIR}\""
  "KVX_INSTALL_INCLUDEDIR=\"${CMAKE_INSTALL_INCLUDEDIR}\"")
if(KVX_SANITIZE)
  list(APPEND kvx_install_test_defs "KVX_TEST_SANITIZE=1")
endif()
if(TARGET kvx-html2text)
  list(APPEND kvx_install_test_defs "KVX_INSTALLS_HTML2TEXT=1")
  # Everything the installation copies must be built before the test runs.
  cmake_language(DEFER CALL add_dependencies kvx_module_tests kvx-html2text)
endif()
set_source_files_properties(host/install_test.cc PROPERTIES
  COMPILE_DEFINITIONS "${kvx_install_test_defs}")

# A server module that reports a chosen code page for plain files: it forwards
# every export to the built server module.
add_library(kvx_test_codepage_module MODULE support/codepage_module.cc)
target_include_directories(kvx_test_codepage_module PRIVATE "${PROJECT_SOURCE_DIR}"
                           "${PROJECT_SOURCE_DIR}/include")
target_compile_definitions(kvx_test_codepage_module PRIVATE KVX_SRV_PATH="$<TARGET_FILE:quordsrv>")
target_link_libraries(kvx_test_codepage_module PRIVATE ${CMAKE_DL_LIBS})
set_source_files_properties(host/mime_crawl_test.cc PROPERTIES COMPILE_DEFINITIONS
  "KVX_CODEPAGE_MODULE_PATH=\"$<TARGET_FILE:kvx_test_codepage_module>\"")
cmake_language(DEFER CALL add_dependencies kvx_module_tests kvx_test_codepage_module)
