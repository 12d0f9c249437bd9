// Boots the built-in ROM for a few ticks and prints the first screen line.
#include <pellorn/builtin_bios.h>
#include <pellorn/machine.h>

#include <cstdio>
#include <vector>

int main() {
  pellorn::machine::Machine m(1 << 20, 256 * 1024, "");
  const auto rom = pellorn::machine::BuiltinBiosImage();
  if (!m.LoadBIOS(std::vector<uint8_t>(rom.begin(), rom.end()))) return 1;
  m.Reset();
  m.RunTicks(2'000'000);
  const uint8_t* vram = m.GetVgaTextVram();
  const uint32_t start = uint32_t{m.GetVgaTextStartAddress()} * 2;
  for (int i = 0; i < 40; ++i) std::putchar(vram[start + 2 * i] >= 0x20 ? vram[start + 2 * i] : ' ');
  std::putchar('\n');
  return 0;
}
