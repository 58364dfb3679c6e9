include(host/text/sources.cmake)

add_executable(kvxhost
  host/attrs_request.cc
  host/cli.cc
  host/clock.cc
  host/cmd_attrs.cc
  host/cmd_crawl.cc
  host/cmd_docs.cc
  host/cmd_groups.cc
  host/cmd_index.cc
  host/cmd_read.cc
  host/cmd_search.cc
  host/db.cc
  host/json.cc
  host/main.cc
  host/module.cc
  host/walk.cc
)
target_include_directories(kvxhost PRIVATE "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/include")
find_package(SQLite3 REQUIRED)
target_link_libraries(kvxhost PRIVATE ${CMAKE_DL_LIBS} SQLite::SQLite3 kvx_text)
# kvxhost index reads index files with the modules' own reader and the frame it stands on.
target_sources(kvxhost PRIVATE mailindex/rmail.cc mailindex/lookup_cache.cc frame/config.cc
               frame/file.cc frame/platform_posix.cc)
set_target_properties(kvxhost PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
add_dependencies(kvxhost quordsrv quordcli)

include(host/filter.cmake OPTIONAL)
include(host/install.cmake OPTIONAL)
