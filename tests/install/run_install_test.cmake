# Installs the build tree into a fresh prefix, checks the layout, then
# builds and runs the consumer against that prefix twice: with flags from
# pkg-config and as a CMake project using find_package(qor_client).
#
# -D variables: BUILD_DIR, PREFIX, WORK_DIR, CONSUMER_DIR, LIBDIR, INCLUDEDIR,
# BINDIR, C_COMPILER, CXX_COMPILER, GENERATOR, SANITIZE (comma list or empty)
# and SANITIZE_LINK_FLAGS (the build's sanitizer link flags, space-separated),
# EXPECT_QORADM (ON/OFF), PLATFORM_MODE (with, separate or system: see
# CMakeLists.txt), PLATFORM_LIBDIRS and PLATFORM_PKG_CONFIG_PATH (where a
# system platform is, colon lists), LOOPBACK (ON when the platform has the
# stand-ins' loopback server, for the consumer's round trip).
cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " cmd)
    message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

function(expect condition text)
  if(NOT ${condition})
    message(FATAL_ERROR "${text}")
  endif()
endfunction()

set(platform_prefix ${PREFIX}-platform)
file(REMOVE_RECURSE ${PREFIX} ${platform_prefix} ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})

# Where the consumer finds the platform, besides the prefix.
set(platform_libdirs "")
set(platform_pkg_config_path "")
set(platform_prefix_path "")
if(PLATFORM_MODE STREQUAL "separate")
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${platform_prefix} --component platform)
  set(platform_libdirs ":${platform_prefix}/${LIBDIR}")
  set(platform_pkg_config_path ":${platform_prefix}/${LIBDIR}/pkgconfig")
  set(platform_prefix_path ":${platform_prefix}")
elseif(PLATFORM_MODE STREQUAL "system")
  set(platform_libdirs ":${PLATFORM_LIBDIRS}")
  if(PLATFORM_PKG_CONFIG_PATH)
    set(platform_pkg_config_path ":${PLATFORM_PKG_CONFIG_PATH}")
  endif()
elseif(NOT PLATFORM_MODE STREQUAL "with")
  message(FATAL_ERROR "PLATFORM_MODE is '${PLATFORM_MODE}'")
endif()

# Layout: headers, package files, and each library as the real file behind
# its soname link behind its development link. The platform's files are in
# the prefix exactly when the stand-ins install with the library.
set(libraries qor_client)
set(headers qor_client.h qor_client.hpp)
set(package_files pkgconfig/qor_client.pc cmake/qor_client/qor_clientConfig.cmake
                  cmake/qor_client/qor_clientConfigVersion.cmake)
set(platform_files ${INCLUDEDIR}/evx.h ${INCLUDEDIR}/zavclient.h ${INCLUDEDIR}/zavserver.h
                   ${LIBDIR}/pkgconfig/zavclient.pc ${LIBDIR}/pkgconfig/evx.pc
                   ${LIBDIR}/libzavclient.so ${LIBDIR}/libzavclient.so.1
                   ${LIBDIR}/libevx.so ${LIBDIR}/libevx.so.1)
if(PLATFORM_MODE STREQUAL "with")
  list(APPEND libraries zavclient evx)
  list(APPEND headers evx.h zavclient.h zavserver.h)
  list(APPEND package_files pkgconfig/zavclient.pc pkgconfig/evx.pc)
else()
  foreach(file IN LISTS platform_files)
    if(EXISTS ${PREFIX}/${file})
      message(FATAL_ERROR "${file} installed, where it would shadow the platform")
    endif()
  endforeach()
endif()
foreach(header IN LISTS headers)
  expect("EXISTS;${PREFIX}/${INCLUDEDIR}/${header}" "header ${header} not installed")
endforeach()
foreach(file IN LISTS package_files)
  expect("EXISTS;${PREFIX}/${LIBDIR}/${file}" "${LIBDIR}/${file} not installed")
endforeach()
find_program(READELF readelf)
foreach(lib IN LISTS libraries)
  set(dev ${PREFIX}/${LIBDIR}/lib${lib}.so)
  expect("IS_SYMLINK;${dev}" "lib${lib}.so is not a link")
  file(READ_SYMLINK ${dev} soname)
  expect("soname;STREQUAL;lib${lib}.so.1" "lib${lib}.so points at ${soname}")
  expect("IS_SYMLINK;${PREFIX}/${LIBDIR}/${soname}" "${soname} is not a link")
  file(READ_SYMLINK ${PREFIX}/${LIBDIR}/${soname} real)
  expect("real;MATCHES;^lib${lib}\\.so\\.1\\.[0-9]+\\.[0-9]+$" "${soname} points at ${real}")
  expect("EXISTS;${PREFIX}/${LIBDIR}/${real}" "${real} missing")
  if(READELF)
    run(${READELF} -d ${PREFIX}/${LIBDIR}/${real})
    expect("run_output;MATCHES;Library soname: \\[lib${lib}\\.so\\.1\\]" "${real}: wrong soname")
  endif()
endforeach()
if(EXPECT_QORADM)
  expect("EXISTS;${PREFIX}/${BINDIR}/qoradm" "qoradm not installed")
  expect("EXISTS;${PREFIX}/share/man/man8/qord.8" "qord(8) not installed")
endif()

set(sanitize_flags "")
set(sanitize_link_flags "")
if(SANITIZE)
  set(sanitize_flags -fsanitize=${SANITIZE} -fno-omit-frame-pointer)
  separate_arguments(sanitize_link_flags UNIX_COMMAND "${SANITIZE_LINK_FLAGS}")
endif()
set(runtime_env ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${PREFIX}/${LIBDIR}${platform_libdirs})
set(consumer_defines "")
if(LOOPBACK)
  set(consumer_defines -DQOR_CONSUMER_LOOPBACK=1)
endif()

# pkg-config.
find_program(PKG_CONFIG pkg-config REQUIRED)
set(pc_env ${CMAKE_COMMAND} -E env
    PKG_CONFIG_PATH=${PREFIX}/${LIBDIR}/pkgconfig${platform_pkg_config_path})
run(${pc_env} ${PKG_CONFIG} --cflags --libs qor_client)
string(STRIP "${run_output}" pc_flags)
foreach(lib IN ITEMS qor_client zavclient evx)
  expect("pc_flags;MATCHES;-l${lib}( |$)" "pkg-config --libs lacks -l${lib}: ${pc_flags}")
endforeach()
expect("pc_flags;MATCHES;-I${PREFIX}/" "pkg-config --cflags points outside the prefix: ${pc_flags}")
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
run(${C_COMPILER} -std=c11 -Wall -Wextra -Wpedantic -Werror ${sanitize_flags} ${consumer_defines}
    ${CONSUMER_DIR}/consumer.c ${pc_flags} ${sanitize_link_flags} -o ${WORK_DIR}/consumer_pkgconfig)
run(${runtime_env} ${WORK_DIR}/consumer_pkgconfig)

# CMake package, found only in the prefix.
list(JOIN sanitize_flags " " sanitize_flags)
run(${CMAKE_COMMAND} -E env CMAKE_PREFIX_PATH=${PREFIX}${platform_prefix_path}
    ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/cmake -G ${GENERATOR}
    -DQOR_CONSUMER_LOOPBACK=${LOOPBACK}
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    "-DCMAKE_C_FLAGS=${sanitize_flags}" "-DCMAKE_CXX_FLAGS=${sanitize_flags}"
    "-DCMAKE_EXE_LINKER_FLAGS=${SANITIZE_LINK_FLAGS}")
file(STRINGS ${WORK_DIR}/cmake/CMakeCache.txt package_dir REGEX "^qor_client_DIR:")
expect("package_dir;MATCHES;${PREFIX}/" "found a package outside the prefix: ${package_dir}")
# ... and the platform where it is: in the prefix, the separate one, or the
# system's.
file(STRINGS ${WORK_DIR}/cmake/CMakeCache.txt found_runtime REGEX "^QOR_CLIENT_ZAVCLIENT_LIBRARY:")
string(REGEX REPLACE "^[^=]*=" "" found_runtime "${found_runtime}")
get_filename_component(found_runtime_dir "${found_runtime}" DIRECTORY)
if(PLATFORM_MODE STREQUAL "with")
  set(expected_runtime_dirs ${PREFIX}/${LIBDIR})
elseif(PLATFORM_MODE STREQUAL "separate")
  set(expected_runtime_dirs ${platform_prefix}/${LIBDIR})
else()
  string(REPLACE ":" ";" expected_runtime_dirs "${PLATFORM_LIBDIRS}")
endif()
expect("found_runtime_dir;IN_LIST;expected_runtime_dirs"
       "the package found the runtime at ${found_runtime}, not in ${expected_runtime_dirs}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake)
run(${runtime_env} ${WORK_DIR}/cmake/consumer)
run(${runtime_env} ${WORK_DIR}/cmake/consumer_cxx)
