# Runs doxygen on the API documentation and then checks that the status-code
# table of qor_client.h rendered: one table row per status of zc_err_t (from
# the platform header), and no table text left over as literal "| |".
# Reflowed comments turn the rows into one paragraph, which doxygen accepts
# without a warning; this is what notices.
#   cmake -DDOXYGEN=... -DDOXYFILE=... -DHTML_DIR=... -DSTATUS_HEADER=... -P check_status_table.cmake
execute_process(COMMAND ${DOXYGEN} ${DOXYFILE} RESULT_VARIABLE built)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "doxygen failed (status ${built})")
endif()

file(READ ${STATUS_HEADER} header)
string(REGEX MATCHALL "ZCE_[A-Z_]+ = [0-9]+" enumerators "${header}")
if(NOT enumerators)
  message(FATAL_ERROR "no ZCE_ statuses found in ${STATUS_HEADER}")
endif()

file(READ ${HTML_DIR}/qor__client_8h.html page)
set(missing "")
foreach(enumerator IN LISTS enumerators)
  string(REGEX MATCH "^[A-Z_]+" name "${enumerator}")
  # The row's first cell holds the name alone (maybe as a link).
  if(NOT page MATCHES "<td class=\"markdownTableBody[A-Za-z]*\">(<a [^>]*>)?${name}(</a>)? *</td>")
    list(APPEND missing ${name})
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "the status table in qor_client.h lost its rows for: ${missing} "
                      "(keep one row per line, with clang-format off around the table)")
endif()
if(page MATCHES "\\| \\|")
  message(FATAL_ERROR "qor_client.h's documentation shows table text as \"| |\"")
endif()
list(LENGTH enumerators count)
message(STATUS "status table: ${count} rows")
