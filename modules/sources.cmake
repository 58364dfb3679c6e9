list(APPEND KVX_COMMON_SOURCES modules/shell.cc modules/module_info.cc)
