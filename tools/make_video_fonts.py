#!/usr/bin/env python3
"""Converts free X11 bitmap fonts into machine/video_font_data.cc.

Run once by hand; the build uses the committed output and never this script.

Sources (Debian packages; extract them with `apt-get download NAME` and `dpkg-deb -x`):
  8x8   misc-fixed 5x8 (package xfonts-base, 5x8.pcf.gz), public domain
        ("Public domain font.  Share and enjoy."), mapped through Unicode and
        centred in the 8-pixel cell.
  8x14  Terminus Font 8x14 normal, IBM code page 437 encoding
        (package xfonts-terminus-dos, ter-u14n_ibm437.pcf.gz),
        SIL Open Font License 1.1, (c) 2010-2014 Dimitar Toshkov Zhekov.
  8x16  Terminus Font 8x16 normal, same package (ter-u16n_ibm437.pcf.gz).
Terminus has no glyphs for 07h and 0Eh: the tall tables take the 8x8 glyph there,
each line repeated to fill the cell.

Usage: make_video_fonts.py 5x8.pcf.gz ter-u14n_ibm437.pcf.gz ter-u16n_ibm437.pcf.gz > video_font_data.cc
"""

import gzip
import struct
import sys

PCF_METRICS = 1 << 2
PCF_BITMAPS = 1 << 3
PCF_BDF_ENCODINGS = 1 << 5
PCF_BDF_ACCELERATORS = 1 << 8
PCF_ACCELERATORS = 1 << 1

# Code points 00h-1Fh and 7Fh of code page 437 as Unicode; 20h-7Eh are ASCII.
CP437_LOW = [
    0x0000, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
]


def cp437_to_unicode(code):
    if code < 0x20:
        return CP437_LOW[code]
    if code == 0x7F:
        return 0x2302
    return code


class PcfFont:
    def __init__(self, path):
        with gzip.open(path, "rb") as f:
            data = f.read()
        if data[:4] != b"\x01fcp":
            raise ValueError(f"{path}: not a PCF font")
        (count,) = struct.unpack_from("<i", data, 4)
        self.tables = {}
        for i in range(count):
            ttype, fmt, size, offset = struct.unpack_from("<iiii", data, 8 + 16 * i)
            self.tables[ttype] = (fmt, offset)
        self.data = data
        self._read_accelerators()
        self._read_metrics()
        self._read_bitmaps()
        self._read_encodings()

    def _table(self, ttype):
        fmt, offset = self.tables[ttype]
        (fmt,) = struct.unpack_from("<i", self.data, offset)
        endian = ">" if fmt & 4 else "<"
        return fmt, offset + 4, endian

    def _read_accelerators(self):
        ttype = PCF_BDF_ACCELERATORS if PCF_BDF_ACCELERATORS in self.tables else PCF_ACCELERATORS
        _, pos, e = self._table(ttype)
        self.ascent, self.descent = struct.unpack_from(e + "ii", self.data, pos + 8)

    def _read_metrics(self):
        fmt, pos, e = self._table(PCF_METRICS)
        self.metrics = []
        if fmt & 0x100:
            (n,) = struct.unpack_from(e + "h", self.data, pos)
            pos += 2
            for i in range(n):
                lb, rb, w, a, d = (b - 0x80 for b in self.data[pos + 5 * i: pos + 5 * i + 5])
                self.metrics.append((lb, rb, w, a, d))
        else:
            (n,) = struct.unpack_from(e + "i", self.data, pos)
            pos += 4
            for i in range(n):
                lb, rb, w, a, d, _ = struct.unpack_from(e + "hhhhhH", self.data, pos + 12 * i)
                self.metrics.append((lb, rb, w, a, d))

    def _read_bitmaps(self):
        fmt, pos, e = self._table(PCF_BITMAPS)
        (n,) = struct.unpack_from(e + "i", self.data, pos)
        pos += 4
        self.offsets = struct.unpack_from(e + "%di" % n, self.data, pos)
        pos += 4 * n
        sizes = struct.unpack_from(e + "4i", self.data, pos)
        pos += 16
        self.pad = 1 << (fmt & 3)
        self.msb_bit = bool(fmt & 8)
        self.unit = 1 << ((fmt >> 4) & 3)
        self.byte_msb = bool(fmt & 4)
        self.bitmap_data = self.data[pos: pos + sizes[fmt & 3]]

    def _read_encodings(self):
        _, pos, e = self._table(PCF_BDF_ENCODINGS)
        min2, max2, min1, max1, self.default_char = struct.unpack_from(e + "hhhhh", self.data, pos)
        pos += 10
        n = (max2 - min2 + 1) * (max1 - min1 + 1)
        indices = struct.unpack_from(e + "%dH" % n, self.data, pos)
        self.encoding = {}
        for i, glyph in enumerate(indices):
            if glyph == 0xFFFF:
                continue
            byte1 = min1 + i // (max2 - min2 + 1)
            byte2 = min2 + i % (max2 - min2 + 1)
            self.encoding[(byte1 << 8) | byte2] = glyph

    def _pixel(self, glyph, row, col):
        stride = (self._width_bits(glyph) + 8 * self.pad - 1) // (8 * self.pad) * self.pad
        base = self.offsets[glyph] + row * stride
        byte_index = col // 8
        if self.unit > 1 and self.byte_msb is False:
            # Little-endian scan units: bytes of each unit are swapped.
            unit_start = byte_index - byte_index % self.unit
            byte_index = unit_start + (self.unit - 1 - byte_index % self.unit)
        byte = self.bitmap_data[base + byte_index]
        bit = col % 8
        return (byte >> (7 - bit)) & 1 if self.msb_bit else (byte >> bit) & 1

    def _width_bits(self, glyph):
        lb, rb, _, _, _ = self.metrics[glyph]
        return rb - lb

    def cell(self, code, height, x_shift):
        """Rows of one glyph in an 8-pixel-wide cell of `height` lines (bit 7 leftmost)."""
        rows = [0] * height
        glyph = self.encoding.get(code)
        if glyph is None or code == 0:
            return rows
        lb, rb, _, asc, desc = self.metrics[glyph]
        top = self.ascent - asc
        for r in range(asc + desc):
            y = top + r
            if not 0 <= y < height:
                continue
            for c in range(rb - lb):
                x = lb + c + x_shift
                if 0 <= x < 8 and self._pixel(glyph, r, c):
                    rows[y] |= 0x80 >> x
        return rows


def emit_table(name, rows_of, height, comment):
    out = [f"// {comment}", f"const uint8_t {name}[128 * {height}] = {{"]
    for code in range(128):
        rows = rows_of(code)
        assert len(rows) == height
        label = chr(code) if 0x20 < code < 0x7F and code != 0x5C else f"{code:02X}h"
        out.append("    " + ", ".join(f"0x{b:02X}" for b in rows) + f",  // {label}")
    out.append("};")
    return "\n".join(out)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    small = PcfFont(sys.argv[1])
    ter14 = PcfFont(sys.argv[2])
    ter16 = PcfFont(sys.argv[3])
    if small.ascent + small.descent != 8 or ter14.ascent + ter14.descent != 14 or \
            ter16.ascent + ter16.descent != 16:
        sys.exit("unexpected font heights")

    print("// Character glyphs of the video service for code points 00h-7Fh, generated once by")
    print("// tools/make_video_fonts.py from free X11 bitmap fonts; do not edit by hand.")
    print("//  8x8:  misc-fixed 5x8, public domain (\"Public domain font.  Share and enjoy.\"),")
    print("//        centred in the cell.")
    print("//  8x14, 8x16: Terminus Font (ter-u14n, ter-u16n, IBM code page 437 encoding),")
    print("//        Copyright (c) 2010-2014 Dimitar Toshkov Zhekov, with Reserved Font Name")
    print("//        \"Terminus Font\"; licensed under the SIL Open Font License, Version 1.1.")
    print("// Each glyph is `height` bytes, top scan line first, bit 7 the leftmost pixel.")
    print()
    print('#include "machine/video_fonts.h"')
    print()
    print("namespace pellorn::machine {")
    print()
    print(emit_table("kInt10Font8x8", lambda c: small.cell(cp437_to_unicode(c), 8, 1), 8,
                     "8x8 cells (also the glyphs of the mode 06h teletype)."))
    print()
    def tall(font, height):
        # Terminus lacks a few of the low graphic characters (07h, 0Eh): those take the
        # 8x8 glyph with its lines repeated to fill the taller cell.
        def rows_of(code):
            if code == 0 or code in font.encoding:
                return font.cell(code, height, 0)
            low = small.cell(cp437_to_unicode(code), 8, 1)
            return [low[min(8 * s // height, 7)] for s in range(height)]
        return rows_of

    print(emit_table("kInt10Font8x14", tall(ter14, 14), 14, "8x14 cells."))
    print()
    print(emit_table("kInt10Font8x16", tall(ter16, 16), 16, "8x16 cells."))
    print()
    print("}  // namespace pellorn::machine")


if __name__ == "__main__":
    main()
