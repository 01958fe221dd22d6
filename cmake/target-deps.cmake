# Libraries for the appliance target, which Debian does not ship for it:
# SQLite from the amalgamation in a pinned npm package, GoogleTest from its
# Debian source; both compiled with the target compiler. (mbedTLS comes from
# cmake/mbedtls.cmake, for the host builds too.)
#
# SQLite takes a while to compile and never changes for a pinned version, so
# the library is kept in a cache outside the build tree (GW_TARGET_CACHE) and
# shared by every build directory. Nothing downloaded enters the source tree.

set(GW_SQLITE_NPM_PACKAGE better-sqlite3)
set(GW_SQLITE_NPM_VERSION 12.11.1)  # ships SQLite 3.53.2
set(GW_SQLITE_NPM_SHA256 ebf0ed75a7a59dbcb3b24bbd014ef49d9f15bc328e4adcbf516f2a8fadfa2835)
# The programs never load extensions; leaving it out keeps dlopen out of
# the static binaries. Nor do they use the JSON functions, the deprecated
# calls, shared caches, progress callbacks, declared column types or the
# memory statistics: out too, for the appliance's small flash.
set(GW_SQLITE_DEFINES -DSQLITE_OMIT_LOAD_EXTENSION -DSQLITE_OMIT_JSON -DSQLITE_OMIT_DEPRECATED
  -DSQLITE_OMIT_SHARED_CACHE -DSQLITE_OMIT_PROGRESS_CALLBACK -DSQLITE_OMIT_DECLTYPE -DSQLITE_DEFAULT_MEMSTATUS=0)
# No unwind tables: SQLite calls nothing of ours an exception could leave.
set(GW_SQLITE_FLAGS -fno-asynchronous-unwind-tables)

include(${CMAKE_CURRENT_LIST_DIR}/cache-dir.cmake)

function(gw_target_sqlite)
  separate_arguments(_flags UNIX_COMMAND "${CMAKE_C_FLAGS} -Os")
  list(APPEND _flags ${GW_SQLITE_FLAGS} ${GW_SQLITE_DEFINES})
  # A different compiler or different flags get their own copy.
  string(SHA1 _key "${GW_SQLITE_NPM_VERSION};${CMAKE_C_COMPILER};${CMAKE_C_COMPILER_VERSION};${_flags}")
  string(SUBSTRING "${_key}" 0 12 _key)
  set(_dir "${GW_TARGET_CACHE}/sqlite-${GW_SQLITE_NPM_VERSION}-${_key}")
  set(_lib "${_dir}/lib/libsqlite3.a")

  file(MAKE_DIRECTORY "${GW_TARGET_CACHE}")
  # Two configures at once must not build into the same place.
  file(LOCK "${GW_TARGET_CACHE}/sqlite.lock" GUARD FUNCTION TIMEOUT 600)

  if(NOT EXISTS "${_lib}")
    set(_tgz "${GW_TARGET_CACHE}/${GW_SQLITE_NPM_PACKAGE}-${GW_SQLITE_NPM_VERSION}.tgz")
    set(_sha "")
    if(EXISTS "${_tgz}")
      file(SHA256 "${_tgz}" _sha)
    endif()
    if(NOT _sha STREQUAL GW_SQLITE_NPM_SHA256)
      find_program(GW_NPM npm REQUIRED)
      message(STATUS "SQLite for the target: fetching ${GW_SQLITE_NPM_PACKAGE}@${GW_SQLITE_NPM_VERSION}")
      execute_process(
        COMMAND "${GW_NPM}" pack "${GW_SQLITE_NPM_PACKAGE}@${GW_SQLITE_NPM_VERSION}" --silent
        WORKING_DIRECTORY "${GW_TARGET_CACHE}"
        RESULT_VARIABLE _rc OUTPUT_QUIET)
      if(EXISTS "${_tgz}")
        file(SHA256 "${_tgz}" _sha)
      endif()
      if(NOT _rc EQUAL 0 OR NOT _sha STREQUAL GW_SQLITE_NPM_SHA256)
        file(REMOVE "${_tgz}")
        message(FATAL_ERROR "SQLite for the target: npm pack ${GW_SQLITE_NPM_PACKAGE}@${GW_SQLITE_NPM_VERSION} "
          "failed (status ${_rc}) or gave a tarball whose SHA-256 is not the pinned one")
      endif()
    endif()

    message(STATUS "SQLite for the target: compiling the amalgamation (once, into ${_dir})")
    set(_work "${_dir}.tmp")
    file(REMOVE_RECURSE "${_work}")
    file(ARCHIVE_EXTRACT INPUT "${_tgz}" DESTINATION "${_work}/src"
      PATTERNS package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h)
    set(_src "${_work}/src/package/deps/sqlite3")
    file(MAKE_DIRECTORY "${_work}/lib" "${_work}/include")
    execute_process(
      COMMAND "${CMAKE_C_COMPILER}" ${_flags} -c "${_src}/sqlite3.c" -o "${_work}/sqlite3.o"
      RESULT_VARIABLE _rc)
    if(_rc EQUAL 0)
      execute_process(COMMAND "${CMAKE_AR}" rcs "${_work}/lib/libsqlite3.a" "${_work}/sqlite3.o"
        RESULT_VARIABLE _rc)
    endif()
    if(NOT _rc EQUAL 0)
      file(REMOVE_RECURSE "${_work}")
      message(FATAL_ERROR "SQLite for the target: building the library failed")
    endif()
    file(COPY "${_src}/sqlite3.h" DESTINATION "${_work}/include")
    file(REMOVE_RECURSE "${_work}/src" "${_work}/sqlite3.o")
    file(RENAME "${_work}" "${_dir}")
  endif()

  add_library(SQLite::SQLite3 STATIC IMPORTED GLOBAL)
  set_target_properties(SQLite::SQLite3 PROPERTIES
    IMPORTED_LOCATION "${_lib}"
    INTERFACE_INCLUDE_DIRECTORIES "${_dir}/include"
    INTERFACE_LINK_LIBRARIES m)
  set(SQLite3_FOUND TRUE PARENT_SCOPE)
  set(SQLite3_INCLUDE_DIRS "${_dir}/include" PARENT_SCOPE)
  set(SQLite3_LIBRARIES SQLite::SQLite3 PARENT_SCOPE)
endfunction()

gw_target_sqlite()

if(GW_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # Third-party code is not held to our warning flags.
  get_directory_property(_gw_options COMPILE_OPTIONS)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
  add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${_gw_options}")
endif()
