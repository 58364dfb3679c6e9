# The search page's server (host/web/): its sources for kvxhost, cpp-httplib
# as Debian builds it (a shared library; its compile flags must match the
# library's), and the page's files built into a C++ source.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib>=0.11)

set(KVX_WEB_ASSETS
  host/web/assets/app.js
  host/web/assets/file.svg
  host/web/assets/layout.html
  host/web/assets/mail.svg
  host/web/assets/style.css
)
set(kvx_web_assets_cc "${CMAKE_BINARY_DIR}/generated/host/web/assets.cc")
add_custom_command(
  OUTPUT "${kvx_web_assets_cc}"
  COMMAND "${CMAKE_COMMAND}" -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUTPUT=${kvx_web_assets_cc}
          "-DFILES=${KVX_WEB_ASSETS}" -P "${PROJECT_SOURCE_DIR}/host/web/embed.cmake"
  DEPENDS ${KVX_WEB_ASSETS} host/web/embed.cmake
  WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
  COMMENT "Building the search page's files into kvxhost"
  VERBATIM)

set(KVX_WEB_SOURCES
  host/web/document.cc
  host/web/html.cc
  host/web/pages.cc
  host/web/params.cc
  host/web/server.cc
  "${kvx_web_assets_cc}"
)
