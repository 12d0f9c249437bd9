// The host-side INT 33h driver: its functions as a guest calls them, the button history and the
// event queue, the 40-byte state buffer, and the guest event handler's far call and return.
#include <cstring>

#include "machine_test_support.h"

namespace pellorn::machine {
namespace {

using testing::ScratchDir;

struct Regs {
  uint16_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0, es = 0, ds = 0;
};

constexpr uint16_t kCallSite = 0x1000;   // INT 33h; HLT
constexpr uint16_t kLoop = 0x1100;       // the main program the handler interrupts
constexpr uint16_t kHandlerSeg = 0x0200;  // the handler at 0200:0000
constexpr uint16_t kHandlerDs = 0x0300;   // its data: log entries of 8 bytes from 0, next at 100h

// Logs AX, BX, CX, DX of each call at DS:[100h], then clobbers AX and SI and returns with RETF.
const std::vector<uint8_t> kHandler = {
    0x53,                    // push bx
    0x8B, 0x1E, 0x00, 0x01,  // mov bx, [0100h]
    0x89, 0x07,              // mov [bx], ax
    0x58,                    // pop ax
    0x89, 0x47, 0x02,        // mov [bx+2], ax
    0x89, 0x4F, 0x04,        // mov [bx+4], cx
    0x89, 0x57, 0x06,        // mov [bx+6], dx
    0x83, 0xC3, 0x08,        // add bx, 8
    0x89, 0x1E, 0x00, 0x01,  // mov [0100h], bx
    0xB8, 0x34, 0x12,        // mov ax, 1234h
    0xBE, 0x78, 0x56,        // mov si, 5678h
    0xCB,                    // retf
};

class MouseDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    m.Reset();
    m.SetRegister(12, 0x0000);  // SS:SP 0000:8000
    m.SetRegister(6, 0x8000);
  }
  Machine::Impl& impl() { return *ImplOf(m); }
  MouseState& mouse() { return impl().mouse; }

  Regs Int33(const Regs& in) {
    m.SetRegister(2, in.ax);
    m.SetRegister(3, in.bx);
    m.SetRegister(4, in.cx);
    m.SetRegister(5, in.dx);
    m.SetRegister(8, in.si);
    m.SetRegister(9, in.di);
    m.SetRegister(11, in.es);
    m.SetRegister(10, in.ds);
    impl().cpu.halted_ = 0;
    testing::RunSnippet(m, kCallSite, {0xCD, 0x33, 0xF4});
    EXPECT_EQ(m.GetRegister(1), kCallSite + 3) << "served and back at the HLT";
    return {m.GetRegister(2), m.GetRegister(3), m.GetRegister(4), m.GetRegister(5),
            m.GetRegister(8), m.GetRegister(9), m.GetRegister(11), m.GetRegister(10)};
  }
  uint16_t Word(uint32_t a) const { return static_cast<uint16_t>(m.ReadMemory(a) | m.ReadMemory(a + 1) << 8); }

  // Installs the logging handler with the given mask and starts the main program `code` at
  // kLoop with the marker registers AX = AAAAh, SI = BBBBh.
  void InstallHandler(uint16_t mask) {
    m.WriteMemory(uint32_t{kHandlerSeg} << 4, kHandler);
    m.WriteMemory((uint32_t{kHandlerDs} << 4) + 0x100, {0x00, 0x00});
    Int33({.ax = 0x000C, .cx = mask, .dx = 0, .es = kHandlerSeg, .ds = kHandlerDs});
  }
  void StartMain(const std::vector<uint8_t>& code) {
    m.WriteMemory(kLoop, code);
    m.SetRegister(0, 0);
    m.SetRegister(1, kLoop);
    m.SetRegister(2, 0xAAAA);
    m.SetRegister(8, 0xBBBB);
    m.SetRegister(10, 0x0040);
    impl().cpu.halted_ = 0;
    impl().cpu.IF = 0;  // the program's own STI, where it has one, opens it
  }
  int Calls() const { return Word((uint32_t{kHandlerDs} << 4) + 0x100) / 8; }
  // AX, BX, CX, DX of call i.
  std::array<uint16_t, 4> Call(int i) const {
    const uint32_t a = (uint32_t{kHandlerDs} << 4) + 8 * i;
    return {Word(a), Word(a + 2), Word(a + 4), Word(a + 6)};
  }

  ScratchDir dir;
  Machine m{16 << 20, 256 * 1024};
};

TEST_F(MouseDriver, ResetAnswersTheDriverAndSizesTheWindowToTheMode) {
  devices::VGAText& vga = impl().vga;
  struct Case {
    const char* name;
    bool graphics;
    uint16_t rows, scan_lines;
    uint16_t max_y, y;
  } cases[] = {
      {"25-row text at 400 lines", false, 25, 400, 199, 99},
      {"50-row text", false, 50, 400, 399, 199},
      {"graphics at 400 lines", true, 25, 400, 399, 199},
      {"graphics at 480 lines", true, 30, 480, 479, 239},
      {"graphics at 200 lines", true, 25, 200, 199, 99},
      {"graphics below 200 lines", true, 25, 100, 199, 99},
  };
  for (const Case& c : cases) {
    vga.gc[6] = c.graphics ? 0x01 : 0x00;
    vga.text_rows = c.rows;
    vga.scan_lines = c.scan_lines;
    mouse().x = 5;
    mouse().press_x[0] = 77;  // not part of a reset
    const Regs r = Int33({.ax = 0x0000});
    EXPECT_EQ(r.ax, 0xFFFF) << c.name;
    EXPECT_EQ(r.bx, 0x0003) << c.name << ": three buttons";
    const Machine::MouseDriverInfo info = m.GetMouseDriverInfo();
    EXPECT_EQ(info.max_x, 639) << c.name;
    EXPECT_EQ(info.max_y, c.max_y) << c.name;
    EXPECT_EQ(info.x, 320) << c.name;
    EXPECT_EQ(info.y, c.y) << c.name;
    EXPECT_EQ(info.show_counter, -1) << c.name;
    EXPECT_EQ(info.press_x[0], 77) << c.name;
  }
}

TEST_F(MouseDriver, FunctionsAsTheGuestCallsThem) {
  Int33({.ax = 0x0000});
  // Cursor counter.
  Int33({.ax = 0x0002});
  Int33({.ax = 0x0002});
  Int33({.ax = 0x0001});
  EXPECT_EQ(mouse().show_counter, -2);
  EXPECT_FALSE(mouse().visible);
  mouse().show_counter = 0x7FFF;
  Int33({.ax = 0x0001});
  EXPECT_EQ(mouse().show_counter, 0x7FFF);
  EXPECT_TRUE(mouse().visible);
  mouse().show_counter = INT16_MIN;
  Int33({.ax = 0x0002});
  EXPECT_EQ(mouse().show_counter, INT16_MIN);

  // Windows and position.
  mouse().x = 50;
  Int33({.ax = 0x0007, .cx = 600, .dx = 100});
  EXPECT_EQ(mouse().min_x, 100);
  EXPECT_EQ(mouse().max_x, 600);
  EXPECT_EQ(mouse().x, 100) << "moved into the new window";
  Int33({.ax = 0x0008, .cx = 150, .dx = 20});
  EXPECT_EQ(mouse().min_y, 20);
  EXPECT_EQ(mouse().max_y, 150);
  Int33({.ax = 0x0004, .cx = 700, .dx = 5});
  Regs r = Int33({.ax = 0x0003});
  EXPECT_EQ(r.cx, 600);
  EXPECT_EQ(r.dx, 20);

  // Motion counters read and cleared.
  mouse().mickey_x = -7;
  mouse().mickey_y = 9;
  r = Int33({.ax = 0x000B});
  EXPECT_EQ(r.cx, 0xFFF9);
  EXPECT_EQ(r.dx, 9);
  EXPECT_EQ(mouse().mickey_x, 0);

  // Press and release data; BX = 3 counts as the left button; the count clears on reading.
  m.InjectMouseButtons(1);
  m.InjectMouseButtons(0);
  m.InjectMouseButtons(2);
  r = Int33({.ax = 0x0005, .bx = 3});
  EXPECT_EQ(r.ax, 2) << "buttons now";
  EXPECT_EQ(r.bx, 1);
  EXPECT_EQ(r.cx, 600);
  EXPECT_EQ(Int33({.ax = 0x0005, .bx = 0}).bx, 0) << "cleared by the first read";
  EXPECT_EQ(Int33({.ax = 0x0006, .bx = 0}).bx, 1);
  EXPECT_EQ(Int33({.ax = 0x0005, .bx = 1}).bx, 1) << "right button";

  // Stored values.
  Int33({.ax = 0x001A, .bx = 11, .cx = 22, .dx = 33});
  r = Int33({.ax = 0x001B});
  EXPECT_EQ(r.bx, 11);
  EXPECT_EQ(r.cx, 22);
  EXPECT_EQ(r.dx, 33);
  Int33({.ax = 0x001D, .bx = 2});
  EXPECT_EQ(Int33({.ax = 0x001E}).bx, 2);
  Int33({.ax = 0x0022, .bx = 4});
  EXPECT_EQ(Int33({.ax = 0x0023}).bx, 4);
  EXPECT_EQ(Int33({.ax = 0x0015}).bx, 0x28);

  // Disable / enable and the pointers the driver hands out.
  r = Int33({.ax = 0x001F, .es = 0x1234});
  EXPECT_FALSE(mouse().enabled);
  EXPECT_EQ(r.es, 0);
  EXPECT_EQ(r.bx, 0x0900);
  EXPECT_EQ(impl().cpu.es_cache_.base, 0u);
  Int33({.ax = 0x0020});
  EXPECT_TRUE(mouse().enabled);
  InstallMouseIvtStub(impl().memory);
  r = Int33({.ax = 0x006D, .es = 0x1234});
  EXPECT_EQ(r.es, 0);
  EXPECT_EQ(m.ReadMemory(r.di), 6);
  EXPECT_EQ(m.ReadMemory(r.di + 1u), 0x10);
  r = Int33({.ax = 0x004D});
  std::string text;
  for (uint32_t a = r.di; m.ReadMemory(a) != 0 && text.size() < 28; ++a) text += static_cast<char>(m.ReadMemory(a));
  EXPECT_EQ(text, kMouseIdText);

  // Software reset keeps the handler and the stored values.
  Int33({.ax = 0x000C, .cx = 0x1F, .dx = 0x0040, .es = 0x0500});
  mouse().x = 3;
  r = Int33({.ax = 0x0021});
  EXPECT_EQ(r.ax, 0xFFFF);
  EXPECT_EQ(r.bx, 3);
  EXPECT_EQ(mouse().x, 320);
  EXPECT_EQ(mouse().handler_segment, 0x0500);
  EXPECT_EQ(mouse().sensitivity_x, 11);
  EXPECT_EQ(mouse().language, 4);
}

TEST_F(MouseDriver, VersionReportsTheSerialMouse) {
  struct Case {
    bool serial;
    uint8_t irq;
    uint16_t cx;
  } cases[] = {{true, 4, 0x0204}, {true, 3, 0x0203}, {false, 4, 0x00FF}};
  for (const Case& c : cases) {
    impl().bios_ctx.serial_mouse_enabled = c.serial;
    impl().bios_ctx.mouse_irq = c.irq;
    const Regs r = Int33({.ax = 0x0024});
    EXPECT_EQ(r.bx, 0x0610);
    EXPECT_EQ(r.cx, c.cx);
  }
}

// Functions the host does not serve: while INT 33h points at the driver's own entry they come
// back unchanged without running the entry's bytes (DOS has reused that memory by then); once a
// guest driver owns the vector, they go to it.
TEST_F(MouseDriver, UnservedFunctionsNeverRunTheEntryBytes) {
  InstallMouseIvtStub(impl().memory);
  m.WriteMemory(0x0900, {0xF4, 0xF4});  // what DOS left there: executing it would stop the CPU
  for (uint16_t ax : {0x0009, 0x000A, 0x0010, 0x0013, 0x0025, 0x006E, 0xFFFF}) {
    const Regs r = Int33({.ax = ax, .bx = 0x1111, .cx = 0x2222, .dx = 0x3333, .di = 0x4444});
    EXPECT_EQ(r.ax, ax) << std::hex << ax;
    EXPECT_EQ(r.bx, 0x1111) << std::hex << ax;
    EXPECT_EQ(r.cx, 0x2222) << std::hex << ax;
    EXPECT_EQ(r.di, 0x4444) << std::hex << ax;
  }
  // A guest driver of its own at 0000:0A00 (IRET after marking BX).
  m.WriteMemory(0x0A00, {0xBB, 0x99, 0x99, 0xCF});  // mov bx, 9999h; iret
  m.WriteMemory(0x00CC, {0x00, 0x0A, 0x00, 0x00});
  EXPECT_EQ(Int33({.ax = 0x0013, .bx = 0x1111}).bx, 0x9999) << "declined: the guest's driver answers";
  EXPECT_EQ(Int33({.ax = 0x0003}).cx, mouse().x) << "a served function stays with the host";
}

TEST_F(MouseDriver, ButtonEventsQueueAndMergeWhenFull) {
  MouseState& s = mouse();
  // One event per changed button, left first, each with the button state after it.
  RecordMouseButtonTransitions(s, 0x05);
  ASSERT_EQ(s.event_count, 2);
  EXPECT_EQ(s.events[0].bits, 0x02);
  EXPECT_EQ(s.events[0].buttons, 0x01);
  EXPECT_EQ(s.events[1].bits, 0x20);
  EXPECT_EQ(s.events[1].buttons, 0x05);
  EXPECT_EQ(s.pending_events, 0x22);
  RecordMouseButtonTransitions(s, 0x0D);  // bit 3 is no button
  EXPECT_EQ(s.event_count, 2);
  RecordMouseButtonTransitions(s, 0x00);
  EXPECT_EQ(s.events[2].bits, 0x04);
  EXPECT_EQ(s.events[3].bits, 0x40);
  EXPECT_EQ(s.press_count[0], 1);
  EXPECT_EQ(s.release_count[2], 1);

  s.event_count = 0;
  for (int i = 0; i < 32; ++i) {
    RecordMouseButtonTransitions(s, 1);
    RecordMouseButtonTransitions(s, 0);
  }
  EXPECT_EQ(s.event_count, 64);
  s.x = 123;
  RecordMouseButtonTransitions(s, 2);  // the 65th event
  EXPECT_EQ(s.event_count, 64);
  EXPECT_EQ(s.events[63].bits, 0x04 | 0x08) << "merged into the last entry";
  EXPECT_EQ(s.events[63].buttons, 0x02);
  EXPECT_EQ(s.events[63].x, 123);
  s.press_count[1] = 0xFFFF;
  RecordMouseButtonTransitions(s, 0);
  RecordMouseButtonTransitions(s, 2);
  EXPECT_EQ(s.press_count[1], 0xFFFF) << "saturates";
}

TEST_F(MouseDriver, StateBufferRoundTrip) {
  Int33({.ax = 0x0000});
  Int33({.ax = 0x0007, .cx = 10, .dx = 500});
  Int33({.ax = 0x0004, .cx = 400, .dx = 150});
  Int33({.ax = 0x000C, .cx = 0x0006, .dx = 0x0123, .es = 0x0456, .ds = 0x0789});
  Int33({.ax = 0x001A, .bx = 1, .cx = 2, .dx = 3});
  Int33({.ax = 0x0001});
  mouse().mickey_x = -5;
  mouse().mickey_y = 6;
  m.InjectMouseButtons(1);
  const uint16_t pending = mouse().pending_events;

  // Saved at 0600:0010: the signature and the fields in their places.
  Int33({.ax = 0x0016, .dx = 0x0010, .es = 0x0600});
  const uint32_t b = 0x6010;
  EXPECT_EQ(m.ReadMemory(b), 'M');
  EXPECT_EQ(m.ReadMemory(b + 1), '3');
  const struct {
    uint32_t offset;
    uint16_t value;
  } words[] = {{2, 400},  {4, 150}, {6, 10},      {8, 500},     {10, 0},      {12, 199},    {16, 0xFFFB},
               {18, 6},   {20, 6},  {22, 0x0456}, {24, 0x0123}, {26, 1},      {28, 2},      {30, 3},
               {32, 0},   {34, 1},  {36, pending}, {38, 0x0789}};
  for (const auto& w : words) EXPECT_EQ(Word(b + w.offset), w.value) << "offset " << w.offset;
  EXPECT_EQ(m.ReadMemory(b + 14), 1) << "buttons";

  // Everything changed, then restored: window, position, handler and counters come back; the
  // event queue empties and a running call ends; press counts are not in the buffer.
  Int33({.ax = 0x0000});
  mouse().in_callback = true;
  RecordMouseButtonTransitions(mouse(), 2);
  mouse().press_count[0] = 9;
  Int33({.ax = 0x0017, .dx = 0x0010, .es = 0x0600});
  const Machine::MouseDriverInfo info = m.GetMouseDriverInfo();
  EXPECT_EQ(info.min_x, 10);
  EXPECT_EQ(info.max_x, 500);
  EXPECT_EQ(info.x, 400);
  EXPECT_EQ(info.y, 150);
  EXPECT_EQ(info.handler_segment, 0x0456);
  EXPECT_EQ(info.handler_offset, 0x0123);
  EXPECT_EQ(info.handler_ds, 0x0789);
  EXPECT_EQ(info.event_mask, 6);
  EXPECT_EQ(info.mickey_x, -5);
  EXPECT_EQ(info.buttons, 1);
  EXPECT_TRUE(info.visible);
  EXPECT_EQ(info.pending_events, pending);
  EXPECT_EQ(info.event_count, 0);
  EXPECT_FALSE(info.in_callback);
  EXPECT_EQ(info.press_count[0], 9);
  EXPECT_EQ(mouse().handler_owner, 0x0789) << "no PSP known: the handler's DS";

  // A buffer without the signature changes nothing; swapped window edges are put in order.
  m.WriteMemory(b + 1, uint8_t{0x34});
  Int33({.ax = 0x0004, .cx = 20, .dx = 20});
  Int33({.ax = 0x0017, .dx = 0x0010, .es = 0x0600});
  EXPECT_EQ(mouse().x, 20);
  m.WriteMemory(b + 1, uint8_t{'3'});
  m.WriteMemory(b + 6, {0xF4, 0x01});  // min_x 500 > max_x
  m.WriteMemory(b + 8, {0x0A, 0x00});  // max_x 10
  m.WriteMemory(b + 14, uint8_t{0xFF});
  Int33({.ax = 0x0017, .dx = 0x0010, .es = 0x0600});
  EXPECT_EQ(mouse().min_x, 10);
  EXPECT_EQ(mouse().max_x, 500);
  EXPECT_EQ(mouse().buttons, 7);
}

TEST_F(MouseDriver, HandlerGetsOneCallPerEventAndItsReturnRestoresTheProgram) {
  InstallHandler(0x0006);
  StartMain({0xFB, 0xEB, 0xFE});  // sti; jmp $
  m.RunTicks(10);
  m.InjectMouseDelta(5, 0);  // motion: not in the mask
  m.InjectMouseButtons(1);
  m.InjectMouseButtons(0);
  m.RunTicks(200);
  ASSERT_EQ(Calls(), 2);
  EXPECT_EQ(Call(0), (std::array<uint16_t, 4>{0x0002, 0x0001, 325, 100})) << "the press, with its buttons";
  EXPECT_EQ(Call(1), (std::array<uint16_t, 4>{0x0004, 0x0000, 325, 100})) << "then the release";
  EXPECT_FALSE(mouse().in_callback);
  EXPECT_EQ(m.GetRegister(0), 0);
  EXPECT_EQ(m.GetRegister(1), kLoop + 1);
  EXPECT_EQ(m.GetRegister(2), 0xAAAA) << "AX restored";
  EXPECT_EQ(m.GetRegister(8), 0xBBBB) << "SI restored";
  EXPECT_EQ(m.GetRegister(10), 0x0040) << "DS restored";
  EXPECT_EQ(m.GetRegister(6), 0x8000) << "the far return address is gone from the stack";
  EXPECT_EQ(mouse().pending_events, 0x01) << "the motion waits: its bit is not in the mask";

  // With the press bit alone, a release stays queued and calls nothing.
  Int33({.ax = 0x000C, .cx = 0x0002, .dx = 0, .es = kHandlerSeg, .ds = kHandlerDs});
  StartMain({0xFB, 0xEB, 0xFE});
  m.InjectMouseButtons(1);
  m.InjectMouseButtons(0);
  m.RunTicks(200);
  EXPECT_EQ(Calls(), 3);
  EXPECT_EQ(mouse().event_count, 1);
  EXPECT_EQ(mouse().events[0].bits, 0x04);

  // Motion in the mask: one call for the motion, which reports the pointer and the counters.
  Int33({.ax = 0x000C, .cx = 0x0001, .dx = 0, .es = kHandlerSeg, .ds = kHandlerDs});
  StartMain({0xFB, 0xEB, 0xFE});
  m.InjectMouseDelta(-5, 7);
  m.RunTicks(200);
  ASSERT_EQ(Calls(), 4);
  EXPECT_EQ(Call(3), (std::array<uint16_t, 4>{0x0001, 0x0000, 320, 107}));
  EXPECT_EQ(mouse().pending_events & 0x01, 0);
}

// The handler is called only where a hardware interrupt would be taken: real mode, IF set, no
// interrupt shadow. A halted CPU wakes for it; a string instruction resumes after it.
TEST_F(MouseDriver, HandlerCallsWaitForAnInterruptibleMoment) {
  InstallHandler(0x0002);
  StartMain({0xFA, 0xEB, 0xFE});  // cli; jmp $
  m.InjectMouseButtons(1);
  m.RunTicks(500);
  EXPECT_EQ(Calls(), 0) << "IF clear";
  impl().cpu.msw_ |= 1;
  impl().cpu.IF = 1;
  m.RunTicks(500);
  EXPECT_EQ(Calls(), 0) << "protected mode";
  impl().cpu.msw_ &= static_cast<uint16_t>(~1u);
  m.RunTicks(200);
  EXPECT_EQ(Calls(), 1) << "real mode with IF set";

  // Halted: the call wakes the CPU and returns to the HLT's successor, which halts again.
  StartMain({0xFB, 0xF4, 0xEB, 0xFD});  // sti; hlt; jmp to the hlt
  m.RunTicks(50);
  ASSERT_EQ(m.GetHalted(), 1);
  m.InjectMouseButtons(0);
  m.InjectMouseButtons(1);
  m.RunTicks(200);
  EXPECT_EQ(Calls(), 2);
  EXPECT_EQ(m.GetHalted(), 1);
  EXPECT_EQ(mouse().saved_context.ip, kLoop + 2);

  // In the middle of REP MOVSB: the copy resumes where it stopped and completes.
  for (uint32_t i = 0; i < 0x4000; ++i) m.WriteMemory(0x10000 + i, static_cast<uint8_t>(i * 7));
  m.InjectMouseButtons(0);
  m.InjectMouseButtons(1);
  StartMain({0xFB, 0xF3, 0xA4, 0xF4});  // sti; rep movsb; hlt
  m.SetRegister(10, 0x1000);
  m.SetRegister(11, 0x1000);
  m.SetRegister(8, 0x0000);
  m.SetRegister(9, 0x8000);
  m.SetRegister(4, 0x4000);
  m.RunTicks(0x4000 + 200);
  EXPECT_EQ(Calls(), 3);
  EXPECT_GT(mouse().saved_context.cx, 0);
  EXPECT_LT(mouse().saved_context.cx, 0x4000) << "the call came between elements";
  EXPECT_EQ(mouse().saved_context.ip, kLoop + 1) << "at the REP prefix";
  EXPECT_EQ(m.GetRegister(4), 0);
  bool same = true;
  for (uint32_t i = 0; i < 0x4000; ++i) same &= m.ReadMemory(0x18000 + i) == static_cast<uint8_t>(i * 7);
  EXPECT_TRUE(same);
  EXPECT_EQ(m.GetHalted(), 1);
}

TEST_F(MouseDriver, AHandlerThatNeverReturnsBlocksCallsUntilItIsForgotten) {
  m.WriteMemory(uint32_t{kHandlerSeg} << 4, {0xEB, 0xFE});  // jmp $
  Int33({.ax = 0x000C, .cx = 0x0006, .dx = 0, .es = kHandlerSeg, .ds = kHandlerDs});
  StartMain({0xFB, 0xEB, 0xFE});
  m.InjectMouseButtons(1);
  m.InjectMouseButtons(0);
  m.RunTicks(500);
  EXPECT_TRUE(mouse().in_callback);
  EXPECT_EQ(mouse().event_count, 1) << "the release waits";
  EXPECT_EQ(m.GetRegister(0), kHandlerSeg);
  // Its owner (no PSP was known: the DS of the registration) terminates with INT 20h.
  EXPECT_EQ(mouse().handler_owner, kHandlerDs);
  m.WriteMemory(0x0080, {0x00, 0x0A, 0x00, 0x00});  // INT 20h -> 0000:0A00, an IRET
  m.WriteMemory(0x0A00, uint8_t{0xCF});
  m.WriteMemory((uint32_t{kHandlerDs} << 4) + 0x200, {0xCD, 0x20, 0xF4});
  m.SetRegister(0, kHandlerDs);
  m.SetRegister(1, 0x200);
  impl().cpu.IF = 0;
  m.RunTicks(10);
  ASSERT_EQ(m.GetHalted(), 1);
  const Machine::MouseDriverInfo info = m.GetMouseDriverInfo();
  EXPECT_FALSE(info.in_callback);
  EXPECT_EQ(info.handler_segment, 0);
  EXPECT_EQ(info.event_count, 0);
  EXPECT_EQ(info.pending_events, 0);
}

}  // namespace
}  // namespace pellorn::machine
