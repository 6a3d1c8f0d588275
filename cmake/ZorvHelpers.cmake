# Shared target settings: every library is one folder, its sources globbed
# (tests/ and bench/ excluded), its include root the top of the tree.
#
# Build speed (scripts/test.sh turns these on; a developer may too):
# - CMAKE_UNITY_BUILD=ON compiles each target's sources in batches. Names in
#   anonymous namespaces then share one translation unit per batch: a file
#   whose internal names clash with a neighbour's is listed in
#   cmake/ZorvUnitySkip.cmake and compiled on its own.
# - A faster linker (gold) when the compiler accepts it. Not mold: Debian 12's
#   mold 1.10 now and then ends the RELRO segment on a page no load segment
#   covers, and the loader then refuses the program ("cannot apply additional
#   memory protection after relocation"), depending only on the code's size.

include(ZorvUnitySkip)

include(CheckLinkerFlag)
if(NOT DEFINED ZORV_LINKER_FLAG)
  set(ZORV_LINKER_FLAG "")
  foreach(ld IN ITEMS gold)
    check_linker_flag(CXX "-fuse-ld=${ld}" ZORV_HAVE_LD_${ld})
    if(ZORV_HAVE_LD_${ld})
      set(ZORV_LINKER_FLAG "-fuse-ld=${ld}")
      break()
    endif()
  endforeach()
  set(ZORV_LINKER_FLAG "${ZORV_LINKER_FLAG}" CACHE STRING "Linker choice for executables (empty: the default ld)")
endif()

# Files listed in ZORV_UNITY_SKIP (paths from the top of the tree) compile on their own.
function(_zorv_unity_skip srcs)
  foreach(src IN LISTS srcs)
    file(RELATIVE_PATH rel ${ZORV_SOURCE_ROOT} ${src})
    if(rel IN_LIST ZORV_UNITY_SKIP)
      set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

function(zorv_target_settings target)
  target_compile_features(${target} PUBLIC cxx_std_23)
  target_compile_definitions(${target} PUBLIC _FILE_OFFSET_BITS=64 _TIME_BITS=64)
  # Designated initializers leave defaulted members out on purpose.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  if(CMAKE_UNITY_BUILD)
    # A class of a .cpp file that uses a type of its anonymous namespace is
    # fine, but in a unity batch that file is an included one and GCC warns.
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
  if(ZORV_SANITIZE)
    # GCC's "undefined" leaves out float-cast-overflow: a double out of an
    # integer type's range, cast to it, would pass unseen.
    target_compile_options(${target} PUBLIC -fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_link_options(${target} PUBLIC -fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all)
    target_compile_definitions(${target} PUBLIC ZORV_SANITIZE=1)
  endif()
  get_target_property(type ${target} TYPE)
  if(ZORV_LINKER_FLAG AND type STREQUAL "EXECUTABLE")
    target_link_options(${target} PRIVATE ${ZORV_LINKER_FLAG})
  endif()
  if(ZORV_STATIC)
    # The static executable is not position-independent (a static-pie link
    # fails with Debian 12's i386 libc.a), so its code need not be either,
    # and non-PIC code is faster on i386. Debian's g++ makes PIE by default.
    target_compile_options(${target} PRIVATE -fno-pie)
    if(type STREQUAL "EXECUTABLE")
      target_link_options(${target} PRIVATE -no-pie)
    endif()
  endif()
endfunction()

# Whether this configuration builds the tests of `lib`.
function(zorv_builds_tests lib out)
  if(NOT BUILD_TESTING)
    set(${out} FALSE PARENT_SCOPE)
  elseif(ZORV_STATIC AND NOT ZORV_STATIC_ALL_UNIT_TESTS AND NOT lib IN_LIST ZORV_STATIC_TEST_LIBS)
    set(${out} FALSE PARENT_SCOPE)
  else()
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()

# zorv_library(<name> [EXCLUDE <regex>...] DEPENDS <targets...>)
function(zorv_library name)
  cmake_parse_arguments(ARG "" "" "EXCLUDE;DEPENDS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/(tests|bench|testing)/")
  foreach(rx IN LISTS ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${rx}")
  endforeach()
  if(NOT srcs)
    # A folder whose modules are still to come builds as an empty library.
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${stub} "namespace { [[maybe_unused]] int empty_library_anchor; }\n")
    set(srcs ${stub})
  endif()
  _zorv_unity_skip("${srcs}")
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${ZORV_SOURCE_ROOT}>)
  target_link_libraries(${name} PUBLIC ${ARG_DEPENDS})
  zorv_target_settings(${name})
endfunction()

# zorv_tests(<library>): one test executable per folder from tests/*.cpp.
# Tests carry the label "unit" (run again under the sanitizers); files named
# *_slow_test.cpp go into <library>_slow_tests with the label "slow" (Release
# pass only).
function(zorv_tests lib)
  zorv_builds_tests(${lib} wanted)
  if(NOT wanted)
    return()
  endif()
  cmake_parse_arguments(ARG "" "LABEL" "DEPENDS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  file(GLOB_RECURSE tsrcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  set(slow_srcs ${tsrcs})
  list(FILTER slow_srcs INCLUDE REGEX "_slow_test\\.cpp$")
  list(FILTER tsrcs EXCLUDE REGEX "_slow_test\\.cpp$")
  if(ZORV_STATIC)
    # The static build runs unit tests only.
    set(slow_srcs "")
  endif()
  if(slow_srcs)
    _zorv_test_executable(${lib} ${lib}_slow_tests slow "${slow_srcs}" "${ARG_DEPENDS}")
    if(ZORV_SANITIZE)
      # The sanitizer pass runs the unit tests only; build these by name.
      set_target_properties(${lib}_slow_tests PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
  endif()
  if(tsrcs)
    _zorv_test_executable(${lib} ${lib}_tests ${ARG_LABEL} "${tsrcs}" "${ARG_DEPENDS}")
  endif()
endfunction()

function(_zorv_test_executable lib exe label tsrcs deps)
  _zorv_unity_skip("${tsrcs}")
  add_executable(${exe} ${tsrcs})
  target_link_libraries(${exe} PRIVATE ${lib} zorv_test_support ${deps} GTest::gmock_main)
  target_compile_definitions(${exe} PRIVATE
    ZORV_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
    ZORV_BINARY_DIR="${CMAKE_BINARY_DIR}")
  zorv_target_settings(${exe})
  gtest_discover_tests(${exe}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 LABELS ${label})
  if(TARGET zorv_i386_unit_tests)
    add_dependencies(zorv_i386_unit_tests ${exe})
  endif()
endfunction()

# zorv_benchmark(<name> <sources...> DEPENDS <targets...>)
function(zorv_benchmark name)
  if(NOT BUILD_TESTING OR ZORV_STATIC)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPENDS} benchmark::benchmark)
  if(ZORV_SANITIZE)
    # Benchmarks run from the Release build only; build these by name.
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  zorv_target_settings(${name})
  zorv_use_exec_driver(${name})
endfunction()

# Hands `target` the paths of the exec driver and its child program
# (platforms/linux/testing) as ZORV_EXEC_DRIVER and ZORV_EXEC_CHILD, and builds
# them first; nothing when they are not defined (yet).
function(zorv_use_exec_driver target)
  if(TARGET ${target} AND TARGET exec_driver AND TARGET exec_child)
    add_dependencies(${target} exec_driver exec_child)
    target_compile_definitions(${target} PRIVATE ZORV_EXEC_DRIVER="$<TARGET_FILE:exec_driver>"
      ZORV_EXEC_CHILD="$<TARGET_FILE:exec_child>")
  endif()
endfunction()
