# lv_layering_test()
# Registers the test that keeps every folder to its layer (tools/check_layering.cmake holds the
# table) and, once the whole project is configured, writes the link graph it checks:
# <build>/layering-links.txt, one line per target ("target|<folder>|<name>") and one per item a
# target links ("link|<name>|<item>"), private and interface links alike.

function(lv_layering_test)
  if(NOT LV_TESTS)
    return()
  endif()
  add_test(NAME layering
           COMMAND ${CMAKE_COMMAND} -DLV_SOURCE_DIR=${LV_ROOT_DIR}
                   -DLV_LINKS=${CMAKE_BINARY_DIR}/layering-links.txt
                   -P ${LV_ROOT_DIR}/tools/check_layering.cmake)
  add_test(NAME layering-self-test
           COMMAND ${CMAKE_COMMAND} -DLV_SELF_TEST=ON
                   -DLV_WORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/layering-self-test
                   -P ${LV_ROOT_DIR}/tools/check_layering.cmake)
  set_tests_properties(layering layering-self-test PROPERTIES LABELS unit)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL lv_write_link_graph)
endfunction()

function(lv_write_link_graph)
  set(text "")
  set(directories ${CMAKE_SOURCE_DIR})
  while(directories)
    list(POP_FRONT directories directory)
    get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
    list(APPEND directories ${subdirectories})
    get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
    file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${directory})
    foreach(target ${targets})
      string(APPEND text "target|${folder}|${target}\n")
      foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
        get_target_property(items ${target} ${property})
        if(NOT items)
          continue()
        endif()
        foreach(item ${items})
          # "::@(...)" marks a link added from another folder: not an item.
          if(NOT item MATCHES "^::@")
            string(APPEND text "link|${target}|${item}\n")
          endif()
        endforeach()
      endforeach()
    endforeach()
  endwhile()
  file(WRITE ${CMAKE_BINARY_DIR}/layering-links.txt "${text}")
endfunction()
