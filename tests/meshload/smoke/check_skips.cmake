# cmake -DCTEST=... -DDIR=... -P check_skips.cmake
# Runs the skip probe through CTest and fails unless CTest reports it as
# skipped: a GTEST_SKIP shown as "Passed" hides a test that stopped running.
execute_process(
  COMMAND ${CTEST} --test-dir ${DIR} -R "^meshload_skip_probe[.]" --no-tests=error
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
message("${out}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ctest failed on the skip probe (${rc})")
endif()
if(NOT out MATCHES "Skipped")
  message(FATAL_ERROR "the skip probe is not reported as skipped")
endif()
if(out MATCHES "Passed")
  message(FATAL_ERROR "the skip probe is reported as passed")
endif()
