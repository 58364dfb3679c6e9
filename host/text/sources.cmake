# Text extraction, host/text/: two static libraries. kvx_text_html is the
# HTML-to-text conversion on libxml2 alone (kvx-html2text links only that);
# kvx_text is the rest (UTF-8, character sets with iconv and uchardet, mail
# with GMime) and the HTML conversion with it.
find_package(PkgConfig REQUIRED)
find_package(LibXml2 REQUIRED)
pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
pkg_check_modules(UCHARDET REQUIRED IMPORTED_TARGET uchardet)

add_library(kvx_text_html STATIC host/text/html.cc)
target_include_directories(kvx_text_html PUBLIC "${PROJECT_SOURCE_DIR}")
target_link_libraries(kvx_text_html PUBLIC LibXml2::LibXml2)

# The UTF-8 helpers alone, which need no library.
add_library(kvx_text_utf8 STATIC host/text/utf8.cc)
target_include_directories(kvx_text_utf8 PUBLIC "${PROJECT_SOURCE_DIR}")

add_library(kvx_text STATIC
  host/text/charset.cc
  host/text/extract.cc
)
target_include_directories(kvx_text PUBLIC "${PROJECT_SOURCE_DIR}")
target_link_libraries(kvx_text PUBLIC kvx_text_utf8 kvx_text_html PkgConfig::GMIME
                      PkgConfig::UCHARDET)
