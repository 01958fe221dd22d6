# mbedTLS, the TLS library of the delivery client, for the host builds and
# the appliance target alike: the 3.6 LTS release from the Debian source
# package (mbedtls_3.6.6-0.1~deb13u1.dsc names this orig tarball and its
# SHA-256). Built once per compiler and flags into GW_TARGET_CACHE, as
# static libraries, with the default configuration less what
# cmake/mbedtls-config.h leaves out; the plain and the sanitizer build share
# the host copy (the library itself is not instrumented).
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/cache-dir.cmake)

set(GW_MBEDTLS_VERSION 3.6.6)
set(GW_MBEDTLS_URL http://deb.debian.org/debian/pool/main/m/mbedtls/mbedtls_${GW_MBEDTLS_VERSION}.orig.tar.bz2)
set(GW_MBEDTLS_SHA256 8fb65fae8dcae5840f793c0a334860a411f884cc537ea290ce1c52bb64ca007a)

function(gw_mbedtls)
  # GEN_FILES off: the release tarball carries the generated sources, so
  # neither Python nor Perl is needed.
  # The appliance's copy is built for size (its flash is small).
  if(CMAKE_CROSSCOMPILING)
    set(_build_type MinSizeRel)
  else()
    set(_build_type Release)
  endif()
  set(_options -DCMAKE_BUILD_TYPE=${_build_type} -DENABLE_TESTING=OFF -DENABLE_PROGRAMS=OFF -DGEN_FILES=OFF
    -DMBEDTLS_FATAL_WARNINGS=OFF -DUSE_STATIC_MBEDTLS_LIBRARY=ON -DUSE_SHARED_MBEDTLS_LIBRARY=OFF)
  set(_config "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/mbedtls-config.h")
  file(SHA1 "${_config}" _config_sha)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_config}")
  # A different compiler, flags, options or configuration get their own copy.
  string(SHA1 _key "${GW_MBEDTLS_VERSION};${CMAKE_C_COMPILER};${CMAKE_C_COMPILER_VERSION};${CMAKE_C_FLAGS};${_options};${_config_sha}")
  string(SUBSTRING "${_key}" 0 12 _key)
  set(_dir "${GW_TARGET_CACHE}/mbedtls-${GW_MBEDTLS_VERSION}-${_key}")

  file(MAKE_DIRECTORY "${GW_TARGET_CACHE}")
  # Two configures at once must not build into the same place.
  file(LOCK "${GW_TARGET_CACHE}/mbedtls.lock" GUARD FUNCTION TIMEOUT 900)

  if(NOT EXISTS "${_dir}/lib/libmbedtls.a")
    set(_tarball "${GW_TARGET_CACHE}/mbedtls_${GW_MBEDTLS_VERSION}.orig.tar.bz2")
    set(_sha "")
    if(EXISTS "${_tarball}")
      file(SHA256 "${_tarball}" _sha)
    endif()
    if(NOT _sha STREQUAL GW_MBEDTLS_SHA256)
      message(STATUS "mbedTLS: fetching ${GW_MBEDTLS_URL}")
      file(DOWNLOAD "${GW_MBEDTLS_URL}" "${_tarball}" EXPECTED_HASH SHA256=${GW_MBEDTLS_SHA256} STATUS _st)
      list(GET _st 0 _rc)
      if(NOT _rc EQUAL 0)
        file(REMOVE "${_tarball}")
        message(FATAL_ERROR "mbedTLS: download failed or not the pinned SHA-256: ${_st}")
      endif()
    endif()

    message(STATUS "mbedTLS: building ${GW_MBEDTLS_VERSION} with ${CMAKE_C_COMPILER} (once, into ${_dir})")
    set(_work "${_dir}.tmp")
    file(REMOVE_RECURSE "${_work}")
    file(ARCHIVE_EXTRACT INPUT "${_tarball}" DESTINATION "${_work}/src")
    file(GLOB _top LIST_DIRECTORIES true "${_work}/src/*")
    # Into the configuration header itself, so whatever includes the
    # installed headers sees the library as it was built.
    file(READ "${_config}" _trim)
    file(APPEND "${_top}/include/mbedtls/mbedtls_config.h" "\n${_trim}")
    set(_compiler -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER})
    if(CMAKE_TOOLCHAIN_FILE)
      list(APPEND _compiler -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE})
    endif()
    execute_process(
      COMMAND "${CMAKE_COMMAND}" -S "${_top}" -B "${_work}/build" ${_compiler} "-DCMAKE_C_FLAGS=${CMAKE_C_FLAGS}"
        ${_options} -DCMAKE_INSTALL_PREFIX=${_work}/install
      RESULT_VARIABLE _rc OUTPUT_QUIET)
    if(_rc EQUAL 0)
      cmake_host_system_information(RESULT _cpus QUERY NUMBER_OF_LOGICAL_CORES)
      execute_process(COMMAND "${CMAKE_COMMAND}" --build "${_work}/build" -j${_cpus} RESULT_VARIABLE _rc OUTPUT_QUIET)
    endif()
    if(_rc EQUAL 0)
      execute_process(COMMAND "${CMAKE_COMMAND}" --install "${_work}/build" RESULT_VARIABLE _rc OUTPUT_QUIET)
    endif()
    if(NOT _rc EQUAL 0)
      file(REMOVE_RECURSE "${_work}")
      message(FATAL_ERROR "mbedTLS: building the libraries failed")
    endif()
    # In one step, so a cut-off build never looks finished.
    file(RENAME "${_work}/install" "${_dir}")
    file(REMOVE_RECURSE "${_work}")
  endif()

  # Built with its pthread locks (cmake/mbedtls-config.h).
  find_package(Threads REQUIRED)
  add_library(MbedTLS::mbedtls INTERFACE IMPORTED GLOBAL)
  set_target_properties(MbedTLS::mbedtls PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_dir}/include"
    INTERFACE_LINK_LIBRARIES "${_dir}/lib/libmbedtls.a;${_dir}/lib/libmbedx509.a;${_dir}/lib/libmbedcrypto.a;Threads::Threads")
  set(GW_MBEDTLS_DIR "${_dir}" CACHE INTERNAL "The mbedTLS build this configuration uses")
endfunction()

gw_mbedtls()
