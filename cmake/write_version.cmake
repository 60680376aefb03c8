# Writes the host's version source: the package version and the short revision of the source
# tree ("00000000" outside a git checkout). Run at build time; the file is rewritten only when
# its text changes, so an unchanged revision rebuilds nothing.
#   cmake -DSOURCE_DIR=<tree> -DOUTPUT=<file> -DVERSION=<x.y.z> -P write_version.cmake
# The installers use the same text: -DHEADER=<their header> -DNAMESPACE=<their namespace>
# -DFUNCTION=<their function> (the host's by default).
if(NOT DEFINED HEADER)
  set(HEADER "host/src/app/cli.h")
endif()
if(NOT DEFINED NAMESPACE)
  set(NAMESPACE "lumenvale::host")
endif()
if(NOT DEFINED FUNCTION)
  set(FUNCTION "host_version_text")
endif()
execute_process(
  COMMAND git rev-parse --short=8 HEAD
  WORKING_DIRECTORY ${SOURCE_DIR}
  OUTPUT_VARIABLE revision
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET
  RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR revision STREQUAL "")
  set(revision "00000000")
endif()
set(text "// Made at build time from the source tree's revision.
#include \"${HEADER}\"

namespace ${NAMESPACE} {

std::string_view ${FUNCTION}() {
    return \"${VERSION} (${revision})\";
}

}  // namespace ${NAMESPACE}
")
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
