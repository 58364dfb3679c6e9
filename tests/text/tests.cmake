# Text extraction (host/text/): a binary of its own, linking the library.
list(APPEND KVX_TEXT_TEST_SOURCES
  text/bad_input_test.cc
  text/charset_test.cc
  text/html_test.cc
  text/message_test.cc
)
