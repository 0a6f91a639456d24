# Shared build rules: every library and test target goes through these functions so that
# warnings, sanitizers and precompiled headers are set in one place.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
if(QUILLMERE_TESTS)
  find_package(GTest REQUIRED)
endif()
if(QUILLMERE_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

option(QUILLMERE_UNITY "Unity builds: several sources of a target compiled as one" ON)
option(QUILLMERE_CCACHE "Compile through ccache when it is installed" ON)
option(QUILLMERE_PCH "Precompiled headers (only useful without unity builds)" OFF)
set(QUILLMERE_UNITY_BATCH 16 CACHE STRING "Sources per unity batch")

if(QUILLMERE_CCACHE)
  find_program(QUILLMERE_CCACHE_PROGRAM ccache)
  if(QUILLMERE_CCACHE_PROGRAM)
    set(CMAKE_C_COMPILER_LAUNCHER ${QUILLMERE_CCACHE_PROGRAM})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${QUILLMERE_CCACHE_PROGRAM})
  endif()
endif()
if(QUILLMERE_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${QUILLMERE_UNITY_BATCH})
endif()

# mold links the sanitizer test binaries several times faster than ld.bfd.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=mold" QUILLMERE_HAVE_MOLD)

add_library(quillmere-options INTERFACE)
if(QUILLMERE_HAVE_MOLD)
  target_link_options(quillmere-options INTERFACE -fuse-ld=mold)
endif()
# GCC 12 flags coroutine frames of lambdas in files a unity source includes as having no linkage.
target_compile_options(quillmere-options INTERFACE -Wall -Wextra -Wpedantic -Wno-subobject-linkage)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Once it inlines them, GCC takes Asio's coroutine-frame new and sized delete for a mismatch.
  target_compile_options(quillmere-options INTERFACE
    $<$<NOT:$<CONFIG:Debug>>:-Wno-mismatched-new-delete>)
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # At -O3, GCC 12 reports overlapping copies and unset strings inside libstdc++ that cannot
    # happen; the -O2 builds keep both checks on the same code.
    target_compile_options(quillmere-options INTERFACE
      $<$<CONFIG:Release>:-Wno-restrict -Wno-maybe-uninitialized>)
  endif()
endif()
target_compile_definitions(quillmere-options INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE)
if(QUILLMERE_WERROR)
  target_compile_options(quillmere-options INTERFACE -Werror)
  # GCC 12's optimiser reports overlapping copies, out-of-bounds copies and uninitialised
  # strings inside libstdc++'s own code that cannot happen; they stay warnings there.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(quillmere-options INTERFACE
      $<$<NOT:$<CONFIG:Debug>>:-Wno-error=restrict -Wno-error=array-bounds
      -Wno-error=maybe-uninitialized>)
  endif()
endif()
if(QUILLMERE_SANITIZE)
  # Line tables are all a sanitizer report needs; full debug info made the test build 22 GB.
  target_compile_options(quillmere-options INTERFACE -fsanitize=address,undefined
    -fno-omit-frame-pointer -fno-sanitize-recover=undefined -g1 -gz)
  # Compressed line tables keep the many statically linked test programs small on disk.
  target_link_options(quillmere-options INTERFACE -Wl,--compress-debug-sections=zlib)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC's guards around globals also wrap the static data of every undefined-behaviour check,
    # which doubled the programs and the memory each test process touches at start.
    target_compile_options(quillmere-options INTERFACE --param=asan-globals=0)
  endif()
  # Position-dependent test programs start in half the time: a PIE one applies millions of
  # relocations to the sanitizers' data at every start, and every test case is a process.
  target_link_options(quillmere-options INTERFACE -fsanitize=address,undefined -no-pie)
endif()
if(QUILLMERE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QUILLMERE_FUZZ needs clang: libFuzzer comes with it")
  endif()
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "QUILLMERE_FUZZ needs clang 16 or newer for std::expected")
  elseif(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
    # These versions compile libstdc++'s <expected> but announce an older concepts level, which
    # hides it.
    target_compile_options(quillmere-options INTERFACE -Wno-builtin-macro-redefined
      -U__cpp_concepts -D__cpp_concepts=202002L)
  endif()
  # Coverage for the fuzzer in every library; the fuzz targets alone link the fuzzer's main.
  target_compile_options(quillmere-options INTERFACE -fsanitize=fuzzer-no-link,address,undefined
    -fno-omit-frame-pointer -g1)
  target_link_options(quillmere-options INTERFACE -fsanitize=address,undefined)
endif()
target_link_libraries(quillmere-options INTERFACE Threads::Threads fmt::fmt)

set(QUILLMERE_PCH_HEADERS
  <boost/asio.hpp> <boost/asio/experimental/awaitable_operators.hpp>
  <nlohmann/json.hpp> <fmt/format.h> <expected> <string> <vector> <optional>)

# quillmere_library(NAME DEPS <targets...>)
# Sources: src/**/*.cpp; public headers: include/.
function(quillmere_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC quillmere-options ${ARG_DEPS})
    if(QUILLMERE_PCH)
      target_precompile_headers(${name} PRIVATE ${QUILLMERE_PCH_HEADERS})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE quillmere-options ${ARG_DEPS})
  endif()
endfunction()

# quillmere_tests(NAME DIR <dir> LABEL <unit|peer> [FIXTURES <f...>] [RESOURCE_LOCK <r...>]
#                 [SHARDS <n>] DEPS <targets...>)
# RESOURCE_LOCK keeps the binary's tests from running at the same time as each other (and as any
# other test holding the same lock), for tests that share one server account.
# One GoogleTest executable per directory. A unit binary runs as SHARDS (default 1) CTest tests,
# each one process running its share of the cases (NAME-0, NAME-1, ...): a sanitizer binary takes
# about a second to start, which per case cost more than most cases. Every other binary's cases
# become one CTest test each.
function(quillmere_tests name)
  cmake_parse_arguments(ARG "" "DIR;LABEL;TIMEOUT;SHARDS" "DEPS;FIXTURES;RESOURCE_LOCK" ${ARGN})
  if(NOT QUILLMERE_TESTS)
    return()
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(watchdog_source ${PROJECT_SOURCE_DIR}/tests/support/watchdog.cpp)
  # Its own object, so that its names never meet a test's in a unity batch.
  set_source_files_properties(${watchdog_source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  add_executable(${name} ${sources} ${watchdog_source})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR}
                                             ${CMAKE_CURRENT_SOURCE_DIR}/src
                                             ${PROJECT_SOURCE_DIR}/tests/support)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(QUILLMERE_PCH)
    target_precompile_headers(${name} PRIVATE ${QUILLMERE_PCH_HEADERS} <gtest/gtest.h>)
  endif()
  set(environment "QUILLMERE_SOURCE_DIR=${PROJECT_SOURCE_DIR};QUILLMERE_PEERS_DIR=${QUILLMERE_PEERS_DIR};PYTHONDONTWRITEBYTECODE=1")
  if(ARG_LABEL STREQUAL "unit" AND NOT ARG_FIXTURES AND NOT ARG_RESOURCE_LOCK)
    if(NOT ARG_SHARDS)
      set(ARG_SHARDS 1)
    endif()
    math(EXPR last "${ARG_SHARDS} - 1")
    foreach(shard RANGE ${last})
      add_test(NAME ${name}-${shard} COMMAND ${name} --gtest_brief=1)
      # No case of a shard takes minutes: one that does is named with its stacks.
      set_tests_properties(${name}-${shard} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT 1200
        ENVIRONMENT "${environment};QUILLMERE_TEST_WATCHDOG=300;GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${shard}")
    endforeach()
    return()
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT})
  # List-valued properties (two variables, several fixtures) lose their inner semicolons on the
  # way through gtest_discover_tests, so a script that CTest includes after the discovered tests
  # sets them.
  # A case that hangs is named with its stacks shortly before CTest would stop it.
  math(EXPR watchdog "${ARG_TIMEOUT} - 15")
  set(list_props "ENVIRONMENT \"${environment};QUILLMERE_TEST_WATCHDOG=${watchdog}\"")
  if(ARG_FIXTURES)
    string(APPEND list_props " FIXTURES_REQUIRED \"${ARG_FIXTURES}\"")
  endif()
  if(ARG_RESOURCE_LOCK)
    string(APPEND list_props " RESOURCE_LOCK \"${ARG_RESOURCE_LOCK}\"")
  endif()
  set(props_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_list_properties.cmake)
  file(WRITE ${props_file}
       "foreach(t IN LISTS ${name}_TESTS)\n  set_tests_properties(\"\${t}\" PROPERTIES ${list_props})\nendforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props_file})
endfunction()

# quillmere_benchmark(NAME SOURCES <files...> DEPS <targets...>): run by hand, never by CTest.
function(quillmere_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT QUILLMERE_BENCHMARKS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()
