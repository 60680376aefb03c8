# Checks the includes of a list of files against allowed and forbidden path prefixes (see
# lv_include_check). Writes STAMP when every include is allowed; otherwise names each wrong
# include with its file and fails.
#   cmake -DRULES=<file> -DSTAMP=<file> -P check_includes.cmake
# RULES holds "target=<name>", "allow=<prefix;...>", "forbid=<prefix;...>" and one file a line.
include(${CMAKE_CURRENT_LIST_DIR}/include_rules.cmake)

file(STRINGS ${RULES} lines)
set(allow)
set(forbid)
set(files)
foreach(line IN LISTS lines)
  if(line MATCHES "^target=(.*)$")
    set(target ${CMAKE_MATCH_1})
  elseif(line MATCHES "^allow=(.*)$")
    set(allow ${CMAKE_MATCH_1})
  elseif(line MATCHES "^forbid=(.*)$")
    set(forbid ${CMAKE_MATCH_1})
  elseif(NOT line STREQUAL "")
    list(APPEND files ${line})
  endif()
endforeach()

set(wrong)
lv_wrong_includes("${files}" "${allow}" "${forbid}" wrong)
if(wrong)
  list(TRANSFORM wrong REPLACE "^([^|]*)\\|([^|]*)\\|.*$" "\\1: \"\\2\"")
  list(JOIN wrong "\n  " text)
  message(FATAL_ERROR "${target} includes what it may not use:\n  ${text}")
endif()
file(TOUCH ${STAMP})
