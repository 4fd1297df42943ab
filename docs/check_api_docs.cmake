# The api_docs test: builds the HTML and the manual pages (warnings are
# errors, see the Doxyfiles), then checks that the status codes of the C
# header come out as a list of terms in both, one term per code of the
# runtime's zc_err_t with its value: a list that lost its structure (as a
# reflowed comment or a table the man output flattens) fails.
#   cmake -DDOXYGEN=... -DDOXYFILE=... -DDOXYFILE_MAN=... -DOUTPUT=... -DERRORS_HEADER=... -P
foreach(config ${DOXYFILE} ${DOXYFILE_MAN})
  execute_process(COMMAND ${DOXYGEN} ${config} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "doxygen ${config} failed")
  endif()
endforeach()

file(READ ${ERRORS_HEADER} errors_header)
string(REGEX MATCHALL "ZCE_[A-Z_]+ = [0-9]+" codes "${errors_header}")
list(LENGTH codes code_count)
if(code_count LESS 14)
  message(FATAL_ERROR "found only ${code_count} status codes in ${ERRORS_HEADER}")
endif()

file(READ ${OUTPUT}/html/qor__client_8h.html html)
file(READ ${OUTPUT}/man/man3/qor_client.h.3 man)
foreach(code ${codes})
  string(REGEX REPLACE " = " ";" parts "${code}")
  list(GET parts 0 name)
  list(GET parts 1 value)
  string(REGEX MATCH "<dt>${name} \\(${value}\\) *</dt>" in_html "${html}")
  string(REGEX MATCH "\n\\.IP \"\\\\fB${name} \\(${value}\\) *\\\\fP\"" in_man "${man}")
  if(NOT in_html OR NOT in_man)
    message(FATAL_ERROR "status ${name} (${value}) is not a term of the status list "
                        "(HTML: '${in_html}', man: '${in_man}')")
  endif()
endforeach()
