# Writes the source file holding the commit id of the source tree.
# Run with: cmake -DSOURCE_DIR=... -DOUTPUT=... -DGIT_EXECUTABLE=... -P build_commit.cmake
# Only local git data is read (no network). Outside a git checkout, or when
# git is missing, the commit is forty zeros. The file is rewritten only when
# its text changes, so a moved HEAD recompiles one small file.
set(commit "0000000000000000000000000000000000000000")
if(GIT_EXECUTABLE)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env GIT_OPTIONAL_LOCKS=0 ${GIT_EXECUTABLE} rev-parse --verify --quiet HEAD
    WORKING_DIRECTORY ${SOURCE_DIR}
    OUTPUT_VARIABLE out
    ERROR_QUIET
    RESULT_VARIABLE rc
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0 AND out MATCHES "^[0-9a-f]+$")
    string(LENGTH "${out}" len)
    if(len EQUAL 40)
      set(commit "${out}")
    endif()
  endif()
endif()

set(text "// Generated at build time; do not edit.
#include \"agent/version.hpp\"

namespace agent {

const std::string_view BUILD_COMMIT = \"${commit}\";
const std::string_view LONG_VERSION =
    \"2.2.1\\nBuild Number: 230\\nBuild Date:   2022-01-03 17:55:10\\nBuild Commit: ${commit}\";

}  // namespace agent
")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
