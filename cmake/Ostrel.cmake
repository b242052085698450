# Shared build conventions: one library per context directory (every .cpp at
# the directory's top level and in its sub-layers, tests and benches aside),
# one test binary per directory, one bench binary per directory.
include(GoogleTest)
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)
find_package(benchmark QUIET)

# Off by default: on this tree a cold ci build with the precompiled headers
# took as much user time and twice the system time (reading each target's
# header image) as without. Turn on to measure again as the tree grows.
option(OSTREL_PCH "Precompile nlohmann/json and, where used, GTK and WebKit" OFF)

# Test sources are half of a cold build's compile time, and at -O2 the
# assertion macros' expansions cost most of it. The code under test keeps the
# build type's flags; only the test files' own objects take these. The ci
# preset takes -Og rather than -O0: the linker keeps the first copy of each
# inline standard-library function it meets, the test objects' copy, so at
# -O0 the library's own string and container calls ran unoptimized too
# (three times the CPU time of an index build), for little compile time saved.
set(OSTREL_TEST_CXX_FLAGS "" CACHE STRING "Extra flags for test sources, after the build type's")
separate_arguments(OSTREL_TEST_CXX_FLAGS_LIST UNIX_COMMAND "${OSTREL_TEST_CXX_FLAGS}")

# ccache serves precompiled-header builds only when told that the header's
# macros and time stamps may be trusted; -fpch-preprocess keeps the .gch
# reference in its preprocessed output.
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache" AND OSTREL_PCH)
  set(OSTREL_CCACHE_ENV
    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime)
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env ${OSTREL_CCACHE_ENV}
    ${CMAKE_C_COMPILER_LAUNCHER})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env ${OSTREL_CCACHE_ENV}
    ${CMAKE_CXX_COMPILER_LAUNCHER})
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
endif()

# True when <source>, or a header it includes from its own directory tree,
# includes a GTK or WebKit header.
function(ostrel_uses_gtk source out)
  set(${out} FALSE PARENT_SCOPE)
  file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS lines)
    if(line MATCHES "<(gtk|webkit)/")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    if(line MATCHES "\"([^\"]+\\.hpp)\"" AND EXISTS ${PROJECT_SOURCE_DIR}/${CMAKE_MATCH_1})
      file(STRINGS ${PROJECT_SOURCE_DIR}/${CMAKE_MATCH_1} inner REGEX "^[ \t]*#[ \t]*include[ \t]*<(gtk|webkit)/")
      if(inner)
        set(${out} TRUE PARENT_SCOPE)
        return()
      endif()
    endif()
  endforeach()
endfunction()

# ostrel_precompile(<target> <sources...>): one precompiled header per target
# of three or more sources. nlohmann/json is in nearly every target; GTK and
# WebKit only where two or more of the target's sources use them, since
# loading their large header image costs a source that does not.
function(ostrel_precompile target)
  set(cpp ${ARGN})
  list(FILTER cpp INCLUDE REGEX "\\.cpp$")
  list(LENGTH cpp count)
  if(NOT OSTREL_PCH OR count LESS 3)
    return()
  endif()
  set(headers <nlohmann/json.hpp>)
  set(gtk_users 0)
  foreach(source IN LISTS cpp)
    if(EXISTS ${source})
      ostrel_uses_gtk(${source} uses)
      if(uses)
        math(EXPR gtk_users "${gtk_users} + 1")
      endif()
    endif()
  endforeach()
  if(gtk_users GREATER_EQUAL 2)
    list(APPEND headers <gtk/gtk.h> <webkit/webkit.h>)
  endif()
  target_precompile_headers(${target} PRIVATE ${headers})
  # GCC 12 loses the system-header mark of code it reads back from a
  # precompiled header, so its known false bounds reports inside libstdc++'s
  # std::string (inlined into our code) would stop the build. These four
  # middle-end warnings are the ones it raises there.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow
      -Wno-stringop-overread -Wno-restrict)
  endif()
endfunction()

function(ostrel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
    -Wnon-virtual-dtor -Wcast-align -Wunused -Woverloaded-virtual
    -Wno-missing-field-initializers)
  if(OSTREL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Library sources read the same heavy headers (the JSON library, the standard
# library, SQLite, GTK) over and over; in groups of this many each group reads
# them once. 0 compiles each source on its own.
set(OSTREL_LIBRARY_UNITY_GROUP 8 CACHE STRING "Library sources per unity group (0: off)")

# ostrel_library(<target> [SOURCES extra...] [DEPS libs...] [EXCLUDE regex]
#   [SEPARATE files...])
# SOURCES (generated in the build tree) compile on their own; SEPARATE names
# the directory's sources that compile alone rather than in a unity group.
function(ostrel_library target)
  cmake_parse_arguments(ARG "" "EXCLUDE" "SOURCES;DEPS;SEPARATE" ${ARGN})
  # Filter on paths relative to the directory, so a checkout path that
  # happens to contain "tests/" cannot empty the library.
  file(GLOB_RECURSE rel_srcs CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER rel_srcs EXCLUDE REGEX "(^|/)(tests|bench|tools|fuzz)/")
  list(TRANSFORM rel_srcs PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE srcs)
  if(ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  add_library(${target} STATIC ${srcs} ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  ostrel_warnings(${target})
  ostrel_precompile(${target} ${srcs} ${ARG_SOURCES})
  set(grouped ${srcs})
  list(SORT grouped)
  ostrel_unity_groups(${target} SIZE "${OSTREL_LIBRARY_UNITY_GROUP}"
    SEPARATE ${ARG_SEPARATE} SOURCES ${grouped})
endfunction()

# Test and bench sources spend most of their compile time reading the same
# headers (GoogleTest, the JSON library, the fixtures): compiling them in
# groups of this many reads those once per group. 0 compiles each on its own.
set(OSTREL_TEST_UNITY_GROUP 8 CACHE STRING "Test and bench sources per unity group (0: off)")

# ostrel_unity_groups(<target> [SIZE n] SEPARATE files... SOURCES files...):
# groups of SIZE (default OSTREL_TEST_UNITY_GROUP) by position in the sorted
# list. A file added or set apart shifts the files after it into new
# neighbours; a clash shows as a compile error, and the file then goes under
# SEPARATE. SEPARATE names the files (relative to the calling directory) that
# define helpers under a name another file of their group also uses; each
# compiles alone. A name SEPARATE lists that is not among SOURCES stops the
# configure, so a renamed file cannot slip into a group unnoticed.
function(ostrel_unity_groups target)
  cmake_parse_arguments(ARG "" "SIZE" "SEPARATE;SOURCES" ${ARGN})
  if(NOT DEFINED ARG_SIZE)
    set(ARG_SIZE "${OSTREL_TEST_UNITY_GROUP}")
  endif()
  set(names)
  foreach(source IN LISTS ARG_SOURCES)
    file(RELATIVE_PATH name ${CMAKE_CURRENT_SOURCE_DIR} ${source})
    list(APPEND names ${name})
  endforeach()
  foreach(name IN LISTS ARG_SEPARATE)
    if(NOT name IN_LIST names)
      message(FATAL_ERROR "${target}: SEPARATE names ${name}, which is not one of its sources")
    endif()
  endforeach()
  if(NOT ARG_SIZE)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  set(index 0)
  foreach(source IN LISTS ARG_SOURCES)
    file(RELATIVE_PATH name ${CMAKE_CURRENT_SOURCE_DIR} ${source})
    if(NOT name IN_LIST ARG_SEPARATE)
      math(EXPR group "${index} / ${ARG_SIZE}")
      set_property(SOURCE ${source} TARGET_DIRECTORY ${target} PROPERTY UNITY_GROUP ${target}_${group})
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
endfunction()

# A type from a test file's anonymous namespace inside a header's template is
# fine in a unity group: each file's names stay its own.
function(ostrel_test_unity_warnings target)
  if(OSTREL_TEST_UNITY_GROUP)
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# ostrel_tests(<target> DEPS libs... [ENVIRONMENT k=v...] [WRAPPER cmd...]
#   [EACH | EACH_SUITE] [SEPARATE files...])
# WRAPPER runs the whole binary under a command (xvfb-run, dbus-run-session).
# EACH, with WRAPPER: one CTest entry per test, each under a wrapper of its
# own, so the slow window tests spread over the jobs instead of queueing in
# one binary. The tests are read from the TEST/TEST_F lines of the sources.
# EACH_SUITE: one entry per test suite (<target>.<Suite>), where starting a
# wrapper for every short test would cost more than it spreads.
# SEPARATE: test files compiled alone rather than in a unity group.
# SUITE_ENTRIES, without WRAPPER: the suites named run as one entry each
# (<target>.<Suite>), so their tests share the expensive set-up a suite
# builds once per process; the binary's other tests are discovered one by one.
function(ostrel_tests target)
  cmake_parse_arguments(ARG "EACH;EACH_SUITE" ""
    "DEPS;ENVIRONMENT;WRAPPER;SOURCES;SEPARATE;SUITE_ENTRIES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT srcs AND NOT ARG_SOURCES)
    return()
  endif()
  add_executable(${target} ${srcs} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    OSTREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" OSTREL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_compile_options(${target} PRIVATE ${OSTREL_TEST_CXX_FLAGS_LIST})
  ostrel_warnings(${target})
  ostrel_precompile(${target} ${srcs} ${ARG_SOURCES})
  set(grouped ${srcs} ${ARG_SOURCES})
  list(FILTER grouped INCLUDE REGEX "\\.cpp$")
  list(SORT grouped)
  ostrel_unity_groups(${target} SEPARATE ${ARG_SEPARATE} SOURCES ${grouped})
  ostrel_test_unity_warnings(${target})
  if(ARG_WRAPPER AND ARG_EACH)
    ostrel_wrapped_tests_each(${target} "${ARG_WRAPPER}" "${ARG_ENVIRONMENT}" SOURCES ${grouped})
  elseif(ARG_WRAPPER AND ARG_EACH_SUITE)
    ostrel_wrapped_tests_each(${target} "${ARG_WRAPPER}" "${ARG_ENVIRONMENT}" BY_SUITE
      SOURCES ${grouped})
  elseif(ARG_WRAPPER)
    add_test(NAME ${target} COMMAND ${ARG_WRAPPER} $<TARGET_FILE:${target}>)
    # A private display and session bus of its own; the program, its web
    # process and the X server keep about two cores busy.
    set_tests_properties(${target} PROPERTIES PROCESSORS 2)
    if(ARG_ENVIRONMENT)
      set_tests_properties(${target} PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
    endif()
  else()
    set(filter "")
    foreach(suite IN LISTS ARG_SUITE_ENTRIES)
      add_test(NAME ${target}.${suite} COMMAND ${target} --gtest_filter=${suite}.*)
      if(ARG_ENVIRONMENT)
        set_tests_properties(${target}.${suite} PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
      endif()
      string(APPEND filter ":${suite}.*")
    endforeach()
    if(filter)
      string(SUBSTRING "${filter}" 1 -1 filter)
      set(filter TEST_FILTER "-${filter}")
    endif()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 ${filter}
      PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
endfunction()

# One entry per TEST/TEST_F of the sources, named Suite.Name as discovered
# tests are (a macro call clang-format wrapped over two lines included); with
# BY_SUITE one per suite, named <target>.<Suite>. SUITES keeps only the
# suites named; PREFIX goes before each name (an entry beside the binary's
# discovered tests of the same names). A source change reconfigures, so a
# new test gets its entry.
function(ostrel_wrapped_tests_each target wrapper environment)
  cmake_parse_arguments(ARG "BY_SUITE" "PREFIX" "SUITES;SOURCES" ${ARGN})
  set(pattern "\n[ \t]*TEST(_F)?\\([ \t\n]*([A-Za-z0-9_]+),[ \t\n]*([A-Za-z0-9_]+)[ \t\n]*\\)")
  set(names "")
  foreach(source IN LISTS ARG_SOURCES)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
    file(READ ${source} text)
    string(REGEX MATCHALL "${pattern}" calls "\n${text}")
    foreach(call IN LISTS calls)
      string(REGEX REPLACE "${pattern}" "\\2" suite "${call}")
      if(ARG_SUITES AND NOT suite IN_LIST ARG_SUITES)
        continue()
      endif()
      if(ARG_BY_SUITE)
        list(APPEND names "${suite}")
      else()
        string(REGEX REPLACE "${pattern}" "\\2.\\3" name "${call}")
        list(APPEND names "${name}")
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES names)
  foreach(name IN LISTS names)
    if(ARG_BY_SUITE)
      set(entry ${target}.${name})
      set(filter "${name}.*")
    else()
      set(entry ${ARG_PREFIX}${name})
      set(filter ${name})
    endif()
    add_test(NAME ${entry} COMMAND ${wrapper} $<TARGET_FILE:${target}> --gtest_filter=${filter})
    set_tests_properties(${entry} PROPERTIES PROCESSORS 2)
    if(environment)
      set_tests_properties(${entry} PROPERTIES ENVIRONMENT "${environment}")
    endif()
  endforeach()
endfunction()

# ostrel_bench(<target> DEPS libs... [SEPARATE files...])
function(ostrel_bench target)
  cmake_parse_arguments(ARG "" "" "DEPS;SEPARATE" ${ARGN})
  if(NOT OSTREL_BENCHMARKS OR NOT benchmark_FOUND)
    return()
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${target} ${srcs})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  ostrel_warnings(${target})
  ostrel_precompile(${target} ${srcs})
  ostrel_unity_groups(${target} SEPARATE ${ARG_SEPARATE} SOURCES ${srcs})
  ostrel_test_unity_warnings(${target})
endfunction()
