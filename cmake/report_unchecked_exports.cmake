# cmake -DUNCHECKED=<targets> -P report_unchecked_exports.cmake: fails naming the libraries of
# the install folder that have no export check.
if(UNCHECKED)
  string(REPLACE ";" ", " names "${UNCHECKED}")
  message(FATAL_ERROR "libraries in the install folder without an export check: ${names}")
endif()
