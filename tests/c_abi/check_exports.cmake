# Checks the dynamic symbol table of the shared library against the public
# header, both ways: every defined symbol is one of the header's functions,
# and every function the header declares is exported.
#   cmake -DNM=... -DLIBRARY=... -DHEADER=... -P check_exports.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var NM LIBRARY HEADER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} not set")
  endif()
endforeach()

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE nm_output RESULT_VARIABLE nm_result ERROR_VARIABLE nm_error)
if(NOT nm_result EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}: ${nm_error}")
endif()

file(READ ${HEADER} header_text)
string(REGEX MATCHALL "HALVORA_QUIC_API[^;(#]*[ *](halvora_quic_[a-z0-9_]+)\\(" declarations "${header_text}")
set(declared "")
foreach(declaration ${declarations})
  string(REGEX REPLACE ".*[ *](halvora_quic_[a-z0-9_]+)\\($" "\\1" name "${declaration}")
  list(APPEND declared ${name})
endforeach()
list(LENGTH declared declared_count)
if(declared_count EQUAL 0)
  message(FATAL_ERROR "no function declarations found in ${HEADER}")
endif()
# A declaration the pattern above misreads would drop out of both lists
# unnoticed, so every use of the export macro outside its own definitions
# must have given one name.
string(REGEX MATCHALL "\nHALVORA_QUIC_API " uses "${header_text}")
list(LENGTH uses use_count)
if(NOT use_count EQUAL declared_count)
  message(FATAL_ERROR "${use_count} declarations marked HALVORA_QUIC_API, but ${declared_count} function names read")
endif()

string(REPLACE "\n" ";" lines "${nm_output}")
set(exported "")
set(failed FALSE)
foreach(line ${lines})
  # "<address> <type> <name>[@@version]"
  if(NOT line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) ([^ @]+)")
    continue()
  endif()
  set(type ${CMAKE_MATCH_1})
  set(name ${CMAKE_MATCH_2})
  # The version-definition symbol names a version node, not code or data.
  if(type STREQUAL "A")
    continue()
  endif()
  if(NOT name MATCHES "^halvora_quic_")
    message(SEND_ERROR "exported symbol without the halvora_quic_ prefix: ${name}")
    set(failed TRUE)
  elseif(NOT name IN_LIST declared)
    message(SEND_ERROR "exported symbol not declared in the header: ${name}")
    set(failed TRUE)
  endif()
  list(APPEND exported ${name})
endforeach()

foreach(name ${declared})
  if(NOT name IN_LIST exported)
    message(SEND_ERROR "declared in the header but not exported: ${name}")
    set(failed TRUE)
  endif()
endforeach()

list(LENGTH exported exported_count)
if(failed)
  message(FATAL_ERROR "export check failed")
endif()
message(STATUS "${exported_count} exported symbols, the ${declared_count} functions of the header")
