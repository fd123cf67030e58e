# cmake -DBUILD_DIR=... -DWORK_DIR=... -DEXAMPLE=... -DCONSUMER=... -DC_COMPILER=...
#       -DPKG_CONFIG=... -DGENERATOR=... -DVERSION=... [-DSANITIZE=...] -P installed_package_test.cmake
cmake_minimum_required(VERSION 3.25)

# A sanitized library needs its runtime loaded first: hosts built against it
# are sanitized too.
set(host_flags "")
if(SANITIZE)
  set(host_flags -fsanitize=${SANITIZE})
endif()

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what} failed (${result}):\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

function(expect_peer_id what program)
  run("${what}" ${program})
  if(NOT run_output MATCHES "^[0-9a-f]+\n$")
    message(FATAL_ERROR "${what} printed '${run_output}', not a PeerId")
  endif()
  string(LENGTH "${run_output}" length)
  if(NOT length EQUAL 65)
    message(FATAL_ERROR "${what} printed '${run_output}', not 64 hex digits")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# What the package must hold.
file(GLOB_RECURSE libraries LIST_DIRECTORIES false RELATIVE ${prefix} ${prefix}/*libhalvora_quic.so*)
list(SORT libraries)
set(found_soname FALSE)
foreach(library ${libraries})
  if(library MATCHES "libhalvora_quic\\.so\\.[0-9]+$")
    set(found_soname TRUE)
  endif()
endforeach()
if(NOT found_soname)
  message(FATAL_ERROR "no versioned libhalvora_quic.so.N under ${prefix}: ${libraries}")
endif()
foreach(needed include/halvora_quic.h share/doc/halvora_quic/LICENSE)
  if(NOT EXISTS ${prefix}/${needed})
    message(FATAL_ERROR "${needed} missing from the installed tree")
  endif()
endforeach()
file(GLOB_RECURSE pc_files ${prefix}/*/halvora_quic.pc)
file(GLOB_RECURSE config_files ${prefix}/*/halvora_quic-config.cmake)
if(NOT pc_files OR NOT config_files)
  message(FATAL_ERROR "pkg-config file (${pc_files}) or CMake package (${config_files}) missing")
endif()
list(GET pc_files 0 pc_file)
get_filename_component(pc_dir ${pc_file} DIRECTORY)
get_filename_component(lib_dir ${pc_dir} DIRECTORY)

# 1. pkg-config, the way a Makefile would do it.
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
run("pkg-config --cflags --libs" ${PKG_CONFIG} --cflags --libs halvora_quic)
string(STRIP "${run_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
if(NOT flags MATCHES "-I[^;]*/include" OR NOT flags MATCHES "-lhalvora_quic")
  message(FATAL_ERROR "pkg-config gave '${flags}'")
endif()
# Real paths, as a packager's tools expect them: the prefix itself, no
# ".." steps from the .pc file's folder.
if(NOT "-I${prefix}/include" IN_LIST flags OR "${flags}" MATCHES "\\.\\.")
  message(FATAL_ERROR "pkg-config gave '${flags}', not the paths under ${prefix}")
endif()
run("compiling with pkg-config flags" ${C_COMPILER} ${host_flags} ${EXAMPLE} ${flags} -Wl,-rpath,${lib_dir}
    -o ${WORK_DIR}/peer_id_host_pkg_config)
expect_peer_id("the pkg-config build" ${WORK_DIR}/peer_id_host_pkg_config)

# 2. find_package from a separate CMake project, asking for this version.
string(REGEX MATCH "^([0-9]+)\\.([0-9]+)" major_minor "${VERSION}")
set(major ${CMAKE_MATCH_1})
set(minor ${CMAKE_MATCH_2})
function(configure_consumer dir requested)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${CONSUMER} -B ${dir} -G ${GENERATOR}
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${prefix} -DEXAMPLE=${EXAMPLE}
    -DREQUESTED_VERSION=${requested} "-DCMAKE_C_FLAGS=${host_flags}"
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(consumer_result ${result} PARENT_SCOPE)
  set(consumer_output "${out}${err}" PARENT_SCOPE)
endfunction()
configure_consumer(${WORK_DIR}/consumer ${major_minor})
if(NOT consumer_result EQUAL 0)
  message(FATAL_ERROR "configuring the find_package consumer failed:\n${consumer_output}")
endif()
run("building the find_package consumer" ${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
expect_peer_id("the find_package build" ${WORK_DIR}/consumer/peer_id_host)

# 3. While the major version is 0, an earlier minor version is not accepted.
if(major EQUAL 0 AND minor GREATER 0)
  math(EXPR older "${minor} - 1")
  configure_consumer(${WORK_DIR}/consumer_older 0.${older})
  if(consumer_result EQUAL 0 OR NOT consumer_output MATCHES "halvora_quic")
    message(FATAL_ERROR "find_package(halvora_quic 0.${older}) accepted ${VERSION}:\n${consumer_output}")
  endif()
endif()
