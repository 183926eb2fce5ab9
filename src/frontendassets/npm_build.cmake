# cmake -DFRONTEND_DIR=... -DDIST_DIR=... -DNPM=... -DSTAMP=... -P npm_build.cmake
#
# Builds the front-end into DIST_DIR (inside the build folder, so several
# build folders never write the same files). Installs its packages from the
# lock file first when they are missing.
if(NOT NPM)
  message(FATAL_ERROR "frontend: npm is not installed; the front-end cannot be built (run scripts/deps.sh)")
endif()
if(NOT EXISTS "${FRONTEND_DIR}/node_modules")
  message(STATUS "frontend: npm ci")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY "${FRONTEND_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "frontend: npm ci failed (${rc})")
  endif()
endif()

# The type check (vue-tsc, half a minute on two cores) depends only on the
# front-end's own files and the packages its lock file pins: a check that
# passed is remembered in the build cache under the hash of those files, so a
# fresh clone of a commit already checked (CI's) bundles at once.
# KAVRA_BUILD_CACHE moves that cache; an empty value turns it off.
if(DEFINED ENV{KAVRA_BUILD_CACHE})
  set(cache "$ENV{KAVRA_BUILD_CACHE}")
elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(cache "$ENV{XDG_CACHE_HOME}/kavra-deck-build")
elseif(DEFINED ENV{HOME} AND NOT "$ENV{HOME}" STREQUAL "")
  set(cache "$ENV{HOME}/.cache/kavra-deck-build")
else()
  set(cache "")
endif()
set(checked "")
if(NOT cache STREQUAL "")
  file(GLOB_RECURSE inputs LIST_DIRECTORIES false RELATIVE "${FRONTEND_DIR}" "${FRONTEND_DIR}/src/*")
  file(GLOB top LIST_DIRECTORIES false RELATIVE "${FRONTEND_DIR}" "${FRONTEND_DIR}/*")
  list(APPEND inputs ${top})
  list(SORT inputs)
  set(listing "")
  foreach(f IN LISTS inputs)
    file(SHA256 "${FRONTEND_DIR}/${f}" h)
    string(APPEND listing "${f} ${h}\n")
  endforeach()
  string(SHA256 key "${listing}")
  set(checked "${cache}/typecheck/${key}")
endif()

if(NOT checked STREQUAL "" AND EXISTS "${checked}")
  message(STATUS "frontend: type check passed before on these files")
else()
  execute_process(COMMAND "${NPM}" run --silent typecheck WORKING_DIRECTORY "${FRONTEND_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "frontend: npm run typecheck failed (${rc})")
  endif()
  if(NOT checked STREQUAL "")
    # One empty file per checked state; a folder grown past a few hundred is let go. The
    # cache only saves time: a folder that cannot be written is no error.
    file(GLOB old LIST_DIRECTORIES false "${cache}/typecheck/*")
    list(LENGTH old n)
    if(n GREATER 500)
      execute_process(COMMAND ${CMAKE_COMMAND} -E rm -f ${old} RESULT_VARIABLE ignored ERROR_QUIET)
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -E make_directory "${cache}/typecheck" RESULT_VARIABLE ignored ERROR_QUIET)
    execute_process(COMMAND ${CMAKE_COMMAND} -E touch "${checked}" RESULT_VARIABLE ignored ERROR_QUIET)
  endif()
endif()
execute_process(COMMAND "${NPM}" run --silent bundle -- --outDir "${DIST_DIR}" --emptyOutDir
                WORKING_DIRECTORY "${FRONTEND_DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "frontend: npm run bundle failed (${rc})")
endif()
if(NOT EXISTS "${DIST_DIR}/index.html")
  message(FATAL_ERROR "frontend: the build wrote no ${DIST_DIR}/index.html")
endif()
file(TOUCH "${STAMP}")
