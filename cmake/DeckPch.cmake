# Precompiled headers for the whole tree.
#
# Nearly every source includes the JSON library and a dozen standard headers,
# and every test the GoogleTest headers; parsing them takes seconds of every
# compile. They are precompiled once per set of flags and reused by every target
# with those flags, rather than once per target:
#   deck_pch_lib   libraries (the build's optimisation, -fPIC)
#   deck_pch_tool  unoptimised executables without GoogleTest (e2e helpers)
#   deck_pch_test  unoptimised executables with GoogleTest (the test programs)
# A precompiled header only works for a compile whose flags match; CMake adds
# -Winvalid-pch, so a mismatch fails the -Werror build instead of quietly
# parsing the headers again. Executables built with the optimiser (the program
# and its helpers, a handful) keep parsing the headers.
option(DECK_PCH "Precompile the widely included headers" ON)
if(DECK_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # ccache hashes the precompiled header through the preprocessed output.
  add_compile_options(-fpch-preprocess)
  # GCC 12 reports bogus out-of-bounds, overflowing and overlapping copies
  # inside std::string's moves and assignments in a few dozen sources when the
  # standard headers come from a precompiled header (the same sources compile
  # clean with the headers parsed); the sanitizer build checks bounds for real.
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    add_compile_options(-Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict)
  endif()
endif()

set(DECK_PCH_HEADERS
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstdio>
    <cstring> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional>
    <regex> <set> <sstream> <string> <string_view> <thread> <unordered_map>
    <utility> <vector> <nlohmann/json.hpp>)
set(DECK_PCH_TEST_HEADERS <gtest/gtest.h> <gmock/gmock.h>)

# deck_links_gtest(<out> <target>): whether <target> links GoogleTest.
function(deck_links_gtest out t)
  get_target_property(libs ${t} LINK_LIBRARIES)
  set(found FALSE)
  if(libs)
    foreach(l ${libs})
      if(l MATCHES "^GTest::")
        set(found TRUE)
      endif()
    endforeach()
  endif()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# deck_precompiled_headers(<dir>...): every target below the given folders
# reuses the precompiled header of its kind.
function(deck_precompiled_headers)
  if(NOT DECK_PCH)
    return()
  endif()
  # The tree is C++ only, so the lists need no language condition.
  set(cxx_headers ${DECK_PCH_HEADERS})
  set(test_headers ${DECK_PCH_HEADERS} ${DECK_PCH_TEST_HEADERS})

  add_library(deck_pch_lib STATIC ${PROJECT_SOURCE_DIR}/cmake/pch/host.cpp)
  target_link_libraries(deck_pch_lib PRIVATE nlohmann_json::nlohmann_json)
  target_precompile_headers(deck_pch_lib PRIVATE ${cxx_headers})

  add_executable(deck_pch_tool ${PROJECT_SOURCE_DIR}/cmake/pch/host_main.cpp)
  target_link_libraries(deck_pch_tool PRIVATE nlohmann_json::nlohmann_json)
  target_compile_options(deck_pch_tool PRIVATE -O0)
  target_precompile_headers(deck_pch_tool PRIVATE ${cxx_headers})

  add_executable(deck_pch_test ${PROJECT_SOURCE_DIR}/cmake/pch/host_main.cpp)
  target_link_libraries(deck_pch_test PRIVATE nlohmann_json::nlohmann_json GTest::gmock GTest::gtest)
  target_compile_options(deck_pch_test PRIVATE -O0)
  target_precompile_headers(deck_pch_test PRIVATE ${test_headers})

  deck_targets_below(targets ${ARGN})
  foreach(t ${targets})
    if(t MATCHES "^deck_pch_")
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    get_target_property(opts ${t} COMPILE_OPTIONS)
    if(NOT opts)
      set(opts "")
    endif()
    set(host "")
    if(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "SHARED_LIBRARY"
       OR type STREQUAL "MODULE_LIBRARY" OR type STREQUAL "OBJECT_LIBRARY")
      if(NOT "-O0" IN_LIST opts)
        set(host deck_pch_lib)
      endif()
    elseif(type STREQUAL "EXECUTABLE" AND "-O0" IN_LIST opts)
      deck_links_gtest(gtest ${t})
      if(gtest)
        set(host deck_pch_test)
      else()
        set(host deck_pch_tool)
      endif()
    endif()
    if(host)
      target_precompile_headers(${t} REUSE_FROM ${host})
    endif()
  endforeach()
endfunction()
