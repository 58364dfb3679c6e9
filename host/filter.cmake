# kvx-html2text, the HTML filter that KVX_HTML_FILTER can name: built on
# libxml2's HTML parser, placed beside kvxhost.
add_executable(kvx-html2text host/html2text.cc)
target_link_libraries(kvx-html2text PRIVATE kvx_text_html)
set_target_properties(kvx-html2text PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
