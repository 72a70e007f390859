# Installs the build into a fresh prefix and checks that what a user needs is
# there and works: the binaries (kova-attach finding the kova beside it), the
# header, the library with its CMake package, and the man pages; then builds
# and runs a project of one's own against the installed library.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -DCXX_COMPILER=...
#         -DC_COMPILER=... -DPKG_CONFIG=... -DCXX_FLAGS=... -DEXE_LINKER_FLAGS=...
#         -P install_check.cmake
# A C program is built against the C interface with pkg-config's flags alone.
# The consumer is built with the build's compiler and flags (a sanitizer
# build's library needs its runtime at link time).
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                  TIMEOUT 120 INPUT_FILE /dev/null)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(file bin/kova bin/kova-attach include/kova/client.h include/kova/kova.h share/man/man1/kova.1.gz
             share/man/man1/kova-attach.1.gz)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
file(GLOB library ${prefix}/lib*/libkova_client.a)
file(GLOB shared ${prefix}/lib*/libkova.so.0)
if(NOT shared)
  message(FATAL_ERROR "libkova.so.0 not installed")
endif()
file(GLOB package ${prefix}/lib*/cmake/kova-client/kova-client-config.cmake)
if(NOT library OR NOT package)
  message(FATAL_ERROR "library or its CMake package not installed: '${library}' '${package}'")
endif()

run("installed kova-attach" ${prefix}/bin/kova-attach /bin/echo installed-attach-ok)
if(NOT out MATCHES "installed-attach-ok")
  message(FATAL_ERROR "installed kova-attach printed: ${out}")
endif()

file(WRITE ${WORK_DIR}/consumer/CMakeLists.txt
  "cmake_minimum_required(VERSION 3.25)\n"
  "project(consumer CXX)\n"
  "find_package(kova-client REQUIRED)\n"
  "add_executable(consumer ${SOURCE_DIR}/examples/client_example.cpp)\n"
  "target_link_libraries(consumer PRIVATE kova::client)\n")
run("configuring a consumer" ${CMAKE_COMMAND} -S ${WORK_DIR}/consumer -B ${WORK_DIR}/consumer-build
    -G ${GENERATOR} -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${EXE_LINKER_FLAGS}")
run("building a consumer" ${CMAKE_COMMAND} --build ${WORK_DIR}/consumer-build)
execute_process(COMMAND ${WORK_DIR}/consumer-build/consumer --kova ${prefix}/bin/kova
                        /bin/sh -c "echo hello from $(tty), size $(stty size); exit 3"
                OUTPUT_VARIABLE out RESULT_VARIABLE rc TIMEOUT 30)
if(NOT out MATCHES "hello from /dev/pts/[0-9]+, size 24 80" OR NOT rc EQUAL 3)
  message(FATAL_ERROR "consumer ended with ${rc}:\n${out}")
endif()

# A C-only CMake project links either library: the static one brings the
# C++ runtime it needs, the shared one its soname.
foreach(target client kova)
  file(WRITE ${WORK_DIR}/c-${target}/CMakeLists.txt
    "cmake_minimum_required(VERSION 3.25)\n"
    "project(c_consumer C)\n"
    "find_package(kova-client REQUIRED)\n"
    "add_executable(c_consumer ${SOURCE_DIR}/client/tests/c_api_test.c)\n"
    "target_link_libraries(c_consumer PRIVATE kova::${target})\n")
  run("configuring a C consumer of kova::${target}" ${CMAKE_COMMAND} -S ${WORK_DIR}/c-${target}
      -B ${WORK_DIR}/c-${target}-build -G ${GENERATOR} -DCMAKE_PREFIX_PATH=${prefix}
      -DCMAKE_C_COMPILER=${C_COMPILER} "-DCMAKE_C_FLAGS=${CXX_FLAGS}"
      "-DCMAKE_EXE_LINKER_FLAGS=${EXE_LINKER_FLAGS}")
  run("building a C consumer of kova::${target}" ${CMAKE_COMMAND} --build ${WORK_DIR}/c-${target}-build)
  run("the C consumer of kova::${target}" ${WORK_DIR}/c-${target}-build/c_consumer ${prefix}/bin/kova)
endforeach()

# The C interface from plain C, with nothing but what pkg-config says.
if(NOT PKG_CONFIG)
  message(FATAL_ERROR "pkg-config not found: the C consumer cannot be checked")
endif()
set(ENV{PKG_CONFIG_PATH} "")
file(GLOB pc_dir ${prefix}/lib*/pkgconfig)
set(ENV{PKG_CONFIG_LIBDIR} "${pc_dir}")
run("pkg-config" ${PKG_CONFIG} --cflags --libs kova-client)
string(STRIP "${out}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(link_flags UNIX_COMMAND "${EXE_LINKER_FLAGS}")
run("building a C consumer" ${C_COMPILER} -o ${WORK_DIR}/c-consumer
    ${SOURCE_DIR}/client/tests/c_api_test.c ${pc_flags} ${link_flags})
run("the C consumer" ${WORK_DIR}/c-consumer ${prefix}/bin/kova)
run("pkg-config kova" ${PKG_CONFIG} --cflags --libs kova)
string(STRIP "${out}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
run("building a C consumer of libkova.so" ${C_COMPILER} -o ${WORK_DIR}/c-shared-consumer
    ${SOURCE_DIR}/client/tests/c_api_test.c ${pc_flags} ${link_flags})
get_filename_component(libdir ${shared} DIRECTORY)
set(ENV{LD_LIBRARY_PATH} "${libdir}")
run("the C consumer of libkova.so" ${WORK_DIR}/c-shared-consumer ${prefix}/bin/kova)
unset(ENV{LD_LIBRARY_PATH})
file(REMOVE_RECURSE ${WORK_DIR})
