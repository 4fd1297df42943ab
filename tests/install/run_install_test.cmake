# Installs the build tree into a fresh prefix, checks the layout, then
# builds and runs the consumer against that prefix twice: with flags from
# pkg-config and as a CMake project using find_package(qor_client).
#
# -D variables: BUILD_DIR, PREFIX, WORK_DIR, CONSUMER_DIR, LIBDIR, INCLUDEDIR,
# BINDIR, C_COMPILER, CXX_COMPILER, GENERATOR, SANITIZE (comma list or empty),
# EXPECT_QORADM (ON/OFF).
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

file(REMOVE_RECURSE ${PREFIX} ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})

# Layout: headers, package files, and each library as the real file behind
# its soname link behind its development link.
foreach(header IN ITEMS qor_client.h qor_client.hpp evx.h zavclient.h zavserver.h)
  expect("EXISTS;${PREFIX}/${INCLUDEDIR}/${header}" "header ${header} not installed")
endforeach()
foreach(file IN ITEMS pkgconfig/qor_client.pc pkgconfig/zavclient.pc pkgconfig/evx.pc
                      cmake/qor_client/qor_clientConfig.cmake
                      cmake/qor_client/qor_clientConfigVersion.cmake)
  expect("EXISTS;${PREFIX}/${LIBDIR}/${file}" "${LIBDIR}/${file} not installed")
endforeach()
find_program(READELF readelf)
foreach(lib IN ITEMS qor_client zavclient evx)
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
endif()

set(sanitize_flags "")
if(SANITIZE)
  set(sanitize_flags -fsanitize=${SANITIZE} -fno-omit-frame-pointer)
endif()
set(runtime_env ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${PREFIX}/${LIBDIR})

# pkg-config.
find_program(PKG_CONFIG pkg-config REQUIRED)
set(pc_env ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${PREFIX}/${LIBDIR}/pkgconfig)
run(${pc_env} ${PKG_CONFIG} --cflags --libs qor_client)
string(STRIP "${run_output}" pc_flags)
foreach(lib IN ITEMS qor_client zavclient evx)
  expect("pc_flags;MATCHES;-l${lib}( |$)" "pkg-config --libs lacks -l${lib}: ${pc_flags}")
endforeach()
expect("pc_flags;MATCHES;-I${PREFIX}/" "pkg-config --cflags points outside the prefix: ${pc_flags}")
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
run(${C_COMPILER} -std=c11 -Wall -Wextra -Wpedantic -Werror ${sanitize_flags}
    ${CONSUMER_DIR}/consumer.c ${pc_flags} -o ${WORK_DIR}/consumer_pkgconfig)
run(${runtime_env} ${WORK_DIR}/consumer_pkgconfig)

# CMake package, found only in the prefix.
list(JOIN sanitize_flags " " sanitize_flags)
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/cmake -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${PREFIX}
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    "-DCMAKE_C_FLAGS=${sanitize_flags}" "-DCMAKE_CXX_FLAGS=${sanitize_flags}")
file(STRINGS ${WORK_DIR}/cmake/CMakeCache.txt package_dir REGEX "^qor_client_DIR:")
expect("package_dir;MATCHES;${PREFIX}/" "found a package outside the prefix: ${package_dir}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake)
run(${runtime_env} ${WORK_DIR}/cmake/consumer)
run(${runtime_env} ${WORK_DIR}/cmake/consumer_cxx)
