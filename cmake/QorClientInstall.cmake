# Installation of libqor_client: the shared library with its soname links,
# the public headers, a pkg-config file per library and a CMake package
# (find_package(qor_client) -> qor_client::qor_client, with the two platform
# libraries as qor_client::zavclient and qor_client::evx).
#
# The platform targets install their own libraries and headers; this file
# only describes them to consumers. Every installed description is
# relocatable: the pkg-config files find their prefix through ${pcfiledir},
# the package config through its own location, so `cmake --install
# --prefix <dir>` gives a usable tree wherever <dir> is.
include(CMakePackageConfigHelpers)

set(QOR_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qor_client)
set(QOR_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS qor_client
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES
  ${QOR_PUBLIC_INCLUDE}/qor_client.h
  ${QOR_PUBLIC_INCLUDE}/qor_client.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# File names of a versioned shared library target: the real file and its
# soname, e.g. libevx.so.1.0.0 and libevx.so.1.
function(qor_shared_library_names target out_file out_soname)
  get_target_property(_output_name ${target} OUTPUT_NAME)
  if(NOT _output_name)
    set(_output_name ${target})
  endif()
  get_target_property(_version ${target} VERSION)
  get_target_property(_soversion ${target} SOVERSION)
  set(_base ${CMAKE_SHARED_LIBRARY_PREFIX}${_output_name}${CMAKE_SHARED_LIBRARY_SUFFIX})
  set(${out_file} ${_base}.${_version} PARENT_SCOPE)
  set(${out_soname} ${_base}.${_soversion} PARENT_SCOPE)
endfunction()

qor_shared_library_names(qor_client QOR_CLIENT_FILE QOR_CLIENT_SONAME)
qor_shared_library_names(zavclient QOR_ZAVCLIENT_FILE QOR_ZAVCLIENT_SONAME)
qor_shared_library_names(evx QOR_EVX_FILE QOR_EVX_SONAME)
get_target_property(QOR_ZAVCLIENT_VERSION zavclient VERSION)
get_target_property(QOR_EVX_VERSION evx VERSION)

# pkg-config: the prefix is the pkgconfig directory's ancestor.
file(RELATIVE_PATH QOR_PC_PREFIX_FROM_PCFILEDIR
  /qor-prefix/${QOR_PKGCONFIG_DIR} /qor-prefix)
string(REGEX REPLACE "/$" "" QOR_PC_PREFIX_FROM_PCFILEDIR "${QOR_PC_PREFIX_FROM_PCFILEDIR}")
foreach(_pc IN ITEMS qor_client zavclient evx)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${_pc}.pc.in
    ${PROJECT_BINARY_DIR}/pkgconfig/${_pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${_pc}.pc DESTINATION ${QOR_PKGCONFIG_DIR})
endforeach()

# CMake package.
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

# API documentation (target `docs`, when doxygen is available).
if(EXISTS ${PROJECT_SOURCE_DIR}/docs/CMakeLists.txt AND NOT TARGET docs)
  add_subdirectory(${PROJECT_SOURCE_DIR}/docs ${PROJECT_BINARY_DIR}/docs)
endif()
