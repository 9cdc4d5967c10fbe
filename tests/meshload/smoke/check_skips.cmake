# cmake -DCTEST=... -DDIR=... -DSHARD_PROBE=... -DRUN_SHARD=... -P check_skips.cmake
# Runs the skip probes through CTest and fails unless CTest reports them as
# skipped: a GTEST_SKIP shown as "Passed" hides a test that stopped running.
# A shard with a failing test as well must fail, not show as skipped.
foreach(probe meshload_skip_probe meshload_shard_probe)
  execute_process(
    COMMAND ${CTEST} --test-dir ${DIR} -R "^${probe}[.]" --no-tests=error
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  message("${out}${err}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "ctest failed on ${probe} (${rc})")
  endif()
  if(NOT out MATCHES "Skipped")
    message(FATAL_ERROR "${probe} is not reported as skipped")
  endif()
  if(out MATCHES "Passed")
    message(FATAL_ERROR "${probe} is reported as passed")
  endif()
endforeach()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env LIRRA_PROBE_FAIL=1 ${RUN_SHARD} ${SHARD_PROBE}
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 1)
  message("${out}${err}")
  message(FATAL_ERROR "a shard with a failure ended with ${rc}, not 1")
endif()
