# Argon2, the password hash of the web GUI's admin accounts, for the host
# builds and the appliance target alike: the reference implementation from
# the Debian source package argon2_0~20171227-0.3+deb12u1 (bookworm), both
# tarballs pinned by SHA-256. Debian's two patches (hurd, kfreebsd) change
# only the upstream Makefile, and the deb12u1 revision only the packaging,
# so the library sources are used as released. The unpacked source is kept
# in GW_TARGET_CACHE; the library is compiled in each build with the build's
# compiler and flags: the portable code only (no SIMD), without threads.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/cache-dir.cmake)

set(GW_ARGON2_VERSION 20171227)
set(GW_ARGON2_POOL http://deb.debian.org/debian/pool/main/a/argon2)
set(GW_ARGON2_ORIG argon2_0~20171227.orig.tar.gz)
set(GW_ARGON2_ORIG_SHA256 eaea0172c1f4ee4550d1b6c9ce01aab8d1ab66b4207776aa67991eb5872fdcd8)
set(GW_ARGON2_DEBIAN argon2_0~20171227-0.3+deb12u1.debian.tar.xz)
set(GW_ARGON2_DEBIAN_SHA256 7283479e5a4f3dd6294b1b74cb69e1324a62022d8e7f4b59a7de1ddbc64ed1e7)

function(_gw_argon2_fetch name sha)
  set(_file "${GW_TARGET_CACHE}/${name}")
  set(_have "")
  if(EXISTS "${_file}")
    file(SHA256 "${_file}" _have)
  endif()
  if(NOT _have STREQUAL sha)
    message(STATUS "argon2: fetching ${GW_ARGON2_POOL}/${name}")
    file(DOWNLOAD "${GW_ARGON2_POOL}/${name}" "${_file}" EXPECTED_HASH SHA256=${sha} STATUS _st)
    list(GET _st 0 _rc)
    if(NOT _rc EQUAL 0)
      file(REMOVE "${_file}")
      message(FATAL_ERROR "argon2: download failed or not the pinned SHA-256: ${_st}")
    endif()
  endif()
endfunction()

function(gw_argon2)
  string(SHA1 _key "${GW_ARGON2_ORIG_SHA256};${GW_ARGON2_DEBIAN_SHA256}")
  string(SUBSTRING "${_key}" 0 12 _key)
  set(_dir "${GW_TARGET_CACHE}/argon2-${GW_ARGON2_VERSION}-${_key}")

  file(MAKE_DIRECTORY "${GW_TARGET_CACHE}")
  file(LOCK "${GW_TARGET_CACHE}/argon2.lock" GUARD FUNCTION TIMEOUT 600)
  if(NOT EXISTS "${_dir}/src/argon2.c")
    _gw_argon2_fetch(${GW_ARGON2_ORIG} ${GW_ARGON2_ORIG_SHA256})
    _gw_argon2_fetch(${GW_ARGON2_DEBIAN} ${GW_ARGON2_DEBIAN_SHA256})
    set(_work "${_dir}.tmp")
    file(REMOVE_RECURSE "${_work}")
    file(ARCHIVE_EXTRACT INPUT "${GW_TARGET_CACHE}/${GW_ARGON2_ORIG}" DESTINATION "${_work}")
    file(ARCHIVE_EXTRACT INPUT "${GW_TARGET_CACHE}/${GW_ARGON2_DEBIAN}" DESTINATION "${_work}")
    set(_src "${_work}/phc-winner-argon2-${GW_ARGON2_VERSION}")
    file(MAKE_DIRECTORY "${_work}/keep")
    file(COPY "${_src}/src" "${_src}/include" "${_src}/LICENSE" DESTINATION "${_work}/keep")
    file(COPY "${_work}/debian/copyright" DESTINATION "${_work}/keep")
    file(RENAME "${_work}/keep" "${_dir}")
    file(REMOVE_RECURSE "${_work}")
  endif()

  add_library(argon2 STATIC
    "${_dir}/src/argon2.c"
    "${_dir}/src/core.c"
    "${_dir}/src/encoding.c"
    "${_dir}/src/ref.c"
    "${_dir}/src/blake2/blake2b.c")
  # One lane at a time is all a sign-in needs (p=1); no pthread in the
  # library keeps it the same on every target.
  target_compile_definitions(argon2 PRIVATE ARGON2_NO_THREADS)
  target_compile_options(argon2 PRIVATE -w)
  if(CMAKE_CROSSCOMPILING)
    # It calls nothing of ours: no unwind tables on the appliance.
    target_compile_options(argon2 PRIVATE -fno-asynchronous-unwind-tables -fno-unwind-tables)
  endif()
  target_include_directories(argon2 SYSTEM PUBLIC "${_dir}/include")
endfunction()

gw_argon2()
