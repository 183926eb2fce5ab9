# deck_package(<name> [NO_TESTS] [SOURCES ...] [TESTS ...] [DEPS ...] [TEST_DEPS ...])
#
# Builds the static library deck_<name> from SOURCES and a GoogleTest binary
# <name>_test from TESTS, registered with CTest. When SOURCES (or TESTS) is not
# given, the package folder's *.cpp files are taken: those ending in _test.cpp
# are tests, the rest the library. DEPS are linked publicly into the library.
# NO_TESTS builds the library alone (its folder's tests belong to another target).
function(deck_package name)
  cmake_parse_arguments(PKG "NO_TESTS" "" "SOURCES;TESTS;DEPS;TEST_DEPS" ${ARGN})
  file(GLOB all_cpp CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(globbed_tests ${all_cpp})
  list(FILTER globbed_tests INCLUDE REGEX "_test\\.cpp$")
  set(globbed_sources ${all_cpp})
  list(FILTER globbed_sources EXCLUDE REGEX "_test\\.cpp$")
  if(NOT PKG_SOURCES)
    set(PKG_SOURCES ${globbed_sources})
  endif()
  if(PKG_NO_TESTS)
    set(PKG_TESTS "")
  elseif(NOT PKG_TESTS)
    set(PKG_TESTS ${globbed_tests})
  endif()

  if(NOT PKG_SOURCES)
    # A package that is headers only so far.
    add_library(deck_${name} INTERFACE)
    target_include_directories(deck_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(deck_${name} INTERFACE ${PKG_DEPS})
    return()
  endif()
  add_library(deck_${name} STATIC ${PKG_SOURCES})
  target_include_directories(deck_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(deck_${name} PUBLIC ${PKG_DEPS})

  if(PKG_TESTS)
    add_executable(${name}_test ${PKG_TESTS})
    target_link_libraries(${name}_test PRIVATE deck_${name} ${PKG_TEST_DEPS}
                          GTest::gmock GTest::gtest_main Threads::Threads)
    add_test(NAME ${name} COMMAND ${name}_test --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  endif()
endfunction()

# deck_targets_in(<out> <dir>): every target defined in <dir> and the folders below it.
function(deck_targets_in out dir)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    deck_targets_in(below ${sub})
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# deck_targets_below(<out> <dir>...): every target defined in the given folders and below them.
function(deck_targets_below out)
  set(all "")
  foreach(dir ${ARGN})
    deck_targets_in(in_dir ${dir})
    list(APPEND all ${in_dir})
  endforeach()
  set(${out} ${all} PARENT_SCOPE)
endfunction()

option(DECK_TEST_DEBUGINFO "Keep debug information in test programs (for a debugger)" OFF)

# deck_unoptimised_tests(<dir>...): test programs (executables named *_test, and every
# executable of the given test folders) are compiled without optimisation. A test runs a
# few times per build while the optimiser is a third of its compile time; the code under
# test is in the libraries, which keep the build's flags.
function(deck_unoptimised_tests)
  deck_targets_in(all ${PROJECT_SOURCE_DIR}/src)
  foreach(dir ${ARGN})
    deck_targets_in(in_dir ${dir})
    list(APPEND test_dirs_targets ${in_dir})
  endforeach()
  foreach(t ${all} ${test_dirs_targets})
    get_target_property(type ${t} TYPE)
    if(NOT type STREQUAL "EXECUTABLE")
      continue()
    endif()
    if(t MATCHES "_test$" OR t IN_LIST test_dirs_targets)
      target_compile_options(${t} PRIVATE -O0)
      # Most of a test program is the debug information of the libraries it
      # links (160 of an application test's 210 MB); leaving it out halves the
      # link and keeps the build folder a few GB smaller. The sanitizer build
      # keeps it for the file and line of its reports.
      if(NOT DECK_SANITIZE AND NOT DECK_TEST_DEBUGINFO)
        target_link_options(${t} PRIVATE -Wl,--strip-debug)
      endif()
    endif()
  endforeach()
endfunction()
