list(APPEND KVX_COMMON_SOURCES
  access/access.cc
  access/content.cc
  access/folderrc.cc
  access/mailtext.cc
  access/prepare.cc
)
