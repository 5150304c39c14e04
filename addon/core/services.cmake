# The addon's services: HTTP task queue, core configuration, analytics, crash-dump upload,
# crash filter and crash guards.
find_package(X11 REQUIRED)
set(_svc ${CMAKE_CURRENT_LIST_DIR})
add_library(addon_services STATIC
  ${_svc}/http_task_queue.cpp
  ${_svc}/core_configure.cpp
  ${_svc}/buried_point.cpp
  ${_svc}/upload_dmp_file.cpp
  ${_svc}/crash_guard.cpp)
add_library(tavrix::addon_services ALIAS addon_services)
target_link_libraries(addon_services PUBLIC tavrix::addon_core_base tavrix::vantor_http
  tavrix::platform PRIVATE X11::X11)

if(BUILD_TESTING)
  tavrix_gtest(addon_services_test
    SOURCES ${_svc}/http_task_queue_test.cpp ${_svc}/core_configure_test.cpp
            ${_svc}/buried_point_test.cpp ${_svc}/upload_dmp_file_test.cpp
            ${_svc}/crash_guard_test.cpp ${_svc}/data_folder_test.cpp
    LIBS addon_services vantor_http_testing
    LABELS integration
    FIXTURES test_ca)
  # A process that installs the crash filter and then crashes.
  add_executable(addon_crash_child ${_svc}/crash_child.cpp)
  target_link_libraries(addon_crash_child PRIVATE addon_services)
  set_target_properties(addon_crash_child PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_dependencies(addon_services_test addon_crash_child)
endif()

if(BUILD_TESTING AND TARGET addon_module)
  tavrix_gtest(addon_services_wiring_test
    SOURCES ${_svc}/services_wiring_test.cpp
    LIBS tavrix::addon_module vantor_http_testing
    LABELS integration
    FIXTURES test_ca)
endif()
