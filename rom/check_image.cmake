# Checks the assembled ROM against what the machine relies on: 64 KiB, a far jump into segment
# F000h at the reset vector FFF0h, and exactly one power-on CPU text with its terminating zero
# (the loader rewrites those 25 bytes with the configured speed).

# A failing image is deleted, so that the next build assembles it again instead of embedding it.
macro(rom_check_fail text)
  file(REMOVE ${IN})
  message(FATAL_ERROR "${text}")
endmacro()

file(READ ${IN} hex HEX)
string(LENGTH "${hex}" len)
if(NOT len EQUAL 131072)
  math(EXPR bytes "${len} / 2")
  rom_check_fail("BIOS ROM is ${bytes} bytes, expected 65536")
endif()
string(SUBSTRING "${hex}" 131040 10 reset)  # offset FFF0h
if(NOT reset MATCHES "^ea....00f0$")
  rom_check_fail("BIOS ROM reset vector is ${reset}, expected a far jump to F000:xxxx")
endif()
set(cpu_text "CPU: Intel 80286 @ 8 MHz")
string(HEX "${cpu_text}" cpu_hex)
string(FIND "${hex}" "${cpu_hex}" first)
string(FIND "${hex}" "${cpu_hex}" last REVERSE)
if(first EQUAL -1 OR NOT first EQUAL last OR NOT first MATCHES "[02468]$")
  rom_check_fail("BIOS ROM must hold the text '${cpu_text}' exactly once")
endif()
math(EXPR after "${first} + 48")
string(SUBSTRING "${hex}" ${after} 2 terminator)
if(NOT terminator STREQUAL "00")
  rom_check_fail("BIOS ROM CPU text must be followed by a zero byte")
endif()
