// The text screen as pellorn-run prints it: the screen's own width and height, each character
// cell either as the glyph the display shows (code page 437 in UTF-8) or as plain ASCII.
#pragma once

#include <cstdint>
#include <string>

namespace pellorn::run {

enum class ScreenForm {
  kUtf8,   // every code page 437 character as its Unicode character; 00h as a blank
  kAscii,  // 20h-7Eh as themselves, 00h as a blank, every other byte as '?'
};

// The screen of `columns` x `rows` cells whose first cell is at byte `start` of the display
// memory `vram` (`vram_size` bytes; cells beyond it read as 00h): one line per row, each
// ending with a line feed, blanks at the end of a row removed.
std::string FormatTextScreen(const uint8_t* vram, uint64_t vram_size, uint64_t start, uint32_t columns,
                             uint32_t rows, ScreenForm form);

}  // namespace pellorn::run
