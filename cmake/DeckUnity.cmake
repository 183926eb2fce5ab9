# Unity builds: each target's sources are compiled a few at a time, as one
# translation unit that includes them.
#
# Most of a compile here is fixed cost (loading the precompiled header, the
# compiler's first touches of its memory) and instantiating the same templates
# (JSON, std::function, GoogleTest) that the target's other sources instantiate
# too; four sources compiled as one take about 40 % of the CPU time the four
# take apart. CMake's own UNITY_BUILD writes absolute paths into the files it
# generates, so a clone in another folder (CI's) would never hit the compile
# cache this tree filled; the files written here include their sources by a
# path relative to themselves, which is the same in every clone.
#
# A source that cannot share a translation unit with its neighbours is listed
# in cmake/unity-alone.txt, by its path from the source root, and compiled
# alone: names of its own clash with theirs, or a class of its own has members
# of types from its anonymous namespace, which GCC accepts only in the file it
# compiles, not in one that file includes (-Wsubobject-linkage).
option(DECK_UNITY "Compile each target's sources a few at a time" ON)
set(DECK_UNITY_BATCH 4 CACHE STRING "Most sources compiled as one translation unit")

# deck_unity_builds(<dir>...): every target below the given folders.
function(deck_unity_builds)
  if(NOT DECK_UNITY OR DECK_UNITY_BATCH LESS 2)
    return()
  endif()
  set(alone_file ${PROJECT_SOURCE_DIR}/cmake/unity-alone.txt)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${alone_file})
  set(alone "")
  if(EXISTS ${alone_file})
    file(STRINGS ${alone_file} alone REGEX "^[^#]")
  endif()
  set(unity_dir ${PROJECT_BINARY_DIR}/unity)
  set(written "")

  deck_targets_below(targets ${ARGN})
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(NOT (type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "SHARED_LIBRARY"
            OR type STREQUAL "OBJECT_LIBRARY" OR type STREQUAL "EXECUTABLE"))
      continue()
    endif()
    get_target_property(srcdir ${t} SOURCE_DIR)
    get_target_property(sources ${t} SOURCES)
    set(batchable "")
    foreach(s ${sources})
      if(NOT s MATCHES "\\.cpp$" OR s MATCHES "^\\$<")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${srcdir} NORMALIZE OUTPUT_VARIABLE abs)
      file(RELATIVE_PATH from_root ${PROJECT_SOURCE_DIR} ${abs})
      if(from_root MATCHES "^\\.\\./" OR from_root IN_LIST alone)
        continue()
      endif()
      # Flags or dependencies of its own: only its own compile has them.
      set(own FALSE)
      foreach(prop COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES OBJECT_DEPENDS)
        get_source_file_property(v ${abs} TARGET_DIRECTORY ${t} ${prop})
        if(v)
          set(own TRUE)
        endif()
      endforeach()
      if(own)
        continue()
      endif()
      list(APPEND batchable ${abs})
    endforeach()
    list(LENGTH batchable count)
    if(count LESS 2)
      continue()
    endif()
    list(SORT batchable)
    # Batches of nearly equal size, none above the limit.
    math(EXPR batches "(${count} + ${DECK_UNITY_BATCH} - 1) / ${DECK_UNITY_BATCH}")
    foreach(b RANGE 1 ${batches})
      math(EXPR first "(${b} - 1) * ${count} / ${batches}")
      math(EXPR last "${b} * ${count} / ${batches} - 1")
      set(members "")
      foreach(k RANGE ${first} ${last})
        list(GET batchable ${k} f)
        list(APPEND members ${f})
      endforeach()
      list(LENGTH members n)
      if(n LESS 2)
        continue()
      endif()
      set(unity_file ${unity_dir}/${t}-${b}.cpp)
      set(content "// Written by the build (cmake/DeckUnity.cmake): ${t}, batch ${b}.\n")
      foreach(f ${members})
        file(RELATIVE_PATH rel ${unity_dir} ${f})
        string(APPEND content "#include \"${rel}\"\n")
      endforeach()
      # Only rewritten when it changes, so a configure does not rebuild it.
      file(CONFIGURE OUTPUT ${unity_file} CONTENT "${content}" @ONLY)
      list(APPEND written ${unity_file})
      set_source_files_properties(${members} TARGET_DIRECTORY ${t} PROPERTIES HEADER_FILE_ONLY ON)
      target_sources(${t} PRIVATE ${unity_file})
    endforeach()
  endforeach()
  # Batches of an earlier configure that no target compiles any more.
  file(GLOB old ${unity_dir}/*.cpp)
  foreach(f ${old})
    if(NOT f IN_LIST written)
      file(REMOVE ${f})
    endif()
  endforeach()
endfunction()
