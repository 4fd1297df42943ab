# systemd unit files, installed into <prefix>/lib/systemd/system of the
# prefix given at install time (`cmake --install --prefix P` included), with
# the program paths in them pointing into that prefix.
#
#   qor_install_unit_files(FILES <unit>... PROGRAMS <target>...)
#
# In each unit, /usr/local/<dir>/<name> of every listed program becomes
# <prefix>/<dir>/<name>, <dir> the folder the program installs into
# (sbin for qord).
function(qor_install_unit_files)
  cmake_parse_arguments(PARSE_ARGV 0 _unit "" "" "FILES;PROGRAMS")
  set(_stage ${CMAKE_CURRENT_BINARY_DIR}/units)
  foreach(_file IN LISTS _unit_FILES)
    get_filename_component(_abs ${_file} ABSOLUTE)
    get_filename_component(_name ${_file} NAME)
    install(CODE "
      file(READ \"${_abs}\" _qor_unit)
      foreach(_qor_program IN ITEMS ${_unit_PROGRAMS})
        string(REPLACE \"/usr/local/${CMAKE_INSTALL_SBINDIR}/\${_qor_program}\"
               \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/\${_qor_program}\" _qor_unit \"\${_qor_unit}\")
      endforeach()
      file(WRITE \"${_stage}/${_name}\" \"\${_qor_unit}\")
      file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\"
           TYPE FILE FILES \"${_stage}/${_name}\")")
  endforeach()
endfunction()
