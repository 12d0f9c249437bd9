// End to end on FreeDOS (a copy of the shared boot floppy, booted by our ROM): a program assembled
// here uses INT 15h for extended memory, and DOS stays coherent with the host's changes of D:.
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "machine_test_support.h"
#include "shell_support.h"

namespace pellorn::machine {
namespace {

using testing::ScratchDir;
using pellorn::testing::HaveTool;
using pellorn::testing::Shell;

const std::string& kFreeDos = pellorn::testing::kSharedFreeDos;



class FreeDosServices : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kFreeDos)) GTEST_SKIP() << "no shared FreeDOS image at " << kFreeDos;
    for (const char* tool : {"nasm", "mcopy", "mkfs.fat"}) {
      if (!HaveTool(tool)) GTEST_SKIP() << tool << " not installed";
    }
    floppy = dir.File("freedos.img");
    pellorn::testing::CopyWritable(kFreeDos, floppy);  // the original is never written
  }

  // Assembles `source` and copies the program onto the floppy as `name`.
  void AddProgram(const std::string& source, const std::string& name) {
    testing::WriteFile(dir.File("prog.asm"), std::vector<uint8_t>(source.begin(), source.end()));
    std::string out;
    ASSERT_EQ(Shell("nasm -f bin -o " + dir.File("prog.com") + " " + dir.File("prog.asm"), &out), 0) << out;
    ASSERT_EQ(Shell("mcopy -o -i " + floppy + " " + dir.File("prog.com") + " ::" + name, &out), 0) << out;
  }

  // A hard disk of four cylinders (16 heads, 63 sectors) with one FAT12 primary partition from
  // LBA 63, made by mkfs.fat.
  static constexpr uint32_t kPartitionStart = 63, kPartitionSectors = 3968;
  const std::string kPart = "@@" + std::to_string(kPartitionStart * 512);
  void MakeHardDisk(const std::string& path, const std::string& label) {
    const std::string part = dir.File("part.img");
    std::filesystem::remove(part);
    std::string out;
    ASSERT_EQ(Shell("mkfs.fat -C -F 12 -g 16/63 -h 63 -n " + label + " " + part + " " + std::to_string(kPartitionSectors / 2), &out), 0)
        << out;
    const std::vector<uint8_t> fat = testing::ReadFile(part);
    std::vector<uint8_t> disk(4 * 16 * 63 * 512, 0);
    std::memcpy(disk.data() + kPartitionStart * 512, fat.data(), fat.size());
    uint8_t* e = disk.data() + 0x1BE;
    const uint8_t entry[16] = {0x00, 1, 1, 0, 0x01, 15, 63, 3, 0, 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(e, entry, 16);
    std::memcpy(e + 8, &kPartitionStart, 4);
    std::memcpy(e + 12, &kPartitionSectors, 4);
    disk[510] = 0x55;
    disk[511] = 0xAA;
    testing::WriteFile(path, disk);
  }

  void Boot(Machine& m) {
    ASSERT_TRUE(m.LoadBIOS(testing::BuiltinRom()));
    ASSERT_TRUE(m.AttachFloppyImage(floppy, false));
    m.Reset();
    ASSERT_TRUE(RunUntil(m, "A:\\>", 400'000'000)) << testing::ScreenText(m);
  }

  // Runs in slices until the screen shows `text` at least `times` times.
  static bool RunUntil(Machine& m, const std::string& text, uint64_t limit, int times = 1) {
    for (uint64_t done = 0; done < limit; done += 1'000'000) {
      m.RunTicks(1'000'000);
      const std::string s = testing::ScreenText(m);
      int n = 0;
      for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++n;
      if (n >= times) return true;
    }
    return false;
  }

  // Types a command line and waits for the next prompt.
  static void Type(Machine& m, const std::string& line) {
    for (const char c : line + "\r") {
      while (!m.InjectKeyboardBiosKey(static_cast<uint8_t>(c), c == '\r' ? 0x1C : 0x39)) m.RunTicks(100'000);
      m.RunTicks(20'000);
    }
    m.RunTicks(3'000'000);
  }

  ScratchDir dir;
  std::string floppy;
};

TEST_F(FreeDosServices, ProgramUsesExtendedMemoryThroughInt15) {
  AddProgram(R"(
        org 100h
        mov ah, 88h                 ; extended memory in KiB
        int 15h
        mov dx, msg_ext
        call print_hex_line
        mov cx, 4096                ; a pattern of 4 KiB
        xor bx, bx
fill:   mov al, bl
        xor al, 5Ah
        add al, bh
        mov [buf1 + bx], al
        inc bx
        loop fill
        mov ax, ds                  ; DX:AX = the linear address of buf1, then of buf2
        mov dx, 16
        mul dx
        push dx
        push ax
        add ax, buf1
        adc dl, 0
        mov [gdt + 12h], ax         ; source: buf1
        mov [gdt + 14h], dl
        mov word [gdt + 1Ah], 0     ; destination: 100000h
        mov byte [gdt + 1Ch], 10h
        call move
        mov word [gdt + 12h], 0     ; source: 100000h
        mov byte [gdt + 14h], 10h
        pop ax
        pop dx
        add ax, buf2
        adc dl, 0
        mov [gdt + 1Ah], ax         ; destination: buf2
        mov [gdt + 1Ch], dl
        call move
        mov si, buf1
        mov di, buf2
        mov cx, 4096
        push ds
        pop es
        repe cmpsb
        mov dx, msg_same
        je .same
        mov dx, msg_differ
.same:  mov ah, 09h
        int 21h
        mov ah, 0C0h                ; the configuration table
        int 15h
        mov dx, msg_c0
        mov ah, 09h
        int 21h
        mov cx, 10
.table: mov al, [es:bx]
        call hex8
        inc bx
        loop .table
        mov dx, msg_end
        mov ah, 09h
        int 21h
        mov ax, 4C00h
        int 21h

move:   push ds
        pop es
        mov si, gdt
        mov cx, 2048                ; words
        mov ah, 87h
        int 15h
        jnc .ok
        mov dx, msg_fail
        mov ah, 09h
        int 21h
.ok:    ret

print_hex_line:                     ; text at DX, then AX in hex and a line end
        push ax
        mov ah, 09h
        int 21h
        pop ax
        push ax
        mov al, ah
        call hex8
        pop ax
        call hex8
        mov dx, msg_end
        mov ah, 09h
        int 21h
        ret

hex8:   push ax                     ; AL in hex
        shr al, 4
        call nibble
        pop ax
        and al, 0Fh
nibble: add al, '0'
        cmp al, '9'
        jbe .out
        add al, 7
.out:   push dx
        mov dl, al
        mov ah, 02h
        int 21h
        pop dx
        ret

msg_ext     db "EXT=$"
msg_same    db "MOVE=SAME", 13, 10, "$"
msg_differ  db "MOVE=DIFFER", 13, 10, "$"
msg_fail    db "MOVE=FAIL ", "$"
msg_c0      db "C0=$"
msg_end     db ".", 13, 10, "$"
gdt:        dw 0, 0, 0, 0, 0, 0, 0, 0
            dw 0FFFFh, 0, 9300h, 0      ; +10h source
            dw 0FFFFh, 0, 9300h, 0      ; +18h destination
            dw 0, 0, 0, 0, 0, 0, 0, 0
buf1:       times 4096 db 0
buf2:       times 4096 db 0FFh
)",
             "I15.COM");
  Machine m(16u << 20, 256 * 1024);
  Boot(m);
  Type(m, "I15");
  ASSERT_TRUE(RunUntil(m, "C0=", 50'000'000)) << testing::ScreenText(m);
  const std::string screen = testing::ScreenText(m);
  EXPECT_NE(screen.find("EXT=3C00."), std::string::npos) << screen;
  EXPECT_NE(screen.find("MOVE=SAME"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("MOVE=FAIL"), std::string::npos) << screen;
  // Feature byte 1: second 8259, real-time clock, keyboard intercept, EBDA.
  EXPECT_NE(screen.find("C0=0800FC00007400000000."), std::string::npos) << screen;
  EXPECT_FALSE(m.GetA20Enabled()) << "the moves left A20 as they found it";
}

// FreeDOS caches drive D: (hard disk 1). The host adds a file behind its back; DOS lists it,
// and a file the guest writes afterwards does not overwrite the host's (which a stale FAT
// buffer written back would do).
TEST_F(FreeDosServices, HostChangesOfDriveDStayCoherentWithDos) {
  const std::string c_img = dir.File("c.img"), d_img = dir.File("d.img");
  MakeHardDisk(c_img, "DISKC");
  MakeHardDisk(d_img, "DISKD");
  Machine m(16u << 20, 256 * 1024);
  ASSERT_TRUE(m.AttachHardDiskImage(c_img, false));
  ASSERT_TRUE(m.AttachSecondHardDiskImage(d_img, false));
  Boot(m);
  // D:'s current directory is a subdirectory, so the CDS entry is not a root one.
  Type(m, "MD D:\\SUB");
  Type(m, "CD D:\\SUB");
  Type(m, "ECHO first>D:\\FIRST.TXT");
  Type(m, "DIR D:\\");
  ASSERT_TRUE(RunUntil(m, "FIRST    TXT", 20'000'000)) << testing::ScreenText(m);

  // The host adds HOST.TXT: mtools on a copy, then the changed sectors through the disk API.
  const std::string copy = dir.File("d-copy.img");
  std::filesystem::copy_file(d_img, copy);
  const std::string text = "written by the host\r\n";
  testing::WriteFile(dir.File("host.txt"), std::vector<uint8_t>(text.begin(), text.end()));
  std::string out;
  ASSERT_EQ(Shell("mcopy -i " + copy + kPart + " " + dir.File("host.txt") + " ::HOST.TXT", &out), 0) << out;
  const std::vector<uint8_t> before = testing::ReadFile(d_img), after = testing::ReadFile(copy);
  ASSERT_EQ(before.size(), after.size());
  int sectors = 0;
  for (size_t at = 0; at < after.size(); at += 512) {
    if (std::memcmp(&before[at], &after[at], 512) == 0) continue;
    std::string error;
    ASSERT_TRUE(m.WriteHardDiskBytes(1, at, std::vector<uint8_t>(&after[at], &after[at] + 512), error)) << error;
    ++sectors;
  }
  ASSERT_GT(sectors, 0);

  Type(m, "CLS");
  Type(m, "DIR D:\\");
  EXPECT_TRUE(RunUntil(m, "HOST     TXT", 20'000'000)) << testing::ScreenText(m);
  Type(m, "ECHO guest>D:\\GUEST.TXT");
  Type(m, "TYPE D:\\HOST.TXT");
  EXPECT_TRUE(RunUntil(m, "written by the host", 20'000'000)) << testing::ScreenText(m);
  std::string error;
  ASSERT_TRUE(m.ReloadHardDiskImage(1, error)) << error;
  Type(m, "CLS");
  Type(m, "DIR D:\\");
  EXPECT_TRUE(RunUntil(m, "GUEST    TXT", 20'000'000)) << testing::ScreenText(m);

  // The image as the host sees it: every file intact, and a clean file system.
  out.clear();
  ASSERT_EQ(Shell("mtype -i " + d_img + kPart + " ::HOST.TXT", &out), 0) << out;
  EXPECT_EQ(out, text);
  out.clear();
  ASSERT_EQ(Shell("mtype -i " + d_img + kPart + " ::GUEST.TXT", &out), 0) << out;
  EXPECT_NE(out.find("guest"), std::string::npos) << out;
  out.clear();
  ASSERT_EQ(Shell("mtype -i " + d_img + kPart + " ::FIRST.TXT", &out), 0) << out;
  EXPECT_NE(out.find("first"), std::string::npos) << out;
  const std::vector<uint8_t> image = testing::ReadFile(d_img);
  testing::WriteFile(dir.File("check.img"), std::vector<uint8_t>(image.begin() + kPartitionStart * 512,
                                                                 image.begin() + (kPartitionStart + kPartitionSectors) * 512));
  if (HaveTool("fsck.fat")) {
    out.clear();
    EXPECT_EQ(Shell("fsck.fat -n " + dir.File("check.img"), &out), 0) << out;
  }
}

}  // namespace
}  // namespace pellorn::machine
