# Installation of libqor_client: the shared library with its soname links,
# the public headers, a pkg-config file and a CMake package
# (find_package(qor_client) -> qor_client::qor_client, with the two platform
# libraries as qor_client::zavclient and qor_client::evx). The stand-ins
# install beside it with pkg-config files of their own (component
# "platform", see QorPlatform.cmake).
#
# Every installed description is relocatable: the pkg-config files find
# their prefix through ${pcfiledir}, the package config through its own
# location, so `cmake --install --prefix <dir>` gives a usable tree wherever
# <dir> is. The package config finds the platform when it is used: in its
# own prefix first, then where it was found at build time, then in the
# default search paths.
include(CMakePackageConfigHelpers)

set(QOR_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qor_client)
set(QOR_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS qor_client EXPORT qor_clientTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
)
install(FILES
  ${QOR_PUBLIC_INCLUDE}/qor_client.h
  ${QOR_PUBLIC_INCLUDE}/qor_client.hpp
  ${QOR_PUBLIC_INCLUDE}/qor_client_calls.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# pkg-config: the prefix is the pkgconfig directory's ancestor.
file(RELATIVE_PATH QOR_PC_PREFIX_FROM_PCFILEDIR
  /qor-prefix/${QOR_PKGCONFIG_DIR} /qor-prefix)
string(REGEX REPLACE "/$" "" QOR_PC_PREFIX_FROM_PCFILEDIR "${QOR_PC_PREFIX_FROM_PCFILEDIR}")

# How qor_client.pc names the platform: by its own pkg-config modules when
# it has them (the stand-ins always do), else by the flags it was found with.
set(QOR_PC_REQUIRES "Requires: zavclient >= 1, evx >= 1")
set(QOR_PC_PLATFORM_CFLAGS "")
set(QOR_PC_PLATFORM_LIBS "")
# Folders where the package config looks for the platform besides its own
# prefix and the default search paths.
set(QOR_PLATFORM_INCLUDE_HINTS "")
set(QOR_PLATFORM_LIBRARY_HINTS "")
if(QOR_PLATFORM STREQUAL "system")
  get_filename_component(_qor_evx_libdir ${QOR_EVX_LIBRARY} DIRECTORY)
  get_filename_component(_qor_zavclient_libdir ${QOR_ZAVCLIENT_LIBRARY} DIRECTORY)
  set(QOR_PLATFORM_INCLUDE_HINTS ${QOR_ZAVCLIENT_INCLUDE_DIR} ${QOR_EVX_INCLUDE_DIR})
  set(QOR_PLATFORM_LIBRARY_HINTS ${_qor_zavclient_libdir} ${_qor_evx_libdir})
  list(REMOVE_DUPLICATES QOR_PLATFORM_INCLUDE_HINTS)
  list(REMOVE_DUPLICATES QOR_PLATFORM_LIBRARY_HINTS)
  if(QOR_PC_EVX_FOUND AND QOR_PC_ZAVCLIENT_FOUND)
    set(QOR_PC_REQUIRES "Requires: zavclient, evx")
  else()
    set(QOR_PC_REQUIRES "")
    foreach(_dir IN LISTS QOR_PLATFORM_INCLUDE_HINTS)
      if(NOT _dir IN_LIST CMAKE_C_IMPLICIT_INCLUDE_DIRECTORIES)
        string(APPEND QOR_PC_PLATFORM_CFLAGS " -I${_dir}")
      endif()
    endforeach()
    foreach(_dir IN LISTS QOR_PLATFORM_LIBRARY_HINTS)
      if(NOT _dir IN_LIST CMAKE_C_IMPLICIT_LINK_DIRECTORIES)
        string(APPEND QOR_PC_PLATFORM_LIBS " -L${_dir}")
      endif()
    endforeach()
    string(APPEND QOR_PC_PLATFORM_LIBS " -lzavclient -levx")
  endif()
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/qor_client.pc.in
  ${PROJECT_BINARY_DIR}/pkgconfig/qor_client.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/qor_client.pc DESTINATION ${QOR_PKGCONFIG_DIR})

if(QOR_PLATFORM STREQUAL "bundled")
  foreach(_target IN ITEMS zavclient evx)
    get_target_property(QOR_PLATFORM_VERSION ${_target} VERSION)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/${_target}.pc.in
      ${PROJECT_BINARY_DIR}/pkgconfig/${_target}.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${_target}.pc DESTINATION ${QOR_PKGCONFIG_DIR}
      ${QOR_PLATFORM_INSTALL_OPTIONS})
  endforeach()
endif()

# CMake package, with the platform's folders quoted for its find calls.
foreach(_kind IN ITEMS INCLUDE LIBRARY)
  list(TRANSFORM QOR_PLATFORM_${_kind}_HINTS PREPEND "\"")
  list(TRANSFORM QOR_PLATFORM_${_kind}_HINTS APPEND "\"")
  list(JOIN QOR_PLATFORM_${_kind}_HINTS " " QOR_PLATFORM_${_kind}_HINTS)
endforeach()
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/qor_clientConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cmake/qor_clientConfig.cmake
  INSTALL_DESTINATION ${QOR_CMAKE_PACKAGE_DIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/qor_clientConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/cmake/qor_clientConfig.cmake
  ${PROJECT_BINARY_DIR}/cmake/qor_clientConfigVersion.cmake
  DESTINATION ${QOR_CMAKE_PACKAGE_DIR})
# The library's imported target, generated from the target itself.
install(EXPORT qor_clientTargets NAMESPACE qor_client:: DESTINATION ${QOR_CMAKE_PACKAGE_DIR})

# API documentation (target `docs`, when doxygen is available).
if(EXISTS ${PROJECT_SOURCE_DIR}/docs/CMakeLists.txt AND NOT TARGET docs)
  add_subdirectory(${PROJECT_SOURCE_DIR}/docs ${PROJECT_BINARY_DIR}/docs)
endif()
