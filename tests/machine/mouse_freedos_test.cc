// End to end: FreeDOS booted by our ROM runs a .COM program, assembled here with NASM and put on
// a copy of the boot floppy with mtools, that uses the host's INT 33h driver: it resets it,
// calls two functions the host does not serve, installs an event handler with AX=000Ch and
// prints what the handler receives while the host moves the mouse and clicks.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "machine_test_support.h"

namespace pellorn::machine {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// PELLORN_SHARED_DIR must expand to something a std::string can be built from. The image may be
// absent, in which case the test skips; the test reads this path and works on a copy.
const std::string kFreeDos = std::string(PELLORN_SHARED_DIR) + "/images/freedos-boot-1440k.img";

// The shell's own lookup gives status 0 when it finds the tool. The name goes into the command as
// it stands, so it must be one plain word.
bool HaveTool(const char* name) { return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0; }

// The handler only records (it may interrupt DOS itself); the main loop prints the records.
constexpr const char* kProgram = R"asm(
        org 100h
start:  xor ax, ax              ; reset: AX = FFFFh, BX = buttons
        int 33h
        push bx
        push ax
        mov si, m_reset
        call puts
        pop ax
        call hex
        call space
        pop ax
        call hex
        call crlf
        mov ax, 000Ah           ; text cursor, then an unknown function: neither is served
        xor bx, bx
        mov cx, 0FFFFh
        mov dx, 7700h
        int 33h
        mov ax, 0013h
        int 33h
        mov ax, 000Ch           ; handler for motion and both buttons
        mov cx, 001Fh
        push cs
        pop es
        mov dx, handler
        int 33h
        mov si, m_ready
        call puts
        call crlf
main:   mov di, [rd]
        cmp di, [wr]
        je .idle
        mov si, m_event
        call puts
        mov ax, [log + di]      ; condition
        call hex
        call space
        mov ax, [log + di + 2]  ; buttons
        call hex
        call space
        mov ax, [log + di + 4]  ; x
        call hex
        call space
        mov ax, [log + di + 6]  ; y
        call hex
        call crlf
        add di, 8
        and di, 0FFh
        mov [rd], di
        jmp main
.idle:  mov ah, 01h             ; a key ends the program
        int 16h
        jz main
        xor ah, ah
        int 16h
        mov si, m_bye
        call puts
        call crlf
        mov ax, 4C00h
        int 21h

handler:                        ; AX condition, BX buttons, CX x, DX y; DS = ours
        mov di, [wr]
        mov [log + di], ax
        mov [log + di + 2], bx
        mov [log + di + 4], cx
        mov [log + di + 6], dx
        add di, 8
        and di, 0FFh
        mov [wr], di
        retf

puts:   lodsb
        or al, al
        jz .done
        call putc
        jmp puts
.done:  ret
putc:   push ax
        push dx
        mov dl, al
        mov ah, 02h
        int 21h
        pop dx
        pop ax
        ret
space:  mov al, ' '
        jmp putc
crlf:   mov al, 13
        call putc
        mov al, 10
        jmp putc
hex:    mov cx, 4               ; AX as four hex digits
.next:  rol ax, 4
        push ax
        and al, 0Fh
        add al, '0'
        cmp al, '9'
        jbe .out
        add al, 7
.out:   call putc
        pop ax
        loop .next
        ret

m_reset db 'RESET ', 0
m_ready db 'READY', 0
m_event db 'EV ', 0
m_bye   db 'BYE', 0
rd      dw 0
wr      dw 0
log     times 256 db 0
)asm";

// `status` is what pclose returns, a wait status and not a plain exit code: on Linux a command
// that exits with 1 gives 256. Compare it with zero only; -1 also stands for a pipe that could not
// be opened.
struct ShellResult {
  int status;
  std::string out;
};

// Joins stderr to stdout so that nasm's messages end up in `out`. The redirection is appended to
// the text, so in a command of several parts it covers just the last one. The output is read to
// its end before pclose waits for the exit; closing earlier could cut off a command that is still
// writing.
ShellResult Shell(const std::string& command) {
  ShellResult r{-1, ""};
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = pclose(p);
  return r;
}

// Looks at the screen after each slice of 1,000,000 ticks, so `limit` rounds up to whole slices
// and a limit of 0 returns false without running the machine. Text that appears and scrolls away
// inside one slice is missed.
bool RunUntilScreenShows(Machine& m, const std::string& text, uint64_t limit) {
  for (uint64_t done = 0; done < limit; done += 1'000'000) {
    m.RunTicks(1'000'000);
    if (testing::ScreenText(m).find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(MouseFreeDos, ProgramReceivesMotionAndClicksThroughItsHandler) {
  if (!fs::exists(kFreeDos)) GTEST_SKIP() << "no shared FreeDOS image at " << kFreeDos;
  if (!HaveTool("nasm")) GTEST_SKIP() << "nasm not installed";
  if (!HaveTool("mcopy")) GTEST_SKIP() << "mtools not installed";
  ScratchDir dir;
  const std::string image = dir.File("freedos.img");
  fs::copy_file(kFreeDos, image);  // the shared image is never written
  fs::permissions(image, fs::perms::owner_write, fs::perm_options::add);  // a copy of a read-only original
  const std::string source = dir.File("mousetst.asm"), com = dir.File("MOUSETST.COM"), bat = dir.File("autoexec.bat");
  const std::string program = kProgram;
  testing::WriteFile(source, std::vector<uint8_t>(program.begin(), program.end()));
  const ShellResult nasm = Shell("nasm -f bin -o " + com + " " + source);
  ASSERT_EQ(nasm.status, 0) << nasm.out;
  // Started from AUTOEXEC.BAT, the program needs no typing, so the test leaves no key behind that
  // would end its main loop early.
  const std::string batch = "@ECHO OFF\r\nMOUSETST\r\n";
  testing::WriteFile(bat, std::vector<uint8_t>(batch.begin(), batch.end()));
  // mcopy's -o overwrites an existing file without asking, which an unattended run needs.
  ASSERT_EQ(Shell("mcopy -o -i " + image + " " + com + " ::MOUSETST.COM").status, 0);
  ASSERT_EQ(Shell("mcopy -o -i " + image + " " + bat + " ::AUTOEXEC.BAT").status, 0);

  Machine m(16 << 20, 256 * 1024);
  ASSERT_TRUE(m.LoadBIOS(testing::BuiltinRom()));
  ASSERT_TRUE(m.AttachFloppyImage(image, false));
  m.Reset();
  // The program prints READY after its AX=000Ch call has returned, so from here on the handler is
  // installed and injected events have somewhere to go.
  ASSERT_TRUE(RunUntilScreenShows(m, "READY", 400'000'000)) << testing::ScreenText(m);
  std::string screen = testing::ScreenText(m);
  // The program pushes BX and then AX, so AX comes off the stack first: FFFFh for a driver that is
  // present, then 3 for the buttons.
  EXPECT_NE(screen.find("RESET FFFF 0003"), std::string::npos) << screen;
  Machine::MouseDriverInfo info = m.GetMouseDriverInfo();
  // The mask is the CX the program passed: bit 0 motion, bits 1 and 2 left press and release, bits
  // 3 and 4 right press and release.
  EXPECT_EQ(info.event_mask, 0x1F);
  EXPECT_NE(info.handler_segment, 0);
  EXPECT_EQ(info.max_y, 199) << "80x25 text: eight units a row";
  EXPECT_EQ(info.y, 99);

  // Motion, then a click of each button, each given time to reach the screen. The pointer
  // moves from (320, 99) to (360, 79), 168h and 4Fh.
  const struct {
    void (*inject)(Machine&);
    const char* line;
  } steps[] = {
      {[](Machine& x) { x.InjectMouseDelta(40, -20); }, "EV 0001 0000 0168 004F"},
      {[](Machine& x) { x.InjectMouseButtons(1); }, "EV 0002 0001 0168 004F"},
      {[](Machine& x) { x.InjectMouseButtons(0); }, "EV 0004 0000 0168 004F"},
      {[](Machine& x) { x.InjectMouseButtons(2); }, "EV 0008 0002 0168 004F"},
      {[](Machine& x) { x.InjectMouseButtons(0); }, "EV 0010 0000 0168 004F"},
  };
  // Waiting for each line before the next injection keeps the events apart. The five lines differ
  // in their first word, so a match cannot come from an earlier step.
  for (const auto& s : steps) {
    s.inject(m);
    EXPECT_TRUE(RunUntilScreenShows(m, s.line, 20'000'000)) << s.line << "\n" << testing::ScreenText(m);
  }
  info = m.GetMouseDriverInfo();
  EXPECT_EQ(info.x, 360);
  EXPECT_EQ(info.y, 79);
  EXPECT_EQ(info.mickey_x, 40);
  EXPECT_EQ(info.mickey_y, -20);
  EXPECT_EQ(info.press_count[0], 1);
  EXPECT_EQ(info.release_count[0], 1);
  EXPECT_EQ(info.press_count[1], 1);
  EXPECT_EQ(info.release_x[1], 360);
  EXPECT_EQ(info.event_count, 0);
  EXPECT_EQ(info.pending_events, 0);
  EXPECT_FALSE(info.in_callback);
  screen = testing::ScreenText(m);
  // The second search starts one character past the first hit, so it finds only a repeated motion
  // record; the clicks must not report motion again.
  EXPECT_EQ(screen.find("EV 0001", screen.find("EV 0001") + 1), std::string::npos) << "one call per event\n" << screen;

  // A key ends the program; its termination forgets its handler.
  ASSERT_TRUE(m.InjectKeyboardKey('q', 0x10));
  m.InjectKeyboardBreak(0x10);
  EXPECT_TRUE(RunUntilScreenShows(m, "BYE", 50'000'000)) << testing::ScreenText(m);
  // BYE is printed before the program calls INT 21h to exit, so the termination still needs time
  // to run.
  m.RunTicks(5'000'000);
  info = m.GetMouseDriverInfo();
  EXPECT_EQ(info.handler_segment, 0);
  EXPECT_EQ(info.event_mask, 0);
  m.InjectMouseButtons(1);
  m.RunTicks(2'000'000);
  EXPECT_FALSE(m.GetMouseDriverInfo().in_callback) << "no handler is called any more";
}

}  // namespace
}  // namespace pellorn::machine
