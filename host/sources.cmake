include(host/text/sources.cmake)

# The index store: its interface and the Xapian database behind it, a library
# of its own so that its tests link it alone.
find_package(PkgConfig REQUIRED)
pkg_check_modules(XAPIAN REQUIRED IMPORTED_TARGET xapian-core>=1.4)
add_library(kvxhost_store STATIC
  host/store/folder.cc
  host/store/query.cc
  host/store/schema.cc
  host/store/shard_set.cc
  host/store/sources.cc
  host/store/xapian_store.cc
)
target_include_directories(kvxhost_store PUBLIC "${PROJECT_SOURCE_DIR}")
target_link_libraries(kvxhost_store PUBLIC PkgConfig::XAPIAN)

include(host/web/sources.cmake)

add_executable(kvxhost
  host/attrs_request.cc
  host/cli.cc
  host/clock.cc
  host/cmd/crawl.cc
  host/cmd/index_errors.cc
  host/cmd/indexes.cc
  host/cmd/search.cc
  host/cmd/serve.cc
  host/cmd_attrs.cc
  host/cmd_docs.cc
  host/cmd_groups.cc
  host/cmd_index.cc
  host/cmd_read.cc
  host/hint.cc
  host/crawl/crawler.cc
  host/crawl/prepare.cc
  host/crawl/sink.cc
  host/crawl/wire.cc
  host/crawl/workers.cc
  host/json.cc
  host/main.cc
  host/module.cc
  host/out/module_output.cc
  host/read.cc
  host/search/search.cc
  host/walk.cc
  ${KVX_WEB_SOURCES}
)
target_include_directories(kvxhost PRIVATE "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/include")
find_package(nlohmann_json 3.2 REQUIRED)
target_link_libraries(kvxhost PRIVATE ${CMAKE_DL_LIBS} kvxhost_store kvx_text nlohmann_json::nlohmann_json
                      PkgConfig::HTTPLIB Threads::Threads)
# kvxhost index reads index files with the modules' own reader and the frame it stands on.
target_sources(kvxhost PRIVATE mailindex/rmail.cc mailindex/lookup_cache.cc mailindex/key_table.cc
               frame/config.cc frame/file.cc frame/platform_posix.cc)
set_target_properties(kvxhost PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
add_dependencies(kvxhost quordsrv quordcli)

include(host/filter.cmake OPTIONAL)
include(host/install.cmake OPTIONAL)
