// The run loop: IRQ 0 from the PIT at the right step in both clock modes, the lazily advanced
// devices against a step-by-step count-down, the PIC delivery rules, the port 61h toggle.
#include <random>

#include "machine_test_support.h"

namespace pellorn::machine {
namespace {

using devices::PIT8253;
using testing::ScratchDir;

// --- The PIT count-down, one input tick at a time, as the run loop's rules state it ---

bool ReferenceTick(PIT8253::Channel& ch, bool channel0) {
  if (!ch.counting || ch.reload == 0 || !ch.gate) return false;
  bool irq = false;
  switch (ch.mode) {
    case 0:
      if (ch.counter > 0) {
        if (1 < ch.counter) {
          ch.counter -= 1;
        } else {
          ch.counter = 0;
          irq = !ch.terminal;
          ch.terminal = true;
        }
      }
      break;
    case 2: {  // one tick: the rule of a step with k = 1
      const uint32_t p = ch.phase_ticks_left ? ch.phase_ticks_left : 1;
      ch.counter = 1 < ch.counter ? ch.counter - 1 : ch.reload;
      ch.phase_ticks_left = p - 1;
      if (p == 1) {
        ch.out = !ch.out;
        if (!ch.out) {
          ch.phase_ticks_left = 1;
        } else {
          ch.phase_ticks_left = std::max<uint32_t>(ch.reload, 2) - 1;
          irq = true;
        }
      }
      break;
    }
    case 3: {
      if (ch.counter > 0) {
        if (--ch.counter == 0) ch.counter = ch.reload;
      } else {
        ch.counter = ch.reload;
      }
      const bool was_zero = ch.phase_ticks_left == 0;
      if (!was_zero) ch.phase_ticks_left -= 1;
      if (was_zero || ch.phase_ticks_left == 0) {
        ch.out = !ch.out;
        if (ch.out) {
          ch.phase_ticks_left = (ch.reload + 1) >> 1;
          irq = true;
        } else {
          ch.phase_ticks_left = ch.reload < 2 ? 1 : ch.reload >> 1;
        }
      }
      break;
    }
    default: {
      uint64_t k = 1;
      while (k >= ch.counter) {
        k -= ch.counter;
        ch.counter = ch.reload;
        irq = true;
      }
      ch.counter -= static_cast<uint32_t>(k);
      break;
    }
  }
  return irq && channel0;
}

bool SameChannel(const PIT8253::Channel& a, const PIT8253::Channel& b) {
  return a.counter == b.counter && a.out == b.out && a.phase_ticks_left == b.phase_ticks_left &&
         a.terminal == b.terminal;
}

PIT8253::Channel RandomChannel(std::mt19937& rng) {
  PIT8253::Channel ch;
  const uint8_t modes[] = {0, 1, 2, 3, 4, 5};
  ch.mode = modes[rng() % 6];
  const uint32_t reloads[] = {1, 2, 3, 4, 7, 100, 1000, 65536};
  ch.reload = rng() % 3 == 0 ? reloads[rng() % 8] : 1 + rng() % 300;
  ch.counter = rng() % (ch.reload + 1);
  ch.counting = true;
  ch.out = rng() % 2;
  ch.terminal = rng() % 4 == 0;
  ch.phase_ticks_left = rng() % (ch.reload + 2);
  if (ch.mode == 2 && !ch.out) ch.phase_ticks_left = rng() % 2;
  return ch;
}

TEST(MachinePitCountDown, AdvancingAtOnceEqualsTickByTick) {
  std::mt19937 rng(12345);
  for (int trial = 0; trial < 3000; ++trial) {
    PIT8253 lump, ref;
    lump.channels[0] = ref.channels[0] = RandomChannel(rng);
    const uint64_t k = trial % 3 == 0 ? 1 + rng() % 5 : 1 + rng() % 3000;
    bool ref_irq = false;
    for (uint64_t i = 0; i < k; ++i) ref_irq |= ReferenceTick(ref.channels[0], true);
    const bool lump_irq = AdvancePitChannels(lump, k);
    ASSERT_EQ(lump_irq, ref_irq) << "trial " << trial << " mode " << int(ref.channels[0].mode) << " k " << k;
    ASSERT_TRUE(SameChannel(lump.channels[0], ref.channels[0])) << "trial " << trial << " mode "
                                                                  << int(ref.channels[0].mode) << " k " << k;
  }
}

TEST(MachinePitCountDown, PredictsTheNextInterruptExactly) {
  std::mt19937 rng(777);
  devices::PIC8259 pic;
  for (int trial = 0; trial < 3000; ++trial) {
    PIT8253 pit;
    pit.pic = &pic;
    pit.channels[0] = RandomChannel(rng);
    const uint64_t n = PitTicksUntilIrq0(pit);
    PIT8253::Channel ch = pit.channels[0];
    const uint64_t limit = n == UINT64_MAX ? 200000 : n;
    uint64_t first = UINT64_MAX;
    for (uint64_t i = 1; i <= limit; ++i) {
      if (ReferenceTick(ch, true)) {
        first = i;
        break;
      }
    }
    ASSERT_EQ(first, n) << "trial " << trial << " mode " << int(pit.channels[0].mode);
  }
  PIT8253 idle;
  idle.pic = &pic;
  EXPECT_EQ(PitTicksUntilIrq0(idle), UINT64_MAX) << "a channel that does not count";
}

// --- Guest programs that record when interrupts arrive ---

class Program {
 public:
  void Emit(std::initializer_list<uint8_t> bytes) { code_.insert(code_.end(), bytes); }
  uint16_t Here() const { return static_cast<uint16_t>(kBase + code_.size()); }
  std::vector<uint8_t>& code() { return code_; }
  static constexpr uint16_t kBase = 0x0500;

 private:
  std::vector<uint8_t> code_;
};

// Unmasks IRQ 0 and counts in CX; each IRQ 0 stores CX and the latched PIT count, and after
// the third the handler halts with interrupts off. `pit_setup` reprograms channel 0 first.
std::vector<uint8_t> IrqRecorder(const std::vector<uint8_t>& pit_setup) {
  Program p;
  p.Emit({0xFA, 0x31, 0xC9, 0xBC, 0x00, 0x70});  // cli; xor cx, cx; mov sp, 7000h
  const size_t vector_patch = p.code().size() + 4;
  p.Emit({0xC7, 0x06, 0x20, 0x00, 0x00, 0x00});  // mov word [0020h], handler
  p.Emit({0xC7, 0x06, 0x22, 0x00, 0x00, 0x00});  // mov word [0022h], 0
  p.code().insert(p.code().end(), pit_setup.begin(), pit_setup.end());
  p.Emit({0xB0, 0xFE, 0xE6, 0x21, 0xFB});  // mov al, FEh; out 21h, al; sti
  p.Emit({0x41, 0xEB, 0xFD});              // loop: inc cx; jmp loop
  const uint16_t handler = p.Here();
  p.code()[vector_patch] = static_cast<uint8_t>(handler);
  p.code()[vector_patch + 1] = static_cast<uint8_t>(handler >> 8);
  p.Emit({0x8B, 0x1E, 0x10, 0x06});        // mov bx, [0610h]
  p.Emit({0x89, 0x8F, 0x20, 0x06});        // mov [bx+0620h], cx
  p.Emit({0xB0, 0x00, 0xE6, 0x43});        // latch channel 0
  p.Emit({0xE4, 0x40, 0x88, 0xC2, 0xE4, 0x40, 0x88, 0xC6});  // dx = latched count
  p.Emit({0x89, 0x97, 0x30, 0x06});        // mov [bx+0630h], dx
  p.Emit({0x83, 0xC3, 0x02, 0x89, 0x1E, 0x10, 0x06});  // add bx, 2; mov [0610h], bx
  p.Emit({0x83, 0xFB, 0x06, 0x74, 0x05});  // cmp bx, 6; je done
  p.Emit({0xB0, 0x20, 0xE6, 0x20, 0xCF});  // EOI; iret
  p.Emit({0xF4, 0xEB, 0xFD});              // done: hlt; jmp done
  return p.code();
}

std::vector<uint8_t> Mode3Setup(uint16_t count) {
  return {0xB0, 0x36, 0xE6, 0x43, 0xB8, static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8),
          0xE6, 0x40, 0x88, 0xE0, 0xE6, 0x40};
}

struct Recording {
  std::vector<uint8_t> memory;  // 0610h-063Fh
  uint64_t halt_tick = 0;
};

// Runs the program in large batches (lazy) or one tick per call (every device in step after
// each tick), until it halts.
Recording Record(const std::vector<uint8_t>& program, bool one_tick_per_call, bool realtime, double hz) {
  ScratchDir dir;
  Machine m(1 << 20, 0);
  m.Reset();
  if (realtime) m.ConfigureRealtimePeripheralClock(true, hz);
  m.WriteMemory(Program::kBase, program);
  m.SetRegister(0, 0);
  m.SetRegister(1, Program::kBase);
  Recording r;
  for (uint64_t i = 0; i < 400000 && !(m.GetHalted() && !m.GetIF()); ++i) m.RunTicks(one_tick_per_call ? 1 : 997);
  r.halt_tick = m.GetTick();
  for (uint32_t a = 0x610; a < 0x640; ++a) r.memory.push_back(m.ReadMemory(a));
  return r;
}

uint16_t Word(const Recording& r, uint32_t address) {
  return static_cast<uint16_t>(r.memory[address - 0x610] | r.memory[address - 0x610 + 1] << 8);
}

TEST(MachineRunLoop, InterruptStepsMatchAStepByStepCountDown) {
  struct Case {
    const char* name;
    std::vector<uint8_t> setup;
    bool realtime;
    double hz;
  } cases[] = {
      {"reset state, clock off", {}, false, 0},
      {"mode 3 count 1000, clock off", Mode3Setup(1000), false, 0},
      {"mode 3 count 7, clock off", Mode3Setup(7), false, 0},
      {"reset state, 1193182 Hz", {}, true, 1193182},
      {"reset state, 30 MHz", {}, true, 30e6},
      {"mode 3 count 1000, 8 MHz", Mode3Setup(1000), true, 8e6},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> program = IrqRecorder(c.setup);
    const Recording lazy = Record(program, false, c.realtime, c.hz);
    const Recording stepwise = Record(program, true, c.realtime, c.hz);
    EXPECT_EQ(Word(lazy, 0x610), 6) << c.name << ": three interrupts";
    EXPECT_EQ(lazy.memory, stepwise.memory) << c.name;
  }
}

// A guest loop of REP MOVSW and REP STOSB runs, a software interrupt, port 61h reads (whose
// refresh toggle depends on the exact step) and a fast IRQ 0: one long RunTicks call, in which
// the CPU runs batches of steps, ends in the same state as one tick per call.
struct LoopState {
  std::vector<uint16_t> regs;
  uint64_t cycles = 0, instructions = 0;
  std::vector<uint8_t> memory;
};

LoopState RunStringLoop(bool one_tick_per_call) {
  Program p;
  p.Emit({0xFA, 0xBC, 0x00, 0x70, 0x31, 0xDB});  // cli; mov sp, 7000h; xor bx, bx
  const size_t irq_patch = p.code().size() + 4;
  p.Emit({0xC7, 0x06, 0x20, 0x00, 0x00, 0x00});  // mov word [0020h], irq handler
  p.Emit({0xC7, 0x06, 0x22, 0x00, 0x00, 0x00});  // mov word [0022h], 0
  const size_t int_patch = p.code().size() + 4;
  p.Emit({0xC7, 0x06, 0x80, 0x01, 0x00, 0x00});  // mov word [0180h], INT 60h handler
  p.Emit({0xC7, 0x06, 0x82, 0x01, 0x00, 0x00});  // mov word [0182h], 0
  const std::vector<uint8_t> pit = Mode3Setup(1000);
  p.code().insert(p.code().end(), pit.begin(), pit.end());
  p.Emit({0xB0, 0xFE, 0xE6, 0x21, 0xFB});  // mov al, FEh; out 21h, al; sti
  const uint16_t loop = p.Here();
  p.Emit({0x1E, 0x07});                    // push ds; pop es
  p.Emit({0xBE, 0x00, 0x20, 0xBF, 0x10, 0x20, 0xB9, 0x25, 0x00, 0xF3, 0xA5});  // rep movsw, 37 words
  p.Emit({0xBF, 0x00, 0x23, 0xB9, 0x32, 0x00, 0xF3, 0xAA});  // rep stosb, 50 bytes at 2300h
  p.Emit({0xCD, 0x60});                    // int 60h
  p.Emit({0xE4, 0x61, 0x88, 0x87, 0x00, 0x30, 0x43, 0x81, 0xE3, 0xFF, 0x0F});  // in al, 61h; [bx+3000h]; bx
  const uint16_t back = static_cast<uint16_t>(loop - (p.Here() + 2));
  p.Emit({0xEB, static_cast<uint8_t>(back)});  // jmp loop
  const uint16_t irq = p.Here();
  p.Emit({0xFF, 0x06, 0x00, 0x06, 0x40, 0xB0, 0x20, 0xE6, 0x20, 0xCF});  // inc word [0600h]; inc ax; EOI; iret
  const uint16_t int60 = p.Here();
  p.Emit({0x42, 0xCF});  // inc dx; iret
  p.code()[irq_patch] = static_cast<uint8_t>(irq);
  p.code()[irq_patch + 1] = static_cast<uint8_t>(irq >> 8);
  p.code()[int_patch] = static_cast<uint8_t>(int60);
  p.code()[int_patch + 1] = static_cast<uint8_t>(int60 >> 8);

  ScratchDir dir;
  Machine m(1 << 20, 0);
  m.Reset();
  m.WriteMemory(Program::kBase, p.code());
  m.SetRegister(0, 0);
  m.SetRegister(1, Program::kBase);
  constexpr uint64_t kTicks = 200000;
  if (one_tick_per_call) {
    for (uint64_t i = 0; i < kTicks; ++i) m.RunTicks(1);
  } else {
    m.RunTicks(kTicks);
  }
  LoopState s;
  for (int r = 0; r < 13; ++r) s.regs.push_back(m.GetRegister(r));
  s.regs.push_back(m.GetCF());
  s.regs.push_back(m.GetIF());
  s.cycles = ImplOf(m)->cpu.state_.cycle_count;
  s.instructions = ImplOf(m)->cpu.state_.instruction_count;
  for (uint32_t a = 0; a < 0x8000; ++a) s.memory.push_back(m.ReadMemory(a));
  return s;
}

TEST(MachineRunLoop, BatchedStepsMatchOneTickPerCall) {
  const LoopState batched = RunStringLoop(false);
  const LoopState stepwise = RunStringLoop(true);
  EXPECT_EQ(batched.regs, stepwise.regs);
  EXPECT_EQ(batched.cycles, stepwise.cycles);
  EXPECT_EQ(batched.instructions, stepwise.instructions);
  EXPECT_TRUE(batched.memory == stepwise.memory);
  const uint16_t irqs = static_cast<uint16_t>(batched.memory[0x600] | batched.memory[0x601] << 8);
  EXPECT_GT(irqs, 50) << "IRQ 0 kept arriving";
  EXPECT_GT(batched.regs[5], 50) << "INT 60h ran many times (DX)";
}

// A request that a device raises inside a step (the keyboard answering a command written to
// port 60h) is delivered at the same step in a long call as with one tick per call.
TEST(MachineRunLoop, RequestsRaisedInsideAStepAreDeliveredAtOnce) {
  const std::vector<uint8_t> program = {
      0xFA, 0xBC, 0x00, 0x70, 0x31, 0xC9,              // cli; mov sp, 7000h; xor cx, cx
      0xC7, 0x06, 0x24, 0x00, 0x1E, 0x05,              // IRQ 1 vector = 0000:051E
      0xC7, 0x06, 0x26, 0x00, 0x00, 0x00,
      0xB0, 0xFD, 0xE6, 0x21, 0xFB,                    // unmask IRQ 1; sti
      0xB0, 0xEE, 0xE6, 0x60,                          // keyboard command EEh (echo)
      0x41, 0xEB, 0xFD,                                // loop: inc cx; jmp loop
      0x89, 0x0E, 0x20, 0x06, 0xE4, 0x60, 0xA2, 0x22, 0x06,  // handler: store CX and the byte
      0xFA, 0xF4};                                     // cli; hlt
  ASSERT_EQ(program.size(), 0x1E + 11u);
  const Recording lazy = Record(program, false, false, 0);
  const Recording stepwise = Record(program, true, false, 0);
  EXPECT_NE(lazy.memory[0x622 - 0x610], 0) << "the handler read the keyboard's answer";
  EXPECT_EQ(lazy.memory, stepwise.memory);
  EXPECT_LT(Word(lazy, 0x620), 3) << "delivered right after the OUT";
}

// IRQ 0 waits behind CLI while the guest counts in CX (the loop runs batches without a look
// before every step), then STI, POPF or IRET sets IF: the request is taken at the same step as
// with one tick per call, right after the instruction that set IF (after the next one for STI,
// whose shadow holds it off).
std::vector<uint8_t> WaitBehindCli(const std::vector<uint8_t>& set_if) {
  Program p;
  p.Emit({0xFA, 0xBC, 0x00, 0x70, 0x31, 0xC9});  // cli; mov sp, 7000h; xor cx, cx
  const size_t vector_patch = p.code().size() + 4;
  p.Emit({0xC7, 0x06, 0x20, 0x00, 0x00, 0x00});  // mov word [0020h], handler
  p.Emit({0xC7, 0x06, 0x22, 0x00, 0x00, 0x00});  // mov word [0022h], 0
  p.Emit({0xB0, 0xFE, 0xE6, 0x21});              // unmask IRQ 0, IF still clear
  p.Emit({0xBA, 0x00, 0x01, 0x41, 0x4A, 0x75, 0xFC});  // mov dx, 256; l: inc cx; dec dx; jnz l
  p.code().insert(p.code().end(), set_if.begin(), set_if.end());
  p.Emit({0x41, 0xEB, 0xFD});  // loop: inc cx; jmp loop
  const uint16_t handler = p.Here();
  p.code()[vector_patch] = static_cast<uint8_t>(handler);
  p.code()[vector_patch + 1] = static_cast<uint8_t>(handler >> 8);
  p.Emit({0x89, 0x0E, 0x10, 0x06, 0xFA, 0xF4});  // mov [0610h], cx; cli; hlt
  return p.code();
}

TEST(MachineRunLoop, ARequestWaitingBehindCliIsTakenWhereIfIsSet) {
  // The IRET variant's return offset: the program puts the IRET at 0500h + 31.
  constexpr uint16_t kAfterIret = Program::kBase + 31 + 11;
  struct Case {
    const char* name;
    std::vector<uint8_t> set_if;
    uint16_t cx_at_delivery;
  } cases[] = {
      {"STI", {0xFB}, 257},
      {"POPF", {0x9C, 0x58, 0x0D, 0x00, 0x02, 0x50, 0x9D}, 256},  // pushf; pop ax; or ax, 200h; push ax; popf
      {"IRET",
       {0x9C, 0x58, 0x0D, 0x00, 0x02, 0x50, 0x0E, 0x68, static_cast<uint8_t>(kAfterIret), kAfterIret >> 8, 0xCF},
       256},  // flags with IF, CS, the next IP; iret
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> program = WaitBehindCli(c.set_if);
    const Recording lazy = Record(program, false, false, 0);
    const Recording stepwise = Record(program, true, false, 0);
    EXPECT_EQ(Word(lazy, 0x610), c.cx_at_delivery) << c.name;
    EXPECT_EQ(lazy.memory, stepwise.memory) << c.name;
  }
}

TEST(MachineRunLoop, ClockOffRaisesIrq0EveryHundredSteps) {
  ScratchDir dir;
  Machine m(1 << 20, 0);
  m.Reset();  // IF clear: nothing is delivered, the request stays in the IRR
  for (int round = 0; round < 3; ++round) {
    m.RunTicks(99);
    EXPECT_EQ(m.GetPicIRR() & 1, 0) << round;
    m.RunTicks(1);
    EXPECT_EQ(m.GetPicIRR() & 1, 1) << round;
    ImplOf(m)->pic_master.irr = 0;
  }
  EXPECT_EQ(m.RunTicks(0), 300u) << "RunTicks(0) changes nothing";
  m.RunTicks(1000);
  EXPECT_EQ(m.GetPicIRR() & 1, 1);
}

// A halted CPU spends one clock per step, so the real-time clock's arithmetic shows directly.
TEST(MachineRunLoop, RealtimeClockCountsPitTicksFromCpuClocks) {
  ScratchDir dir;
  struct Case {
    double hz;
  } cases[] = {{1193182}, {30e6}, {0.5}};
  for (const Case& c : cases) {
    Machine m(1 << 20, 0);
    ASSERT_TRUE(m.LoadBIOS(std::vector<uint8_t>(16, 0xF4)));  // HLT at F000:FFF0
    m.Reset();
    m.ConfigureRealtimePeripheralClock(true, c.hz);
    const uint64_t rate = c.hz < 1 ? 1 : static_cast<uint64_t>(c.hz);
    uint64_t steps = 0, previous = 0;
    while ((m.GetPicIRR() & 1) == 0 && steps < 10000) {
      previous = m.GetCPUState().cycle_count;
      m.RunTicks(1);
      ++steps;
    }
    const uint64_t cycles = m.GetCPUState().cycle_count;
    EXPECT_GE(cycles * 1193182.0, 100.0 * rate) << c.hz;
    EXPECT_LT(previous * 1193182.0, 100.0 * rate) << c.hz;
    // The same count in one call.
    m.Reset();
    m.ConfigureRealtimePeripheralClock(true, c.hz);
    m.RunTicks(steps - 1);
    EXPECT_EQ(m.GetPicIRR() & 1, 0) << c.hz;
    m.RunTicks(1);
    EXPECT_EQ(m.GetPicIRR() & 1, 1) << c.hz;
  }
}

TEST(MachineRunLoop, Port61RefreshToggleAcrossBatches) {
  ScratchDir dir;
  for (uint64_t n : {1, 15, 16, 17, 31, 32, 33, 1000, 4097}) {
    Machine m(1 << 20, 0);
    m.Reset();
    m.RunTicks(n / 2);
    m.RunTicks(n - n / 2);
    EXPECT_EQ(m.GetPort61() & 0x10, ((n / 16) & 1) << 4) << n;
  }
}

class MachineDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    m.Reset();
    impl().pic_master.imr = 0;
    impl().pic_slave.imr = 0;
    impl().cpu.IF = 1;
  }
  Machine::Impl& impl() { return *ImplOf(m); }
  bool Deliver() { return TryDeliverPendingPicInterrupts(impl()); }
  ScratchDir dir;
  Machine m{1 << 20, 0};
};

TEST_F(MachineDelivery, OnlyWhenTheCpuAcceptsInterrupts) {
  impl().pic_master.irr = 0x02;
  impl().cpu.IF = 0;
  EXPECT_FALSE(Deliver());
  impl().cpu.IF = 1;
  impl().cpu.irq_shadow_ = 1;
  EXPECT_FALSE(Deliver()) << "the instruction after STI, MOV SS or POP SS";
  impl().cpu.irq_shadow_ = 0;
  impl().cpu.InjectInterrupt(0x50);
  EXPECT_FALSE(Deliver()) << "a vector already waits";
  impl().cpu.pending_vectors_.clear();
  impl().cpu.has_pending_vector_ = false;
  EXPECT_TRUE(Deliver());
  ASSERT_EQ(impl().cpu.pending_vectors_.size(), 1u);
  EXPECT_EQ(impl().cpu.pending_vectors_.front(), 0x09);
  EXPECT_EQ(impl().pic_master.isr, 0x02);
  EXPECT_EQ(impl().pic_master.irr, 0x00);
}

TEST_F(MachineDelivery, SlaveRequestsGoThroughTheCascade) {
  impl().pic_master.imr = 0x04;  // line 2 masked
  impl().pic_slave.irr = 0x10;   // IRQ 12
  EXPECT_FALSE(Deliver());
  EXPECT_EQ(impl().pic_master.irr & 0x04, 0x04) << "the cascade request waits on the master";
  EXPECT_EQ(impl().pic_slave.irr, 0x10);
  impl().pic_master.imr = 0;
  EXPECT_TRUE(Deliver());
  EXPECT_EQ(impl().cpu.pending_vectors_.front(), 0x74);
  EXPECT_EQ(impl().pic_master.isr, 0x04);
  EXPECT_EQ(impl().pic_slave.isr, 0x10);
}

TEST_F(MachineDelivery, AVanishedSlaveRequestLeavesLineTwoPending) {
  impl().pic_slave.irr = 0x40;
  impl().cpu.IF = 0;
  Deliver();  // cascades only
  impl().pic_slave.irr = 0;
  impl().cpu.IF = 1;
  impl().pic_master.irr |= 0x08;  // IRQ 3: ranks below line 2
  EXPECT_FALSE(Deliver());
  impl().pic_master.irr |= 0x01;  // IRQ 0 ranks above
  EXPECT_TRUE(Deliver());
  EXPECT_EQ(impl().cpu.pending_vectors_.front(), 0x08);
}

}  // namespace
}  // namespace pellorn::machine
