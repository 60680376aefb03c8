# Keeps every folder to its layer: no file under a folder of the table includes a header whose
# path starts with one of the folder's forbidden prefixes, and no target defined under it links,
# directly or through other targets, one of the folder's forbidden targets.
#
#   cmake -DLV_SOURCE_DIR=<repository> -DLV_LINKS=<link graph> -P check_layering.cmake
#   cmake -DLV_SELF_TEST=ON -DLV_WORK_DIR=<scratch folder> -P check_layering.cmake
#
# The link graph is what cmake/layering.cmake wrote at the end of the configure step: lines
# "target|<folder of the target, from the repository root>|<target>" and
# "link|<target>|<item it links>". The second form checks the check itself on a made-up tree
# with known faults.
cmake_minimum_required(VERSION 3.25)

# The table: one rule a line, "<folder> | <forbidden include prefixes> | <forbidden targets>",
# lists separated by spaces; a target name may end in * to match every name it starts.
set(lv_layering_rules
    "Core | platform/ host/ | lumenvale-platform lumenvale-host*")

# Exceptions: "<folder> | <include prefixes it may use> | <targets it may link>", each inside a
# folder of the table. The daemon's program folder builds the platform layer's objects and hands
# them to Core's portable library; nothing else of Core may.
set(lv_layering_exceptions
    "Core/lumenvale-net/bin/lumenvaled | platform/ | lumenvale-platform")

# True when `path` (relative to the repository) lies in an exception that allows `item` (an
# include prefix when `field` is 1, a target when it is 2).
function(lv_excepted path field item out)
  set(${out} FALSE PARENT_SCOPE)
  foreach(exception ${lv_layering_exceptions})
    lv_split_rule("${exception}" folder includes targets)
    string(FIND "${path}/" "${folder}/" at)
    if(NOT at EQUAL 0)
      continue()
    endif()
    if(field EQUAL 1)
      set(allowed ${includes})
    else()
      set(allowed ${targets})
    endif()
    if(item IN_LIST allowed)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

function(lv_split_rule rule out_folder out_includes out_targets)
  string(REPLACE "|" ";" parts "${rule}")
  list(LENGTH parts count)
  if(NOT count EQUAL 3)
    message(FATAL_ERROR "layering rule \"${rule}\" does not have three parts")
  endif()
  foreach(index RANGE 2)
    list(GET parts ${index} part)
    string(STRIP "${part}" part)
    string(REGEX REPLACE "[ \t]+" ";" part "${part}")
    set(field${index} "${part}")
  endforeach()
  set(${out_folder} "${field0}" PARENT_SCOPE)
  set(${out_includes} "${field1}" PARENT_SCOPE)
  set(${out_targets} "${field2}" PARENT_SCOPE)
endfunction()

function(lv_target_forbidden name patterns out)
  set(${out} FALSE PARENT_SCOPE)
  foreach(pattern ${patterns})
    if(pattern MATCHES "^(.*)\\*$")
      string(FIND "${name}" "${CMAKE_MATCH_1}" at)
      if(at EQUAL 0)
        set(${out} TRUE PARENT_SCOPE)
        return()
      endif()
    elseif(name STREQUAL pattern)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/../cmake/include_rules.cmake)

# Appends one line to the list in `out` for every include under <root>/<folder> that starts with
# a forbidden prefix (leading "./" and "../" taken off first).
function(lv_check_includes root folder prefixes out)
  set(found ${${out}})
  file(GLOB_RECURSE files LIST_DIRECTORIES false
       "${root}/${folder}/*.h" "${root}/${folder}/*.hh" "${root}/${folder}/*.hpp"
       "${root}/${folder}/*.c" "${root}/${folder}/*.cc" "${root}/${folder}/*.cpp"
       "${root}/${folder}/*.cxx" "${root}/${folder}/*.inc" "${root}/${folder}/*.ipp")
  list(SORT files)
  set(wrong)
  lv_wrong_includes("${files}" "" "${prefixes}" wrong)
  foreach(entry ${wrong})
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 file)
    list(GET fields 1 written)
    list(GET fields 2 prefix)
    file(RELATIVE_PATH shown "${root}" "${file}")
    lv_excepted("${shown}" 1 "${prefix}" excepted)
    if(excepted)
      continue()
    endif()
    list(APPEND found "${shown} includes \"${written}\": nothing under ${folder}/ may include ${prefix}")
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# Appends one line to the list in `out` for every target under <folder> that reaches a
# forbidden target in the link graph, with the chain that leads there.
function(lv_check_links links_file folder patterns out)
  set(found ${${out}})
  file(STRINGS "${links_file}" entries)
  set(targets)
  set(own)
  foreach(entry ${entries})
    string(REPLACE "|" ";" fields "${entry}")
    list(LENGTH fields count)
    if(NOT count EQUAL 3)
      continue()
    endif()
    list(GET fields 0 kind)
    list(GET fields 1 first)
    list(GET fields 2 second)
    if(kind STREQUAL "target")
      list(APPEND targets "${second}")
      set(folder_of_${second} "${first}")
      string(FIND "${first}/" "${folder}/" at)
      if(at EQUAL 0)
        list(APPEND own "${second}")
      endif()
    elseif(kind STREQUAL "link")
      # An item may be wrapped in generator expressions: every name in it counts.
      string(REGEX MATCHALL "[A-Za-z0-9_.+-]+(::[A-Za-z0-9_.+-]+)*" names "${second}")
      list(APPEND edges_${first} ${names})
    endif()
  endforeach()
  foreach(start ${own})
    set(queue "${start}")
    set(seen "${start}")
    set(via_${start} "${start}")
    while(queue)
      list(POP_FRONT queue current)
      foreach(next ${edges_${current}})
        if(next IN_LIST seen)
          continue()
        endif()
        list(APPEND seen "${next}")
        set(via_${next} "${via_${current}} -> ${next}")
        lv_target_forbidden("${next}" "${patterns}" forbidden)
        if(forbidden)
          lv_excepted("${folder_of_${start}}" 2 "${next}" excepted)
        endif()
        if(forbidden AND excepted)
          continue()
        endif()
        if(forbidden)
          set(why "no target under ${folder}/ may link it")
          list(APPEND found "${start} links ${next} (${via_${next}}): ${why}")
        elseif(next IN_LIST targets)
          list(APPEND queue "${next}")
        endif()
      endforeach()
    endwhile()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

function(lv_check_layering root links_file out)
  set(found)
  foreach(rule ${lv_layering_rules})
    lv_split_rule("${rule}" folder prefixes patterns)
    if(NOT IS_DIRECTORY "${root}/${folder}")
      list(APPEND found "${folder}: no such folder")
      continue()
    endif()
    if(prefixes)
      lv_check_includes("${root}" "${folder}" "${prefixes}" found)
    endif()
    if(patterns)
      lv_check_links("${links_file}" "${folder}" "${patterns}" found)
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# The check on a tree with one fault of each kind beside near misses that must pass.
function(lv_layering_self_test work)
  file(REMOVE_RECURSE "${work}")
  file(WRITE "${work}/Core/pkg/src/a.h" "#include \"platform/src/threads.h\"\n")
  file(WRITE "${work}/Core/pkg/src/b.cpp"
       "#include <vector>\n#include \"pkg/src/platform/x.h\"\n// #include \"host/src/y.h\"\n"
       "  #  include \"../../../host/src/server.h\"\n#include \"platforms.h\"\n")
  file(WRITE "${work}/Core/pkg/tests/c.cpp" "#include <host/src/z.h>\n")
  file(WRITE "${work}/platform/src/d.h" "#include \"host/src/ok.h\"\n")
  # The program folder of the exception may include the platform layer, not the host.
  file(WRITE "${work}/Core/lumenvale-net/bin/lumenvaled/main.cpp"
       "#include \"platform/src/threads.h\"\n#include \"host/src/w.h\"\n")
  file(WRITE "${work}/Core/lumenvale-net/bin/lumenvaled-other/x.cpp"
       "#include \"platform/src/threads.h\"\n")
  file(WRITE "${work}/links.txt"
       "target|Core/pkg|pkg\n"
       "target|Core/pkg|tests\n"
       "target|Core/other|other\n"
       "target|platform|lumenvale-platform\n"
       "target|host|lumenvale-host-lib\n"
       "target|tools|helper\n"
       "target|Core/lumenvale-net/bin/lumenvaled|program\n"
       "link|program|lumenvale-platform\n"
       "link|program|lumenvale-host-lib\n"
       "link|pkg|other\n"
       "link|pkg|Threads::Threads\n"
       "link|tests|pkg\n"
       "link|tests|$<LINK_ONLY:helper>\n"
       "link|helper|lumenvale-platform\n"
       "link|other|lumenvale-host-lib\n"
       "link|lumenvale-platform|pkg\n")
  lv_check_layering("${work}" "${work}/links.txt" found)
  set(no_include "nothing under Core/ may include")
  set(no_link "no target under Core/ may link it")
  set(expected
      "Core/lumenvale-net/bin/lumenvaled-other/x.cpp includes \"platform/src/threads.h\": ${no_include} platform/"
      "Core/lumenvale-net/bin/lumenvaled/main.cpp includes \"host/src/w.h\": ${no_include} host/"
      "Core/pkg/src/a.h includes \"platform/src/threads.h\": ${no_include} platform/"
      "Core/pkg/src/b.cpp includes \"../../../host/src/server.h\": ${no_include} host/"
      "Core/pkg/tests/c.cpp includes \"host/src/z.h\": ${no_include} host/"
      "pkg links lumenvale-host-lib (pkg -> other -> lumenvale-host-lib): ${no_link}"
      "tests links lumenvale-platform (tests -> helper -> lumenvale-platform): ${no_link}"
      "tests links lumenvale-host-lib (tests -> pkg -> other -> lumenvale-host-lib): ${no_link}"
      "other links lumenvale-host-lib (other -> lumenvale-host-lib): ${no_link}"
      "program links lumenvale-host-lib (program -> lumenvale-host-lib): ${no_link}")
  if(NOT found STREQUAL expected)
    string(REPLACE ";" "\n  " found_text "${found}")
    string(REPLACE ";" "\n  " expected_text "${expected}")
    message(FATAL_ERROR
            "the layering check found\n  ${found_text}\nwhere it should find\n  ${expected_text}")
  endif()
  file(REMOVE_RECURSE "${work}")
  message(STATUS "the layering check finds the faults of the made-up tree and nothing else")
endfunction()

if(LV_SELF_TEST)
  lv_layering_self_test("${LV_WORK_DIR}")
  return()
endif()
if(NOT LV_SOURCE_DIR OR NOT EXISTS "${LV_LINKS}")
  message(FATAL_ERROR "usage: cmake -DLV_SOURCE_DIR=<repository> -DLV_LINKS=<link graph> "
                      "-P ${CMAKE_CURRENT_LIST_FILE}")
endif()
lv_check_layering("${LV_SOURCE_DIR}" "${LV_LINKS}" found)
if(found)
  list(LENGTH found count)
  string(REPLACE ";" "\n  " text "${found}")
  message(FATAL_ERROR "${count} layering fault(s):\n  ${text}")
endif()
message(STATUS "every folder keeps to its layer")
