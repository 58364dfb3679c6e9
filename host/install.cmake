# Installation as a Linux library is installed: `cmake --install BUILD --prefix P`
# puts the public header under P/include, both modules under P/<libdir> with
# their versioned names (libquordsrv.so.1.0.0, the .so.1 link) and the plain
# .so link, kvxhost and the HTML filter under P/bin, pkg-config files
# (kvx-server.pc, kvx-client.pc) and the CMake package `kvx` (imported targets
# kvx::quordsrv, kvx::quordcli, kvx::headers). Everything is found relative to
# the place it was installed to, so the prefix given at install time counts.
include(CMakePackageConfigHelpers)

set(KVX_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/kvx")

# The installed kvxhost finds the installed modules: <bin>/<this>/libquord*.so.
# In the build tree bin/../lib is where the modules are built.
if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  file(RELATIVE_PATH kvx_lib_relative "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_FULL_LIBDIR}")
else()
  file(RELATIVE_PATH kvx_lib_relative "/prefix/${CMAKE_INSTALL_BINDIR}"
       "/prefix/${CMAKE_INSTALL_LIBDIR}")
endif()
if(kvx_lib_relative STREQUAL "")
  set(kvx_lib_relative ".")
endif()
target_compile_definitions(kvxhost_core PRIVATE KVX_HOST_LIB_RELATIVE="${kvx_lib_relative}")

# A host that includes kvxlib.h and links one module directly.
add_library(kvx_headers INTERFACE)
set_target_properties(kvx_headers PROPERTIES EXPORT_NAME headers)
target_include_directories(kvx_headers INTERFACE
  "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>"
  "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
foreach(module quordsrv quordcli)
  target_link_libraries(${module} INTERFACE kvx_headers)
endforeach()

install(FILES "${PROJECT_SOURCE_DIR}/include/kvxlib.h" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(TARGETS quordsrv quordcli kvx_headers EXPORT kvxTargets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}")
install(TARGETS kvxhost RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(TARGETS kvxhost_serve kvxhost_text LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}/kvxhost")
if(TARGET kvx-html2text)
  install(TARGETS kvx-html2text RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
endif()

install(EXPORT kvxTargets NAMESPACE kvx:: DESTINATION "${KVX_PACKAGE_DIR}")
file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/kvxConfig.cmake.in"
"# The KVX library-services modules: kvx::quordsrv (the server module),
# kvx::quordcli (the client module) and kvx::headers (kvxlib.h alone, for a
# host that loads a module with dlopen). Link one module, not both: they
# export the same function names.
@PACKAGE_INIT@
include(\"\${CMAKE_CURRENT_LIST_DIR}/kvxTargets.cmake\")
check_required_components(kvx)
")
configure_package_config_file("${CMAKE_CURRENT_BINARY_DIR}/kvxConfig.cmake.in"
  "${CMAKE_CURRENT_BINARY_DIR}/kvxConfig.cmake" INSTALL_DESTINATION "${KVX_PACKAGE_DIR}")
write_basic_package_version_file("${CMAKE_CURRENT_BINARY_DIR}/kvxConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMajorVersion)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/kvxConfig.cmake"
  "${CMAKE_CURRENT_BINARY_DIR}/kvxConfigVersion.cmake" DESTINATION "${KVX_PACKAGE_DIR}")

# pkg-config files, one per module, with the prefix taken from where the
# file lies (${pcfiledir}), so that any --prefix given at install time holds.
set(kvx_pc_dir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(kvx_pc_prefix "${CMAKE_INSTALL_PREFIX}")
  set(kvx_pc_libdir "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(kvx_pc_includedir "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH kvx_pc_up "/prefix/${kvx_pc_dir}" "/prefix")
  string(REGEX REPLACE "/$" "" kvx_pc_up "${kvx_pc_up}")
  set(kvx_pc_prefix "\${pcfiledir}/${kvx_pc_up}")
  set(kvx_pc_libdir "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(kvx_pc_includedir "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
foreach(kind server client)
  if(kind STREQUAL "server")
    set(kvx_pc_lib quordsrv)
    set(kvx_pc_what "server module, loaded by the indexer")
  else()
    set(kvx_pc_lib quordcli)
    set(kvx_pc_what "client module, loaded by the search client")
  endif()
  file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/kvx-${kind}.pc"
"prefix=${kvx_pc_prefix}
libdir=${kvx_pc_libdir}
includedir=${kvx_pc_includedir}

Name: kvx-${kind}
Description: KVX library services, the ${kvx_pc_what}
Version: ${PROJECT_VERSION}
Cflags: -I\${includedir}
Libs: -L\${libdir} -l${kvx_pc_lib}
")
  install(FILES "${CMAKE_CURRENT_BINARY_DIR}/kvx-${kind}.pc" DESTINATION "${kvx_pc_dir}")
endforeach()
