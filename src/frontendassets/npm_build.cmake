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
execute_process(COMMAND "${NPM}" run --silent build -- --outDir "${DIST_DIR}" --emptyOutDir
                WORKING_DIRECTORY "${FRONTEND_DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "frontend: npm run build failed (${rc})")
endif()
if(NOT EXISTS "${DIST_DIR}/index.html")
  message(FATAL_ERROR "frontend: the build wrote no ${DIST_DIR}/index.html")
endif()
file(TOUCH "${STAMP}")
