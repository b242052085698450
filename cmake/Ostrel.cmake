# Shared build conventions: one library per context directory (every .cpp at
# the directory's top level and in its sub-layers, tests and benches aside),
# one test binary per directory, one bench binary per directory.
include(GoogleTest)
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)
find_package(benchmark QUIET)

function(ostrel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
    -Wnon-virtual-dtor -Wcast-align -Wunused -Woverloaded-virtual
    -Wno-missing-field-initializers)
  if(OSTREL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# ostrel_library(<target> [SOURCES extra...] [DEPS libs...] [EXCLUDE regex])
function(ostrel_library target)
  cmake_parse_arguments(ARG "" "EXCLUDE" "SOURCES;DEPS" ${ARGN})
  # Filter on paths relative to the directory, so a checkout path that
  # happens to contain "tests/" cannot empty the library.
  file(GLOB_RECURSE rel_srcs CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER rel_srcs EXCLUDE REGEX "(^|/)(tests|bench|tools)/")
  list(TRANSFORM rel_srcs PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE srcs)
  if(ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  add_library(${target} STATIC ${srcs} ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  ostrel_warnings(${target})
endfunction()

# ostrel_tests(<target> DEPS libs... [ENVIRONMENT k=v...] [WRAPPER cmd...])
# WRAPPER runs the whole binary under a command (xvfb-run, dbus-run-session).
function(ostrel_tests target)
  cmake_parse_arguments(ARG "" "" "DEPS;ENVIRONMENT;WRAPPER;SOURCES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT srcs AND NOT ARG_SOURCES)
    return()
  endif()
  add_executable(${target} ${srcs} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    OSTREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" OSTREL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  ostrel_warnings(${target})
  if(ARG_WRAPPER)
    add_test(NAME ${target} COMMAND ${ARG_WRAPPER} $<TARGET_FILE:${target}>)
    if(ARG_ENVIRONMENT)
      set_tests_properties(${target} PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
    endif()
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
endfunction()

# ostrel_bench(<target> DEPS libs...)
function(ostrel_bench target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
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
endfunction()
