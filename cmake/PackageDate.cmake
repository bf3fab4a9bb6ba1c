# Read by cpack before it makes a package (CPACK_PROJECT_CONFIG_FILE): the
# package is made the same, byte for byte, by every build of one commit,
# wherever and whenever it is built. cpack sets every member's time, and the
# times in the archives' headers, to SOURCE_DATE_EPOCH when it is set; so
# it is set here, unless the caller set it, to the time of the last commit
# of the source tree, or, in a tree that is no git checkout (a release
# tarball), to the date of the changelog's latest entry.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch "")
  find_program(git_program git)
  if(git_program)
    execute_process(
      COMMAND ${git_program} -C ${CPACK_MOCK_MARKET_SOURCE_DIR} log -1 --format=%ct
      OUTPUT_VARIABLE epoch
      OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET
      RESULT_VARIABLE git_status)
    if(NOT git_status EQUAL 0)
      set(epoch "")
    endif()
  endif()
  if(epoch STREQUAL "")
    # The trailer line of the latest entry: " -- NAME <MAIL>  DATE".
    file(STRINGS ${CPACK_MOCK_MARKET_SOURCE_DIR}/docs/changelog trailer REGEX "^ -- " LIMIT_COUNT 1)
    string(REGEX REPLACE "^ -- .*>  " "" date "${trailer}")
    execute_process(
      COMMAND date -u -d "${date}" +%s
      OUTPUT_VARIABLE epoch
      OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE date_status)
    if(NOT date_status EQUAL 0 OR epoch STREQUAL "")
      message(FATAL_ERROR "no date for the package: no git history in "
                          "${CPACK_MOCK_MARKET_SOURCE_DIR}, and no date in docs/changelog")
    endif()
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()
