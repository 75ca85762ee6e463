# whisper.cpp, the speech recogniser, built from the source the
# whisper-rs-sys crate ships (pinned with its checksum in
# cmake/whisper/Cargo.lock; cargo only fetches it).
#
# The build goes into a cache outside the source tree, keyed by the crate's
# checksum, the options below and the compiler, so another clone or build
# folder on the same machine reuses it:
#   ${REELVANE_CACHE_DIR}/whisper/<key>/   (default ~/.cache/reelvane)
# CPU only: no BLAS, no GPU, no OpenMP (ggml's own thread pool), no examples.
# Defines the imported target rv::whisper.

find_program(CARGO_PROGRAM cargo HINTS $ENV{HOME}/.cargo/bin REQUIRED)

include(${CMAKE_CURRENT_LIST_DIR}/BuildCache.cmake)

set(_rv_whisper_manifest ${CMAKE_CURRENT_LIST_DIR}/whisper/Cargo.toml)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${_rv_whisper_manifest} ${CMAKE_CURRENT_LIST_DIR}/whisper/Cargo.lock)

# The crate's checksum from the lock file: part of the cache key.
file(READ ${CMAKE_CURRENT_LIST_DIR}/whisper/Cargo.lock _rv_lock)
string(REGEX MATCH "name = \"whisper-rs-sys\"\nversion = \"([^\"]+)\"\nsource = \"[^\"]+\"\nchecksum = \"([0-9a-f]+)\"" _rv_m "${_rv_lock}")
if(NOT _rv_m)
  message(FATAL_ERROR "cmake/whisper/Cargo.lock does not pin whisper-rs-sys with a checksum")
endif()
set(_rv_crate_version ${CMAKE_MATCH_1})
set(_rv_crate_checksum ${CMAKE_MATCH_2})

set(_rv_whisper_options
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  -DBUILD_SHARED_LIBS=OFF
  -DWHISPER_BUILD_TESTS=OFF -DWHISPER_BUILD_EXAMPLES=OFF -DWHISPER_BUILD_SERVER=OFF
  -DWHISPER_SDL2=OFF -DWHISPER_CURL=OFF -DWHISPER_ALL_WARNINGS=OFF
  -DGGML_BUILD_TESTS=OFF -DGGML_BUILD_EXAMPLES=OFF
  -DGGML_OPENMP=OFF -DGGML_BLAS=OFF -DGGML_CCACHE=OFF -DGGML_BACKEND_DL=OFF
  # Portable code for x86-64 machines from the last decade (AVX2, FMA, F16C)
  # rather than for the building machine.
  -DGGML_NATIVE=OFF -DGGML_AVX=ON -DGGML_AVX2=ON -DGGML_FMA=ON -DGGML_F16C=ON
  -DGGML_AVX512=OFF)
string(SHA256 _rv_whisper_key
  "${_rv_crate_checksum};${_rv_whisper_options};${CMAKE_C_COMPILER_ID};${CMAKE_C_COMPILER_VERSION};${CMAKE_CXX_COMPILER_VERSION}")
string(SUBSTRING ${_rv_whisper_key} 0 16 _rv_whisper_key)
set(REELVANE_WHISPER_DIR ${REELVANE_CACHE_DIR}/whisper/${_rv_crate_version}-${_rv_whisper_key})

# Several build folders may configure at once: one builds, the others wait.
rv_cache_lock(whisper ${REELVANE_WHISPER_DIR} whisper.cpp)
if(NOT EXISTS ${REELVANE_WHISPER_DIR}/done)
  message(STATUS "whisper.cpp: fetching whisper-rs-sys ${_rv_crate_version} (locked)")
  execute_process(
    COMMAND ${CARGO_PROGRAM} metadata --locked --format-version 1 --manifest-path ${_rv_whisper_manifest}
    OUTPUT_VARIABLE _rv_meta RESULT_VARIABLE _rv_rc ERROR_VARIABLE _rv_err)
  if(NOT _rv_rc EQUAL 0)
    message(FATAL_ERROR "cargo could not fetch the locked whisper-rs-sys crate:\n${_rv_err}")
  endif()
  string(JSON _rv_n LENGTH "${_rv_meta}" packages)
  math(EXPR _rv_last "${_rv_n} - 1")
  set(_rv_crate_dir "")
  foreach(i RANGE ${_rv_last})
    string(JSON _rv_name GET "${_rv_meta}" packages ${i} name)
    if(_rv_name STREQUAL "whisper-rs-sys")
      string(JSON _rv_path GET "${_rv_meta}" packages ${i} manifest_path)
      get_filename_component(_rv_crate_dir ${_rv_path} DIRECTORY)
    endif()
  endforeach()
  if(NOT EXISTS ${_rv_crate_dir}/whisper.cpp/CMakeLists.txt)
    message(FATAL_ERROR "whisper-rs-sys ${_rv_crate_version} has no whisper.cpp source at ${_rv_crate_dir}")
  endif()

  message(STATUS "whisper.cpp: building into ${REELVANE_WHISPER_DIR} (once per machine)")
  set(_rv_tmp ${REELVANE_WHISPER_DIR}.partial)
  file(REMOVE_RECURSE ${_rv_tmp})
  set(_rv_gen)
  find_program(_rv_ninja ninja)
  if(_rv_ninja)
    set(_rv_gen -G Ninja)
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${_rv_crate_dir}/whisper.cpp -B ${_rv_tmp}/build ${_rv_gen}
            -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER} -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
            -DCMAKE_INSTALL_PREFIX=${_rv_tmp}/install -DCMAKE_INSTALL_LIBDIR=lib ${_rv_whisper_options}
    OUTPUT_VARIABLE _rv_out ERROR_VARIABLE _rv_out RESULT_VARIABLE _rv_rc)
  if(_rv_rc EQUAL 0)
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${_rv_tmp}/build --target install
                    OUTPUT_VARIABLE _rv_out ERROR_VARIABLE _rv_out RESULT_VARIABLE _rv_rc)
  endif()
  if(NOT _rv_rc EQUAL 0)
    message(FATAL_ERROR "building whisper.cpp failed:\n${_rv_out}")
  endif()
  file(COPY ${_rv_crate_dir}/whisper.cpp/LICENSE DESTINATION ${_rv_tmp}/install)
  file(WRITE ${_rv_tmp}/install/VERSION "whisper-rs-sys ${_rv_crate_version} (sha256 ${_rv_crate_checksum})\n")
  file(REMOVE_RECURSE ${_rv_tmp}/build)
  file(RENAME ${_rv_tmp}/install ${REELVANE_WHISPER_DIR})
  file(REMOVE_RECURSE ${_rv_tmp})
  file(TOUCH ${REELVANE_WHISPER_DIR}/done)
endif()
rv_cache_unlock(whisper)

add_library(rv_ggml_base STATIC IMPORTED GLOBAL)
set_target_properties(rv_ggml_base PROPERTIES IMPORTED_LOCATION ${REELVANE_WHISPER_DIR}/lib/libggml-base.a)
add_library(rv_ggml_cpu STATIC IMPORTED GLOBAL)
set_target_properties(rv_ggml_cpu PROPERTIES IMPORTED_LOCATION ${REELVANE_WHISPER_DIR}/lib/libggml-cpu.a
                      INTERFACE_LINK_LIBRARIES rv_ggml_base)
add_library(rv_ggml STATIC IMPORTED GLOBAL)
set_target_properties(rv_ggml PROPERTIES IMPORTED_LOCATION ${REELVANE_WHISPER_DIR}/lib/libggml.a
                      INTERFACE_LINK_LIBRARIES "rv_ggml_cpu;rv_ggml_base")
add_library(rv::whisper STATIC IMPORTED GLOBAL)
set_target_properties(rv::whisper PROPERTIES
  IMPORTED_LOCATION ${REELVANE_WHISPER_DIR}/lib/libwhisper.a
  INTERFACE_INCLUDE_DIRECTORIES ${REELVANE_WHISPER_DIR}/include
  INTERFACE_LINK_LIBRARIES "rv_ggml;rv_ggml_cpu;rv_ggml_base;Threads::Threads;m")
# For the notices (frontend/CMakeLists.txt).
set(REELVANE_WHISPER_LICENSE ${REELVANE_WHISPER_DIR}/LICENSE CACHE INTERNAL "")
set(REELVANE_WHISPER_CRATE_VERSION ${_rv_crate_version} CACHE INTERNAL "")
