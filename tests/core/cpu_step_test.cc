// What the hardware vectors cannot see of CPU286::Step: clock counts and the prefetch charge,
// the interrupt shadow, HLT and external interrupts, the single-step trap, the length limit,
// the protected-mode operand checks, the invalid-opcode statistics and the exception record,
// and the agreement of the fast and the general path.
#include <gtest/gtest.h>

#include <vector>

#include "bare_cpu.h"

namespace pellorn::core {
namespace {

using testing::BareCpu;

constexpr uint16_t kCode = 0x1000;  // BareCpu: code at 1000:0000, stack 2000:1000, DS 3000h

void Load(BareCpu&, const std::vector<uint8_t>& code, uint16_t at = 0) {
  for (size_t i = 0; i < code.size(); ++i)
    PhysicalMemory::data_[BareCpu::Linear(kCode, static_cast<uint16_t>(at + i))] = code[i];
}

struct ClockCase {
  const char* name;
  std::vector<uint8_t> code;
  uint64_t clocks;
  uint16_t ip_after;
};

// Registers: AX=0001h BX=0100h CX=0002h DX=0003h SI=0004h DI=0006h BP=0F00h, ZF set; the
// word at DS:0100h is 0042h and SS:SP holds 5678h (RET's target).
const ClockCase kClockCases[] = {
    {"NOP", {0x90}, 3, 1},
    {"ADD AX,BX", {0x01, 0xD8}, 2, 2},
    {"ADD [BX],AX", {0x01, 0x07}, 7, 2},
    {"ADD AX,[BX]", {0x03, 0x07}, 7, 2},
    {"CMP [BX],AX", {0x39, 0x07}, 7, 2},
    {"CMP AX,[BX]", {0x3B, 0x07}, 6, 2},
    {"ADD AL,imm8", {0x04, 0x05}, 3, 2},
    {"SUB AX,imm16", {0x2D, 0x05, 0x00}, 3, 3},
    {"ADD BX,imm16", {0x81, 0xC3, 0x05, 0x00}, 3, 4},
    {"ADD word [BX],imm8", {0x83, 0x07, 0x05}, 7, 3},
    {"CMP byte [BX],imm8", {0x80, 0x3F, 0x05}, 6, 3},
    {"TEST [BX],AX", {0x85, 0x07}, 6, 2},
    {"TEST AL,imm8", {0xA8, 0x01}, 3, 2},
    {"TEST word [BX],imm16", {0xF7, 0x07, 0x01, 0x00}, 6, 4},
    {"NEG AX", {0xF7, 0xD8}, 2, 2},
    {"NOT word [BX]", {0xF7, 0x17}, 7, 2},
    {"INC AX", {0x40}, 2, 1},
    {"DEC byte [BX]", {0xFE, 0x0F}, 7, 2},
    {"INC word [BX]", {0xFF, 0x07}, 7, 2},
    {"PUSH AX", {0x50}, 3, 1},
    {"POP AX", {0x58}, 5, 1},
    {"PUSH ES", {0x06}, 3, 1},
    {"POP DS", {0x1F}, 5, 1},
    {"PUSHA", {0x60}, 17, 1},
    {"POPA", {0x61}, 19, 1},
    {"PUSH imm16", {0x68, 0x34, 0x12}, 3, 3},
    {"PUSH imm8", {0x6A, 0xFF}, 3, 2},
    {"POP word [BX]", {0x8F, 0x07}, 5, 2},
    {"PUSH word [BX]", {0xFF, 0x37}, 5, 2},
    {"ENTER 8,0", {0xC8, 0x08, 0x00, 0x00}, 11, 4},
    {"ENTER 0,1", {0xC8, 0x00, 0x00, 0x01}, 15, 4},
    {"ENTER 4,3", {0xC8, 0x04, 0x00, 0x03}, 24, 4},
    {"LEAVE", {0xC9}, 5, 1},
    {"MOV BX,AX", {0x89, 0xC3}, 2, 2},
    {"MOV [BX],AX", {0x89, 0x07}, 3, 2},
    {"MOV AX,[BX]", {0x8B, 0x07}, 5, 2},
    {"MOV AX,DS", {0x8C, 0xD8}, 2, 2},
    {"MOV ES,AX", {0x8E, 0xC0}, 2, 2},
    {"MOV ES,[BX]", {0x8E, 0x07}, 5, 2},
    {"LEA AX,[BX+SI+10h]", {0x8D, 0x40, 0x10}, 3, 3},
    {"XCHG AX,BX reg", {0x87, 0xD8}, 3, 2},
    {"XCHG [BX],AX", {0x87, 0x07}, 5, 2},
    {"XCHG AX,CX", {0x91}, 3, 1},
    {"CBW", {0x98}, 2, 1},
    {"CWD", {0x99}, 2, 1},
    {"MOV AL,[moffs]", {0xA0, 0x00, 0x01}, 5, 3},
    {"MOV [moffs],AX", {0xA3, 0x00, 0x01}, 3, 3},
    {"MOV CL,imm8", {0xB1, 0x01}, 2, 2},
    {"MOV CX,imm16", {0xB9, 0x01, 0x00}, 2, 3},
    {"LES AX,[BX]", {0xC4, 0x07}, 7, 2},
    {"MOV byte [BX],imm8", {0xC6, 0x07, 0x01}, 3, 3},
    {"MOV AX,imm16 (C7)", {0xC7, 0xC0, 0x01, 0x00}, 2, 4},
    {"SALC", {0xD6}, 1, 1},
    {"XLAT", {0xD7}, 5, 1},
    {"JZ taken", {0x74, 0x10}, 7, 0x12},
    {"JNZ not taken", {0x75, 0x10}, 3, 2},
    {"JZ rel16 taken", {0x0F, 0x84, 0x10, 0x00}, 1, 0x14},
    {"LOOP taken", {0xE2, 0x10}, 8, 0x12},
    {"JCXZ not taken", {0xE3, 0x10}, 4, 2},
    {"JMP rel8", {0xEB, 0x10}, 7, 0x12},
    {"JMP rel16", {0xE9, 0x00, 0x01}, 7, 0x103},
    {"CALL rel16", {0xE8, 0x00, 0x01}, 7, 0x103},
    {"RET", {0xC3}, 11, 0x5678},
    {"RET imm16", {0xC2, 0x04, 0x00}, 11, 0x5678},
    {"CALL BX", {0xFF, 0xD3}, 7, 0x100},
    {"CALL [BX]", {0xFF, 0x17}, 11, 0x0042},
    {"JMP [BX]", {0xFF, 0x27}, 11, 0x0042},
    {"CLC", {0xF8}, 2, 1},
    {"CLI", {0xFA}, 3, 1},
    {"STI", {0xFB}, 2, 1},
    {"PUSHF", {0x9C}, 3, 1},
    {"POPF", {0x9D}, 5, 1},
    {"SAHF", {0x9E}, 2, 1},
    {"HLT", {0xF4}, 2, 1},
};

void SetUpRegisters(BareCpu& m) {
  CPU286& c = m.cpu();
  c.AX = 0x0001;
  c.BX = 0x0100;
  c.CX = 0x0002;
  c.DX = 0x0003;
  c.SI = 0x0004;
  c.DI = 0x0006;
  c.BP = 0x0F00;
  c.ZF = 1;
  m.Poke(BareCpu::Linear(0x3000, 0x0100), {0x42, 0x00, 0x00, 0x30});
  m.Poke(BareCpu::Linear(0x2000, 0x1000), {0x78, 0x56});  // a return address on the stack
  m.Poke(BareCpu::Linear(0x2000, 0x0F00), {0x00, 0x10});  // the frame LEAVE restores from
}

TEST(StepClocks, EveryFormChargesItsTotalOnBothPaths) {
  for (const ClockCase& k : kClockCases) {
    for (bool general : {false, true}) {
      SCOPED_TRACE(std::string(k.name) + (general ? " (general path)" : " (fast path)"));
      BareCpu m;
      SetUpRegisters(m);
      // The general path: the same instruction behind a LOCK prefix, which changes nothing but
      // its length (no prefetch charge is pending, so the clocks are the same).
      std::vector<uint8_t> code = k.code;
      if (general) code.insert(code.begin(), 0xF0);
      Load(m, code);
      EXPECT_EQ(m.StepClocks(), k.clocks);
      const bool transfer = k.ip_after != k.code.size();
      if (!general || !transfer) {
        EXPECT_EQ(m.cpu().IP, transfer ? k.ip_after : code.size());
      }
      EXPECT_EQ(m.cpu().state_.instruction_count, 1u);
    }
  }
}

TEST(StepClocks, TheInstructionAfterATransferPaysItsLength) {
  struct Case {
    const char* name;
    std::vector<uint8_t> transfer, next;
    uint64_t next_clocks;
  };
  const Case cases[] = {
      {"NOP after JMP", {0xEB, 0x00}, {0x90}, 3 + 1},
      {"4-byte ADD after CALL", {0xE8, 0x00, 0x00}, {0x83, 0x47, 0x02, 0x01}, 7 + 4},
      {"prefixed MOV after RET", {0xC3}, {0x26, 0x89, 0x07}, 3 + 3},
      // LES fetches its displacement outside the length the clock model counts.
      {"LES disp16 after JMP", {0xEB, 0x00}, {0xC4, 0x1E, 0x00, 0x01}, 7 + 2},
      {"NOP after taken JZ (no charge)", {0x74, 0x00}, {0x90}, 3},
      {"NOP after LOOP (no charge)", {0xE2, 0x00}, {0x90}, 3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    BareCpu m;
    SetUpRegisters(m);
    m.cpu().ZF = 1;
    Load(m, k.transfer);
    m.Poke(BareCpu::Linear(0x2000, 0x1000), {static_cast<uint8_t>(k.transfer.size()), 0x00});  // RET lands after itself
    m.cpu().Step();
    ASSERT_EQ(m.cpu().IP, k.transfer.size());
    Load(m, k.next, m.cpu().IP);
    Load(m, {0x90}, static_cast<uint16_t>(m.cpu().IP + k.next.size()));
    EXPECT_EQ(m.StepClocks(), k.next_clocks);
    EXPECT_EQ(m.StepClocks(), 3u) << "the charge is paid once";
  }
}

TEST(StepClocks, StackedPrefixesBeyondTenBytesRaiseGeneralProtection) {
  BareCpu m;
  CPU286& c = m.cpu();
  m.SetVector(13, 0x0500, 0x0000);
  SetUpRegisters(m);
  // Five prefixes + ADD word [SI+1DDFh],7693h: eleven bytes.
  Load(m, {0x2E, 0x36, 0x2E, 0x3E, 0x3E, 0x81, 0x84, 0xDF, 0x1D, 0x93, 0x76});
  c.Step();
  EXPECT_EQ(c.state_.exception_vector, 13);
  EXPECT_EQ(c.CS, 0x0500);
  EXPECT_EQ(m.Stack(0), 0x0000) << "the frame holds the first prefix";
  EXPECT_EQ(m.PeekWord(BareCpu::Linear(0x3000, 0x1DE3)), 0) << "nothing was written";
  // Four prefixes + the same six-byte instruction: ten bytes, executes.
  BareCpu ok;
  SetUpRegisters(ok);
  Load(ok, {0x3E, 0x3E, 0xF0, 0x3E, 0x81, 0x84, 0x00, 0x02, 0x34, 0x12});
  ok.cpu().Step();
  EXPECT_EQ(ok.cpu().state_.exception_count, 0u);
  EXPECT_EQ(ok.PeekWord(BareCpu::Linear(0x3000, 0x0204)), 0x1234);
  EXPECT_EQ(ok.cpu().IP, 10);
  // Eleven prefixes never reach an opcode.
  BareCpu many;
  many.SetVector(13, 0x0500, 0x0000);
  Load(many, std::vector<uint8_t>(11, 0x26));
  many.cpu().Step();
  EXPECT_EQ(many.cpu().state_.exception_vector, 13);
  EXPECT_EQ(many.cpu().state_.exception_ip, 0);
}

TEST(InterruptShadow, StiMovSsAndPopSsDelayTheQueuedVectorByOneInstruction) {
  struct Case {
    const char* name;
    std::vector<uint8_t> code;
  };
  const Case cases[] = {{"STI", {0xFB, 0x90, 0x90}}, {"MOV SS", {0x8E, 0xD0, 0x90, 0x90}}, {"POP SS", {0x17, 0x90, 0x90}}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    BareCpu m;
    CPU286& c = m.cpu();
    c.AX = 0x2000;
    m.Poke(BareCpu::Linear(0x2000, 0x1000), {0x00, 0x20});  // POP SS reads 2000h
    c.IF = 1;
    m.SetVector(0x08, 0x0600, 0x0010);
    Load(m, k.code);
    c.Step();  // sets the shadow
    EXPECT_EQ(c.irq_shadow_, 1);
    c.InjectInterrupt(0x08);
    const uint16_t after_first = c.IP;
    c.Step();  // the shadowed instruction runs; the vector waits
    EXPECT_EQ(c.IP, after_first + 1);
    EXPECT_TRUE(c.has_pending_vector_);
    EXPECT_EQ(c.irq_shadow_, 0);
    EXPECT_EQ(m.StepClocks(), 23u);
    EXPECT_EQ(c.CS, 0x0600);
    EXPECT_EQ(c.IP, 0x0010);
    EXPECT_EQ(m.Stack(0), after_first + 1) << "it returns to the instruction after the shadowed one";
  }
}

// Without a queued vector the shadowed instruction takes the fast path; it must end as the
// general path ends it, which runs it when a vector is queued (and waits behind the shadow).
TEST(InterruptShadow, TheShadowedInstructionRunsAlikeOnBothPaths) {
  const std::vector<uint8_t> shadowed[] = {{0x01, 0x07}, {0xFB}, {0x17}, {0xA5}, {0xEB, 0x10}};  // ADD [BX],AX; STI; POP SS; MOVSW; JMP
  for (const auto& insn : shadowed) {
    std::vector<uint64_t> state[2];
    uint16_t word[2];
    for (const bool general : {false, true}) {
      SCOPED_TRACE(::testing::PrintToString(insn) + (general ? " general" : " fast"));
      BareCpu m;
      CPU286& c = m.cpu();
      c.IF = 1;
      c.AX = 0x2000;
      c.BX = 0x0100;
      m.Poke(BareCpu::Linear(0x3000, 0x0100), {0x34, 0x12});
      m.Poke(BareCpu::Linear(0x2000, 0x1000), {0x00, 0x20});
      std::vector<uint8_t> code = {0xFB};  // STI
      code.insert(code.end(), insn.begin(), insn.end());
      Load(m, code);
      c.Step();
      ASSERT_EQ(c.irq_shadow_, 1);
      if (general) c.InjectInterrupt(0x40);  // waits behind the shadow
      const uint64_t clocks = m.StepClocks();
      EXPECT_EQ(c.has_pending_vector_, general);
      state[general] = {c.AX, c.SI, c.DI, c.SP, c.SS, c.IP, c.PackFlags(), clocks, c.state_.instruction_count,
                        c.irq_shadow_, c.prefetch_penalty_, c.insn_length_, c.state_.insn_ip};
      word[general] = m.PeekWord(BareCpu::Linear(0x3000, 0x0100));
    }
    EXPECT_EQ(state[0], state[1]);
    EXPECT_EQ(word[0], word[1]);
  }
}

TEST(HaltAndInterrupts, HltIdlesUntilAnAcceptedVectorWakesIt) {
  BareCpu m;
  CPU286& c = m.cpu();
  m.SetVector(0x09, 0x0700, 0x0020);
  c.IF = 0;
  c.SS = 0x2000;
  Load(m, {0xF4, 0x90});
  EXPECT_EQ(m.StepClocks(), 2u);
  EXPECT_EQ(c.halted_, 1);
  c.InjectInterrupt(0x09);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(m.StepClocks(), 1u) << "IF clear: stays halted";
  EXPECT_EQ(c.state_.instruction_count, 1u);
  c.IF = 1;
  c.TF = 1;
  c.CF = 1;
  EXPECT_EQ(m.StepClocks(), 23u);
  EXPECT_EQ(c.halted_, 0);
  EXPECT_EQ(c.state_.instruction_count, 1u) << "a delivery is not an instruction";
  EXPECT_FALSE(c.has_pending_vector_);
  EXPECT_EQ(c.CS, 0x0700);
  EXPECT_EQ(c.IP, 0x0020);
  EXPECT_EQ(c.cs_cache_.base, 0x7000u);
  EXPECT_EQ(c.cs_cache_.access, 0x9B);
  EXPECT_EQ(c.IF | c.TF, 0);
  EXPECT_EQ(m.Stack(0), 0x0001) << "IP after the HLT";
  EXPECT_EQ(m.Stack(1), 0x1000);
  EXPECT_EQ(m.Stack(2), 0x0303) << "FLAGS before the delivery: CF, IF, TF";
  // The first instruction of the handler pays its length: a NOP costs 3 + 1.
  PhysicalMemory::data_[BareCpu::Linear(0x0700, 0x0020)] = 0x90;
  EXPECT_EQ(m.StepClocks(), 4u);
}

TEST(SingleStep, RealModeTrapAfterTheInstructionButNotAfterAShadow) {
  BareCpu m;
  CPU286& c = m.cpu();
  m.SetVector(1, 0x1234, 0x5678);
  c.TF = 1;
  Load(m, {0x90});
  EXPECT_EQ(m.StepClocks(), 3u) << "the trap adds no clocks";
  EXPECT_EQ(c.CS, 0x1234);
  EXPECT_EQ(c.IP, 0x5678);
  EXPECT_EQ(c.TF | c.IF, 0);
  EXPECT_EQ(m.Stack(0), 0x0001);
  EXPECT_EQ(m.Stack(1), 0x1000);
  EXPECT_EQ(m.Stack(2) & 0x0100, 0x0100) << "the pushed FLAGS still hold TF";
  EXPECT_EQ(c.state_.exception_count, 0u) << "the trap records nothing";

  // MOV SS is traced; the instruction after it (its shadow) is not.
  BareCpu s;
  CPU286& d = s.cpu();
  s.SetVector(1, 0x1234, 0x5678);
  d.TF = 1;
  d.AX = 0x2000;
  Load(s, {0x8E, 0xD0});
  d.Step();
  EXPECT_EQ(d.CS, 0x1234) << "MOV SS itself is traced";
  PhysicalMemory::data_[BareCpu::Linear(0x1234, 0x5678)] = 0x90;
  d.TF = 1;
  d.Step();
  EXPECT_EQ(d.IP, 0x5679) << "no trap after the shadowed instruction";

  // POPF that sets TF is not followed by a trap; the next instruction is.
  BareCpu p;
  CPU286& e = p.cpu();
  p.SetVector(1, 0x1234, 0x5678);
  p.Poke(BareCpu::Linear(0x2000, 0x1000), {0x02, 0x01});
  Load(p, {0x9D, 0x90});
  e.Step();
  EXPECT_EQ(e.TF, 1);
  EXPECT_EQ(e.IP, 1);
  e.Step();
  EXPECT_EQ(e.CS, 0x1234);
}

TEST(RealModeWordLimit, WordsAtOffsetFFFFRaiseInterrupt13) {
  struct Case {
    const char* name;
    std::vector<uint8_t> code;
    uint16_t bx, sp, bp;
  };
  const Case cases[] = {
      {"MOV AX,[BX]", {0x8B, 0x07}, 0xFFFF, 0x1000, 0},
      {"ADD [BX],AX", {0x01, 0x07}, 0xFFFF, 0x1000, 0},
      {"POP AX", {0x58}, 0, 0xFFFF, 0},
      {"PUSH AX", {0x50}, 0, 0x0001, 0},
      {"LEAVE", {0xC9}, 0, 0x1000, 0xFFFF},
      {"LES AX,[BX]", {0xC4, 0x07}, 0xFFFF, 0x1000, 0},
      {"MOV word [BX],imm", {0xC7, 0x07, 0x01, 0x02}, 0xFFFF, 0x1000, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    BareCpu m;
    CPU286& c = m.cpu();
    m.SetVector(13, 0x0800, 0x0000);
    c.BX = k.bx;
    c.SP = k.sp;
    c.BP = k.bp;
    c.AX = 0x1234;
    c.CF = 1;
    Load(m, k.code);
    EXPECT_EQ(m.StepClocks(), 23u);
    EXPECT_EQ(c.state_.exception_vector, 13);
    EXPECT_EQ(c.state_.exception_error_code, 0);
    EXPECT_EQ(c.state_.exception_has_error_code, 1);
    EXPECT_EQ(c.state_.exception_ip, 0);
    EXPECT_EQ(c.CS, 0x0800);
    EXPECT_EQ(c.SP, static_cast<uint16_t>(k.sp - 6)) << "nothing but the frame moved SP";
    EXPECT_EQ(c.AX, 0x1234);
    EXPECT_EQ(c.BX, k.bx);
    EXPECT_EQ(m.Peek(BareCpu::Linear(0x3000, 0xFFFF)), 0);
  }
}

TEST(OperandOrder, ReadModifyWriteResolvesItsAddressOnce) {
  BareCpu m;
  CPU286& c = m.cpu();
  c.BX = 0x0100;
  m.Poke(BareCpu::Linear(0x3000, 0x0100), {0x34, 0x12});
  Load(m, {0x87, 0x1F});  // XCHG BX,[BX]: the store goes to the old [BX]
  c.Step();
  EXPECT_EQ(c.BX, 0x1234);
  EXPECT_EQ(m.PeekWord(BareCpu::Linear(0x3000, 0x0100)), 0x0100);
  c.BX = 0;
  c.SI = 0x10;
  c.AX = 1;
  Load(m, {0x01, 0x40, 0x7F}, c.IP);  // ADD [BX+SI+7Fh],AX: three bytes
  c.Step();
  EXPECT_EQ(c.IP, 5);
  EXPECT_EQ(m.PeekWord(BareCpu::Linear(0x3000, 0x008F)), 1);
}

TEST(InvalidOpcodes, FormsThe80286RefusesRaiseUdAndRecordTheSite) {
  struct Case {
    const char* name;
    std::vector<uint8_t> code;
    uint8_t op, op2;
  };
  const Case cases[] = {
      {"FE /7 with a displacement", {0xFE, 0xBE, 0x34, 0x12}, 0xFE, 0xFF},
      {"MOV CS,AX", {0x8E, 0xC8}, 0x8E, 0xFF},
      {"MOV AX,Sreg 5", {0x8C, 0xE8}, 0x8C, 0xFF},
      {"LEA register", {0x8D, 0xC0}, 0x8D, 0xFF},
      {"LDS register", {0xC5, 0xC0}, 0xC5, 0xFF},
      {"POP /1", {0x8F, 0xC8}, 0x8F, 0xFF},
      {"C7 /1", {0xC7, 0x08, 0x00, 0x00}, 0xC7, 0xFF},
      {"CALL far register", {0xFF, 0xD8}, 0xFF, 0xFF},
      {"66h", {0x66, 0x90}, 0x66, 0xFF},
      {"prefixed F1h", {0xF3, 0xF1}, 0xF1, 0xFF},
      {"0F 0B", {0x0F, 0x0B}, 0x0F, 0x0B},
      {"0F 20 C1", {0x0F, 0x20, 0xC1}, 0x0F, 0x20},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    BareCpu m;
    CPU286& c = m.cpu();
    m.SetVector(6, 0x0900, 0x0000);
    c.state_.exception_escalated = 1;
    c.state_.exception_shutdown = 1;
    Load(m, k.code);
    EXPECT_EQ(m.StepClocks(), 1u) << "a real-mode #UD costs only the exit's clock";
    EXPECT_EQ(c.state_.ud_count, 1u);
    EXPECT_EQ(c.state_.ud_cs, kCode);
    EXPECT_EQ(c.state_.ud_ip, 0);
    EXPECT_EQ(c.state_.ud_opcode, k.op);
    EXPECT_EQ(c.state_.ud_opcode2, k.op2);
    EXPECT_EQ(c.state_.exception_vector, 6);
    EXPECT_EQ(c.state_.exception_has_error_code, 0);
    EXPECT_EQ(c.state_.exception_escalated | c.state_.exception_shutdown, 0);
    EXPECT_EQ(c.CS, 0x0900);
    EXPECT_EQ(m.Stack(0), 0) << "the frame holds the first byte";
    EXPECT_EQ(c.prefetch_penalty_, 0);
  }
}

TEST(InvalidOpcodes, RepeatsAtOneSiteCountStorms) {
  BareCpu m;
  CPU286& c = m.cpu();
  for (int i = 0; i < 1024; ++i) c.RaiseInvalidOpcodeStep(0x0F, 0x0B, 0x1000, 0x0010, 0x0F);
  EXPECT_EQ(c.state_.ud_repeat, 1024u);
  EXPECT_EQ(c.state_.ud_storm_count, 1u);
  c.RaiseInvalidOpcodeStep(0x0F, 0x0B, 0x1000, 0x0010, 0x0F);
  EXPECT_EQ(c.state_.ud_repeat, 1025u);
  EXPECT_EQ(c.state_.ud_storm_count, 1u);
  c.RaiseInvalidOpcodeStep(0x0F, 0x0D, 0x1000, 0x0010, 0x0F);  // another second byte: a new site
  EXPECT_EQ(c.state_.ud_repeat, 1u);
  EXPECT_EQ(c.state_.ud_opcode2, 0x0D);
  for (int i = 0; i < 1023; ++i) c.RaiseInvalidOpcodeStep(0x0F, 0x0D, 0x1000, 0x0010, 0x0F);
  EXPECT_EQ(c.state_.ud_storm_count, 2u);
  c.RaiseInvalidOpcodeStep(0x64, 0x33, 0x1000, 0x0010, 0x64);
  EXPECT_EQ(c.state_.ud_opcode2, 0xFF) << "one-byte opcodes store FFh";
  c.state_.ud_repeat = UINT32_MAX;
  const uint64_t count = c.state_.ud_count;
  c.RaiseInvalidOpcodeStep(0x64, 0xFF, 0x1000, 0x0010, 0x64);
  EXPECT_EQ(c.state_.ud_repeat, UINT32_MAX) << "saturates";
  EXPECT_EQ(c.state_.ud_storm_count, 2u);
  EXPECT_EQ(c.state_.ud_count, count + 1);
  EXPECT_EQ(c.state_.ud_count, 2051u);
}

TEST(ExceptionRecord, RealModeRaiseRecordsAndDeliversThroughTheVectorTable) {
  BareCpu m;
  CPU286& c = m.cpu();
  m.SetVector(13, 0x0B00, 0x0066);  // at physical 0: not the table once LIDT has moved it
  m.Poke(0x50000 + 13 * 4, {0x42, 0x00, 0x00, 0x0A});
  c.idtr_ = {0x50000, 0x07FF};
  c.TF = 1;
  c.IF = 1;
  c.CS = 0x1234;
  c.IP = 0x0099;
  c.RaiseProtectedFaultFromStep(13, 0x0055, true, "GP", 0x1234, 0x0010, 0x8B);
  EXPECT_EQ(c.state_.exception_count, 1u);
  EXPECT_EQ(c.state_.exception_vector, 13);
  EXPECT_EQ(c.state_.exception_error_code, 0x0055);
  EXPECT_EQ(c.state_.exception_cs, 0x1234);
  EXPECT_EQ(c.state_.exception_ip, 0x0010);
  EXPECT_EQ(c.state_.exception_opcode, 0x8B);
  EXPECT_EQ(c.state_.exception_has_error_code, 1);
  EXPECT_EQ(c.extra_cycles_, 23u);
  EXPECT_EQ(c.prefetch_penalty_, 1);
  EXPECT_EQ(c.CS, 0x0A00);
  EXPECT_EQ(c.IP, 0x0042);
  EXPECT_EQ(c.TF | c.IF, 0);
  EXPECT_EQ(c.SP, 0x1000 - 6) << "no error code in real mode";
  EXPECT_EQ(m.Stack(0), 0x0010);
  EXPECT_EQ(m.Stack(1), 0x1234);
  EXPECT_EQ(m.Stack(2), 0x0302) << "TF and IF as they were";

  // The current-context raise with PE clear delivers without a record or a cost.
  c.extra_cycles_ = 0;
  c.prefetch_penalty_ = 0;
  c.RaiseProtectedFaultFromCurrentContext(13, 0, true);
  EXPECT_EQ(c.state_.exception_count, 1u);
  EXPECT_EQ(c.extra_cycles_, 0u);
  EXPECT_EQ(c.prefetch_penalty_, 0);
  EXPECT_EQ(m.Stack(0), 0x0042);
}

// The real-mode interrupt table is where IDTR says: an entry beyond its limit raises interrupt
// 8 (with the interrupted instruction's return address), and that beyond it too shuts down.
struct RealModeTableCase {
  const char* name;
  uint32_t base;
  uint16_t limit;
  uint8_t vector;
  uint16_t handler_cs;  // 0: shutdown
};

const RealModeTableCase kRealModeTableCases[] = {
    {"ResetTable", 0, 0x03FF, 0x21, 0x0021},
    {"MovedTable", 0x8000, 0x03FF, 0x21, 0x0821},
    {"EntryEndingAtTheLimit", 0x8000, 0x21 * 4 + 3, 0x21, 0x0821},
    {"EntryOneByteBeyondTheLimitIsInterrupt8", 0x8000, 0x21 * 4 + 2, 0x21, 0x0808},
    {"Interrupt8BeyondTooShutsDown", 0x8000, 0x0022, 0x21, 0},
    {"LimitZeroShutsDown", 0, 0, 0x03, 0},
};

class RealModeTable : public ::testing::TestWithParam<RealModeTableCase> {};

TEST_P(RealModeTable, IntFindsItsEntryThroughIdtr) {
  const RealModeTableCase& t = GetParam();
  BareCpu m;
  CPU286& c = m.cpu();
  bool shut_down = false;
  c.SetShutdownHook(
      [](CPU286*, void* ctx) {
        *static_cast<bool*>(ctx) = true;
        return true;
      },
      &shut_down);
  for (unsigned v = 0; v < 256; ++v) {  // both tables: handler v at (base / 16 + v):0010
    for (const uint32_t base : {0u, 0x8000u}) {
      const uint16_t seg = static_cast<uint16_t>(base / 16 + v);
      m.Poke(base + 4 * v, {0x10, 0x00, static_cast<uint8_t>(seg), static_cast<uint8_t>(seg >> 8)});
    }
  }
  c.idtr_ = {t.base, t.limit};
  m.Poke(m.Linear(c.CS, c.IP), {0xCD, t.vector});
  c.Step();
  if (t.handler_cs == 0) {
    EXPECT_TRUE(shut_down);
    EXPECT_EQ(c.state_.exception_shutdown, 1);
    return;
  }
  EXPECT_FALSE(shut_down);
  EXPECT_EQ(c.CS, t.handler_cs);
  EXPECT_EQ(c.IP, 0x0010);
  EXPECT_EQ(m.Stack(0), 2) << "returns after the INT";
}

INSTANTIATE_TEST_SUITE_P(Rows, RealModeTable, ::testing::ValuesIn(kRealModeTableCases),
                         [](const ::testing::TestParamInfo<RealModeTableCase>& i) { return std::string(i.param.name); });

// LIDT in real mode moves the table that exceptions use too.
TEST(RealModeTableLoad, LidtMovesTheTableOfExceptions) {
  BareCpu m;
  CPU286& c = m.cpu();
  m.Poke(0x9000 + 0 * 4, {0x34, 0x12, 0x00, 0x09});  // divide error at 0900:1234
  m.Poke(0x0400, {0xFF, 0x03, 0x00, 0x90, 0x00});     // limit 3FFh, base 9000h
  // lidt [0400h] ; div bl (BL = 0)
  m.Poke(m.Linear(c.CS, c.IP), {0x0F, 0x01, 0x1E, 0x00, 0x04, 0xF6, 0xF3});
  c.DS = 0;
  c.BX = 0;
  c.Step();
  EXPECT_EQ(c.idtr_.base, 0x9000u);
  c.Step();
  EXPECT_EQ(c.CS, 0x0900);
  EXPECT_EQ(c.IP, 0x1234);
}

// Protected mode with descriptor caches set by hand: CS base 10000h limit FFFFh, DS base 30000h,
// SS base 20000h. The IDT delivery belongs to the protected-mode layer; what is checked here
// is the fault found, its record, and that the instruction changed nothing.
class ProtectedAccess : public ::testing::Test {
 protected:
  ProtectedAccess() {
    CPU286& c = m_.cpu();
    // No IDT: each fault escalates to shutdown; the hook keeps the state the fault left (CS:IP
    // rolled back) instead of the halt fallback, so that the next instruction runs.
    c.SetShutdownHook([](CPU286*, void*) { return true; }, nullptr);
    c.msw_ = 0xFFF1;
    c.CS = 0x0008;
    c.cs_cache_ = {0x10000, 0xFFFF, 0x9B, 1};
    c.cs_base_ = 0x10000;
    c.SS = 0x0010;
    c.ss_cache_ = {0x20000, 0xFFFF, 0x93, 1};
    c.DS = 0x0018;
    c.ds_cache_ = {0x30000, 0x0FFF, 0x93, 1};
    c.ES = 0x0020;
    c.es_cache_ = {0x40000, 0xFFFF, 0x93, 1};
  }
  // Runs `code` at 0008:0000; returns whether it faulted (and checks the record if so).
  bool Faults(const std::vector<uint8_t>& code, uint8_t vector = 13, uint16_t error = 0) {
    CPU286& c = m_.cpu();
    c.IP = 0;
    c.state_.exception_count = 0;
    Load(m_, code);
    c.Step();
    if (c.state_.exception_count == 0) return false;
    EXPECT_EQ(c.state_.exception_vector, vector);
    EXPECT_EQ(c.state_.exception_error_code, error);
    EXPECT_EQ(c.state_.exception_ip, 0);
    EXPECT_EQ(c.IP, 0) << "rolled back to the instruction";
    return true;
  }
  BareCpu m_;
};

TEST_F(ProtectedAccess, ExpandUpLimitAppliesToTheLastByte) {
  CPU286& c = m_.cpu();
  c.BX = 0x0FFF;
  EXPECT_FALSE(Faults({0x8A, 0x07}));  // byte at 0FFFh
  EXPECT_TRUE(Faults({0x8B, 0x07}));   // word at 0FFFh
  c.BX = 0x0FFE;
  EXPECT_FALSE(Faults({0x8B, 0x07}));
  c.ds_cache_.limit = 0xFFFF;
  c.BX = 0xFFFF;
  c.AX = 0x1111;
  c.CF = c.ZF = 0;
  EXPECT_TRUE(Faults({0x01, 0x07})) << "a word at FFFFh faults even with limit FFFFh";
  EXPECT_EQ(c.CF | c.ZF, 0) << "flags unchanged";
  EXPECT_EQ(m_.Peek(0x3FFFF), 0);
}

TEST_F(ProtectedAccess, CliAndStiAboveIoplFault) {
  CPU286& c = m_.cpu();
  c.CS = 0x000B;  // CPL 3
  c.cs_cache_.access = 0xFB;
  c.SS = 0x0013;
  c.ss_cache_.access = 0xF3;
  for (uint8_t iopl = 0; iopl < 4; ++iopl) {
    c.IOPL = iopl;
    c.IF = 1;
    EXPECT_EQ(Faults({0xFA}), iopl < 3) << "CLI at IOPL " << int{iopl};
    EXPECT_EQ(c.IF, iopl < 3 ? 1 : 0);
    c.IF = 0;
    EXPECT_EQ(Faults({0xFB}), iopl < 3) << "STI at IOPL " << int{iopl};
    EXPECT_EQ(c.IF, iopl < 3 ? 0 : 1);
  }
}

TEST_F(ProtectedAccess, ExpandDownSegmentsAcceptOnlyOffsetsAboveTheLimit) {
  CPU286& c = m_.cpu();
  c.ds_cache_ = {0x30000, 0x0FFF, 0x97, 1};  // expand-down, writable
  c.BX = 0x0FFF;
  EXPECT_TRUE(Faults({0x8A, 0x07}));
  c.BX = 0x1000;
  EXPECT_FALSE(Faults({0x8A, 0x07}));
  c.BX = 0xFFFE;
  EXPECT_FALSE(Faults({0x8B, 0x07}));
  c.BX = 0xFFFF;
  EXPECT_TRUE(Faults({0x8B, 0x07}));
}

TEST_F(ProtectedAccess, StackOperandsFaultWithSsAndNullSelectorsWithGp) {
  CPU286& c = m_.cpu();
  c.ss_cache_.limit = 0x00FF;
  c.BP = 0x1000;  // beyond both the SS limit and the DS limit
  EXPECT_TRUE(Faults({0x8B, 0x46, 0x00}, 12)) << "BP-based: #SS";
  EXPECT_TRUE(Faults({0x3E, 0x8B, 0x46, 0x00}, 13)) << "DS prefix wins over the BP default";
  c.DS = 0x0003;  // a null selector loaded into DS keeps a valid cache
  c.BX = 0;
  EXPECT_TRUE(Faults({0x8B, 0x07}));
  EXPECT_FALSE(Faults({0x8B, 0xC3})) << "a register operand does not touch DS";
  EXPECT_TRUE(Faults({0xA1, 0x00, 0x00})) << "nor does the direct offset escape the test";
}

TEST_F(ProtectedAccess, SegmentTypesRefuseWritesToCodeAndReadOnlyData) {
  CPU286& c = m_.cpu();
  c.BX = 0x0010;
  c.ds_cache_ = {0x30000, 0xFFFF, 0x91, 1};  // read-only data
  EXPECT_FALSE(Faults({0x8B, 0x07}));
  EXPECT_TRUE(Faults({0x89, 0x07}));
  EXPECT_TRUE(Faults({0x2E, 0x89, 0x07})) << "through CS: code is never writable";
  c.cs_cache_.access = 0x99;  // execute-only
  EXPECT_TRUE(Faults({0x2E, 0x8B, 0x07}));
}

TEST_F(ProtectedAccess, StackWordsAndCodeBytesAreCheckedAgainstTheirLimits) {
  CPU286& c = m_.cpu();
  // A stack word that fails carries the SS selector as its error code.
  c.SP = 0x0001;  // the new offset FFFFh never fits
  EXPECT_TRUE(Faults({0x50}, 12, 0x0010));
  EXPECT_EQ(c.SP, 1);
  c.ss_cache_ = {0x20000, 0x0FFF, 0x97, 1};  // expand-down
  c.SP = 0x1002;
  EXPECT_FALSE(Faults({0x50}, 12, 0x0010));
  c.SP = 0x1001;
  EXPECT_TRUE(Faults({0x50}, 12, 0x0010));
  // A ModRM displacement past the CS limit faults before the operand is read.
  c.cs_cache_.limit = 0x0002;
  EXPECT_TRUE(Faults({0x8B, 0x87, 0x00, 0x00}));
  // A prefix at the limit with its opcode beyond: #GP before anything runs.
  c.cs_cache_.limit = 0x0FFF;
  c.IP = 0x0FFF;
  Load(m_, {0x26, 0x90}, 0x0FFF);
  c.state_.exception_count = 0;
  const uint64_t count = c.state_.instruction_count;
  EXPECT_EQ(m_.StepClocks(), 1u);
  EXPECT_EQ(c.state_.exception_vector, 13);
  EXPECT_EQ(c.state_.exception_ip, 0x0FFF);
  EXPECT_EQ(c.state_.instruction_count, count + 1);
  EXPECT_EQ(c.state_.insn_ip, 0x0FFF);
}

// An instruction whose bytes run past the CS limit faults #GP(0) at the fetch that crosses it,
// undone; what the instruction meets before that fetch comes first: a memory operand's #SS, an
// invalid form's #UD, a refused I/O privilege.
TEST_F(ProtectedAccess, AnInstructionCrossingTheCsLimitFaultsAtTheFetchThatCrossesIt) {
  struct Case {
    const char* name;
    std::vector<uint8_t> code;
    uint16_t cs_limit;
    uint8_t vector;
    bool runs_within = true;  // runs without a fault once the limit covers it
  };
  const Case cases[] = {
      {"MOV AX, imm16: the immediate's high byte", {0xB8, 0x34, 0x12}, 0x0001, 13},
      {"ADD word [BX], imm16", {0x81, 0x07, 0x34, 0x12}, 0x0002, 13},
      {"ADD word [BP+0], imm16 beyond SS: the operand first", {0x81, 0x46, 0x00, 0x34, 0x12}, 0x0003, 12, false},
      {"TEST byte [BX], imm8", {0xF6, 0x07, 0x55}, 0x0001, 13},
      {"MOV word [BX], imm16", {0xC7, 0x07, 0x34, 0x12}, 0x0002, 13},
      {"C6 /1 is invalid before its immediate", {0xC6, 0xC8, 0x12}, 0x0001, 6, false},
      {"JZ rel8, taken", {0x74, 0x00}, 0x0000, 13},
      {"JZ rel16 (0F 84)", {0x0F, 0x84, 0x00, 0x00}, 0x0002, 13},
      {"PUSH imm16", {0x68, 0x34, 0x12}, 0x0001, 13},
      {"ENTER: the level byte", {0xC8, 0x04, 0x00, 0x00}, 0x0002, 13},
      {"SHL word [BX], imm8 (the shift group)", {0xC1, 0x27, 0x01}, 0x0001, 13},
      {"IMUL AX, [BX], imm16", {0x69, 0x07, 0x34, 0x12}, 0x0002, 13},
      {"IN AL, imm8", {0xE4, 0x60}, 0x0000, 13},
      {"INT imm8", {0xCD, 0x21}, 0x0000, 13, false},
      {"JMP far ptr16:16: the selector", {0xEA, 0x00, 0x00, 0x08, 0x00}, 0x0003, 13, false},
  };
  CPU286& c = m_.cpu();
  for (const Case& k : cases) {
    c.cs_cache_.limit = k.cs_limit;
    c.ss_cache_.limit = 0x00FF;
    c.AX = 0x1111;
    c.BX = 0x0010;
    c.BP = 0x0100;  // beyond the SS limit
    c.SP = 0x0080;
    c.ZF = 1;
    c.CF = 0;
    m_.Poke(0x30010, {0xAA, 0xBB});
    if (k.vector == 6) {
      // #UD, whose delivery the fixture's empty IDT turns into another fault.
      const uint64_t ud = c.state_.ud_count;
      c.IP = 0;
      Load(m_, k.code);
      c.Step();
      EXPECT_EQ(c.state_.ud_count, ud + 1) << k.name;
      EXPECT_EQ(c.IP, 0) << k.name;
    } else {
      EXPECT_TRUE(Faults(k.code, k.vector)) << k.name;
    }
    EXPECT_EQ(c.AX, 0x1111) << k.name;
    EXPECT_EQ(c.BP, 0x0100) << k.name;
    EXPECT_EQ(c.CF, 0) << k.name;
    EXPECT_EQ(m_.PeekWord(0x30010), 0xBBAA) << k.name;
    // The fixture's faults end in a shutdown whose hook continues: nothing was pushed.
    EXPECT_EQ(c.SP, 0x0080) << k.name;
    // With the limit covering it (and the next byte) the instruction runs.
    c.cs_cache_.limit = static_cast<uint16_t>(k.code.size());
    if (k.runs_within) {
      EXPECT_FALSE(Faults(k.code)) << k.name;
    }
  }
}

TEST(FastPath, AccessesOutsidePlainRamTakeTheBus) {
  static std::vector<uint32_t> writes;
  writes.clear();
  BareCpu m;
  CPU286& c = m.cpu();
  m.bus().RegisterMMIO(0x30100, 0x301FF, [](uint32_t, void*) -> uint8_t { return 0x5A; },
                       [](uint32_t a, uint8_t, void*) { writes.push_back(a); }, nullptr);
  c.BX = 0x0100;
  c.AX = 0x1234;
  Load(m, {0x89, 0x07, 0x8A, 0x0F});  // MOV [BX],AX; MOV CL,[BX]
  c.Step();
  c.Step();
  EXPECT_EQ(writes, (std::vector<uint32_t>{0x30100, 0x30101}));
  EXPECT_EQ(c.CX & 0xFF, 0x5A);
  EXPECT_EQ(c.state_.instruction_count, 2u);
  EXPECT_EQ(c.state_.cycle_count, 3u + 5u);
}

TEST(FastPath, OperandsAbove1MiBWrapWithA20OffAndNotWithItOn) {
  // DS = SS = FFFFh: [0010h] is linear 100000h, physical 0 while A20 is off.
  for (const bool a20 : {false, true}) {
    for (const bool batch : {false, true}) {
      BareCpu m;
      CPU286& c = m.cpu();
      m.bus().SetA20(a20);
      c.DS = 0xFFFF;
      c.SS = 0xFFFF;
      c.SP = 0x0012;
      c.AX = 0xBEEF;
      Load(m, {0xA3, 0x10, 0x00, 0x50, 0x8B, 0x1E, 0x10, 0x00});  // MOV [0010h],AX; PUSH AX; MOV BX,[0010h]
      m.Poke(0x000000, {0x00, 0x00});
      m.Poke(0x100000, {0x00, 0x00});
      EXPECT_EQ(m.Run(3, batch), 3u);
      const uint32_t at = a20 ? 0x100000 : 0x000000;
      EXPECT_EQ(m.PeekWord(at), 0xBEEF) << "a20 " << a20 << " batch " << batch;
      EXPECT_EQ(m.PeekWord(at ^ 0x100000), 0x0000) << "a20 " << a20 << " batch " << batch;
      EXPECT_EQ(c.BX, 0xBEEF);
      EXPECT_EQ(c.SP, 0x0010);
      EXPECT_EQ(c.state_.instruction_count, 3u);
    }
  }
}

// A segment override runs on the fast path (Step and the batch) when a memory-operand opcode
// follows it; everything else behind one goes to the general path. All three must agree, on
// these, on the far pointers through memory (whose displacement the length leaves out) and on
// PUSHA and POPA next to the ends of the stack segment (the fast path must leave a wrap to the
// general path, which faults at the word that would wrap).
TEST(FastPath, EdgeFormsMatchTheGeneralPath) {
  struct Case {
    const char* name;
    std::vector<uint8_t> code;
    uint16_t sp = 0x1000;
  };
  const Case cases[] = {
      {"ES: MOV [BX],AX", {0x26, 0x89, 0x07}},
      {"CS: MOV AX,[BX+SI+2]", {0x2E, 0x8B, 0x40, 0x02}},
      {"SS: ADD [BX],CL", {0x36, 0x00, 0x0F}},
      {"DS: MOV AX,[BP+2]", {0x3E, 0x8B, 0x46, 0x02}},
      {"ES: MOV AL,[moffs]", {0x26, 0xA0, 0x00, 0x01}},
      {"ES: MOV [moffs],AX", {0x26, 0xA3, 0x00, 0x01}},
      {"ES: XLAT", {0x26, 0xD7}},
      {"CS: INC word [DI]", {0x2E, 0xFF, 0x05}},
      {"ES: PUSH word [BX]", {0x26, 0xFF, 0x37}},
      {"ES: CALL [BX]", {0x26, 0xFF, 0x17}},
      {"ES: CALL FAR [BX]", {0x26, 0xFF, 0x1F}},
      {"CS: JMP FAR [BX+2]", {0x2E, 0xFF, 0x6F, 0x02}},
      {"CALL FAR [BX+SI+2]", {0xFF, 0x58, 0x02}},
      {"JMP FAR [0100h]", {0xFF, 0x2E, 0x00, 0x01}},
      {"PUSHA, SP 3", {0x60}, 0x0003},
      {"PUSHA, SP 10h", {0x60}, 0x0010},
      {"POPA, SP FFF0h", {0x61}, 0xFFF0},
      {"POPA, SP FFF2h", {0x61}, 0xFFF2},
      {"ES: MOV DS,[BX]", {0x26, 0x8E, 0x1F}},
      {"ES: LES AX,[BX]", {0x26, 0xC4, 0x07}},
      {"ES: MUL word [BX]", {0x26, 0xF7, 0x27}},
      {"SS: MOV AX,BX", {0x36, 0x89, 0xD8}},
      {"ES: NOP", {0x26, 0x90}},
      {"ES: MOVSB", {0x26, 0xA4}},
      {"ES: CS: MOV AX,[BX]", {0x26, 0x2E, 0x8B, 0x07}},
      {"ES: MOV AX,[FFFFh]", {0x26, 0xA1, 0xFF, 0xFF}},
  };
  enum Path { kStep, kBatch, kGeneral };
  for (const Case& k : cases) {
    for (const bool after_transfer : {false, true}) {
      std::vector<uint8_t> memory[3];
      std::vector<uint64_t> state[3];
      for (const Path path : {kStep, kBatch, kGeneral}) {
        SCOPED_TRACE(std::string(k.name) + " path " + std::to_string(path) + (after_transfer ? " after a transfer" : ""));
        BareCpu m;
        CPU286& c = m.cpu();
        SetUpRegisters(m);
        for (const uint16_t seg : {0x1000, 0x2000, 0x3000, 0x4000}) {
          const uint8_t tag = static_cast<uint8_t>(seg >> 8);
          for (const uint16_t off : {0x0100, 0x0104, 0x0106, 0x0F02})
            m.Poke(BareCpu::Linear(seg, off), {static_cast<uint8_t>(tag + off), tag, 0x34, tag});
        }
        m.SetVector(13, 0x5000, 0x0000);
        Load(m, k.code);
        c.SP = k.sp;
        c.prefetch_penalty_ = after_transfer;
        if (path == kGeneral) {
          c.IF = 0;
          c.InjectInterrupt(0x40);  // never taken with IF clear, but it sends Step to the general path
        }
        EXPECT_EQ(m.Run(1, path == kBatch), 1u);
        c.IF = 1;
        memory[path].assign(PhysicalMemory::data_, PhysicalMemory::data_ + 0x110000);
        state[path] = {c.AX, c.BX, c.CX, c.DX, c.SP, c.BP, c.SI, c.DI, c.CS, c.DS, c.ES, c.SS, c.IP,
                       c.PackFlags(), c.state_.instruction_count, c.state_.cycle_count, c.state_.insn_cs,
                       c.state_.insn_ip, c.state_.insn_opcode, c.insn_length_, c.prefetch_penalty_};
      }
      SCOPED_TRACE(std::string(k.name) + (after_transfer ? " after a transfer" : ""));
      EXPECT_EQ(state[kStep], state[kGeneral]);
      EXPECT_EQ(state[kBatch], state[kGeneral]);
      EXPECT_TRUE(memory[kStep] == memory[kGeneral]);
      EXPECT_TRUE(memory[kBatch] == memory[kGeneral]);
    }
  }
}

TEST(FastPath, CodeRunningIntoTheSegmentEndWrapsIp) {
  BareCpu m;
  CPU286& c = m.cpu();
  c.IP = 0xFFFF;
  m.Poke(BareCpu::Linear(kCode, 0xFFFF), {0xB8});  // MOV AX,imm16 with its immediate at 0000h
  m.Poke(BareCpu::Linear(kCode, 0x0000), {0x34, 0x12});
  c.Step();
  EXPECT_EQ(c.AX, 0x1234);
  EXPECT_EQ(c.IP, 0x0002);
}

TEST(FastPath, ARepMarkerIsClearedByTheNextInstruction) {
  BareCpu m;
  CPU286& c = m.cpu();
  c.rep_resume_ = {1, kCode, 0x0001, 0xA4, 1};
  Load(m, {0x90});
  c.Step();
  EXPECT_EQ(c.rep_resume_.active, 0);
}


TEST(SystemInstructions, TableRegistersAndTheMswInRealMode) {
  BareCpu m;
  CPU286& c = m.cpu();
  c.gdtr_ = {0x123456, 0x00FF};
  c.BX = 0x0200;
  Load(m, {0x0F, 0x01, 0x07,        // SGDT [BX]
           0x0F, 0x01, 0x5F, 0x10,  // LIDT [BX+10h]
           0x0F, 0x01, 0xE0,        // SMSW AX
           0x0F, 0x01, 0xF1,        // LMSW CX
           0x0F, 0x06,              // CLTS
           0x0F, 0x20, 0xC0});      // MOV AX,MSW
  m.Poke(BareCpu::Linear(0x3000, 0x0210), {0x34, 0x12, 0xBC, 0x9A, 0x78, 0x00});
  EXPECT_EQ(m.StepClocks(), 1u);
  const uint8_t image[] = {0xFF, 0x00, 0x56, 0x34, 0x12, 0xFF};
  for (unsigned i = 0; i < 6; ++i) EXPECT_EQ(m.Peek(BareCpu::Linear(0x3000, 0x0200 + i)), image[i]) << i;
  c.Step();
  EXPECT_EQ(c.idtr_.limit, 0x1234);
  EXPECT_EQ(c.idtr_.base, 0x789ABCu);
  c.Step();
  EXPECT_EQ(c.AX, 0xFFF0);
  c.CX = 0x000F;  // MP, EM, TS and PE
  c.Step();
  EXPECT_EQ(c.msw_, 0xFFFF);
  c.Step();
  EXPECT_EQ(c.msw_, 0xFFF7) << "CLTS clears TS";
  c.msw_ = 0xFFF9;  // LMSW never clears PE; check the MSW read with PE set by hand instead
  c.Step();
  EXPECT_EQ(c.AX, 0xFFF9);
}

TEST(SystemInstructions, DescriptorInstructionsAreInvalidInRealMode) {
  for (const std::vector<uint8_t>& code :
       {std::vector<uint8_t>{0x0F, 0x00, 0xC0}, {0x0F, 0x02, 0xC0}, {0x0F, 0x03, 0xC0}, {0x63, 0xC0}}) {
    BareCpu m;
    Load(m, code);
    m.cpu().Step();
    EXPECT_EQ(m.cpu().state_.ud_count, 1u) << int(code[0]) << " " << int(code[1]);
  }
}

}  // namespace
}  // namespace pellorn::core
