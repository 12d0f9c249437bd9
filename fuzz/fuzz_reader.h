// The fuzz targets' view of their input: bytes and little-endian words read in order, zeros
// once the input is used up, so that any input, however short, is a whole one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pellorn::fuzz {

struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t Byte() { return n > 0 ? (--n, *p++) : 0; }
  uint16_t Word() {
    const uint8_t lo = Byte();
    return static_cast<uint16_t>(lo | Byte() << 8);
  }
  uint32_t Dword() {
    const uint16_t lo = Word();
    return lo | static_cast<uint32_t>(Word()) << 16;
  }
  // The next `count` bytes, or as many as are left.
  Reader Take(size_t count) {
    const Reader taken{p, std::min(count, n)};
    p += taken.n, n -= taken.n;
    return taken;
  }
  // Up to `most` bytes, the count from the next word.
  std::vector<uint8_t> Bytes(size_t most) {
    const size_t count = std::min<size_t>({Word(), most, n});
    std::vector<uint8_t> out(p, p + count);
    p += count, n -= count;
    return out;
  }
};

}  // namespace pellorn::fuzz
