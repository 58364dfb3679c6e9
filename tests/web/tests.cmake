# The search page's tests: kvxhost serve over HTTP (cpp-httplib's client)
# and in headless Chromium through chromedriver (WebDriver over HTTP). A
# binary of their own, since they link the HTTP library. The browser test
# writes its screenshots into the build folder.
find_package(nlohmann_json 3.2 REQUIRED)
kvx_test_binary(kvx_web_tests web/api_test.cc web/browser_test.cc)
target_link_libraries(kvx_web_tests PRIVATE PkgConfig::HTTPLIB PkgConfig::GMIME
                      nlohmann_json::nlohmann_json Threads::Threads)
target_compile_definitions(kvx_web_tests PRIVATE
  KVX_TEST_ARTIFACTS="${CMAKE_BINARY_DIR}/test-artifacts")
add_dependencies(kvx_web_tests kvxhost quordsrv quordcli)
