# The local link: the frame and socket helpers shared with the addon's server, Vantor's client
# and the link-message and reply parsers.
add_library(vantor_link_frame STATIC ${CMAKE_CURRENT_LIST_DIR}/link_frame.cpp)
target_include_directories(vantor_link_frame PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vantor_link_frame PUBLIC tavrix::platform Threads::Threads)

add_library(vantor_link_client STATIC
  ${CMAKE_CURRENT_LIST_DIR}/iocp_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/link_messages.cpp)
target_link_libraries(vantor_link_client PUBLIC vantor_link_frame tavrix::vantor_services tavrix::platform)

if(BUILD_TESTING)
  tavrix_gtest(vantor_link_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/link_frame_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/link_messages_test.cpp
    LIBS vantor_link_client
    LABELS unit)
  tavrix_gtest(vantor_link_client_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/iocp_client_test.cpp
    LIBS vantor_link_client
    LABELS integration)
  # The tests set their environment themselves (see link_test_util.h).
  foreach(t vantor_link_test vantor_link_client_test)
    target_compile_definitions(${t} PRIVATE
      LINK_TEST_SETTINGS="${CMAKE_CURRENT_LIST_DIR}/link_test_settings.json"
      LINK_TEST_APPDATA="${CMAKE_BINARY_DIR}/test-data/${t}")
  endforeach()
endif()
