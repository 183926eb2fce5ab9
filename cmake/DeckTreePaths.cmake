# Tests name their fixtures and helper programs by path, in compile definitions
# such as DECK_X_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata". An absolute path
# in a definition is part of what the compile cache hashes, so a clone in another
# folder (CI's) would compile every such source again. deck_tree_relative_paths
# turns each definition of a test program (and of its sources) whose value is a
# path in the source or build tree into an expression that finds the path at run
# time from the build folder:
#   DECK_X_TESTDATA=::deck::testutil::BuildTreePath("../src/x/testdata")
# (base/testutil.h), the same in every clone. Such a value is a `const char*`, not
# a string literal: it cannot be pasted to another literal.

# deck_tree_relative_paths(<dir>...): test programs below the given folders
# (executables named *_test, and every executable of tests/e2e).
function(deck_tree_relative_paths)
  deck_targets_below(targets ${ARGN})
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    get_target_property(srcdir ${t} SOURCE_DIR)
    if(NOT type STREQUAL "EXECUTABLE")
      continue()
    endif()
    if(NOT (t MATCHES "_test$" OR srcdir MATCHES "^${PROJECT_SOURCE_DIR}/tests/"))
      continue()
    endif()
    get_target_property(defs ${t} COMPILE_DEFINITIONS)
    if(defs)
      _deck_tree_defs(defs "${defs}")
      set_property(TARGET ${t} PROPERTY COMPILE_DEFINITIONS "${defs}")
    endif()
    get_target_property(sources ${t} SOURCES)
    foreach(s ${sources})
      if(s MATCHES "^\\$<")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${srcdir} NORMALIZE OUTPUT_VARIABLE abs)
      get_source_file_property(defs ${abs} TARGET_DIRECTORY ${t} COMPILE_DEFINITIONS)
      if(defs)
        _deck_tree_defs(defs "${defs}")
        set_source_files_properties(${abs} TARGET_DIRECTORY ${t} PROPERTIES COMPILE_DEFINITIONS "${defs}")
      endif()
    endforeach()
  endforeach()
endfunction()

function(_deck_tree_defs out defs)
  set(result "")
  foreach(d ${defs})
    if(d MATCHES "^([A-Za-z_][A-Za-z0-9_]*)=\"(.*)\"$")
      set(name ${CMAKE_MATCH_1})
      set(value ${CMAKE_MATCH_2})
      string(FIND "${value}/" "${PROJECT_SOURCE_DIR}/" in_source)
      string(FIND "${value}/" "${PROJECT_BINARY_DIR}/" in_build)
      if(value MATCHES "^\\$<TARGET_FILE:[^>]+>$" OR in_source EQUAL 0 OR in_build EQUAL 0)
        set(d "${name}=::deck::testutil::BuildTreePath(\"$<PATH:RELATIVE_PATH,${value},${PROJECT_BINARY_DIR}>\")")
      endif()
    endif()
    list(APPEND result "${d}")
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()
