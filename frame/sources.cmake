list(APPEND KVX_COMMON_SOURCES
  frame/blocks.cc
  frame/config.cc
  frame/context.cc
  frame/diag.cc
  frame/fields.cc
  frame/file.cc
  frame/find.cc
  frame/platform_posix.cc
  frame/temp_sweep.cc
  frame/timestamp.cc
)
