list(APPEND KVX_COMMON_SOURCES groups/groups.cc)
