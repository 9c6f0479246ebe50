# A ThreadSanitizer tree builds only the concurrency tests and what they need.
if(DUNVO_TSAN AND NOT TARGET tsan_tests)
  add_custom_target(tsan_tests)
endif()

# dunvo_test(<name> SOURCES ... LIBS ... [E2E] [TSAN])
#
# Unit tests are discovered case by case. End-to-end tests run as one CTest
# test per binary, so that one throw-away PostgreSQL cluster serves the whole
# binary. Tests marked TSAN are the only ones built in a ThreadSanitizer tree.
function(dunvo_test name)
  if(NOT DUNVO_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "E2E;TSAN" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(DUNVO_TSAN AND NOT T_TSAN)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # One label per test: discovered tests cannot carry a label list.
  # `tsan` tests are unit tests that also run under ThreadSanitizer.
  set(labels unit)
  if(T_E2E)
    set(labels e2e)
  elseif(T_TSAN)
    set(labels tsan)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(T_E2E)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT})
  else()
    gtest_discover_tests(${name} PROPERTIES LABELS ${labels} TIMEOUT ${T_TIMEOUT}
      DISCOVERY_TIMEOUT 60)
  endif()
  if(DUNVO_TSAN)
    add_dependencies(tsan_tests ${name})
  endif()
endfunction()

# dunvo_bench(<name> SOURCES ... LIBS ...)
function(dunvo_bench name)
  if(NOT DUNVO_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
