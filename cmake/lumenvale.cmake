# Shared build helpers. Every package uses lv_package(); tests use lv_tests().

set(LV_ROOT_DIR ${CMAKE_SOURCE_DIR})

# Every program records only the shared libraries it really uses: the platform library carries
# the display, sound and media libraries, which the network daemon must not depend on.
add_link_options(LINKER:--as-needed)

# The hardening of a distribution's build: checked buffer functions, stack protection, programs
# loaded at a random address, and relocations made read-only once resolved.
option(LV_HARDEN "Build with the usual hardening flags" OFF)
if(LV_HARDEN)
  include(CheckPIESupported)
  check_pie_supported()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_compile_options(-fstack-protector-strong)
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    # _FORTIFY_SOURCE needs the optimiser; a distribution may have defined it already.
    add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
  endif()
  add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()

if(LV_SANITIZE)
  add_compile_options(-fsanitize=${LV_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${LV_SANITIZE})
  if(LV_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ warns that ThreadSanitizer does not model atomic_thread_fence, which Asio uses.
    add_compile_options(-Wno-tsan)
  endif()
endif()

if(LV_FUZZ)
  # Instrument every library for coverage; only the fuzz targets link libFuzzer's main. Undefined
  # behaviour stops the run like a crash, so the fuzzer keeps the input that showed it.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # libstdc++ 12 offers std::expected only when the compiler announces C++20 concepts in full;
    # clang 16 implements what <expected> needs but still announces the older value.
    add_compile_options(-Wno-macro-redefined -D__cpp_concepts=202002L)
  endif()
endif()

# Warnings are errors in the builds developers and CI make (the dev, tsan and fuzz presets turn
# LV_WERROR on), never in a build a user makes: a newer compiler's new warning must not stop it.
option(LV_WERROR "Treat compiler warnings as errors" OFF)

function(lv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(LV_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# lv_include_check(<target> SOURCES <files>... [ALLOW <prefixes>...] FORBID <prefixes>...)
# Stops the build of <target> when one of its files includes a path that begins with a FORBID
# prefix and with no ALLOW prefix (include paths as written: "host/src/files/zipper.h"). The
# check runs again whenever one of the files changes.
function(lv_include_check target)
  cmake_parse_arguments(ARG "" "" "SOURCES;ALLOW;FORBID" ${ARGN})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/include-check)
  set(rules ${dir}/${target}.rules)
  set(stamp ${dir}/${target}.stamp)
  set(files)
  foreach(source ${ARG_SOURCES})
    get_filename_component(source ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND files ${source})
  endforeach()
  string(JOIN "\n" text "target=${target}" "allow=${ARG_ALLOW}" "forbid=${ARG_FORBID}" ${files})
  file(CONFIGURE OUTPUT ${rules} CONTENT "${text}\n" @ONLY)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DRULES=${rules} -DSTAMP=${stamp}
            -P ${LV_ROOT_DIR}/cmake/check_includes.cmake
    DEPENDS ${files} ${rules} ${LV_ROOT_DIR}/cmake/check_includes.cmake
    COMMENT "Checking the includes of ${target}"
    VERBATIM)
  add_custom_target(${target}-include-check DEPENDS ${stamp})
  add_dependencies(${target} ${target}-include-check)
endfunction()

# lv_package(<name> [DEPS <targets>...])
# Builds src/*.cpp (and linux/*.cpp, the platform implementation) of the current folder into
# the library <name>; header-only packages become interface libraries.
function(lv_package name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/linux/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${LV_ROOT_DIR}/Core ${LV_ROOT_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    lv_warnings(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${LV_ROOT_DIR}/Core ${LV_ROOT_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# lv_tests(<package>)
# One test program per folder of tests, each test case a CTest test:
#   tests/*.cpp         label unit
#   tests/e2e/*.cpp     label e2e    (real processes and sockets)
#   tests/netns/*.cpp   label netns  (network namespaces; needs root)
#   tests/slow/*.cpp    label slow
# tests/support/*.cpp is linked into each of them.
function(lv_tests package)
  if(NOT LV_TESTS)
    return()
  endif()
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
  foreach(kind unit e2e netns slow)
    if(kind STREQUAL "unit")
      set(dir ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    else()
      set(dir ${CMAKE_CURRENT_SOURCE_DIR}/tests/${kind})
    endif()
    file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
    if(NOT sources)
      continue()
    endif()
    set(exe ${package}-${kind}-tests)
    add_executable(${exe} ${sources} ${support})
    target_link_libraries(${exe} PRIVATE ${package} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${exe} PRIVATE LV_SOURCE_DIR="${LV_ROOT_DIR}"
                                              LV_BINARY_DIR="${CMAKE_BINARY_DIR}")
    lv_warnings(${exe})
    set(timeout 120)
    if(kind STREQUAL "slow")
      set(timeout 600)
    elseif(kind STREQUAL "netns")
      # Namespace tests start whole computers: buses, DNS-SD daemons, displays, browsers.
      set(timeout 300)
    endif()
    set(environment)
    if(LV_SANITIZE MATCHES "thread")
      set(environment ENVIRONMENT
          "TSAN_OPTIONS=suppressions=${LV_ROOT_DIR}/cmake/tsan_suppressions.txt")
    endif()
    gtest_discover_tests(${exe} TEST_PREFIX "${package}/" DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS ${kind} TIMEOUT ${timeout} ${environment})
  endforeach()
endfunction()
