# The C2PA SDK (the c2pa crate through its C API crate, c2pa-c-ffi), built
# by cargo as one static library from the small crate in cmake/c2pa (pinned
# with checksums in cmake/c2pa/Cargo.lock; nothing of its source is kept
# here).
#
# Features: none of the C API crate's defaults (no HTTP client, so no remote
# manifests or time stamps; no thumbnails, so no image codecs); signing and
# validation with the system's OpenSSL (libssl-dev): the c2pa crate asks for
# a vendored OpenSSL, which OPENSSL_NO_VENDOR turns off (a second OpenSSL in
# the program would clash with the system's one at exit, and costs minutes
# to compile).
#
# cargo's own build folder is shared by every clone and build folder of the
# machine (${REELVANE_CACHE_DIR}/cargo-target); the finished library and
# header are copied to a folder keyed by the lock file, the crate and the
# compiler, which a build folder reuses without running cargo again:
#   ${REELVANE_CACHE_DIR}/c2pa/<version>-<key>/{lib/libreelvane_c2pa.a,include/c2pa.h}
# Defines the imported target rv::c2pa.

find_program(CARGO_PROGRAM cargo HINTS $ENV{HOME}/.cargo/bin REQUIRED)
get_filename_component(_rv_cargo_bin ${CARGO_PROGRAM} DIRECTORY)
find_program(RUSTC_PROGRAM rustc HINTS ${_rv_cargo_bin} $ENV{HOME}/.cargo/bin REQUIRED)

include(${CMAKE_CURRENT_LIST_DIR}/BuildCache.cmake)

set(_rv_c2pa_src ${CMAKE_CURRENT_LIST_DIR}/c2pa)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${_rv_c2pa_src}/Cargo.toml ${_rv_c2pa_src}/Cargo.lock ${_rv_c2pa_src}/src/lib.rs)

file(READ ${_rv_c2pa_src}/Cargo.lock _rv_c2pa_lock)
string(REGEX MATCH "name = \"c2pa-c-ffi\"\nversion = \"([^\"]+)\"\nsource = \"[^\"]+\"\nchecksum = \"([0-9a-f]+)\"" _rv_m "${_rv_c2pa_lock}")
if(NOT _rv_m)
  message(FATAL_ERROR "cmake/c2pa/Cargo.lock does not pin c2pa-c-ffi with a checksum")
endif()
set(_rv_c2pa_version ${CMAKE_MATCH_1})

# Asked once per build folder: a later configure (inside a test with a HOME
# of its own, where rustup finds no toolchain) reuses the answer.
if(NOT REELVANE_RUSTC_VERSION)
  execute_process(COMMAND ${RUSTC_PROGRAM} --version OUTPUT_VARIABLE _rv_rustc_version
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rv_rc)
  if(NOT _rv_rc EQUAL 0 OR NOT _rv_rustc_version)
    message(FATAL_ERROR "rustc does not answer: the C2PA SDK needs a Rust toolchain")
  endif()
  set(REELVANE_RUSTC_VERSION "${_rv_rustc_version}" CACHE INTERNAL "")
endif()
set(_rv_rustc_version "${REELVANE_RUSTC_VERSION}")
file(SHA256 ${_rv_c2pa_src}/Cargo.lock _rv_h_lock)
file(SHA256 ${_rv_c2pa_src}/Cargo.toml _rv_h_toml)
file(SHA256 ${_rv_c2pa_src}/src/lib.rs _rv_h_lib)
set(_rv_c2pa_env CARGO_INCREMENTAL=0 OPENSSL_NO_VENDOR=1)
string(SHA256 _rv_c2pa_key "${_rv_h_lock};${_rv_h_toml};${_rv_h_lib};${_rv_rustc_version};${CMAKE_C_COMPILER_VERSION};${_rv_c2pa_env}")
string(SUBSTRING ${_rv_c2pa_key} 0 16 _rv_c2pa_key)
set(REELVANE_C2PA_DIR ${REELVANE_CACHE_DIR}/c2pa/${_rv_c2pa_version}-${_rv_c2pa_key})

# Several build folders may configure at once: one builds, the others wait.
rv_cache_lock(c2pa ${REELVANE_C2PA_DIR} "C2PA SDK")
if(NOT EXISTS ${REELVANE_C2PA_DIR}/done)
  set(_rv_target ${REELVANE_CACHE_DIR}/cargo-target)
  message(STATUS "C2PA SDK: building c2pa-c-ffi ${_rv_c2pa_version} with cargo (once per machine)")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env CARGO_TARGET_DIR=${_rv_target} ${_rv_c2pa_env}
            ${CARGO_PROGRAM} build --release --locked --manifest-path ${_rv_c2pa_src}/Cargo.toml
    OUTPUT_VARIABLE _rv_out ERROR_VARIABLE _rv_out RESULT_VARIABLE _rv_rc)
  if(NOT _rv_rc EQUAL 0)
    message(FATAL_ERROR "building the C2PA SDK failed:\n${_rv_out}")
  endif()
  set(_rv_tmp ${REELVANE_C2PA_DIR}.partial)
  file(REMOVE_RECURSE ${_rv_tmp})
  file(MAKE_DIRECTORY ${_rv_tmp}/lib ${_rv_tmp}/include)
  file(COPY ${_rv_target}/release/libreelvane_c2pa.a DESTINATION ${_rv_tmp}/lib)
  file(COPY ${_rv_target}/release/c2pa.h DESTINATION ${_rv_tmp}/include)
  file(WRITE ${_rv_tmp}/VERSION "c2pa-c-ffi ${_rv_c2pa_version}\n")
  file(REMOVE_RECURSE ${REELVANE_C2PA_DIR})
  file(RENAME ${_rv_tmp} ${REELVANE_C2PA_DIR})
  file(TOUCH ${REELVANE_C2PA_DIR}/done)
endif()
# For the third-party notices: every crate cargo resolves for the library,
# with its licence files from the unpacked sources in cargo's registry, and
# the toolchain's standard library (packaging/legal/legal.mjs crates). Kept
# beside the library, so a later configure (in a test's own HOME, where
# cargo has no registry) needs neither.
if(NOT EXISTS ${REELVANE_C2PA_DIR}/crates.json)
  find_program(NODE_FOR_NOTICES node REQUIRED)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env ${_rv_c2pa_env}
            ${NODE_FOR_NOTICES} ${CMAKE_SOURCE_DIR}/packaging/legal/legal.mjs crates
            --manifest-path ${_rv_c2pa_src}/Cargo.toml --out ${REELVANE_C2PA_DIR}/crates.json
            --cargo ${CARGO_PROGRAM} --rustc ${RUSTC_PROGRAM}
    OUTPUT_VARIABLE _rv_out ERROR_VARIABLE _rv_out RESULT_VARIABLE _rv_rc)
  if(NOT _rv_rc EQUAL 0)
    message(FATAL_ERROR "listing the C2PA SDK's crates for the notices failed:\n${_rv_out}")
  endif()
endif()
rv_cache_unlock(c2pa)

add_library(rv::c2pa STATIC IMPORTED GLOBAL)
set_target_properties(rv::c2pa PROPERTIES
  IMPORTED_LOCATION ${REELVANE_C2PA_DIR}/lib/libreelvane_c2pa.a
  INTERFACE_INCLUDE_DIRECTORIES ${REELVANE_C2PA_DIR}/include
  INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;Threads::Threads;${CMAKE_DL_LIBS};m")
set(REELVANE_C2PA_VERSION ${_rv_c2pa_version} CACHE INTERNAL "")
# For the notices (frontend/CMakeLists.txt) and their check (scripts/package).
set(REELVANE_C2PA_LIBRARY ${REELVANE_C2PA_DIR}/lib/libreelvane_c2pa.a CACHE INTERNAL "")
set(REELVANE_C2PA_CRATES ${REELVANE_C2PA_DIR}/crates.json CACHE INTERNAL "")
