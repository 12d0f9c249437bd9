# Turns the assembled ROM into a C++ source defining the built-in image.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" len)
math(EXPR size "${len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT} "// Generated from rom/bios.asm by the build. Do not edit.\n"
  "#include \"machine/builtin_bios.h\"\n\n"
  "namespace pellorn::machine {\nnamespace {\nconst uint8_t kBuiltinBios[${size}] = {\n${bytes}};\n}  // namespace\n\n"
  "std::span<const uint8_t> BuiltinBiosImage() { return {kBuiltinBios, sizeof(kBuiltinBios)}; }\n\n"
  "}  // namespace pellorn::machine\n")
