# HTTP request class over libcurl (OpenSSL), shared by Vantor and the addon.
pkg_check_modules(LIBCURL REQUIRED IMPORTED_TARGET libcurl)

add_library(vantor_http STATIC ${CMAKE_CURRENT_LIST_DIR}/http_request.cpp)
add_library(tavrix::vantor_http ALIAS vantor_http)
target_link_libraries(vantor_http PUBLIC PkgConfig::LIBCURL tavrix::vantor_services tavrix::platform)

# Tests: devcloud's HTTPS services as a child process, a private settings file and data folder.
add_library(vantor_http_testing STATIC ${CMAKE_CURRENT_LIST_DIR}/https_test_services.cpp)
target_link_libraries(vantor_http_testing PUBLIC vantor_http PkgConfig::JSONCPP)

if(BUILD_TESTING)
  tavrix_gtest(http_request_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_request_test.cpp
    LIBS vantor_http_testing
    LABELS integration
    FIXTURES test_ca)
endif()
