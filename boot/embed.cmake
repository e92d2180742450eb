# Checks the assembled boot program's layout and writes it out as a C++ array definition.
# Run as: cmake -DIMAGE=bootprogram.bin -DOUTPUT=bootprogram.cpp -P embed.cmake
file(READ ${IMAGE} hex HEX)
string(LENGTH "${hex}" hexLength)
math(EXPR size "${hexLength} / 2")
if(NOT size EQUAL 184)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "boot program is ${size} bytes, it must be exactly 184")
endif()

# The messages must stand NUL-terminated at 124 and 155, with four zero bytes after them.
function(expect offset text)
  string(HEX "${text}" want)
  string(APPEND want "00")
  string(LENGTH "${want}" wantLength)
  math(EXPR start "${offset} * 2")
  string(SUBSTRING "${hex}" ${start} ${wantLength} got)
  if(NOT got STREQUAL want)
    file(REMOVE ${OUTPUT})
    message(FATAL_ERROR "boot program: \"${text}\" does not stand at offset ${offset}")
  endif()
endfunction()
expect(124 "Error loading operating system")
expect(155 "Missing operating system")
string(SUBSTRING "${hex}" 360 8 tail)
if(NOT tail STREQUAL "00000000")
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "boot program: bytes 180-183 must be zero")
endif()

set(bytes "")
foreach(i RANGE 0 183)
  math(EXPR at "${i} * 2")
  string(SUBSTRING "${hex}" ${at} 2 byte)
  math(EXPR column "${i} % 12")
  if(i GREATER 0 AND column EQUAL 0)
    string(APPEND bytes "\n  ")
  elseif(i GREATER 0)
    string(APPEND bytes " ")
  endif()
  string(APPEND bytes "0x${byte},")
endforeach()

file(WRITE ${OUTPUT}
"// Generated from boot/bootprogram.asm by boot/embed.cmake; do not edit.
#include \"disk/bootrecord.h\"

const unsigned char bootProgram[184] = {
  ${bytes}
};
")
