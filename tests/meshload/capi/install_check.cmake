# Installs Meshload's component into a scratch prefix and builds a small C
# program against the installed files twice: with pkg-config and with the
# CMake package; both programs run against the installed library.
# -DBUILD=<build tree> -DSRC=<this folder> -DWORK=<scratch folder> -DCC=<compiler>
# -DLOOPBACK_HOSTS=<testing/loopback_hosts.json> -DLIRRA_CMAKE_DIR=<cmake/>
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(prefix ${WORK}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix} --component meshload)
foreach(f include/meshload/zo2d.h)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
file(GLOB_RECURSE pcs ${prefix}/*/meshload.pc)
list(LENGTH pcs n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "meshload.pc not installed once: ${pcs}")
endif()
get_filename_component(pcdir ${pcs} DIRECTORY)
get_filename_component(libdir ${pcdir} DIRECTORY)

# pkg-config
set(ENV{PKG_CONFIG_PATH} ${pcdir})
run(pkg-config --cflags --libs meshload)
string(STRIP "${last_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CC} -std=c11 -Wall -Werror ${SRC}/consumer/consumer.c ${flags} -o ${WORK}/consumer-pc)
set(ENV{LD_LIBRARY_PATH} ${libdir})
# The consumers' engines ask only loopback: every service host of
# testing/loopback_hosts.json in hp.conf, with a configuration age that
# keeps the built-in NAT-detection hosts out.
include(${LIRRA_CMAKE_DIR}/LirraLoopbackHosts.cmake)
lirra_loopback_hp_conf(hp_conf ${LOOPBACK_HOSTS})
foreach(engine engine-pc engine-cmake)
  file(WRITE ${WORK}/${engine}/hp.conf "${hp_conf}")
endforeach()
run(${WORK}/consumer-pc ${WORK}/engine-pc)

# CMake package
run(${CMAKE_COMMAND} -S ${SRC}/consumer -B ${WORK}/consumer-build -G Ninja
    -DCMAKE_C_COMPILER=${CC} -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${WORK}/consumer-build)
run(${WORK}/consumer-build/consumer ${WORK}/engine-cmake)
file(REMOVE_RECURSE ${WORK})
