list(APPEND KVX_COMMON_SOURCES listing/listing.cc)
