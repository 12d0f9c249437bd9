// The step's general path: interrupt acceptance, the prefix loop, the 256-way opcode dispatch
// through a table, the protection checks and faults, and the exit with the single-step trap.
// Everything the fast path does not take runs here; the group handlers are called from here.
#include <algorithm>
#include <array>
#include <utility>

#include "core/cpu286.h"
#include "core/cpu286_exceptions.h"
#include "core/cpu286_step_access.h"
#include "core/cpu286_step_paths.h"

namespace pellorn::core {

namespace exec {
namespace {

// Length of the instruction whose opcode is code[at - 1], after `prefixes` prefix bytes. Used
// only when enough prefixes are stacked that the 80286's 10-byte limit can be exceeded.
unsigned DecodedLength(const uint8_t* code, unsigned at, uint8_t op, unsigned prefixes) {
  if (kPrefixKind[op] != 0) return prefixes + 1;  // more prefixes than the loop consumed
  unsigned n = prefixes + 1;
  unsigned shape = kOpcodeShape[op];
  unsigned extra = 0;
  if (op == 0x0F) {
    const uint8_t op2 = code[at++];
    n += 1;
    shape = (op2 <= 0x03 || op2 == 0x20 || op2 == 0x22) ? 1 : (op2 >= 0x80 && op2 <= 0x8F) ? 0x20 : 0;
  }
  if (shape & 1) {
    const ModRM m = access::Decode(code[at]);
    n += 1 + access::DisplacementSize(m);
    if ((op == 0xF6 || op == 0xF7) && m.reg < 2) extra = op == 0xF6 ? 1 : 2;
  }
  return n + (shape >> 4) + extra;
}

// Interrupt acceptance and the halted state at the start of a step (rare: shadow, queued
// vector or HLT). Returns true when the step is over.
bool AcceptInterruptOrIdle(CPU286& c, uint8_t entry_shadow) {
  if (entry_shadow != 0) {
    c.irq_shadow_ = static_cast<uint8_t>(entry_shadow - 1);
  } else if (c.IF && c.has_pending_vector_) {
    c.halted_ = 0;
    c.insn_length_ = 0;
    const uint8_t vector = c.pending_vectors_.front();
    c.pending_vectors_.pop_front();
    c.has_pending_vector_ = !c.pending_vectors_.empty();
    c.state_.cycle_count += c.HandleExternalInterrupt(vector);
    c.extra_cycles_ = 0;  // a fault raised by the delivery is paid by its fixed result
    return true;
  }
  if (c.halted_) {
    c.insn_length_ = 0;
    c.state_.cycle_count += 1;
    return true;
  }
  return false;
}

// Interrupt 1 after an instruction that began with TF set. The vector-table path serves real
// mode and a protected-mode IDT too small to hold entry 1; it has no checks and adds no clocks.
[[gnu::cold]] void DeliverSingleStepTrap(CPU286& c) {
  if ((c.msw_ & 1) == 0 || c.idtr_.limit < 15) {
    access::DeliverThroughVectorTable(c, 1, c.CS, c.IP);
    return;
  }
  // Through IDT entry 1: interrupt, trap or task gate; a refused check means no trap.
  pm::DeliverSingleStepTrapProtected(c);
}

// Fills `buf` with the code bytes at cs_base + ip, ip + 1, ... through the bus, IP wrapping at
// 16 bits: the path for code that is not plain RAM or that runs into the end of the segment.
void FetchCodeWindowSlow(const CPU286& c, uint32_t cs_base, uint16_t ip, uint8_t* buf) {
  for (unsigned i = 0; i < kCodeWindow; ++i) buf[i] = c.bus_->Read8(cs_base + static_cast<uint16_t>(ip + i));
}

// ----------------------------------------------------------------------------- general path

using GeneralHandler = Flow (*)(StepExec<false>&, CPU286::StepFrame&);

template <unsigned kOp>
Flow GeneralOp(StepExec<false>& x, CPU286::StepFrame& f) {
  return Execute<kOp, false>(x, f);
}

template <size_t... I>
constexpr std::array<GeneralHandler, 256> MakeGeneralTable(std::index_sequence<I...>) {
  return {{&GeneralOp<I>...}};
}
constexpr std::array<GeneralHandler, 256> kGeneralTable = MakeGeneralTable(std::make_index_sequence<256>{});

}  // namespace

void GeneralStep(CPU286& c) {
  if (c.bus_ == nullptr) [[unlikely]] PanicCpu286StepNullBus();
  const uint8_t entry_shadow = c.irq_shadow_;
  c.insn_length_ = 0;
  c.ea_memo_.valid = 0;
  if ((entry_shadow | c.halted_ | static_cast<uint8_t>(c.has_pending_vector_)) != 0) {
    if (AcceptInterruptOrIdle(c, entry_shadow)) return;
  }
  const uint8_t entry_tf = c.TF;
  const uint8_t entry_prefetch = c.prefetch_penalty_;
  c.prefetch_penalty_ = 0;

  const Bus& bus = *c.bus_;
  const uint32_t mask = bus.address_mask_;
  const uint32_t limit = bus.plain_ram_end_;
  const bool pe = c.msw_ & 1;
  StepExec<false> x{c,    nullptr, PhysicalMemory::data_, mask, limit, c.CS, c.IP, 1, 0, 0,
                    -1,   0,       0,                     pe,   static_cast<uint8_t>(pe ? c.CurrentCpl() : 0),
                    entry_prefetch};
  uint8_t window[kCodeWindow];
  const uint32_t a = (c.cs_base_ + x.start_ip) & mask;
  if (x.start_ip <= 0x10000 - kCodeWindow && a + kCodeWindow <= x.ram_limit) {
    x.pc = x.ram + a;
  } else {
    FetchCodeWindowSlow(c, c.cs_base_, x.start_ip, window);
    x.pc = window;
  }

  uint8_t op = x.pc[0];
  bool limit_fault = pe && x.start_ip > c.cs_cache_.limit;
  unsigned prefixes = 0;
  while (kPrefixKind[op] != 0) {
    const uint8_t kind = kPrefixKind[op];
    if (kind <= 4) x.segment = static_cast<int8_t>(kind - 1);
    else if (kind == 5) x.rep = 1;
    else if (kind == 6) x.rep = 2;
    if (++prefixes > 10) break;  // already past the 10-byte limit; stop reading
    if (pe && x.Ip() > c.cs_cache_.limit) limit_fault = true;
    op = x.pc[x.k++];
  }
  x.opcode = op;
  CPU286::StepFrame f;  // the frame an opcode group's own handler receives (StepExec::Group)
  f.resumed = false;
  f.no_trap = false;
  if (c.rep_resume_.active) {
    f.resumed = c.rep_resume_.cs == x.cs && c.rep_resume_.ip == x.start_ip && c.rep_resume_.opcode == op &&
                c.rep_resume_.rep == x.rep;
    c.rep_resume_.active = 0;
  }
  c.state_.instruction_count += 1;
  RecordInstruction(c, x.cs, x.start_ip, op);

  if (limit_fault) {
    // A prefix or opcode byte beyond the CS limit: #GP(0) before anything runs; no trap and no
    // prefetch charge.
    c.insn_length_ = x.Length();
    c.RaiseGeneralProtectionStep(0, x.cs, x.start_ip, op);
    c.state_.cycle_count += std::max<uint64_t>(c.extra_cycles_, 1);
    c.extra_cycles_ = 0;
    return;
  }

  // The 80286 refuses an instruction longer than 10 bytes with #GP(0) before executing it;
  // only stacked prefixes can make one that long.
  if (prefixes >= 5 && DecodedLength(x.pc, x.k, op, prefixes) > 10) {
    x.GeneralProtection();
    goto member_exit;
  }
  // Protected mode: the fetches test the CS limit only when the code window runs past it.
  x.code_limit = pe & (static_cast<uint32_t>(x.start_ip) + (kCodeWindow - 1) > c.cs_cache_.limit);
  // kGroup: a handler of its own ran; kBail: a fault was delivered (the general path never
  // bails otherwise).
  if (kGeneralTable[op](x, f) != Flow::kNext) goto member_exit;
  // The instruction ran in the exec record: IP, its length and the prefetch flag go back.
  c.IP = x.Ip();
  c.insn_length_ = x.Length();
  if (x.transfer) c.prefetch_penalty_ = 1;
  if (entry_tf && entry_shadow == 0) DeliverSingleStepTrap(c);
  c.state_.cycle_count += x.clk + 1 + (entry_prefetch ? x.Length() : 0);
  return;

member_exit:
  // A handler of its own or a fault finished the instruction on the CPU's fields.
  if (entry_tf && entry_shadow == 0 && !f.no_trap) DeliverSingleStepTrap(c);
  c.state_.cycle_count +=
      x.clk + std::max<uint64_t>(c.extra_cycles_, 1) + (entry_prefetch ? c.insn_length_ : 0);
  c.extra_cycles_ = 0;
}

// ----------------------------------------------------------------------------- out-of-line parts

void RaiseInvalidOpcodeAt(CPU286& c, FaultSite s, uint8_t op2) {
  c.insn_length_ = s.length;
  c.RaiseInvalidOpcodeStep(s.opcode, op2, s.cs, s.ip, s.opcode);
}

void RaiseGeneralProtectionAt(CPU286& c, FaultSite s) {
  c.insn_length_ = s.length;
  c.RaiseGeneralProtectionStep(0, s.cs, s.ip, s.opcode);
}

void RaiseStackWordFaultAt(CPU286& c, FaultSite s) {
  c.insn_length_ = s.length;
  access::RaiseStackWordFault(c, s.cs, s.ip, s.opcode);
}

bool DataAccessRefused(CPU286& c, FaultSite s, int segment, uint16_t offset, unsigned size, Access kind) {
  c.insn_length_ = s.length;
  return access::DataAccessFaultRaised(c, segment, offset, size, kind, s.cs, s.ip, s.opcode);
}

void CallGroup(CPU286& c, CPU286::StepFrame& f, Group g, const ModRM& m) {
  switch (g) {
    case Group::kShift: c.ExecShiftGroupStep(f); break;
    case Group::kDecimal: c.ExecDecimalAdjustStep(f); break;
    case Group::kImulImmediate: c.ExecImulImmediateStep(f); break;
    case Group::kString: c.ExecStringStep(f); break;
    case Group::kPortIo: c.ExecPortIoStep(f); break;
    case Group::kSoftwareInterrupt: c.ExecSoftwareInterruptStep(f); break;
    case Group::kIret: c.ExecIretStep(f); break;
    case Group::kFarTransfer: c.ExecFarTransferStep(f); break;
    case Group::kEscape: c.ExecEscapeStep(f); break;
    case Group::kMulDiv: c.ExecMulDivStep(f, m); break;
    case Group::kFarIndirect: c.ExecFarIndirectStep(f, m); break;
    case Group::kLoadall: c.ExecLoadallStep(f); break;
  }
}

void RunGroupFast(CPU286& c, uint64_t site, uint32_t what, uint32_t modrm) {
  CPU286::StepFrame f;
  f.cs = static_cast<uint16_t>(site);
  f.ip = static_cast<uint16_t>(site >> 16);
  f.opcode = static_cast<uint8_t>(what);
  f.segment = -1;
  f.rep = static_cast<uint8_t>(what >> 24 & 3);
  f.pe = (what >> 27 & 1) != 0;
  f.cpl = f.pe ? c.CurrentCpl() : 0;
  f.resumed = (what >> 26 & 1) != 0;
  f.no_trap = false;
  const Group g = static_cast<Group>(what >> 8 & 0xFF);
  const uint8_t entry_prefetch = static_cast<uint8_t>(what >> 16 & 1);
  const ModRM m{static_cast<uint8_t>(modrm), static_cast<uint8_t>(modrm >> 8), static_cast<uint8_t>(modrm >> 16)};
  c.IP = static_cast<uint16_t>(site >> 32);
  c.insn_length_ = static_cast<uint16_t>(site >> 48);
  c.ea_memo_.valid = 0;
  // Handlers read the instruction record (the divide error reports insn_cs:insn_ip), so it is
  // written before they run.
  c.state_.instruction_count += 1;
  RecordInstruction(c, f.cs, f.ip, f.opcode);
  c.prefetch_penalty_ = 0;
  CallGroup(c, f, g, m);
  // TF was clear when the instruction began: no trap, whatever the handler did to TF.
  c.state_.cycle_count += std::max<uint64_t>(c.extra_cycles_, 1) + (entry_prefetch ? c.insn_length_ : 0);
  c.extra_cycles_ = 0;
}

}  // namespace exec

}  // namespace pellorn::core
