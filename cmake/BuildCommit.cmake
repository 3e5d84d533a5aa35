# Writes the build's commit into OUTPUT (a header only the version code includes), run at
# every build: the file is rewritten only when the commit or the tree's changed mark differ,
# so a build after a new commit recompiles that one file. A tree without git names "unknown".
set(commit "unknown")
set(changed false)
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE head_rc ERROR_QUIET)
  if(head_rc EQUAL 0 AND head)
    set(commit "${head}")
    # Changes to tracked files (staged or not) mark the build; untracked files do not.
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" status --porcelain
                            --untracked-files=no
                    OUTPUT_VARIABLE status RESULT_VARIABLE status_rc ERROR_QUIET)
    if(status_rc EQUAL 0 AND NOT status STREQUAL "")
      set(changed true)
    endif()
  endif()
endif()
set(text "#pragma once\n// Generated at build time by cmake/BuildCommit.cmake.\n\nnamespace eqir::build {\n\ninline constexpr const char* Commit = \"${commit}\";\ninline constexpr bool CommitChanged = ${changed};\n\n} // namespace eqir::build\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
