# The libFuzzer targets, built with -DKVX_FUZZ=ON by clang, into
# <build>/fuzz/<target>. Each links one module's static library, or the host
# library it fuzzes, whose objects the top-level KVX_FUZZ switch compiles with
# coverage and the sanitizers.
# Only these targets are meant to be built in a fuzz build directory:
#   ninja -C build-fuzz fuzz_targets
# (tests/fuzz/run does this and runs them).
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "KVX_FUZZ needs clang (CC=clang CXX=clang++)")
endif()

add_custom_target(fuzz_targets)

function(kvx_fuzz_target name source module)
  add_executable(${name} tests/fuzz/${source} tests/fuzz/fuzz_support.cc tests/fuzz/fuzz_check.cc)
  target_link_libraries(${name} PRIVATE ${module}_static)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzz")
  add_dependencies(fuzz_targets ${name})
endfunction()

# A target of a host library (no module): the source, the shared check and
# the library.
function(kvx_fuzz_library_target name source library)
  add_executable(${name} tests/fuzz/${source} tests/fuzz/fuzz_check.cc)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${library})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzz")
  add_dependencies(fuzz_targets ${name})
endfunction()

kvx_fuzz_target(list_requests_server list_requests.cc quordsrv)
kvx_fuzz_target(list_requests_client list_requests.cc quordcli)
kvx_fuzz_target(mailbox_builder mailbox_builder.cc quordsrv)
kvx_fuzz_target(index_readers index_readers.cc quordcli)
kvx_fuzz_target(mail_date mail_date.cc quordsrv)
kvx_fuzz_target(folder_rc folder_rc.cc quordsrv)
kvx_fuzz_target(previous_index previous_index.cc quordsrv)
kvx_fuzz_target(language_lines language_lines.cc quordsrv)
kvx_fuzz_library_target(message_text message_text.cc kvx_text)
kvx_fuzz_library_target(query_text query_text.cc kvxhost_store)
