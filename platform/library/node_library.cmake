# liblumenvale-node.so: the node for embedding applications, with its C header
# (Core/lumenvale-net/include/lumenvale_node.h) and only the lumenvale_* calls exported.
set_target_properties(lumenvale-base lumenvale-proto lumenvale-net lumenvale-platform
                      PROPERTIES POSITION_INDEPENDENT_CODE ON)
add_library(lumenvale-node SHARED ${CMAKE_CURRENT_LIST_DIR}/node_library.cpp)
target_link_libraries(lumenvale-node PRIVATE lumenvale-net lumenvale-platform)
target_include_directories(lumenvale-node INTERFACE ${LV_ROOT_DIR}/Core/lumenvale-net/include)
target_link_options(lumenvale-node PRIVATE
                    LINKER:--version-script=${CMAKE_CURRENT_LIST_DIR}/lumenvale_node.map)
set_target_properties(lumenvale-node PROPERTIES OUTPUT_NAME lumenvale-node)
lv_warnings(lumenvale-node)

if(LV_TESTS)
  # A program in C alone drives every call of the header.
  add_executable(lumenvale-node-c-test ${LV_ROOT_DIR}/Core/lumenvale-net/tests/c/node_c_test.c)
  set_target_properties(lumenvale-node-c-test PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON
                                                         C_EXTENSIONS OFF)
  target_compile_options(lumenvale-node-c-test PRIVATE -Wall -Wextra -pedantic)
  if(LV_WERROR)
    target_compile_options(lumenvale-node-c-test PRIVATE -Werror)
  endif()
  target_link_libraries(lumenvale-node-c-test PRIVATE lumenvale-node Threads::Threads)
  add_test(NAME lumenvale-node/CProgram.DrivesEveryCall COMMAND lumenvale-node-c-test)
  # A thousand streams through two nodes move 64 MB; under the thread sanitizer that alone takes
  # minutes.
  set(c_test_timeout 300)
  if(LV_SANITIZE MATCHES "thread")
    set(c_test_timeout 1200)
  endif()
  set_tests_properties(lumenvale-node/CProgram.DrivesEveryCall
                       PROPERTIES LABELS e2e TIMEOUT ${c_test_timeout})
endif()
