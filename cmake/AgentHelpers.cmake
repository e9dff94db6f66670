# Build helpers shared by every package. Each package directory declares its
# targets with these functions so that warnings, include roots and test
# registration stay the same everywhere.

# Warnings stop the build only where the developers and CI ask for it
# (AGENT_WERROR, on in the test and tsan presets and in CI's release build): a
# user's compiler may be newer than ours and warn about new things.
set(AGENT_WARNINGS -Wall -Wextra)
if(AGENT_WERROR AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # The warning gate is g++'s; clang (the fuzz build) reports other sets.
  list(APPEND AGENT_WARNINGS -Werror)
endif()
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # A unity source includes each file as if it were a header, and g++ then
  # takes a class holding a type of the file's own unnamed namespace for one
  # that every includer would define differently. The flavours without unity
  # (tsan) keep the check.
  list(APPEND AGENT_WARNINGS -Wno-subobject-linkage)
endif()
# Generated code is written below AGENT_GEN_DIR/AGENT_GEN_PREFIX and included
# with that prefix ("pb/agent/v1alpha1/intent/intent.pb.h"), so an include of
# generated code never reads like one of our source files. Only AGENT_GEN_DIR
# is an include root: the unprefixed form does not resolve.
set(AGENT_GEN_DIR ${CMAKE_BINARY_DIR}/generated)
set(AGENT_GEN_PREFIX pb)
set(AGENT_PB_DIR ${AGENT_GEN_DIR}/${AGENT_GEN_PREFIX})
file(MAKE_DIRECTORY ${AGENT_PB_DIR})

# Import roots of our schema files. A schema's registered path is its path
# below its root (for example agent/v1alpha1/intent/intent.proto).
set(AGENT_PROTO_ROOTS
    ${CMAKE_SOURCE_DIR}/platform/proto
    ${CMAKE_SOURCE_DIR}/protoc-gen-validate
    ${CMAKE_SOURCE_DIR}/api-machinery/pkg/proto
    ${CMAKE_SOURCE_DIR}/api/pkg/proto)

# agent_library(NAME name [HEADER_ONLY] SRCS ... DEPS ...)
# A static library of our own code; includes are relative to the source root.
function(agent_library)
  cmake_parse_arguments(A "HEADER_ONLY" "NAME" "SRCS;DEPS" ${ARGN})
  if(A_HEADER_ONLY)
    add_library(${A_NAME} INTERFACE)
    target_include_directories(${A_NAME} INTERFACE ${CMAKE_SOURCE_DIR} ${AGENT_GEN_DIR})
    target_link_libraries(${A_NAME} INTERFACE ${A_DEPS} platform_json_instances)
    return()
  endif()
  add_library(${A_NAME} STATIC ${A_SRCS})
  target_include_directories(${A_NAME} PUBLIC ${CMAKE_SOURCE_DIR} ${AGENT_GEN_DIR})
  target_compile_options(${A_NAME} PRIVATE ${AGENT_WARNINGS})
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS} platform_json_instances Threads::Threads)
endfunction()

# agent_binary(NAME name SRCS ... DEPS ...)
function(agent_binary)
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS" ${ARGN})
  add_executable(${A_NAME} ${A_SRCS})
  target_include_directories(${A_NAME} PRIVATE ${CMAKE_SOURCE_DIR} ${AGENT_GEN_DIR})
  target_compile_options(${A_NAME} PRIVATE ${AGENT_WARNINGS})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} platform_json_instances Threads::Threads)
endfunction()

# agent_test(NAME name SRCS ... DEPS ... [LABELS ...] [TIMEOUT seconds])
# One ctest entry per test binary: cluster tests share one server pair per
# binary, so the binary must run whole.
function(agent_test)
  if(NOT AGENT_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "NAME;TIMEOUT" "SRCS;DEPS;LABELS" ${ARGN})
  add_executable(${A_NAME} ${A_SRCS})
  target_include_directories(${A_NAME} PRIVATE ${CMAKE_SOURCE_DIR} ${AGENT_GEN_DIR})
  target_compile_options(${A_NAME} PRIVATE ${AGENT_WARNINGS})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} platform_json_instances GTest::gmock GTest::gtest_main
                        Threads::Threads)
  add_test(NAME ${A_NAME} COMMAND ${A_NAME} --gtest_color=no)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 600)
  endif()
  set_tests_properties(${A_NAME} PROPERTIES TIMEOUT ${A_TIMEOUT})
  if(A_LABELS)
    set_tests_properties(${A_NAME} PROPERTIES LABELS "${A_LABELS}")
  endif()
endfunction()

# agent_benchmark(NAME name SRCS ... DEPS ... BRIEF args...): a benchmark
# program, built with AGENT_BUILD_BENCHMARKS (the release flavour for the
# figures, the test flavour so that CI builds it); see agent_benchmark_brief.
function(agent_benchmark)
  if(NOT AGENT_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS;BRIEF" ${ARGN})
  add_executable(${A_NAME} ${A_SRCS})
  target_include_directories(${A_NAME} PRIVATE ${CMAKE_SOURCE_DIR} ${AGENT_GEN_DIR})
  target_compile_options(${A_NAME} PRIVATE ${AGENT_WARNINGS})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} platform_json_instances benchmark::benchmark
                        Threads::Threads)
  agent_benchmark_brief(NAME ${A_NAME} ARGS ${A_BRIEF})
endfunction()

# agent_benchmark_brief(NAME target ARGS args...): in a flavour with both the
# tests and the benchmarks (the test flavour), runs the benchmark program once
# on the small data ARGS give, as the ctest entry `<target>_brief` (label
# `bench`), so that a benchmark that no longer runs, or trips a sanitizer,
# fails CI. Its figures mean nothing there.
function(agent_benchmark_brief)
  if(NOT AGENT_BUILD_TESTS OR NOT AGENT_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(A "" "NAME" "ARGS" ${ARGN})
  add_test(NAME ${A_NAME}_brief COMMAND ${A_NAME} ${A_ARGS})
  # The native resolver, as the tests that dial "localhost" use: c-ares's
  # lookup still in flight when a program ends leaves a copy of the name.
  set_tests_properties(${A_NAME}_brief PROPERTIES LABELS bench TIMEOUT 600
                       ENVIRONMENT "GRPC_DNS_RESOLVER=native")
endfunction()

# agent_fuzzer(NAME name SRCS ... DEPS ...): a libFuzzer target, built only
# with AGENT_BUILD_FUZZERS; every one is part of the `fuzzers` target.
function(agent_fuzzer)
  if(NOT AGENT_BUILD_FUZZERS)
    return()
  endif()
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS" ${ARGN})
  agent_binary(NAME ${A_NAME} SRCS ${A_SRCS} DEPS ${A_DEPS})
  target_link_options(${A_NAME} PRIVATE -fsanitize=fuzzer)
  if(NOT TARGET fuzzers)
    add_custom_target(fuzzers)
  endif()
  add_dependencies(fuzzers ${A_NAME})
endfunction()

# agent_proto_library(NAME target ROOT dir PROTOS files... [GRPC] [VALIDATE]
#                     [DEPS targets...])
# Compiles schema files (paths relative to ROOT, which must be one of
# AGENT_PROTO_ROOTS) into one library of generated code, warnings off. The
# headers of a.proto are included as "pb/a.pb.h" (see AGENT_GEN_PREFIX).
# GRPC adds the gRPC C++ stubs; VALIDATE adds our generated validators.
function(agent_proto_library)
  cmake_parse_arguments(A "GRPC;VALIDATE" "NAME;ROOT" "PROTOS;DEPS" ${ARGN})
  set(root ${CMAKE_SOURCE_DIR}/${A_ROOT})
  set(includes)
  foreach(r IN LISTS AGENT_PROTO_ROOTS)
    list(APPEND includes -I${r})
  endforeach()
  list(APPEND includes -I${Protobuf_INCLUDE_DIRS})
  set(srcs)
  foreach(proto IN LISTS A_PROTOS)
    string(REGEX REPLACE "\\.proto$" "" base ${proto})
    set(outs ${AGENT_PB_DIR}/${base}.pb.cc ${AGENT_PB_DIR}/${base}.pb.h)
    set(args --cpp_out=${AGENT_PB_DIR})
    set(deps ${root}/${proto})
    if(A_GRPC)
      list(APPEND outs ${AGENT_PB_DIR}/${base}.grpc.pb.cc ${AGENT_PB_DIR}/${base}.grpc.pb.h)
      list(APPEND args --grpc_out=${AGENT_PB_DIR}
           --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>)
    endif()
    if(A_VALIDATE)
      list(APPEND outs ${AGENT_PB_DIR}/${base}.pb.validate.cc ${AGENT_PB_DIR}/${base}.pb.validate.h)
      list(APPEND args --validatecpp_out=include_prefix=${AGENT_GEN_PREFIX}:${AGENT_PB_DIR}
           --plugin=protoc-gen-validatecpp=$<TARGET_FILE:protoc-gen-validatecpp>)
      list(APPEND deps protoc-gen-validatecpp)
    endif()
    # One argument holding the outputs separated by blanks (an unquoted
    # list would be split into several arguments).
    string(JOIN " " files_arg ${outs})
    add_custom_command(
      OUTPUT ${outs}
      COMMAND protobuf::protoc ${includes} ${args} ${root}/${proto}
      COMMAND ${CMAKE_COMMAND} "-DFILES=${files_arg}" "-DPREFIX=${AGENT_GEN_PREFIX}"
              -P ${CMAKE_SOURCE_DIR}/cmake/FixGeneratedCode.cmake
      DEPENDS ${deps} protobuf::protoc ${CMAKE_SOURCE_DIR}/cmake/FixGeneratedCode.cmake
      COMMENT "protoc ${proto}"
      VERBATIM)
    foreach(o IN LISTS outs)
      if(o MATCHES "\\.cc$")
        list(APPEND srcs ${o})
      endif()
      # protoc's message code gives every file the same file-scope names;
      # its gRPC stubs and our validators may share a unity source.
      if(o MATCHES "\\.pb\\.cc$" AND NOT o MATCHES "\\.grpc\\.pb\\.cc$")
        set_source_files_properties(${o} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        # protoc's message code checked for undefined behaviour is a third
        # more compile time for checks of code we do not write; its memory
        # accesses stay under AddressSanitizer, which must see every
        # inline function of the library's headers alike.
        if(AGENT_SANITIZE)
          set_source_files_properties(${o} PROPERTIES COMPILE_OPTIONS -fno-sanitize=undefined)
        endif()
      endif()
    endforeach()
  endforeach()
  add_library(${A_NAME} STATIC ${srcs})
  target_include_directories(${A_NAME} PUBLIC ${AGENT_GEN_DIR} ${CMAKE_SOURCE_DIR})
  target_compile_options(${A_NAME} PRIVATE -w)
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS} protobuf::libprotobuf)
  if(A_GRPC)
    target_link_libraries(${A_NAME} PUBLIC gRPC::grpc++)
  endif()
  if(A_VALIDATE)
    target_link_libraries(${A_NAME} PUBLIC validate_runtime)
  endif()
endfunction()
