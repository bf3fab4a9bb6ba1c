# Static checks as build targets, run from any build directory:
#   cmake --build build/dev --target format-check   clang-format finds nothing to change
#   cmake --build build/dev --target format-fix     clang-format rewrites the sources
#   cmake --build build/dev --target lint           clang-tidy (.clang-tidy) and cppcheck
#                                                   find nothing
# Each fails on any finding, and when its tool is missing: a check that did
# not run must not pass. The sources are found when a target runs, so a new
# file is checked without configuring again. lint reads the compile
# commands of the build (CMAKE_EXPORT_COMPILE_COMMANDS, on in the dev
# preset). checks/lint runs format-check and lint in the dev build.
set(lint_script ${CMAKE_CURRENT_LIST_DIR}/lint.cmake)
foreach(check format-check format-fix lint)
  add_custom_target(${check}
    COMMAND ${CMAKE_COMMAND} -D CHECK=${check} -D SOURCE_DIR=${PROJECT_SOURCE_DIR}
            -D BUILD_DIR=${PROJECT_BINARY_DIR} -P ${lint_script}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    USES_TERMINAL
    VERBATIM)
endforeach()
