# Turns a binary file into a C++ source that defines land16::bin() around a
# constant array `d`, so the picture lands in read-only data on every target.
# Usage: cmake -DIN=file.rgb565 -DOUT=land16_data.cpp -P embed.cmake
file(SIZE "${IN}" size)
if(NOT size EQUAL 131072)
  message(FATAL_ERROR "${IN}: ${size} bytes, expected 131072 (256 x 256 RGB565)")
endif()
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp" "// Generated from ${IN}; do not edit.\n#include \"assets/land16.h\"\n\nconst uint8_t* land16::bin() {\n    alignas(4) static const uint8_t d[131072] = {\n${bytes}};\n    return d;\n}\n")
file(RENAME "${OUT}.tmp" "${OUT}")
