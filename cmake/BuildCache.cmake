# The build cache that every clone and build folder of the machine shares:
# ${REELVANE_CACHE_DIR} (default ~/.cache/reelvane, or $XDG_CACHE_HOME/reelvane),
# and the lock that lets one build folder fill a part of it while the others
# wait.
include_guard(GLOBAL)

if(DEFINED ENV{REELVANE_CACHE_DIR})
  set(_rv_cache_default "$ENV{REELVANE_CACHE_DIR}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(_rv_cache_default "$ENV{XDG_CACHE_HOME}/reelvane")
else()
  set(_rv_cache_default "$ENV{HOME}/.cache/reelvane")
endif()
set(REELVANE_CACHE_DIR "${_rv_cache_default}" CACHE PATH "Build cache shared by every build folder (whisper.cpp, the C2PA SDK)")

# Unless DIR/done exists, takes the lock of the cache part KIND (held until
# rv_cache_unlock or the end of the configure run). WHAT names it in errors.
function(rv_cache_lock kind dir what)
  if(NOT EXISTS ${dir}/done)
    file(MAKE_DIRECTORY ${REELVANE_CACHE_DIR}/${kind})
    file(LOCK ${REELVANE_CACHE_DIR}/${kind}/.lock GUARD PROCESS TIMEOUT 3600 RESULT_VARIABLE result)
    if(NOT result STREQUAL "0")
      message(FATAL_ERROR "could not lock the ${what} build cache: ${result}")
    endif()
  endif()
endfunction()

function(rv_cache_unlock kind)
  if(EXISTS ${REELVANE_CACHE_DIR}/${kind}/.lock)
    file(LOCK ${REELVANE_CACHE_DIR}/${kind}/.lock RELEASE RESULT_VARIABLE result)
  endif()
endfunction()
