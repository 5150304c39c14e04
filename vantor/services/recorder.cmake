# The capture-device lists and the recorder binding.
pkg_check_modules(LIBPULSE REQUIRED IMPORTED_TARGET libpulse)
target_sources(vantor_services PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/capture_devices.cpp
  ${CMAKE_CURRENT_LIST_DIR}/media_manager.cpp)
target_include_directories(vantor_services PRIVATE ${CMAKE_SOURCE_DIR}/recorder/include)
target_link_libraries(vantor_services PUBLIC PkgConfig::LIBPULSE ${CMAKE_DL_LIBS})

if(BUILD_TESTING)
  # A stand-in plug-in that records what it was asked and answers a chosen code.
  add_library(fake_clipwell SHARED ${CMAKE_CURRENT_LIST_DIR}/test/fake_clipwell.cpp)
  target_include_directories(fake_clipwell PRIVATE ${CMAKE_SOURCE_DIR}/recorder/include)
  set_target_properties(fake_clipwell PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  tavrix_gtest(recorder_binding_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test/media_manager_test.cpp
    LIBS tavrix::vantor_services ${CMAKE_DL_LIBS}
    LABELS integration
    WRAP env PULSE_SOURCE_DESC=内置麦克风 ${CMAKE_SOURCE_DIR}/scripts/with-pulse)
  add_dependencies(recorder_binding_test fake_clipwell)
  target_compile_definitions(recorder_binding_test PRIVATE
    FAKE_CLIPWELL_PATH="$<TARGET_FILE:fake_clipwell>")
endif()
