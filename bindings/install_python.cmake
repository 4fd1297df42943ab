# Installs the package qor (run by `cmake --install`; _python, _source, _scratch and
# _library are set by the caller). The package finds the installed library
# through qor/_installed.py.
execute_process(COMMAND "${_python}" -c "import sys; print('%d.%d' % sys.version_info[:2])"
                OUTPUT_VARIABLE _version OUTPUT_STRIP_TRAILING_WHITESPACE)
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(_site "${CMAKE_INSTALL_PREFIX}/lib/python3/dist-packages")
else()
  set(_site "${CMAKE_INSTALL_PREFIX}/lib/python${_version}/dist-packages")
endif()
file(INSTALL "${_source}" DESTINATION "${_site}" PATTERN "__pycache__" EXCLUDE
     PATTERN "_installed.py" EXCLUDE)
set(_generated "${_scratch}/qor_installed.py")
file(WRITE "${_generated}" "# Written by the install step: where libqor_client.so.1 was installed.\nLIBRARY = \"${_library}\"\n")
file(INSTALL "${_generated}" DESTINATION "${_site}/qor" RENAME "_installed.py")
