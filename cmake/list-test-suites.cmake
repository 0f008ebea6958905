# Run at build time (cmake -P) after a GoogleTest program is linked: lists its tests and writes
# the CTest file that registers one test for each of its suites.
#   -D program=<path> -D name=<target> -D out=<file> -D dir=<working folder> -D timeout=<s>
#   -D costs=<file of "<test> <seconds>" lines: the COST of the suites it names>
execute_process(COMMAND "${program}" --gtest_list_tests
                WORKING_DIRECTORY "${dir}"
                OUTPUT_VARIABLE listing
                ERROR_VARIABLE errors
                RESULT_VARIABLE status
                TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${program} --gtest_list_tests failed (${status}):\n${errors}")
endif()

# A suite line starts in the first column and ends with "." (a type parameter may follow as a
# comment); its tests are indented. Disabled suites and tests are left out, as GoogleTest
# leaves them out of a run.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.")
    set(suite "${CMAKE_MATCH_1}")
    if(suite MATCHES "(^|/)DISABLED_")
      set(suite "")
    endif()
  elseif(suite AND line MATCHES "^  ([^ ]+)" AND NOT CMAKE_MATCH_1 MATCHES "^DISABLED_")
    list(APPEND suites "${suite}")
  endif()
endforeach()
list(REMOVE_DUPLICATES suites)

set(cost_lines "")
if(costs AND EXISTS "${costs}")
  file(STRINGS "${costs}" cost_lines REGEX "^[^# ]+ +[0-9]+$")
endif()

set(text "")
foreach(suite IN LISTS suites)
  set(test "${name}:${suite}")
  set(cost "")
  foreach(line IN LISTS cost_lines)
    if(line MATCHES "^([^ ]+) +([0-9]+)$" AND CMAKE_MATCH_1 STREQUAL test)
      set(cost " COST ${CMAKE_MATCH_2}")
    endif()
  endforeach()
  string(APPEND text "add_test([==[${test}]==] [==[${program}]==] [==[--gtest_filter=${suite}.*]==])\n"
                     "set_tests_properties([==[${test}]==] PROPERTIES WORKING_DIRECTORY [==[${dir}]==] "
                     "TIMEOUT ${timeout}${cost})\n")
endforeach()
file(WRITE "${out}.new" "${text}")
file(COPY_FILE "${out}.new" "${out}" ONLY_IF_DIFFERENT)
file(REMOVE "${out}.new")
