# Installs Meshload's component into a scratch prefix and builds a small C
# program against the installed files twice: with pkg-config and with the
# CMake package; both programs run against the installed library.
# -DBUILD=<build tree> -DSRC=<this folder> -DWORK=<scratch folder> -DCC=<compiler>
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
# The consumers' engines ask only loopback: their service hosts (the test
# helper's, loopback_hosts.h) in hp.conf, with a configuration age that
# keeps the built-in NAT-detection hosts out.
foreach(engine engine-pc engine-cmake)
  file(WRITE ${WORK}/${engine}/hp.conf [=[{"fs":{"hp_server":"127.0.0.1:1","xcdn_server":"127.0.0.1:1",
"p2p_server":"127.0.0.1:1","config_server":"127.0.0.1:1","report_server":"127.0.0.1:1",
"prepush_server":"127.0.0.1:1","ipv6_server":"[::1]:1","stun_server":"127.0.0.1",
"default_stun_ip":"127.0.0.1","stun_port":1,"update_time":1}}]=])
endforeach()
run(${WORK}/consumer-pc ${WORK}/engine-pc)

# CMake package
run(${CMAKE_COMMAND} -S ${SRC}/consumer -B ${WORK}/consumer-build -G Ninja
    -DCMAKE_C_COMPILER=${CC} -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${WORK}/consumer-build)
run(${WORK}/consumer-build/consumer ${WORK}/engine-cmake)
file(REMOVE_RECURSE ${WORK})
