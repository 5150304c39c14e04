# The device check's services: the HTTP worker and service requests, the network test and the
# system readings.
set(VANTOR_DEVCHECK_DIR ${CMAKE_SOURCE_DIR}/vantor/src/services)
add_library(vantor_devcheck STATIC
  ${VANTOR_DEVCHECK_DIR}/https_connect_manager.cpp
  ${VANTOR_DEVCHECK_DIR}/net_work_test.cpp
  ${VANTOR_DEVCHECK_DIR}/sys_info.cpp)
target_include_directories(vantor_devcheck PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vantor_devcheck PUBLIC vantor_http vantor_link_client tavrix::vantor_services
                      tavrix::platform)

if(BUILD_TESTING)
  tavrix_gtest(vantor_devcheck_test
    SOURCES ${VANTOR_DEVCHECK_DIR}/test/https_connect_manager_test.cpp
            ${VANTOR_DEVCHECK_DIR}/test/net_work_test_test.cpp
            ${VANTOR_DEVCHECK_DIR}/test/sys_info_test.cpp
    LIBS vantor_devcheck vantor_http_testing
    LABELS integration
    FIXTURES test_ca)
endif()
