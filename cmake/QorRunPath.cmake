# Installed binaries and libraries find their siblings through a run path
# relative to themselves ($ORIGIN), so a tree installed into any prefix runs
# without LD_LIBRARY_PATH and stays relocatable.
#
#   qor_install_runpath(<target> <BINDIR|SBINDIR|LIBDIR>)
#
# gives <target>, installed into that GNUInstallDirs folder, a RUNPATH to
# the library folder. Built against an installed platform (QOR_PLATFORM
# system), the platform's folders follow by absolute path, the system's
# default folders excepted.
function(qor_install_runpath target dir)
  file(RELATIVE_PATH _to_libdir ${CMAKE_INSTALL_FULL_${dir}} ${CMAKE_INSTALL_FULL_LIBDIR})
  if(_to_libdir STREQUAL "")
    set(_runpath "$ORIGIN")
  else()
    set(_runpath "$ORIGIN/${_to_libdir}")
  endif()
  if(QOR_PLATFORM STREQUAL "system")
    foreach(_library IN ITEMS ${QOR_ZAVCLIENT_LIBRARY} ${QOR_EVX_LIBRARY})
      get_filename_component(_dir ${_library} DIRECTORY)
      if(NOT _dir IN_LIST CMAKE_C_IMPLICIT_LINK_DIRECTORIES AND NOT _dir IN_LIST _runpath)
        list(APPEND _runpath ${_dir})
      endif()
    endforeach()
  endif()
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${_runpath}")
endfunction()
