# Shared build helpers.

# Warnings for our own targets only; third-party code keeps its own.
function(lirra_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# Meshload's and the App's cores: LIRRA_CORE_UNITY_BATCH sources per
# compiler run, unless LIRRA_UNITY_BATCH asks for all in one or each alone.
function(lirra_core_unity target)
  if(LIRRA_UNITY_BATCH GREATER 1)
    set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE ${LIRRA_CORE_UNITY_BATCH})
  endif()
endfunction()

# Test programs and their helpers: the code under test keeps the build's
# optimisation, the tests' own code is compiled without it (-O0 compiles it
# a fifth to a third faster, and it runs far from any hot path).
function(lirra_test_code target)
  lirra_warnings(${target})
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-O0>)
endfunction()

# Every source under DIR (recursively), so that a new file needs no CMake edit.
function(lirra_glob_sources out dir)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS
       ${dir}/*.cpp ${dir}/*.cc ${dir}/*.c ${dir}/*.h ${dir}/*.hpp)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# lirra_add_test(NAME n SOURCES ... LIBS ... LABELS ... [ENV k=v ...] [TIMEOUT s]
#                [NO_MAIN] [SHARDS k | FRESH_PROCESS])
# One GoogleTest executable.
# NO_MAIN: the sources bring their own main() (for example one that makes a
# QCoreApplication or QGuiApplication first); gtest_main is not linked.
# By default the tests run in k processes (SHARDS k, 1 when not given), CTest
# tests n.shard1 ... n.shardk (GoogleTest sharding), each running its share
# of the tests one after another: what the program sets up once (the
# application object, the fakes of a service, reset between tests) then
# serves many tests, instead of being set up again for each. TIMEOUT is then
# the time of one shard (300 s when not given); a shard in which a test
# skipped and none failed shows as skipped (testing/run-shard.sh). One test
# of such a program: run the binary with --gtest_filter=Suite.Name.
# FRESH_PROCESS: for programs whose tests need a process each (a test that
# changes what a process reads once, or a real window): every TEST becomes
# its own CTest test, discovered when ctest runs so that the build never
# executes test binaries.
# Every test writes a GoogleTest XML report (with each case's time) into
# <build>/Testing/gtest-xml; tools/test-times.py lists the slowest.
function(lirra_add_test)
  cmake_parse_arguments(T "NO_MAIN;FRESH_PROCESS" "NAME;TIMEOUT;SHARDS" "SOURCES;LIBS;LABELS;ENV"
                        ${ARGN})
  if(T_FRESH_PROCESS AND T_SHARDS)
    message(FATAL_ERROR "lirra_add_test(${T_NAME}): SHARDS or FRESH_PROCESS, not both")
  endif()
  if(NOT T_FRESH_PROCESS AND NOT T_SHARDS)
    set(T_SHARDS 1)
  endif()
  if(NOT T_TIMEOUT)
    if(T_SHARDS)
      set(T_TIMEOUT 300)
    else()
      set(T_TIMEOUT 120)
    endif()
  endif()
  set(xml_dir ${PROJECT_BINARY_DIR}/Testing/gtest-xml)
  add_executable(${T_NAME} ${T_SOURCES})
  if(T_NO_MAIN)
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock Threads::Threads)
  else()
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  endif()
  lirra_test_code(${T_NAME})
  # The crash kit brings its own throw entry (app/CMakeLists.txt).
  if("host_core" IN_LIST T_LIBS OR "crashkit" IN_LIST T_LIBS)
    set_target_properties(${T_NAME} PROPERTIES LIRRA_OWN_THROW_HOOK ON)
  endif()
  # The checkout's folders come from lirra::testing (testing_dirs.h), not
  # from definitions on each test's command line: a path there would make
  # every test object new to the compiler cache in each fresh checkout.
  target_link_libraries(${T_NAME} PRIVATE lirra_testing)
  # gtest_discover_tests flattens list-valued properties, so only one label
  # can travel with the discovered tests; the others go on the test folder,
  # whose labels CTest adds to every test in it.
  if(NOT T_LABELS)
    message(FATAL_ERROR "lirra_add_test(${T_NAME}): give LABELS")
  endif()
  list(GET T_LABELS 0 first_label)
  set(more_labels ${T_LABELS})
  list(REMOVE_AT more_labels 0)
  if(more_labels)
    set_property(DIRECTORY APPEND PROPERTY LABELS ${more_labels})
  endif()
  if(T_SHARDS)
    foreach(i RANGE 1 ${T_SHARDS})
      math(EXPR index "${i} - 1")
      set(env ${T_ENV} GTEST_TOTAL_SHARDS=${T_SHARDS} GTEST_SHARD_INDEX=${index})
      # A shard with a skipped test (and no failure) shows as skipped.
      add_test(NAME ${T_NAME}.shard${i}
        COMMAND ${PROJECT_SOURCE_DIR}/testing/run-shard.sh $<TARGET_FILE:${T_NAME}>
          --gtest_output=xml:${xml_dir}/${T_NAME}.shard${i}.xml)
      set_tests_properties(${T_NAME}.shard${i} PROPERTIES
        LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
        ENVIRONMENT "${env}" SKIP_RETURN_CODE 77)
    endforeach()
    return()
  endif()
  # A test that calls GTEST_SKIP shows as skipped, not as passed, so that a
  # test that silently stops running is seen. (No brackets in the pattern:
  # CMake's list splitting treats them specially.)
  set(props LABELS "${first_label}" TIMEOUT ${T_TIMEOUT} SKIP_REGULAR_EXPRESSION "  SKIPPED ")
  # The environment cannot travel as the ENVIRONMENT property either (the
  # same flattening would keep only its first entry), so the test runs under
  # `cmake -E env k=v ...`; listing the tests runs under it too.
  if(T_ENV)
    set_target_properties(${T_NAME} PROPERTIES
      CROSSCOMPILING_EMULATOR "${CMAKE_COMMAND};-E;env;${T_ENV}")
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    # Listing tests only runs the binary with --gtest_list_tests, but a loaded
    # 2-core machine can take a while to load the Qt libraries.
    DISCOVERY_TIMEOUT 120
    TEST_PREFIX "${T_NAME}."
    XML_OUTPUT_DIR ${xml_dir}
    PROPERTIES ${props})
endfunction()

# lirra_add_fuzzer(NAME n SOURCES ... LIBS ... CORPUS dir [SECONDS s] [MAX_LEN bytes])
# Built only in the clang sanitizer build; CTest runs it as a short smoke run
# (LIRRA_FUZZ_SECONDS, or SECONDS for this fuzzer) on a scratch copy of its
# seed corpus, which lives in the tree. MAX_LEN is the longest input the fuzzer
# makes, for a target whose limits lie past libFuzzer's own choice (4096
# bytes, or the largest seed); 0 (the default) leaves that choice. Long runs that also grow the seed
# corpora: tools/fuzz.sh. The harness alone gets -fsanitize=fuzzer (libFuzzer's
# main); the libraries it links get the coverage instrumentation from
# lirra_instrument_fuzzed_libraries().
set(LIRRA_FUZZ_SECONDS 5 CACHE STRING "Seconds of each fuzzer's run under CTest")
function(lirra_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;CORPUS;SECONDS;MAX_LEN" "SOURCES;LIBS" ${ARGN})
  if(NOT LIRRA_FUZZ)
    return()
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS ${LIRRA_FUZZ_SECONDS})
  endif()
  if(NOT F_MAX_LEN)
    set(F_MAX_LEN 0)
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  set_property(GLOBAL APPEND PROPERTY LIRRA_FUZZERS ${F_NAME})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  add_test(NAME fuzz.${F_NAME}
    COMMAND ${CMAKE_COMMAND} -E env
      ${PROJECT_SOURCE_DIR}/testing/run-fuzzer.sh $<TARGET_FILE:${F_NAME}> ${F_CORPUS} ${F_SECONDS} ${F_MAX_LEN})
  set_tests_properties(fuzz.${F_NAME} PROPERTIES LABELS "meshload;fuzz" TIMEOUT 600)
endfunction()

# Called once every target exists (the end of the top-level CMakeLists.txt):
# every library of this project that a fuzzer links, directly or through
# another library, is compiled with libFuzzer's coverage instrumentation
# (-fsanitize=fuzzer-no-link), so that the fuzzer sees the parser's branches
# and not only its own harness. The tests linking those libraries run as
# before: the sanitizer runtime answers the instrumentation's calls.
function(lirra_instrument_fuzzed_libraries)
  get_property(fuzzers GLOBAL PROPERTY LIRRA_FUZZERS)
  set(seen "")
  set(instrumented "")
  set(queue ${fuzzers})
  while(queue)
    list(POP_FRONT queue target)
    get_target_property(libs ${target} LINK_LIBRARIES)
    if(NOT libs)
      continue()
    endif()
    foreach(lib IN LISTS libs)
      if(NOT TARGET ${lib} OR lib IN_LIST seen)
        continue()
      endif()
      list(APPEND seen ${lib})
      get_target_property(imported ${lib} IMPORTED)
      get_target_property(type ${lib} TYPE)
      if(imported OR NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|SHARED_LIBRARY)$")
        continue()
      endif()
      target_compile_options(${lib} PRIVATE $<$<COMPILE_LANGUAGE:C,CXX>:-fsanitize=fuzzer-no-link>)
      list(APPEND instrumented ${lib})
      list(APPEND queue ${lib})
    endforeach()
  endwhile()
  list(JOIN instrumented " " text)
  message(STATUS "Fuzzer coverage instrumentation in: ${text}")
endfunction()
