# Test helpers: every test gets the offscreen platform, the paths of the program and the
# bench, and under AddressSanitizer leak checking with the Qt-platform leak suppressions.
include(GoogleTest)
# Calibration records of test runs go here (emptied at the start of each test run).
set(QUELLIX_TEST_DATA ${PROJECT_BINARY_DIR}/test-data)

function(_quellix_test_env out)
  set(env "QT_QPA_PLATFORM=offscreen")
  if(TARGET quellix-asst)
    list(APPEND env "QUELLIX_ASST_BIN=$<TARGET_FILE:quellix-asst>")
  endif()
  if(TARGET quellix-sim)
    list(APPEND env "QUELLIX_SIM_BIN=$<TARGET_FILE:quellix-sim>")
  endif()
  list(APPEND env "QUELLIX_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  # Calibration records of test runs go to the build tree, not into the user's data folder.
  list(APPEND env "XDG_DATA_HOME=${QUELLIX_TEST_DATA}")
  if(CMAKE_CXX_FLAGS MATCHES "sanitize=address")
    # Frame-pointer stacks at each allocation: the offscreen plugin's leaks still match the
    # library-wide suppression, and a full unwind per allocation made the simulator and the
    # allocating tests several times slower (tst_simengine 7x) until they ran out of time on
    # two cores.
    list(APPEND env "ASAN_OPTIONS=detect_leaks=1"
                    "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp")
  endif()
  set(${out} "${env}" PARENT_SCOPE)
endfunction()

# A test's time limit is there to end a hang, not to judge speed: CI may be a loaded machine many
# times slower than a developer's (CPU-bound tests there took 10-25 times as long), and the
# sanitizer build is slower again. Every limit given below is stretched by this factor.
set(QUELLIX_TEST_TIMEOUT_SCALE 3 CACHE STRING "factor applied to every test's time limit")

# quellix_set_test_timeout(seconds test ...): the stretched limit for CTest, and the same for
# QtTest's own per-function watchdog (5 minutes unless told), so that neither ends a slow test
# that the other would let finish.
function(quellix_set_test_timeout seconds)
  math(EXPR limit "${seconds} * ${QUELLIX_TEST_TIMEOUT_SCALE}")
  math(EXPR limit_ms "${limit} * 1000")
  foreach(test ${ARGN})
    set_tests_properties(${test} PROPERTIES TIMEOUT ${limit})
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "QTEST_FUNCTION_TIMEOUT=${limit_ms}")
  endforeach()
endfunction()

# quellix_add_qtest(name SOURCES a.cpp ... LIBS lib ... [ENV K=V ...] [LABELS l ...] [TIMEOUT s]
#                   [SPLIT f1,f2 f3 ...])
# SPLIT: one CTest entry per group of test functions (name.f1 runs f1 and f2, name.f3 runs f3),
# so that ctest spreads a long program over its jobs; every function must be in one group. A
# group may name single rows of a data table as function:tag; then every row of that function
# must be in one group.
function(quellix_add_qtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;ENV;LABELS;SPLIT" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE Qt::Test quellix_testsupport ${T_LIBS})
  set(tests)
  set(all)
  if(T_SPLIT)
    foreach(group ${T_SPLIT})
      string(REPLACE "," ";" functions "${group}")
      list(GET functions 0 first)
      add_test(NAME ${name}.${first} COMMAND ${name} ${functions})
      list(APPEND tests ${name}.${first})
      list(APPEND all ${functions})
    endforeach()
    # A function added later and listed in no group would never run.
    add_test(NAME ${name}.split COMMAND ${CMAKE_COMMAND} "-DPROGRAM=$<TARGET_FILE:${name}>"
             "-DFUNCTIONS=${all}" -P ${PROJECT_SOURCE_DIR}/cmake/CheckQtestSplit.cmake)
    list(APPEND tests ${name}.split)
  else()
    add_test(NAME ${name} COMMAND ${name})
    set(tests ${name})
  endif()
  _quellix_test_env(env)
  # Never the user's cache folder; tests that need a fresh one make their own.
  list(APPEND env "XDG_CACHE_HOME=${CMAKE_CURRENT_BINARY_DIR}/${name}-cache")
  list(APPEND env ${T_ENV})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${tests} PROPERTIES ENVIRONMENT "${env}" FIXTURES_REQUIRED test_records)
  quellix_set_test_timeout(${T_TIMEOUT} ${tests})
  if(T_LABELS)
    set_tests_properties(${tests} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# quellix_add_gtest(name SOURCES ... LIBS ...): one CTest entry per test case.
function(quellix_add_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest_main GTest::gmock quellix_testsupport ${T_LIBS})
  _quellix_test_env(env)
  list(APPEND env "XDG_CACHE_HOME=${CMAKE_CURRENT_BINARY_DIR}/${name}-cache")
  list(APPEND env ${T_ENV})
  gtest_discover_tests(${name} PROPERTIES ENVIRONMENT "${env}" FIXTURES_REQUIRED test_records
                       DISCOVERY_TIMEOUT 180)
endfunction()
