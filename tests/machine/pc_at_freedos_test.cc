// End to end on FreeDOS (a copy of the shared boot floppy, booted by our ROM): programs
// assembled here and copied onto the floppy with mtools read the machine as DOS software does
// and print what they find: the CMOS configuration through ports 70h/71h with its checksum,
// the display combination code, and the teletype writing over colours set with AH=09h.
#include <sys/wait.h>

#include <array>
#include <cstdio>

#include "machine_test_support.h"
#include "shell_support.h"

namespace pellorn::machine {
namespace {

using testing::ScratchDir;
using pellorn::testing::HaveTool;
using pellorn::testing::Shell;

const std::string& kFreeDos = pellorn::testing::kSharedFreeDos;


// Output helpers shared by the programs: hex8 prints AL, hex16 prints AX, both through DOS.
constexpr const char* kHexHelpers = R"(
hex16:  push ax
        mov al, ah
        call hex8
        pop ax
hex8:   push ax
        shr al, 4
        call nibble
        pop ax
        and al, 0Fh
nibble: push ax
        push dx
        add al, '0'
        cmp al, '9'
        jbe .out
        add al, 7
.out:   mov dl, al
        mov ah, 02h
        int 21h
        pop dx
        pop ax
        ret
text:   mov ah, 09h                 ; the $-terminated text at DX
        int 21h
        ret
)";

class FreeDosPcAt : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kFreeDos)) GTEST_SKIP() << "no shared FreeDOS image at " << kFreeDos;
    for (const char* tool : {"nasm", "mcopy"})
      if (Shell(std::string("command -v ") + tool + " >/dev/null") != 0) GTEST_SKIP() << tool << " not installed";
    floppy = dir.File("freedos.img");
    pellorn::testing::CopyWritable(kFreeDos, floppy);  // the original is never written
  }

  // Assembles `source` (with the hex helpers after it) and copies it onto the floppy as `name`.
  void AddProgram(const std::string& source, const std::string& name) {
    const std::string all = source + kHexHelpers;
    testing::WriteFile(dir.File("prog.asm"), std::vector<uint8_t>(all.begin(), all.end()));
    std::string out;
    ASSERT_EQ(Shell("nasm -f bin -o " + dir.File("prog.com") + " " + dir.File("prog.asm"), &out), 0) << out;
    ASSERT_EQ(Shell("mcopy -o -i " + floppy + " " + dir.File("prog.com") + " ::" + name, &out), 0) << out;
  }

  // Boots to the prompt, runs `program` and waits until the screen shows `marker`.
  void RunProgram(Machine& m, const std::string& program, const std::string& marker) {
    ASSERT_TRUE(m.LoadBIOS(testing::BuiltinRom()));
    ASSERT_TRUE(m.AttachFloppyImage(floppy, false));
    m.Reset();
    ASSERT_TRUE(RunUntil(m, "A:\\>", 400'000'000)) << testing::ScreenText(m);
    for (const char c : program + "\r") {
      while (!m.InjectKeyboardBiosKey(static_cast<uint8_t>(c), c == '\r' ? 0x1C : 0x39)) m.RunTicks(100'000);
      m.RunTicks(20'000);
    }
    ASSERT_TRUE(RunUntil(m, marker, 50'000'000)) << testing::ScreenText(m);
  }

  static bool RunUntil(Machine& m, const std::string& text, uint64_t limit) {
    for (uint64_t done = 0; done < limit; done += 1'000'000) {
      m.RunTicks(1'000'000);
      if (testing::ScreenText(m).find(text) != std::string::npos) return true;
    }
    return false;
  }

  ScratchDir dir;
  std::string floppy;
};

// The configuration bytes as a DOS program reads them through the CMOS ports, and their
// checksum summed by the program itself: a 1.44 MB floppy, one hard disk, 16 MiB.
TEST_F(FreeDosPcAt, ProgramReadsTheCmosConfigurationThroughItsPorts) {
  AddProgram(R"(
        org 100h
        mov dx, msg_regs
        call text
        mov si, regs
.reg:   lodsb                       ; a register number, FFh ends the list
        cmp al, 0FFh
        je .sum
        mov bl, al
        call hex8
        mov dl, '='
        mov ah, 02h
        int 21h
        mov al, bl
        call cmos
        call hex8
        mov dl, ' '
        mov ah, 02h
        int 21h
        jmp .reg
.sum:   xor bx, bx                  ; the checksum of 10h-2Dh
        mov cl, 10h
.add:   mov al, cl
        call cmos
        xor ah, ah
        add bx, ax
        inc cl
        cmp cl, 2Dh
        jbe .add
        mov dx, msg_sum
        call text
        mov ax, bx
        call hex16
        mov dx, msg_stored
        call text
        mov al, 2Eh
        call cmos
        mov ah, al
        push ax
        mov al, 2Fh
        call cmos
        pop bx
        mov bl, al
        mov ax, bx
        call hex16
        mov dx, msg_end
        call text
        mov ax, 4C00h
        int 21h

cmos:   cli                         ; AL = the register; returns its value in AL
        out 70h, al
        jmp $ + 2
        in al, 71h
        sti
        ret

regs:       db 10h, 12h, 14h, 15h, 16h, 17h, 18h, 19h, 1Ah, 30h, 31h, 0FFh
msg_regs    db "CMOS $"
msg_sum     db 13, 10, "SUM=$"
msg_stored  db " STORED=$"
msg_end     db ".", 13, 10, "$"
)",
             "CMOS.COM");
  testing::WriteFile(dir.File("c.img"), std::vector<uint8_t>(2 * 16 * 63 * 512));
  Machine m(16u << 20, 256 * 1024);
  ASSERT_TRUE(m.AttachHardDiskImage(dir.File("c.img"), false));
  RunProgram(m, "CMOS", "STORED=");
  const std::string screen = testing::ScreenText(m);
  EXPECT_NE(screen.find("CMOS 10=40 12=F0 14=21 15=80 16=02 17=00 18=3C 19=2F 1A=00 30=00 31=3C"), std::string::npos)
      << screen;
  EXPECT_NE(screen.find("SUM=023E STORED=023E."), std::string::npos) << screen;
}

TEST_F(FreeDosPcAt, DisplayCombinationIsAColourVga) {
  AddProgram(R"(
        org 100h
        mov ax, 1A00h
        xor bx, bx
        int 10h
        push bx
        push ax
        mov dx, msg_al
        call text
        pop ax
        call hex8
        mov dx, msg_bx
        call text
        pop ax
        call hex16
        mov dx, msg_end
        call text
        mov ax, 4C00h
        int 21h
msg_al  db "DCC AL=$"
msg_bx  db " BX=$"
msg_end db ".", 13, 10, "$"
)",
             "DCC.COM");
  Machine m(16u << 20, 256 * 1024);
  RunProgram(m, "DCC", "BX=");
  const std::string screen = testing::ScreenText(m);
  EXPECT_NE(screen.find("DCC AL=1A BX=0008."), std::string::npos) << screen;
}

// AH=09h paints six cells yellow on blue; AH=0Eh then writes "COLOUR" over them (with BL = 07h,
// which a text-mode teletype ignores) and the colours stay.
TEST_F(FreeDosPcAt, TeletypeOverColoursKeepsThem) {
  AddProgram(R"(
        org 100h
        mov ax, 0920h
        mov bx, 001Eh
        mov cx, 6
        int 10h
        mov si, word_colour
.next:  lodsb
        test al, al
        jz .done
        mov ah, 0Eh
        mov bx, 0007h
        int 10h
        jmp .next
.done:  mov dx, msg_end
        call text
        mov ax, 4C00h
        int 21h
word_colour db "COLOUR", 0
msg_end     db 13, 10, "DONE", 13, 10, "$"
)",
             "TTY.COM");
  Machine m(16u << 20, 256 * 1024);
  RunProgram(m, "TTY", "DONE");
  const std::string screen = testing::ScreenText(m);
  const size_t at = screen.find("COLOUR");
  ASSERT_NE(at, std::string::npos) << screen;
  const uint32_t cell = static_cast<uint32_t>(at - at / 81);  // ScreenText ends each 80-cell row with '\n'
  const uint8_t* vram = m.GetVgaTextVram() + uint32_t{m.GetVgaTextStartAddress()} * 2;
  for (uint32_t i = 0; i < 6; ++i) {
    EXPECT_EQ(vram[(cell + i) * 2], static_cast<uint8_t>("COLOUR"[i]));
    EXPECT_EQ(vram[(cell + i) * 2 + 1], 0x1E) << "cell " << i << " keeps the colour AH=09h gave it";
  }
}

}  // namespace
}  // namespace pellorn::machine
