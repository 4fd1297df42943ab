# Installed binaries and libraries find their siblings through a run path
# relative to themselves ($ORIGIN), so a tree installed into any prefix runs
# without LD_LIBRARY_PATH and stays relocatable.
#
#   qor_install_runpath(<target> <BINDIR|SBINDIR|LIBDIR>)
#
# gives <target>, installed into that GNUInstallDirs folder, a RUNPATH to
# the library folder. Libraries a target links from outside the build tree
# (a platform installed in its own prefix) are added by absolute path, the
# system's default folders excepted.
function(qor_install_runpath target dir)
  file(RELATIVE_PATH _to_libdir ${CMAKE_INSTALL_FULL_${dir}} ${CMAKE_INSTALL_FULL_LIBDIR})
  if(_to_libdir STREQUAL "")
    set(_runpath "$ORIGIN")
  else()
    set(_runpath "$ORIGIN/${_to_libdir}")
  endif()
  set_target_properties(${target} PROPERTIES
    INSTALL_RPATH "${_runpath}"
    INSTALL_RPATH_USE_LINK_PATH ON)
endfunction()
