# Read by ctest: adds one test per case of the end-to-end harness, named
# <prefix>.<suite>.<case>.  Set by the including script: harness, prefix,
# harness_args, harness_environment, harness_filter (a --gtest_filter
# pattern, or empty for every case), and harness_fixture (a CTest fixture
# the cases require, or empty).
if(NOT EXISTS "${harness}")
  add_test(${prefix}.not_built "${harness}")
  return()
endif()
set(filter_arg)
if(harness_filter)
  set(filter_arg --gtest_filter=${harness_filter})
endif()
# Listed with the leg's arguments: the harness leaves out the cases that
# this leg cannot run, and says how many and why, which is said here once.
execute_process(COMMAND "${harness}" --gtest_list_tests ${filter_arg} ${harness_args}
                OUTPUT_VARIABLE listing RESULT_VARIABLE listed)
if(NOT listed EQUAL 0)
  add_test(${prefix}.cannot_list "${harness}" --gtest_list_tests ${harness_args})
  return()
endif()
# A reason may hold a semicolon, which would split it here.
string(REPLACE ";" "<semicolon>" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  if(line MATCHES "^left out: ")
    string(REPLACE "<semicolon>" ";" line "${line}")
    message("${prefix}: ${line}")
  elseif(line MATCHES "^([^ #][^ ]*)$")
    set(suite "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  ([^ ]+)")
    set(name "${suite}${CMAKE_MATCH_1}")
    add_test(${prefix}.${name} "${harness}" --gtest_filter=${name} ${harness_args})
    if(harness_environment)
      set_tests_properties(${prefix}.${name} PROPERTIES ENVIRONMENT "${harness_environment}")
    endif()
    set_tests_properties(${prefix}.${name} PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
    if(harness_fixture)
      set_tests_properties(${prefix}.${name} PROPERTIES FIXTURES_REQUIRED "${harness_fixture}")
    endif()
  endif()
endforeach()
