# Writes one file's bytes as a C++ array: cmake -DINPUT=... -DOUTPUT=...
# -DNAME=... -P embed-file.cmake. The array ends with a NUL that the size
# does not count, so an empty file still makes a valid array.
file(READ "${INPUT}" _hex HEX)
string(LENGTH "${_hex}" _digits)
math(EXPR _size "${_digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
# Lines of 32 bytes keep the file readable for a compiler's messages.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" _bytes "${_bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; do not edit.\n"
  "#include <cstddef>\n"
  "namespace gw::apigate::embedded {\n"
  "extern const unsigned char ${NAME}[] = {\n${_bytes}0x00};\n"
  "extern const std::size_t ${NAME}_size = ${_size};\n"
  "}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
