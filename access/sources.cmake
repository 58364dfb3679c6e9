list(APPEND KVX_COMMON_SOURCES access/access.cc)
