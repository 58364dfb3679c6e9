# Reads modules/exports.inc and writes, for one module, the linker version
# script and the header with its export rows and identity.
function(kvx_generate_module_table switch out_dir)
  file(STRINGS "${PROJECT_SOURCE_DIR}/modules/exports.inc" rows REGEX "^KVX_(MODULE|EXPORT)\\(")
  set(entries "")
  set(globals "")
  set(name "")
  set(description "")
  foreach(row IN LISTS rows)
    if(row MATCHES "^KVX_MODULE\\(([A-Z]+), \"([^\"]*)\", \"([^\"]*)\"\\)")
      if(CMAKE_MATCH_1 STREQUAL switch)
        set(name "${CMAKE_MATCH_2}")
        set(description "${CMAKE_MATCH_3}")
      endif()
    elseif(row MATCHES "^KVX_EXPORT\\(([A-Z_]+), ([0-9]+), ([0-9]+)\\)")
      set(fn "${CMAKE_MATCH_1}")
      if(switch STREQUAL "SERVER")
        set(ordinal "${CMAKE_MATCH_2}")
      else()
        set(ordinal "${CMAKE_MATCH_3}")
      endif()
      if(NOT ordinal EQUAL 0)
        string(APPEND entries "KVX_ENTRY(${ordinal}, ${fn})\n")
        string(APPEND globals "    ${fn};\n")
      endif()
    endif()
  endforeach()
  if(name STREQUAL "")
    message(FATAL_ERROR "no KVX_MODULE row for ${switch} in modules/exports.inc")
  endif()
  file(MAKE_DIRECTORY "${out_dir}")
  file(CONFIGURE OUTPUT "${out_dir}/module_exports.inc" CONTENT
"/* Written by the build from modules/exports.inc. */
#define KVX_MODULE_NAME \"${name}\"
#define KVX_MODULE_DESCRIPTION \"${description}\"
${entries}" @ONLY)
  file(CONFIGURE OUTPUT "${out_dir}/exports.map" CONTENT
"/* Written by the build from modules/exports.inc. */
{
  global:
    LIB_MODULE_INFO;
${globals}  local:
    *;
};
" @ONLY)
endfunction()
