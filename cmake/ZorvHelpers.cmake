# Shared target settings: every library is one folder, its sources globbed
# (tests/ and bench/ excluded), its include root the top of the tree.

function(zorv_target_settings target)
  target_compile_features(${target} PUBLIC cxx_std_23)
  target_compile_definitions(${target} PUBLIC _FILE_OFFSET_BITS=64 _TIME_BITS=64)
  # Designated initializers leave defaulted members out on purpose.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  if(ZORV_SANITIZE)
    target_compile_options(${target} PUBLIC -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_link_options(${target} PUBLIC -fsanitize=address,undefined -fno-sanitize-recover=all)
    target_compile_definitions(${target} PUBLIC ZORV_SANITIZE=1)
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
  if(NOT BUILD_TESTING)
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
  if(slow_srcs)
    _zorv_test_executable(${lib} ${lib}_slow_tests slow "${slow_srcs}" "${ARG_DEPENDS}")
  endif()
  if(tsrcs)
    _zorv_test_executable(${lib} ${lib}_tests ${ARG_LABEL} "${tsrcs}" "${ARG_DEPENDS}")
  endif()
endfunction()

function(_zorv_test_executable lib exe label tsrcs deps)
  add_executable(${exe} ${tsrcs})
  target_link_libraries(${exe} PRIVATE ${lib} zorv_test_support ${deps} GTest::gmock_main)
  target_compile_definitions(${exe} PRIVATE
    ZORV_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
    ZORV_BINARY_DIR="${CMAKE_BINARY_DIR}")
  zorv_target_settings(${exe})
  gtest_discover_tests(${exe}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 LABELS ${label})
endfunction()

# zorv_benchmark(<name> <sources...> DEPENDS <targets...>)
function(zorv_benchmark name)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPENDS} benchmark::benchmark)
  zorv_target_settings(${name})
endfunction()
