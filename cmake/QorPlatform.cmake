# The platform the library is built against (QOR_PLATFORM):
#
#   bundled  the stand-ins in platform/ (libevx.so.1, libzavclient.so.1) are
#            built here; the tools, benchmarks, fuzzers and the whole test
#            suite use their server side and test hooks.
#   system   an installed implementation of the platform is found (its
#            pkg-config files `evx` and `zavclient` when it has them, else
#            evx.h, zavclient.h, libevx.so and libzavclient.so in the default
#            search paths and CMAKE_PREFIX_PATH); only the library, its
#            headers and package files are built and installed, with the tests
#            that need nothing beyond the platform contract.
#
# Either way the result is two targets, `evx` and `zavclient`, that the rest
# of the tree links, and QOR_PLATFORM_INCLUDE, the platform's header folder.
include(CMakeDependentOption)

set(QOR_PLATFORM "bundled" CACHE STRING
    "Platform libraries to build against: bundled (the stand-ins) or system (installed ones)")
set_property(CACHE QOR_PLATFORM PROPERTY STRINGS bundled system)
if(NOT QOR_PLATFORM MATCHES "^(bundled|system)$")
  message(FATAL_ERROR "QOR_PLATFORM is '${QOR_PLATFORM}'; it must be bundled or system")
endif()

# Installed under the real sonames, the stand-ins would shadow a real
# platform: a choice, and no choice at all without them.
cmake_dependent_option(QOR_INSTALL_PLATFORM
  "Install the stand-in platform libraries, their headers and pkg-config files" ON
  "QOR_PLATFORM STREQUAL bundled" OFF)

if(QOR_PLATFORM STREQUAL "bundled")
  set(QOR_PLATFORM_INCLUDE ${PROJECT_SOURCE_DIR}/platform/include)
  # The stand-ins' install rules: component "platform", left out of a plain
  # `cmake --install` unless QOR_INSTALL_PLATFORM (still there for
  # `--component platform`).
  set(QOR_PLATFORM_INSTALL_OPTIONS COMPONENT platform)
  if(NOT QOR_INSTALL_PLATFORM)
    list(APPEND QOR_PLATFORM_INSTALL_OPTIONS EXCLUDE_FROM_ALL)
  endif()
  add_subdirectory(platform/evx)
  add_subdirectory(platform/zavclient)
  return()
endif()

find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(QOR_PC_EVX QUIET evx)
  pkg_check_modules(QOR_PC_ZAVCLIENT QUIET zavclient)
endif()
find_path(QOR_EVX_INCLUDE_DIR evx.h HINTS ${QOR_PC_EVX_INCLUDE_DIRS}
          DOC "Folder of the platform's evx.h")
find_path(QOR_ZAVCLIENT_INCLUDE_DIR zavclient.h HINTS ${QOR_PC_ZAVCLIENT_INCLUDE_DIRS}
          DOC "Folder of the platform's zavclient.h")
find_library(QOR_EVX_LIBRARY evx HINTS ${QOR_PC_EVX_LIBRARY_DIRS}
             DOC "The platform's data library (libevx.so)")
find_library(QOR_ZAVCLIENT_LIBRARY zavclient HINTS ${QOR_PC_ZAVCLIENT_LIBRARY_DIRS}
             DOC "The platform's client runtime (libzavclient.so)")
set(_qor_missing "")
foreach(_var IN ITEMS QOR_EVX_INCLUDE_DIR QOR_ZAVCLIENT_INCLUDE_DIR QOR_EVX_LIBRARY
                      QOR_ZAVCLIENT_LIBRARY)
  if(NOT ${_var})
    list(APPEND _qor_missing ${_var})
  endif()
endforeach()
if(_qor_missing)
  list(JOIN _qor_missing ", " _qor_missing)
  message(FATAL_ERROR "QOR_PLATFORM=system: the platform was not found (${_qor_missing}). "
          "Point CMAKE_PREFIX_PATH at its installation prefix, or set those variables.")
endif()
message(STATUS "Platform: ${QOR_EVX_LIBRARY}, ${QOR_ZAVCLIENT_LIBRARY}")

add_library(evx UNKNOWN IMPORTED GLOBAL)
set_target_properties(evx PROPERTIES
  IMPORTED_LOCATION ${QOR_EVX_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${QOR_EVX_INCLUDE_DIR})
add_library(zavclient UNKNOWN IMPORTED GLOBAL)
set_target_properties(zavclient PROPERTIES
  IMPORTED_LOCATION ${QOR_ZAVCLIENT_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${QOR_ZAVCLIENT_INCLUDE_DIR}
  INTERFACE_LINK_LIBRARIES evx)
set(QOR_PLATFORM_INCLUDE ${QOR_ZAVCLIENT_INCLUDE_DIR})
