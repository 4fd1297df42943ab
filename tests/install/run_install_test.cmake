# Installs the build tree into a fresh prefix, checks the layout (nothing
# outside the prefix, run paths, manual pages, unit files), runs the
# installed qord and qoradm, then builds and runs the consumer against that
# prefix twice: with flags from pkg-config and as a CMake project using
# find_package(qor_client). Nothing runs with LD_LIBRARY_PATH.
#
# -D variables: BUILD_DIR, PREFIX, WORK_DIR, CONSUMER_DIR, LIBDIR, INCLUDEDIR,
# BINDIR, SBINDIR, TOOLS_SCRIPT (runs the installed qord and qoradm), C_COMPILER, CXX_COMPILER, GENERATOR, SANITIZE (comma list or empty)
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

set(sanitize_cmake_flags "")
if(SANITIZE)
  set(sanitize_cmake_flags "-fsanitize=${SANITIZE} -fno-omit-frame-pointer")
endif()
set(platform_prefix ${PREFIX}-platform)
file(REMOVE_RECURSE ${PREFIX} ${platform_prefix} ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})
# Everything went into the prefix (unit files, manual pages, completion).
file(STRINGS ${BUILD_DIR}/install_manifest.txt installed)
foreach(file IN LISTS installed)
  string(FIND "${file}" "${PREFIX}/" at)
  expect("at;EQUAL;0" "installed outside the prefix: ${file}")
endforeach()

# Where the consumer finds the platform, besides the prefix.
set(platform_pkg_config_path "")
set(platform_prefix_path "")
if(PLATFORM_MODE STREQUAL "separate")
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${platform_prefix} --component platform)
  set(platform_pkg_config_path ":${platform_prefix}/${LIBDIR}/pkgconfig")
  set(platform_prefix_path ":${platform_prefix}")
elseif(PLATFORM_MODE STREQUAL "system")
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
set(headers qor_client.h qor_client.hpp qor_client_calls.hpp)
set(package_files pkgconfig/qor_client.pc cmake/qor_client/qor_clientConfig.cmake
                  cmake/qor_client/qor_clientConfigVersion.cmake
                  cmake/qor_client/qor_clientTargets.cmake)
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
    # Its platform siblings are found beside it, in any prefix.
    # (A sanitizer build links its runtime's folder in front.)
    expect("run_output;MATCHES;Library runpath: \\[([^]]*:)?\\$ORIGIN[]:]" "${real}: no runpath $ORIGIN")
  endif()
endforeach()

# A program that loads the library by path (as Python's ctypes does) finds
# its platform siblings through the library's own run path. (No semicolon in
# the script: a CMake list would split it.)
find_program(PYTHON3 python3)
if(PYTHON3 AND NOT PLATFORM_MODE STREQUAL "separate" AND NOT SANITIZE)
  run(${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${PYTHON3} -c
      "import ctypes, sys\nsys.exit(ctypes.CDLL(sys.argv[1])._zav_get_qor_major_version() != 1)"
      ${PREFIX}/${LIBDIR}/libqor_client.so.1)
endif()

# A page for every function and one for the conventions, each rendering
# without a warning.
file(GLOB man3_pages ${PREFIX}/share/man/man3/*.3)
list(LENGTH man3_pages man3_count)
expect("man3_count;EQUAL;89" "${man3_count} section-3 pages installed, not 88 and qor_client.3")
expect("EXISTS;${PREFIX}/share/man/man3/qor_Entity_readProperty.3" "no qor_Entity_readProperty(3)")
find_program(GROFF groff)
if(GROFF)
  foreach(page IN LISTS man3_pages)
    execute_process(COMMAND ${GROFF} -man -t -Tutf8 -ww -z ${page}
                    RESULT_VARIABLE rc ERROR_VARIABLE warnings)
    expect("rc;EQUAL;0" "${page}: groff failed: ${warnings}")
    if(NOT warnings STREQUAL "")
      message(FATAL_ERROR "${page}: ${warnings}")
    endif()
  endforeach()
endif()

if(EXPECT_QORADM)
  expect("EXISTS;${PREFIX}/share/man/man8/qord.8" "qord(8) not installed")
  foreach(unit qord.service qord.socket)
    expect("EXISTS;${PREFIX}/lib/systemd/system/${unit}" "${unit} not in the prefix")
  endforeach()
  file(READ ${PREFIX}/lib/systemd/system/qord.service unit)
  expect("unit;MATCHES;ExecStart=${PREFIX}/${SBINDIR}/qord " "qord.service does not start ${PREFIX}/${SBINDIR}/qord")
  foreach(program ${BINDIR}/qoradm ${SBINDIR}/qord)
    expect("EXISTS;${PREFIX}/${program}" "${program} not installed")
    if(READELF)
      run(${READELF} -d ${PREFIX}/${program})
      expect("run_output;MATCHES;Library runpath: \\[([^]]*:)?\\$ORIGIN/" "${program}: no runpath $ORIGIN/...")
    endif()
  endforeach()
  # They start from the prefix alone (the platform in it, or on the system).
  if(PLATFORM_MODE STREQUAL "with")
    # The installed examples build against the prefix; the list example
    # runs on its loopback server, the watch example against the daemon.
    set(examples ${PREFIX}/share/doc/qor_client/examples)
    run(${CMAKE_COMMAND} -S ${examples} -B ${WORK_DIR}/examples -G ${GENERATOR}
        -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
        -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
        "-DCMAKE_C_FLAGS=${sanitize_cmake_flags}" "-DCMAKE_CXX_FLAGS=${sanitize_cmake_flags}"
        "-DCMAKE_EXE_LINKER_FLAGS=${SANITIZE_LINK_FLAGS}")
    run(${CMAKE_COMMAND} --build ${WORK_DIR}/examples)
    run(${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${WORK_DIR}/examples/qor_example_list)
    run(${TOOLS_SCRIPT} ${PREFIX} ${BINDIR} ${SBINDIR} ${WORK_DIR}/examples/qor_example_watch)
  endif()
endif()

set(sanitize_flags "")
set(sanitize_link_flags "")
if(SANITIZE)
  set(sanitize_flags -fsanitize=${SANITIZE} -fno-omit-frame-pointer)
  separate_arguments(sanitize_link_flags UNIX_COMMAND "${SANITIZE_LINK_FLAGS}")
endif()
# Programs built against the prefix run without LD_LIBRARY_PATH: the library
# finds its platform siblings itself, the consumer finds the library through
# the run path its build gave it.
set(runtime_env ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH)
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
# As a user of a custom prefix links: a run path to each library folder.
set(pc_runpath "")
foreach(flag IN LISTS pc_flags)
  if(flag MATCHES "^-L(.+)$")
    list(APPEND pc_runpath "-Wl,-rpath,${CMAKE_MATCH_1}")
  endif()
endforeach()
run(${C_COMPILER} -std=c11 -Wall -Wextra -Wpedantic -Werror ${sanitize_flags} ${consumer_defines}
    ${CONSUMER_DIR}/consumer.c ${pc_flags} ${pc_runpath} ${sanitize_link_flags}
    -o ${WORK_DIR}/consumer_pkgconfig)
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
