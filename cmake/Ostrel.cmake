# Precompiled headers (OSTREL_PCH). Every TU of ours parses much of the standard library
# (<memory> alone brings <ostream>) and fmt, and every test TU GoogleTest on top: each is
# parsed once per build instead. Only headers we never edit go in, so a change to our own
# headers does not rebuild them. The libraries share one header, the test suites and
# benchmarks another: each is built once, by a small target of its own, and reused.
# clang accepts a header built with fewer macros than the TU that uses it, but not one built
# with other sanitizer coverage or code model, which is why the libraries (position-independent
# code), the libraries with fuzzer coverage (OSTREL_FUZZ_TARGETS) and the programs
# (position-independent executables) have a header each. A target whose packages' flags add -pthread (libsecret,
# GTK) cannot use them: it sets DISABLE_PRECOMPILE_HEADERS.
set(OSTREL_PCH_STD
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <expected> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <set> <span> <string> <string_view>
  <unordered_map> <utility> <variant> <vector> <fmt/format.h>)
set(OSTREL_PCH_TESTS ${OSTREL_PCH_STD} <fstream> <sstream> <thread> <gtest/gtest.h> <gmock/gmock.h>)

# ostrel_precompile(<target> LIBRARY|TESTS|PROGRAM)
# Gives <target> the shared precompiled header of its kind, when OSTREL_PCH is on.
function(ostrel_precompile target kind)
  if(NOT OSTREL_PCH)
    return()
  endif()
  if(kind STREQUAL "LIBRARY" AND target IN_LIST OSTREL_FUZZED_LIBRARIES)
    # Built with the fuzzer's coverage, as its users.
    set(donor ostrel-pch-library-fuzzed)
    set(headers ${OSTREL_PCH_STD})
  elseif(kind STREQUAL "LIBRARY")
    set(donor ostrel-pch-library)
    set(headers ${OSTREL_PCH_STD})
  elseif(kind STREQUAL "TESTS")
    set(donor ostrel-pch-tests)
    set(headers ${OSTREL_PCH_TESTS})
  elseif(TARGET ostrel-pch-tests AND NOT OSTREL_TESTS_UNOPTIMIZED)
    # Programs without GoogleTest share the test suites' header when there is one (and is built
    # with the same optimisation: GCC takes a header only with the options it was built with).
    set(donor ostrel-pch-tests)
  else()
    set(donor ostrel-pch-program)
    set(headers ${OSTREL_PCH_STD})
  endif()
  if(NOT TARGET ${donor})
    set(source "${PROJECT_BINARY_DIR}/${donor}.cpp")
    set(content "// builds the shared precompiled header\n")
    if(NOT kind STREQUAL "LIBRARY")
      string(APPEND content "int main() { return 0; }\n")
    endif()
    file(CONFIGURE OUTPUT "${source}" CONTENT "${content}")
    # The donor is of the kind of its users: a static library for the libraries (the fuzzer
    # coverage goes by target type), a program for the programs (built as position-independent
    # executables). Its users depend on it, so it is built, as an empty library or program.
    if(kind STREQUAL "LIBRARY")
      add_library(${donor} STATIC "${source}")
      if(donor STREQUAL "ostrel-pch-library-fuzzed")
        set_property(TARGET ${donor} PROPERTY OSTREL_FUZZ_COVERAGE ON)
      endif()
    else()
      add_executable(${donor} "${source}")
    endif()
    target_link_libraries(${donor} PRIVATE fmt::fmt Threads::Threads)
    if(kind STREQUAL "TESTS")
      target_link_libraries(${donor} PRIVATE GTest::gtest GTest::gmock)
    endif()
    target_precompile_headers(${donor} PRIVATE ${headers})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      # No time stamps of the headers inside the .pch.
      target_compile_options(${donor} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
    endif()
    # A digest of the header's input beside it, which ccache hashes instead of the header
    # itself, which names the folder it was built in.
    set_target_properties(${donor} PROPERTIES CXX_COMPILER_LAUNCHER
      "bash;${PROJECT_SOURCE_DIR}/cmake/pch-sum.sh;${PROJECT_SOURCE_DIR};${PROJECT_BINARY_DIR};${CMAKE_CXX_COMPILER_LAUNCHER}")
  endif()
  target_precompile_headers(${target} REUSE_FROM ${donor})
endfunction()

# ostrel_component(<name> [DEPS <targets>...] [PRIVATE_DEPS <targets>...] [TEST_DEPS <targets>...])
# Builds components/<name>/src/*.cpp into a static library with the public headers of
# include/, and components/<name>/tests/*.cpp into one GoogleTest binary <name>-tests.
# DEPS are what the public headers need; PRIVATE_DEPS what only the sources use.
function(ostrel_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  if(NOT sources)
    set(sources "${CMAKE_CURRENT_BINARY_DIR}/${name}-empty.cpp")
    file(CONFIGURE OUTPUT "${sources}" CONTENT "// no sources yet\n")
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
                                     PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  ostrel_precompile(${name} LIBRARY)
  ostrel_component_tests(${name} ${ARG_TEST_DEPS})
endfunction()

# ostrel_path_definitions(<target> <NAME> <value> [<NAME> <value>...])
# Absolute paths of this checkout or build (generator expressions allowed), read as the macros
# of ostrel_build_paths.hpp: each OSTREL_<X> stands for the symbol ostrel_path_<x>, defined in
# one source written into the target's binary folder. The compiler cache does not rewrite
# paths inside -D values, so as definitions they would make every source that names them miss
# the cache in each new clone; this way only that small source does.
function(ostrel_path_definitions target)
  set(content "// Written by CMake (ostrel_path_definitions): the paths of this build.\n")
  set(pairs "${ARGN}")  # quoted: an empty value stays
  list(LENGTH pairs count)
  math(EXPR odd "${count} % 2")
  if(count EQUAL 0 OR odd)
    message(FATAL_ERROR "ostrel_path_definitions(${target}): give names and values in pairs")
  endif()
  while(pairs)
    list(POP_FRONT pairs name value)
    if(NOT name MATCHES "^OSTREL_[A-Z0-9_]+$")
      message(FATAL_ERROR "ostrel_path_definitions(${target}): '${name}' is no OSTREL_ name")
    endif()
    string(REGEX REPLACE "^OSTREL_" "ostrel_path_" symbol "${name}")
    string(TOLOWER "${symbol}" symbol)
    # A raw string: a path needs no escaping.
    string(APPEND content "extern \"C\" const char ${symbol}[] = R\"ostrel_path(${value})ostrel_path\";\n")
  endwhile()
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(source "${binary_dir}/${target}-paths.cpp")
  file(GENERATE OUTPUT "${source}" CONTENT "${content}")
  # It needs no precompiled header, and is compiled alone: in a unity batch it would make the
  # batch's text differ in every clone.
  set_source_files_properties("${source}" PROPERTIES GENERATED TRUE SKIP_PRECOMPILE_HEADERS ON
                                                     SKIP_UNITY_BUILD_INCLUSION ON)
  target_sources(${target} PRIVATE "${source}")
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/cmake/include")
endfunction()

# ostrel_component_tests(<name> <test deps>...)
# The GoogleTest binary <name>-tests of components/<name>/tests/*.cpp, linked to <name>.
function(ostrel_component_tests name)
  set(ARG_TEST_DEPS ${ARGN})
  if(OSTREL_TESTS AND NOT OSTREL_FUZZ)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
    if(tests)
      add_executable(${name}-tests ${tests})
      target_include_directories(${name}-tests PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src"
                                                       "${CMAKE_CURRENT_SOURCE_DIR}/tests")
      target_link_libraries(${name}-tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
      ostrel_path_definitions(${name}-tests OSTREL_SOURCE_DIR "${PROJECT_SOURCE_DIR}"
                                            OSTREL_TEST_DATA_DIR "${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
      ostrel_precompile(${name}-tests TESTS)
      ostrel_test_suites(${name}-tests TIMEOUT 600)
    endif()
  endif()
endfunction()

# ostrel_test_suites(<target> TIMEOUT <seconds>)
# Registers the GoogleTest program <target> with CTest, one test for each of its suites, each
# run in a process of its own (named <target>:<suite>). The suites are listed again each time
# the program is linked. A suite's cases share their process: a process a case costs about
# as much again as the case itself under the sanitizers.
function(ostrel_test_suites target)
  cmake_parse_arguments(ARG "" "TIMEOUT" "" ${ARGN})
  set(ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${target}-suites.cmake")
  add_custom_command(TARGET ${target} POST_BUILD
                     COMMAND "${CMAKE_COMMAND}" -D "program=$<TARGET_FILE:${target}>" -D "name=${target}"
                             -D "out=${ctest_file}" -D "dir=${CMAKE_CURRENT_BINARY_DIR}" -D "timeout=${ARG_TIMEOUT}"
                             -D "costs=${PROJECT_SOURCE_DIR}/cmake/test-costs.txt"
                             -P "${PROJECT_SOURCE_DIR}/cmake/list-test-suites.cmake"
                     BYPRODUCTS "${ctest_file}"
                     VERBATIM)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${ctest_file}")
endfunction()

# ostrel_new_database_schema(<target> <namespace>)
# Gives <target> <namespace>::kNewDatabaseSchema, the script that builds a new database file's
# final schema (core and sync migrations) in one step, written at build time.
function(ostrel_new_database_schema target namespace)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}-database-schema.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ostrel-mcp-write-ephemeral-schema "${out}" "${namespace}" kNewDatabaseSchema
    DEPENDS ostrel-mcp-write-ephemeral-schema
    COMMENT "Writing the new database's schema for ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
