# The addon's module state, bridge window and its libuv adapter, and the service methods.
# Included by this folder's CMakeLists.txt (or by addon/CMakeLists.txt while it has none).
set(TAVRIX_NODE_INCLUDE_DIR /usr/include/node CACHE PATH "Node.js headers (node_api.h, uv.h)")

add_library(addon_module STATIC
  ${CMAKE_CURRENT_LIST_DIR}/av_control.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bridge_window.cpp
  ${CMAKE_CURRENT_LIST_DIR}/service_methods.cpp
  ${CMAKE_CURRENT_LIST_DIR}/uv_message_window.cpp
  ${CMAKE_SOURCE_DIR}/addon/src/module/room_methods.cpp
  ${CMAKE_SOURCE_DIR}/addon/src/module/device_info.cpp)
add_library(tavrix::addon_module ALIAS addon_module)
target_include_directories(addon_module PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_SOURCE_DIR}/addon/channels
  ${CMAKE_SOURCE_DIR}/addon/src/module ${CMAKE_SOURCE_DIR}/addon/src/channels)
# uv.h only; node's other bundled headers (OpenSSL, zlib) must not shadow the system's.
target_include_directories(addon_module SYSTEM PRIVATE ${TAVRIX_NODE_INCLUDE_DIR})
# The channel holder and the bridge window use each other.
target_link_libraries(addon_module PUBLIC tavrix::addon_core_base tavrix::platform addon_channels
  addon_services addon_local_link)

if(BUILD_TESTING)
  tavrix_gtest(addon_module_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bridge_window_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/av_control_test.cpp
            ${CMAKE_SOURCE_DIR}/addon/channels/channel_holder_test.cpp
            ${CMAKE_SOURCE_DIR}/addon/test/room_methods_test.cpp
            ${CMAKE_SOURCE_DIR}/addon/test/device_choice_test.cpp
            ${CMAKE_SOURCE_DIR}/addon/test/video_wnd_test.cpp
    LIBS tavrix::addon_module
    LABELS unit)
  # The video windows as X11 windows, under a private Xvfb.
  find_package(X11 REQUIRED)
  tavrix_gtest(addon_video_windows_test
    SOURCES ${CMAKE_SOURCE_DIR}/addon/test/video_wnd_x11_test.cpp
    LIBS tavrix::addon_module X11::X11
    LABELS integration
    ENV TAVRIX_FORCE_XVFB=1
    WRAP ${CMAKE_SOURCE_DIR}/scripts/with-display)
endif()
