list(APPEND KVX_CLIENT_SOURCES attributes/attributes.cc)
