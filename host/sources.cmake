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

# Everything the commands share, for kvxhost and for the search page's server.
add_library(kvxhost_core STATIC
  host/attrs_request.cc
  host/cli.cc
  host/clock.cc
  host/cmd/crawl.cc
  host/cmd/index_errors.cc
  host/cmd/indexes.cc
  host/cmd/search.cc
  host/cmd_attrs.cc
  host/cmd_docs.cc
  host/cmd_groups.cc
  host/cmd_index.cc
  host/cmd_read.cc
  host/commands.cc
  host/hint.cc
  host/crawl/crawler.cc
  host/crawl/prepare.cc
  host/crawl/sink.cc
  host/crawl/wire.cc
  host/crawl/workers.cc
  host/json.cc
  host/module.cc
  host/out/module_output.cc
  host/read.cc
  host/search/search.cc
  host/serve_loader.cc
  host/text/library.cc
  host/walk.cc
  # kvxhost index reads index files with the modules' own reader and the
  # frame it stands on.
  mailindex/rmail.cc
  mailindex/lookup_cache.cc
  mailindex/key_table.cc
  frame/config.cc
  frame/file.cc
  frame/platform_posix.cc
)
target_include_directories(kvxhost_core PUBLIC "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/include")
find_package(nlohmann_json 3.2 REQUIRED)
find_package(Threads REQUIRED)
# Not the text extraction: kvxhost loads it (host/text/library.h).
target_link_libraries(kvxhost_core PUBLIC ${CMAKE_DL_LIBS} kvxhost_store kvx_text_utf8
                      nlohmann_json::nlohmann_json Threads::Threads)

add_executable(kvxhost host/main.cc)
target_link_libraries(kvxhost PRIVATE kvxhost_core)
set_target_properties(kvxhost PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
add_dependencies(kvxhost quordsrv quordcli kvxhost_serve kvxhost_text)

# The text extraction (host/text/library.h): lib/kvxhost/text.so in the
# build tree, installed <libdir>/kvxhost/text.so.
add_library(kvxhost_text MODULE host/text/entry.cc)
target_link_libraries(kvxhost_text PRIVATE kvx_text)
set_target_properties(kvxhost_text PROPERTIES
  PREFIX "" OUTPUT_NAME "text"
  LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/lib/kvxhost")

# The search page's server: a library of its own that kvxhost loads for
# `kvxhost serve` alone, since the HTTP server and the TLS library it links
# would cost every other command's start several milliseconds (as would the
# text extraction's GMime, glib and ICU, hence its library too). In the build
# tree lib/kvxhost/serve.so, installed <libdir>/kvxhost/serve.so.
add_library(kvxhost_serve MODULE host/cmd/serve.cc host/web/entry.cc ${KVX_WEB_SOURCES})
target_link_libraries(kvxhost_serve PRIVATE kvxhost_core PkgConfig::HTTPLIB)
set_target_properties(kvxhost_serve PROPERTIES
  PREFIX "" OUTPUT_NAME "serve"
  LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/lib/kvxhost")

include(host/filter.cmake OPTIONAL)
include(host/install.cmake OPTIONAL)
