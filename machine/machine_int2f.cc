// INT 2Fh repairs. The DOS extender of Windows 3.0 installs a multiplex handler at 1335:0940h
// that forwards through the far pointer at its segment:3FEAh; when that pointer is dead (null,
// or pointing at zero bytes) or when a handler's pointer leads back to itself, the redirector
// (AH=11h) and DOSMGR (AX=1607h BX=0015h) calls would run into nothing or loop. Those calls are
// answered here, or passed on to the handler that owned the vector before the current one.
#include "machine/machine_int2f.h"

#include "machine/machine_impl.h"
#include "utils/utils.h"

namespace pellorn::machine {

namespace {

struct FarPtr {
  uint16_t offset = 0, segment = 0;
  bool operator==(const FarPtr&) const = default;
  bool IsNull() const { return offset == 0 && segment == 0; }
  uint32_t Linear() const { return (uint32_t{segment} << 4) + offset; }  // no 20-bit wrap
};

constexpr FarPtr kDosxHandler{0x0940, 0x1335};
constexpr uint32_t kChainPointerOffset = 0x3FEA;
constexpr uint16_t kRomSegment = 0xF000;

bool SelfChainRepairEnabled() {
  static const bool on = utils::environment_variable_flag_enabled("PELLORN_INT2F_REPAIR_SELFCHAIN");
  return on;
}

bool DeadDosxChainRepairAllEnabled() {
  static const bool on = utils::environment_variable_flag_enabled("PELLORN_INT2F_REPAIR_DEAD_DOSX_CHAIN");
  return on;
}

FarPtr ReadFarPtr(const core::PhysicalMemory& m, uint32_t address) {
  return {ReadPhysWord(m, address), ReadPhysWord(m, address + 2)};
}

// Eight bytes at p, all installed RAM and all zero.
bool PointsAtZeros(const core::PhysicalMemory& m, FarPtr p) {
  const uint64_t a = p.Linear();
  if (a + 8 > m.size_) return false;
  for (uint64_t i = 0; i < 8; ++i) {
    if (RawRead8(m, a + i) != 0) return false;
  }
  return true;
}

bool IsDead(const core::PhysicalMemory& m, FarPtr p) { return p.IsNull() || PointsAtZeros(m, p); }

// A handler worth passing a call to: non-null, its first bytes installed RAM, not all zero.
bool IsLive(const core::PhysicalMemory& m, FarPtr p) {
  return !p.IsNull() && uint64_t{p.Linear()} + 8 <= m.size_ && !PointsAtZeros(m, p);
}

// Enters the handler p as the CPU's own INT 2Fh would have: a frame for the return matching,
// then FLAGS, CS and IP on the stack, IF and TF clear. Real mode only; in protected mode the
// call is declined and goes through the IDT.
bool ChainTo(core::CPU286& cpu, core::Bus& bus, FarPtr p) {
  if ((cpu.msw_ & 1) != 0) return false;
  core::CPU286::SwIntFrame frame{};
  frame.vector = 0x2F;
  frame.caller_cs = cpu.state_.insn_cs;
  frame.caller_ip = cpu.state_.insn_ip;
  frame.resume_cs = cpu.CS;
  frame.resume_ip = cpu.IP;
  frame.target_cs = p.segment;
  frame.target_ip = p.offset;
  cpu.PushSwIntFrame(frame);
  const uint32_t stack = SegmentBase(cpu.SS, cpu.ss_cache_);
  for (const uint16_t word : {cpu.PackFlags(), cpu.CS, cpu.IP}) {
    cpu.SP = static_cast<uint16_t>(cpu.SP - 2);
    bus.Write16(stack + cpu.SP, word);
  }
  cpu.IF = 0;
  cpu.TF = 0;
  LoadRealModeSegment(cpu, cpu.CS, cpu.cs_cache_, p.segment, true);
  cpu.IP = p.offset;
  return true;
}

// The answer to a redirector call when no redirector is there: the installation check says
// "not installed"; any other AH=11h call fails with CF set, so DOS goes on by itself and never
// takes it for a request that was carried out.
void AnswerRedirectorAbsent(core::CPU286& cpu) {
  if (cpu.AX == 0x1100) {
    cpu.AX = 0x0000;
    cpu.BX = 0x0000;
    cpu.CF = 0;
  } else {
    cpu.AX = 0x0001;  // invalid function
    cpu.CF = 1;
  }
}

}  // namespace

bool Int2fService(core::CPU286& cpu, BiosIntContext& c) {
  const core::PhysicalMemory& m = *c.memory;
  const FarPtr v = ReadFarPtr(m, 0x00BC);
  const FarPtr chain = ReadFarPtr(m, (uint32_t{v.segment} << 4) + kChainPointerOffset);

  const FarPtr recorded{c.int2f_vector_offset, c.int2f_vector_segment};
  if (c.int2f_vector_recorded && v != recorded) {
    c.int2f_vector_changed = true;
    c.int2f_previous_offset = recorded.offset;
    c.int2f_previous_segment = recorded.segment;
  }
  c.int2f_vector_offset = v.offset;
  c.int2f_vector_segment = v.segment;
  c.int2f_vector_recorded = true;
  const FarPtr previous{c.int2f_previous_offset, c.int2f_previous_segment};

  const uint8_t ah = static_cast<uint8_t>(cpu.AX >> 8);
  const bool dosmgr_call = cpu.AX == 0x1607 && cpu.BX == 0x0015;
  if (ah == 0x11 || dosmgr_call) {
    // The earlier handler takes the call only when it is known, different and alive.
    const auto can_pass_to = [&](FarPtr self) {
      return c.int2f_vector_changed && previous != self && !previous.IsNull() && IsLive(m, previous);
    };
    if (v == kDosxHandler && IsDead(m, chain)) {
      const bool pass = cpu.AX == 0x1123 || dosmgr_call || cpu.AX == 0x1116 || DeadDosxChainRepairAllEnabled();
      if (pass && can_pass_to(kDosxHandler)) return ChainTo(cpu, *c.int10.bus, previous);
      if (dosmgr_call) {
        cpu.AX = 0x4001;
        cpu.CF = 0;
      } else {
        AnswerRedirectorAbsent(cpu);
      }
      return true;
    }
    if (chain == v) {
      if (SelfChainRepairEnabled() && can_pass_to(v)) return ChainTo(cpu, *c.int10.bus, previous);
      if (dosmgr_call) {
        cpu.AX = 0x0000;
        cpu.BX = 0x0000;
        cpu.CF = 0;
      } else {
        AnswerRedirectorAbsent(cpu);
      }
      return true;
    }
    return false;
  }
  // Windows' "get device entry point": no virtual devices while the ROM's stub owns INT 2Fh.
  if (cpu.AX == 0x1684 && ReadPhysWord(m, 0x00BE) == kRomSegment) {
    cpu.ES = 0x0000;
    cpu.es_cache_ = {0, 0xFFFF, 0x93, 1};
    cpu.DI = 0x0000;
    return true;
  }
  return false;
}

}  // namespace pellorn::machine
