# Where libraries built from pinned downloaded sources are kept: outside the
# build tree, shared by every build directory, never in the source tree.
include_guard(GLOBAL)

if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_gw_cache_default "$ENV{XDG_CACHE_HOME}/smsgw")
elseif(DEFINED ENV{HOME} AND NOT "$ENV{HOME}" STREQUAL "")
  set(_gw_cache_default "$ENV{HOME}/.cache/smsgw")
else()
  set(_gw_cache_default "${CMAKE_BINARY_DIR}/target-cache")
endif()
set(GW_TARGET_CACHE "${_gw_cache_default}" CACHE PATH
  "Where libraries built from pinned downloaded sources (mbedTLS; SQLite for the target) are kept")
