# tavrix_export_list(<target> <map>): the shared library exports only what the linker version
# script <map> lets through (and what the sources mark visible); relinks when the map changes.
function(tavrix_export_list target map)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
  target_link_options(${target} PRIVATE -Wl,--version-script=${map})
endfunction()

# tavrix_require_export_checks(): once every folder is added. Every shared library and module
# that goes to the install folder must have its export check (tavrix_exports_test); a test
# names those that do not.
function(tavrix_require_export_checks)
  set(dirs ${CMAKE_SOURCE_DIR})
  set(unchecked)
  get_property(checked GLOBAL PROPERTY TAVRIX_EXPORT_CHECKED)
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${targets})
      get_target_property(type ${t} TYPE)
      get_target_property(out ${t} LIBRARY_OUTPUT_DIRECTORY)
      if(type MATCHES "^(SHARED|MODULE)_LIBRARY$" AND out STREQUAL "${CMAKE_BINARY_DIR}/bin"
         AND NOT t IN_LIST checked)
        list(APPEND unchecked ${t})
      endif()
    endforeach()
  endwhile()
  add_test(NAME install_folder_exports_checked
           COMMAND ${CMAKE_COMMAND} "-DUNCHECKED=${unchecked}"
                   -P ${CMAKE_SOURCE_DIR}/cmake/report_unchecked_exports.cmake)
  set_tests_properties(install_folder_exports_checked PROPERTIES LABELS unit)
endfunction()
