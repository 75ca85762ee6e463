# Builds the front end into FRONTEND_DIR/dist (npm run build: the type check,
# then Vite), or copies the tree an earlier build made of exactly the same
# inputs from the build cache CACHE_DIR (a fresh clone would otherwise build
# it again). The key is every input file's path and content, the installed
# packages and Node's version. Run as:
#   cmake -DFRONTEND_DIR=... -DNPM=... -DNODE=... -DLAYOUT=... -DCACHE_DIR=... -P FrontendBuild.cmake
file(GLOB_RECURSE inputs RELATIVE "${FRONTEND_DIR}"
  "${FRONTEND_DIR}/src/*" "${FRONTEND_DIR}/public/*")
# The pages and configuration files beside them (index.html, progress.html,
# package.json, tsconfig.json, vite.config.ts...).
file(GLOB top RELATIVE "${FRONTEND_DIR}" "${FRONTEND_DIR}/*.html" "${FRONTEND_DIR}/*.json"
  "${FRONTEND_DIR}/*.ts" "${FRONTEND_DIR}/*.js" "${FRONTEND_DIR}/*.mjs" "${FRONTEND_DIR}/*.cjs")
list(APPEND inputs ${top})
if(EXISTS "${FRONTEND_DIR}/node_modules/.package-lock.json")
  list(APPEND inputs node_modules/.package-lock.json)
endif()
list(SORT inputs)
set(manifest "")
foreach(f IN LISTS inputs)
  file(SHA256 "${FRONTEND_DIR}/${f}" h)
  string(APPEND manifest "${f} ${h}\n")
endforeach()
file(SHA256 "${LAYOUT}" h)
string(APPEND manifest "layout.json ${h}\n")
execute_process(COMMAND "${NODE}" --version OUTPUT_VARIABLE node_version OUTPUT_STRIP_TRAILING_WHITESPACE)
string(APPEND manifest "node ${node_version}\n")
string(SHA256 key "${manifest}")
set(kept "${CACHE_DIR}/${key}")

if(EXISTS "${kept}/done")
  message(STATUS "The front end of these sources, from the build cache")
  file(REMOVE_RECURSE "${FRONTEND_DIR}/dist")
  file(COPY "${kept}/dist" DESTINATION "${FRONTEND_DIR}")
  return()
endif()

execute_process(COMMAND "${NPM}" run build --silent WORKING_DIRECTORY "${FRONTEND_DIR}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the front-end build failed (${result})")
endif()
# Kept under a name of this run first: another build of the same sources may
# finish at the same time, and either copy will do.
string(RANDOM LENGTH 12 run)
set(partial "${CACHE_DIR}/.partial-${run}")
file(MAKE_DIRECTORY "${partial}")
file(COPY "${FRONTEND_DIR}/dist" DESTINATION "${partial}")
file(TOUCH "${partial}/done")
file(RENAME "${partial}" "${kept}" RESULT renamed)
if(NOT renamed EQUAL 0)
  file(REMOVE_RECURSE "${partial}")
endif()
