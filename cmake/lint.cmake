# The static checks behind the targets of lint-targets.cmake, in script
# mode:
#   cmake -D CHECK=format-check|format-fix|lint -D SOURCE_DIR=DIR -D BUILD_DIR=DIR -P lint.cmake
# A line for each tool as it starts; any finding, a tool that is missing,
# or a file a tool could not check fails the run.
cmake_minimum_required(VERSION 3.25)

# The tool's path in `var`; the run fails without it.
function(require tool var)
  find_program(${var} ${tool})
  if(NOT ${var})
    message(FATAL_ERROR "lint: ${tool} is missing (tools/ensure-packages test installs it)")
  endif()
endfunction()

# Fails the run with `text` when the last command failed.
function(fail_on result text)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "lint: ${text}")
  endif()
endfunction()

set(folders src tools tests bench fuzz)
set(patterns)
foreach(folder IN LISTS folders)
  list(APPEND patterns ${folder}/*.cpp ${folder}/*.h)
endforeach()
file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} ${patterns})
list(SORT sources)
set(units ${sources})
list(FILTER units INCLUDE REGEX "\\.cpp$")
list(LENGTH sources source_count)
list(LENGTH units unit_count)

if(CHECK STREQUAL "format-check" OR CHECK STREQUAL "format-fix")
  require(clang-format clang_format)
  if(CHECK STREQUAL "format-fix")
    message(STATUS "lint: clang-format -i, ${source_count} files")
    execute_process(COMMAND ${clang_format} -i ${sources} WORKING_DIRECTORY ${SOURCE_DIR}
                    RESULT_VARIABLE result)
    fail_on("${result}" "clang-format failed")
  else()
    message(STATUS "lint: clang-format, ${source_count} files")
    execute_process(COMMAND ${clang_format} --dry-run --Werror ${sources}
                    WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE result)
    fail_on("${result}" "clang-format would change the files above (the format-fix target does)")
  endif()
elseif(CHECK STREQUAL "lint")
  require(clang-tidy clang_tidy)
  require(run-clang-tidy run_clang_tidy)
  require(cppcheck cppcheck)
  if(NOT EXISTS ${BUILD_DIR}/compile_commands.json)
    message(FATAL_ERROR "lint: ${BUILD_DIR}/compile_commands.json is missing; "
                        "lint a build configured with the dev preset")
  endif()
  # The compile commands name each file by its absolute path; clang-tidy
  # takes regular expressions of them.
  set(programs)
  set(suites)
  foreach(unit IN LISTS units)
    string(REGEX REPLACE "([.+])" "\\\\\\1" pattern "${SOURCE_DIR}/${unit}")
    if(unit MATCHES "Tests\\.cpp$")
      list(APPEND suites "^${pattern}$")
    else()
      list(APPEND programs "^${pattern}$")
    endif()
  endforeach()
  # As many jobs as this process has cores (nproc: those it may run on, not
  # every core the machine has, which run-clang-tidy would take), so that
  # lint shares a machine, and `taskset -c 0` makes it a run on one core.
  require(nproc nproc)
  execute_process(COMMAND ${nproc} OUTPUT_VARIABLE jobs OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE result)
  fail_on("${result}" "nproc failed")
  # Quiet: run-clang-tidy writes each file's command line, and clang-tidy
  # counts the warnings that it suppressed in headers outside the project
  # ("N warnings generated."); neither is a finding, and both go. Every
  # other line stays, findings, their "... errors generated." and crashes
  # included, and the status is run-clang-tidy's.
  set(quiet [=[
tidy=$1
shift
"$@" 2>&1 | awk -v tidy="$tidy " '
  {
    text = $0
    gsub(/\033\[[0-9;]*m/, "", text)  # clang-tidy colours its output
    if (index(text, tidy) == 1 || text ~ /^[0-9]+ warnings? generated\.$/) {
      # A line that goes may carry the end of the colours of the one before.
      if (text != $0)
        printf "\033[0m"
      next
    }
    print
    fflush()
  }'
exit "${PIPESTATUS[0]}"
]=])
  # The static analyzer (clang-analyzer-*) runs on the programs and the
  # harness; on the test suites themselves, which the asan build runs under
  # the sanitizers anyway, it took most of the time (50 s for one file).
  message(STATUS "lint: clang-tidy, ${unit_count} files, ${jobs} at a time")
  execute_process(COMMAND bash -c "${quiet}" bash ${clang_tidy}
                          ${run_clang_tidy} -quiet -j ${jobs} -clang-tidy-binary ${clang_tidy}
                          -p ${BUILD_DIR} ${programs}
                  WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE programs_result)
  execute_process(COMMAND bash -c "${quiet}" bash ${clang_tidy}
                          ${run_clang_tidy} -quiet -j ${jobs} -clang-tidy-binary ${clang_tidy}
                          -p ${BUILD_DIR} -checks=-clang-analyzer-* ${suites}
                  WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE suites_result)
  fail_on("${programs_result}" "clang-tidy found problems in the programs or the harness")
  fail_on("${suites_result}" "clang-tidy found problems in the test suites")
  message(STATUS "lint: cppcheck")
  execute_process(COMMAND ${cppcheck} --enable=warning,performance,portability,style --std=c++20
                          --error-exitcode=1 --inline-suppr --quiet
                          -I src -I src/util -I src/terminal src tools
                  WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE result)
  fail_on("${result}" "cppcheck found problems")
  message(STATUS "lint: clean")
else()
  message(FATAL_ERROR "lint: no check named '${CHECK}' (format-check, format-fix or lint)")
endif()
