# A build folder that runs only some labels (the sanitizer stage of scripts/test) builds and
# registers only the GoogleTest programs that carry one of them; empty means every test.
set(TAVRIX_TEST_LABELS "" CACHE STRING "Labels of the tests to build and register (empty: all)")
function(tavrix_test_wanted out)
  set(wanted FALSE)
  if(NOT TAVRIX_TEST_LABELS)
    set(wanted TRUE)
  endif()
  foreach(label IN LISTS ARGN)
    if(label IN_LIST TAVRIX_TEST_LABELS)
      set(wanted TRUE)
    endif()
  endforeach()
  set(${out} ${wanted} PARENT_SCOPE)
endfunction()

# Test programs are built for quick compiling in the optimised configurations (the code under test
# keeps its flags): -Og, and line tables only, which is what a failure's backtrace reads; all with
# -pthread, which some of their libraries bring anyway: a precompiled header serves only sources
# compiled with its flags, so its hosts use the same.
set(TAVRIX_GTEST_OPTIONS $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-Og>
    $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-g1> -pthread)
# GoogleTest and the standard headers most tests use, compiled once per build folder instead of in
# every test source (a test whose flags differ parses the headers as usual).
set(TAVRIX_GTEST_PCH_HEADERS <gtest/gtest.h>
  <algorithm> <atomic> <chrono> <condition_variable> <cstdlib> <cstring> <filesystem>
  <fstream> <functional> <future> <memory> <mutex> <sstream> <string> <thread> <vector>)
if(BUILD_TESTING)
  add_executable(tavrix_gtest_pch EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/gtest_pch_host.cpp)
  target_link_libraries(tavrix_gtest_pch PRIVATE GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_options(tavrix_gtest_pch PRIVATE ${TAVRIX_GTEST_OPTIONS})
  target_precompile_headers(tavrix_gtest_pch PRIVATE ${TAVRIX_GTEST_PCH_HEADERS})
  set_target_properties(tavrix_gtest_pch PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/CMakeFiles)
endif()

# The same with the Qt Widgets headers, for the tests on Qt (made where Qt was found).
macro(tavrix_gtest_qt_pch)
  if(NOT TARGET tavrix_gtest_qt_pch)
    find_package(Qt6 REQUIRED COMPONENTS Widgets)
    add_executable(tavrix_gtest_qt_pch EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/cmake/gtest_pch_host.cpp)
    target_link_libraries(tavrix_gtest_qt_pch PRIVATE Qt6::Widgets GTest::gtest GTest::gtest_main
                          Threads::Threads)
    target_compile_options(tavrix_gtest_qt_pch PRIVATE ${TAVRIX_GTEST_OPTIONS})
    target_precompile_headers(tavrix_gtest_qt_pch PRIVATE ${TAVRIX_GTEST_PCH_HEADERS}
      <QApplication> <QComboBox> <QImage> <QLabel> <QMessageBox> <QPainter> <QPixmap> <QPointer>
      <QTimer> <QWidget>)
    set_target_properties(tavrix_gtest_qt_pch PROPERTIES
      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/CMakeFiles)
  endif()
endmacro()

# tavrix_gtest(<name> SOURCES ... [LIBS ...] [LABELS unit|integration|e2e] [ENV k=v ...] [WRAP cmd ...]
#              [FIXTURES test_ca ...] [TIMEOUT s] [RESOURCE_LOCK name])
# A GoogleTest binary whose cases CTest discovers one by one. WRAP runs the binary through a
# helper (scripts/with-display, scripts/with-pulse) that brings up the service it needs.
function(tavrix_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;LABELS;ENV;WRAP;FIXTURES" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  tavrix_test_wanted(wanted ${T_LABELS})
  if(wanted)
    add_executable(${name} ${T_SOURCES})
  else()
    # Still a target (the lines after a test's definition set its properties), built on request.
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_options(${name} PRIVATE ${TAVRIX_GTEST_OPTIONS})
  # Qt's targets add -fPIC, which a header precompiled without it cannot serve.
  if(T_LIBS MATCHES "Qt6::")
    tavrix_gtest_qt_pch()
    target_precompile_headers(${name} REUSE_FROM tavrix_gtest_qt_pch)
  else()
    target_precompile_headers(${name} REUSE_FROM tavrix_gtest_pch)
  endif()
  if(NOT wanted)
    return()
  endif()
  # Tests live beside the install folder and find its libraries there.
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
    INSTALL_RPATH "$ORIGIN;$ORIGIN/../bin")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # The environment travels on the command line (env K=V ... [WRAP ...] binary): list-valued
  # properties do not survive test discovery whole.
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
    "/usr/bin/env;TAVRIX_SOURCE_DIR=${CMAKE_SOURCE_DIR};TAVRIX_BUILD_DIR=${CMAKE_BINARY_DIR};${T_ENV};${T_WRAP}")
  set(lock)
  if(T_RESOURCE_LOCK)
    # Tests sharing a lock run one after another: started first, they do not end a stage alone.
    set(lock RESOURCE_LOCK ${T_RESOURCE_LOCK} COST 100)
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

# The program that runs a test with a name server that never answers (target silent_dns in
# testing/): a test's WRAP, with add_dependencies(<test> silent_dns).
set(TAVRIX_SILENT_DNS ${CMAKE_BINARY_DIR}/tests/silent_dns)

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
