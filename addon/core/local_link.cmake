# The addon's end of the local link: the server, its handler of Vantor's messages and the
# launcher that keeps Vantor running.
add_library(addon_local_link STATIC
  ${CMAKE_CURRENT_LIST_DIR}/local_link_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/local_link_messages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/local_link_service.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vantor_launcher.cpp)
target_link_libraries(addon_local_link PUBLIC vantor_link_frame tavrix::addon_core_base tavrix::platform)

if(BUILD_TESTING)
  # A stand-in Vantor for the launcher: records its start and waits to be ended.
  add_executable(link_test_vantor ${CMAKE_CURRENT_LIST_DIR}/link_test_vantor.cpp)
  set_target_properties(link_test_vantor PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  tavrix_gtest(addon_local_link_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/local_link_server_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/local_link_messages_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/vantor_launcher_test.cpp
    LIBS addon_local_link vantor_link_client
    LABELS integration)
  target_compile_definitions(addon_local_link_test PRIVATE
    LINK_TEST_SETTINGS="${CMAKE_SOURCE_DIR}/vantor/services/link_test_settings.json"
    LINK_TEST_APPDATA="${CMAKE_BINARY_DIR}/test-data/addon_local_link_test"
    LINK_TEST_VANTOR="$<TARGET_FILE:link_test_vantor>")
  add_dependencies(addon_local_link_test link_test_vantor)
endif()

# The server with the real Vantor program (a Qt program, so not in the sanitizer builds).
if(BUILD_TESTING AND NOT SANITIZE AND EXISTS ${CMAKE_SOURCE_DIR}/vantor/CMakeLists.txt)
  tavrix_gtest(local_link_e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/local_link_e2e_test.cpp
    LIBS addon_local_link
    LABELS e2e)
  target_compile_definitions(local_link_e2e_test PRIVATE
    LINK_TEST_VANTOR_PROGRAM="${CMAKE_BINARY_DIR}/bin/Vantor")
  add_dependencies(local_link_e2e_test Vantor)
endif()

# The fuzz target runs for a minute in the sanitizer build only (it builds itself with clang).
if(BUILD_TESTING AND SANITIZE MATCHES "address")
  add_test(NAME local_link_fuzz
           COMMAND ${CMAKE_SOURCE_DIR}/scripts/fuzz-local-link ${CMAKE_BINARY_DIR}/fuzz-local-link)
  set_tests_properties(local_link_fuzz PROPERTIES LABELS integration TIMEOUT 900 SKIP_RETURN_CODE 77)
endif()
