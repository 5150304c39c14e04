# tavrix_gtest(<name> SOURCES ... [LIBS ...] [LABELS unit|integration|e2e] [ENV k=v ...] [WRAP cmd ...]
#              [FIXTURES test_ca ...] [TIMEOUT s] [RESOURCE_LOCK name])
# A GoogleTest binary whose cases CTest discovers one by one. WRAP runs the binary through a
# helper (scripts/with-display, scripts/with-pulse) that brings up the service it needs.
function(tavrix_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;LABELS;ENV;WRAP;FIXTURES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  # Tests live beside the install folder and find its libraries there.
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
    INSTALL_RPATH "$ORIGIN;$ORIGIN/../bin")
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # The environment travels on the command line (env K=V ... [WRAP ...] binary): list-valued
  # properties do not survive test discovery whole.
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
    "/usr/bin/env;TAVRIX_SOURCE_DIR=${CMAKE_SOURCE_DIR};TAVRIX_BUILD_DIR=${CMAKE_BINARY_DIR};${T_ENV};${T_WRAP}")
  set(lock)
  if(T_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  # A WRAP helper passes a plain listing straight through and brings its service up otherwise.
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} FIXTURES_REQUIRED "${T_FIXTURES}" ${lock}
    DISCOVERY_TIMEOUT 60
    TEST_PREFIX "${name}.")
endfunction()

# tavrix_node_test(<name> FILES ... [LABELS ...] [ENV ...] [DEPENDS targets] [WRAP cmd ...])
# A `node --test` suite run against the build folder.
function(tavrix_node_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "FILES;LABELS;ENV;DEPENDS;WRAP;FIXTURES" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS integration)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  find_program(NODE_EXECUTABLE node REQUIRED)
  add_test(NAME ${name} COMMAND ${T_WRAP} ${NODE_EXECUTABLE} --test --test-concurrency=1 ${T_FILES}
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "TAVRIX_SOURCE_DIR=${CMAKE_SOURCE_DIR};TAVRIX_BUILD_DIR=${CMAKE_BINARY_DIR};${T_ENV}"
    FIXTURES_REQUIRED "${T_FIXTURES}")
endfunction()

# Test CA and a server certificate for 127.0.0.1/localhost, made once per build folder.
set(TAVRIX_TEST_CA_DIR ${CMAKE_BINARY_DIR}/test-ca)
add_test(NAME make_test_ca COMMAND ${CMAKE_SOURCE_DIR}/scripts/make-test-ca ${TAVRIX_TEST_CA_DIR})
set_tests_properties(make_test_ca PROPERTIES FIXTURES_SETUP test_ca LABELS "unit;integration;e2e")

# tavrix_benchmark(<name> SOURCES ... LIBS ...): a benchmark program in build/bench/bin, run by
# scripts/bench. It prints its own ratio against the reference it measures in the same run.
function(tavrix_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench/bin
    INSTALL_RPATH "$ORIGIN/../../bin")
endfunction()

# tavrix_exports_test(<target> <list>): the shipped library's dynamic symbol table (defined
# symbols, demangled) holds exactly the names in <list>, one a line ('#' starts a comment).
function(tavrix_exports_test target list)
  set_property(GLOBAL APPEND PROPERTY TAVRIX_EXPORT_CHECKED ${target})
  add_test(NAME ${target}_exports
           COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-exports $<TARGET_FILE:${target}> ${list})
  set_tests_properties(${target}_exports PROPERTIES LABELS unit)
endfunction()
