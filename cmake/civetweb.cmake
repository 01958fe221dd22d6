# civetweb, the HTTP server library of the API front end, for the host
# builds and the appliance target alike: release 1.16 from the Debian source
# package civetweb_1.16+dfsg-2+deb13u1 (its .dsc names both tarballs and
# their SHA-256), with the two security patches of that Debian revision and
# our own fixes (cmake/patches): the TLS handshake's wait, and the keep-alive
# check that overflowed on a huge announced body length. The patched source is
# kept in GW_TARGET_CACHE; the library itself is compiled in the build, with
# the build's compiler and flags, and speaks TLS through our mbedTLS.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/cache-dir.cmake)

set(GW_CIVETWEB_VERSION 1.16)
set(GW_CIVETWEB_POOL http://deb.debian.org/debian/pool/main/c/civetweb)
set(GW_CIVETWEB_ORIG civetweb_1.16+dfsg.orig.tar.xz)
set(GW_CIVETWEB_ORIG_SHA256 41dbfd68cd3b914ce440a5813f21058813b61a972600cc04fb8233a0d2d04fe4)
set(GW_CIVETWEB_DEBIAN civetweb_1.16+dfsg-2+deb13u1.debian.tar.xz)
set(GW_CIVETWEB_DEBIAN_SHA256 1e5f56ab5592026dc5cd90302cfaa5a66b889f8959440e64dc0e373d18165ebb)
# Of Debian's patches only the security fixes; the others serve another
# program's packaging (library version, WebDAV verbs).
set(GW_CIVETWEB_DEBIAN_PATCHES CVE-2025-55763.patch 0001-Make-parsing-of-URL-encoded-forms-more-robust.patch)
set(GW_CIVETWEB_OWN_PATCHES ${CMAKE_CURRENT_LIST_DIR}/patches/civetweb-mbedtls-handshake.patch
  ${CMAKE_CURRENT_LIST_DIR}/patches/civetweb-keep-alive-length.patch)

function(_gw_civetweb_fetch name sha)
  set(_file "${GW_TARGET_CACHE}/${name}")
  set(_have "")
  if(EXISTS "${_file}")
    file(SHA256 "${_file}" _have)
  endif()
  if(NOT _have STREQUAL sha)
    message(STATUS "civetweb: fetching ${GW_CIVETWEB_POOL}/${name}")
    file(DOWNLOAD "${GW_CIVETWEB_POOL}/${name}" "${_file}" EXPECTED_HASH SHA256=${sha} STATUS _st)
    list(GET _st 0 _rc)
    if(NOT _rc EQUAL 0)
      file(REMOVE "${_file}")
      message(FATAL_ERROR "civetweb: download failed or not the pinned SHA-256: ${_st}")
    endif()
  endif()
endfunction()

function(gw_civetweb)
  set(_key "${GW_CIVETWEB_ORIG_SHA256};${GW_CIVETWEB_DEBIAN_SHA256};${GW_CIVETWEB_DEBIAN_PATCHES}")
  foreach(_p IN LISTS GW_CIVETWEB_OWN_PATCHES)
    file(SHA1 "${_p}" _psha)
    string(APPEND _key ";${_psha}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_p}")
  endforeach()
  string(SHA1 _key "${_key}")
  string(SUBSTRING "${_key}" 0 12 _key)
  set(_dir "${GW_TARGET_CACHE}/civetweb-${GW_CIVETWEB_VERSION}-${_key}")

  file(MAKE_DIRECTORY "${GW_TARGET_CACHE}")
  file(LOCK "${GW_TARGET_CACHE}/civetweb.lock" GUARD FUNCTION TIMEOUT 600)
  if(NOT EXISTS "${_dir}/src/civetweb.c")
    find_program(GW_PATCH patch REQUIRED)
    _gw_civetweb_fetch(${GW_CIVETWEB_ORIG} ${GW_CIVETWEB_ORIG_SHA256})
    _gw_civetweb_fetch(${GW_CIVETWEB_DEBIAN} ${GW_CIVETWEB_DEBIAN_SHA256})
    set(_work "${_dir}.tmp")
    file(REMOVE_RECURSE "${_work}")
    file(ARCHIVE_EXTRACT INPUT "${GW_TARGET_CACHE}/${GW_CIVETWEB_ORIG}" DESTINATION "${_work}")
    file(ARCHIVE_EXTRACT INPUT "${GW_TARGET_CACHE}/${GW_CIVETWEB_DEBIAN}" DESTINATION "${_work}")
    set(_src "${_work}/civetweb-${GW_CIVETWEB_VERSION}")
    set(_patches)
    foreach(_p IN LISTS GW_CIVETWEB_DEBIAN_PATCHES)
      list(APPEND _patches "${_work}/debian/patches/${_p}")
    endforeach()
    list(APPEND _patches ${GW_CIVETWEB_OWN_PATCHES})
    foreach(_p IN LISTS _patches)
      execute_process(COMMAND "${GW_PATCH}" -p1 -s -N -i "${_p}" WORKING_DIRECTORY "${_src}" RESULT_VARIABLE _rc)
      if(NOT _rc EQUAL 0)
        file(REMOVE_RECURSE "${_work}")
        message(FATAL_ERROR "civetweb: ${_p} does not apply")
      endif()
    endforeach()
    file(MAKE_DIRECTORY "${_work}/keep")
    file(COPY "${_src}/src" "${_src}/include" DESTINATION "${_work}/keep")
    file(COPY "${_src}/LICENSE.md" DESTINATION "${_work}/keep")
    file(RENAME "${_work}/keep" "${_dir}")
    file(REMOVE_RECURSE "${_work}")
  endif()

  add_library(civetweb STATIC "${_dir}/src/civetweb.c")
  # No CGI, no files from a document root, no server-side scripting: the
  # front end answers every request itself. TLS is mbedTLS's.
  target_compile_definitions(civetweb
    PUBLIC USE_MBEDTLS
    PRIVATE NO_CGI NO_FILES NO_CACHING USE_IPV6 NDEBUG)
  target_compile_options(civetweb PRIVATE -w)
  if(CMAKE_CROSSCOMPILING)
    # No unwind tables on the appliance: an exception leaving one of our
    # callbacks ends the program with or without them.
    target_compile_options(civetweb PRIVATE -fno-asynchronous-unwind-tables -fno-unwind-tables)
  endif()
  target_include_directories(civetweb SYSTEM PUBLIC "${_dir}/include")
  target_link_libraries(civetweb PUBLIC MbedTLS::mbedtls)
  find_package(Threads REQUIRED)
  target_link_libraries(civetweb PUBLIC Threads::Threads ${CMAKE_DL_LIBS})
endfunction()

gw_civetweb()
