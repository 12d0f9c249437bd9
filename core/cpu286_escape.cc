// The instructions around the absent numeric coprocessor (ESC D8-DF, WAIT), BOUND and ARPL, and
// the coprocessor-not-available interrupt (vector 7) with its own gate delivery, which drops
// the interrupt instead of faulting when the protected-mode route is unusable.
#include "core/cpu286.h"
#include "core/cpu286_handlers.h"

namespace pellorn::core {

namespace {

constexpr uint16_t kMswMp = 0x2;
constexpr uint16_t kMswEm = 0x4;
constexpr uint16_t kMswTs = 0x8;

// Six descriptor bytes read through the bus, or false when the CPU's lookup refuses the
// selector.
bool ReadNpxDescriptor(CPU286& cpu, uint16_t selector, uint32_t& linear, uint32_t& base, uint16_t& limit,
                       uint8_t& access) {
  if (!cpu.FindDescriptorSlot(selector, linear)) return false;
  const Bus& bus = *cpu.bus_;
  limit = static_cast<uint16_t>(bus.Read8(linear) | (bus.Read8(linear + 1) << 8));
  base = bus.Read8(linear + 2) | (bus.Read8(linear + 3) << 8) | (static_cast<uint32_t>(bus.Read8(linear + 4)) << 16);
  access = bus.Read8(linear + 5);
  return true;
}

bool RoomFor(uint16_t sp, uint16_t size, uint8_t access, uint16_t limit) {
  const uint32_t n = static_cast<uint16_t>(sp - size);
  if (n + size - 1 > 0xFFFF) return false;
  if ((access & 0x1C) == 0x14) return limit < n;
  return limit >= n + size - 1;
}

uint8_t SetAccessedBit(CPU286& cpu, uint32_t linear) {
  uint8_t access = cpu.bus_->Read8(linear + 5);
  if ((access & 0x11) == 0x10) {
    access |= 1;
    cpu.bus_->Write8(linear + 5, access);
  }
  return access;
}

void Push(CPU286& cpu, uint16_t value) {
  cpu.SP = static_cast<uint16_t>(cpu.SP - 2);
  cpu.bus_->Write16(detail::StackBase(cpu) + cpu.SP, value);
}

}  // namespace

void CPU286::RaiseNpxInterrupt7Step(uint16_t cs, uint16_t ip) {
  CS = cs;
  IP = ip;
  cs_base_ = cs_cache_.valid ? cs_cache_.base : static_cast<uint32_t>(cs) << 4;
  // Real mode, and an IDT too short to hold entry 7, use the vector table at physical 1Ch.
  if (!(msw_ & 1) || idtr_.limit < 0x3F) {
    detail::DeliverRealModeVector(*this, 7, cs, ip);
    return;
  }
  const uint8_t cpl = CurrentCpl();
  const Bus& bus = *bus_;
  const uint32_t gate = idtr_.base + 0x38;
  const uint16_t offset = static_cast<uint16_t>(bus.Read8(gate) | (bus.Read8(gate + 1) << 8));
  const uint16_t selector = static_cast<uint16_t>(bus.Read8(gate + 2) | (bus.Read8(gate + 3) << 8));
  const uint8_t gate_access = bus.Read8(gate + 5);
  if (!(gate_access & 0x80)) return;
  const uint8_t type = gate_access & 0x1F;
  if (type == 5) {
    // The outgoing task saves the CS:IP of the escape instruction; a refused switch drops it.
    TrySwitchTaskGateNoFault(selector, false, true);
    return;
  }
  if (type != 6 && type != 7) return;
  if (selector <= 3) return;
  uint32_t code_linear, code_base;
  uint16_t code_limit;
  uint8_t code_access;
  if (!ReadNpxDescriptor(*this, selector, code_linear, code_base, code_limit, code_access)) return;
  if ((code_access & 0x18) != 0x18 || !(code_access & 0x80) || code_limit < offset) return;
  const uint8_t dpl = (code_access >> 5) & 3;
  const bool conforming = code_access & 0x04;
  const bool inner = !conforming && dpl < cpl;
  const uint8_t new_cpl = conforming ? cpl : dpl;
  const uint16_t flags = PackFlags();
  if (!inner) {
    if (ss_cache_.valid && !RoomFor(SP, 6, ss_cache_.access, ss_cache_.limit)) return;
  } else {
    if (tss_cache_.base == 0) return;
    const uint16_t new_sp = bus.Read16(tss_cache_.base + 2 + 4 * dpl);
    const uint16_t new_ss = bus.Read16(tss_cache_.base + 4 + 4 * dpl);
    if (new_ss <= 3) return;
    uint32_t ss_linear, ss_base;
    uint16_t ss_limit;
    uint8_t ss_access;
    if (!ReadNpxDescriptor(*this, new_ss, ss_linear, ss_base, ss_limit, ss_access)) return;
    if ((new_ss & 3) != dpl || !(ss_access & 0x10) || (ss_access & 0x08) || !(ss_access & 0x02) ||
        ((ss_access >> 5) & 3) != dpl || !(ss_access & 0x80))
      return;
    if (!RoomFor(new_sp, 10, ss_access, ss_limit)) return;
    const uint16_t old_ss = SS, old_sp = SP;
    const uint8_t marked = SetAccessedBit(*this, ss_linear);
    ss_cache_ = {ss_base, ss_limit, marked, 1};
    SS = new_ss;
    SP = new_sp;
    Push(*this, old_ss);
    Push(*this, old_sp);
  }
  Push(*this, flags);
  Push(*this, cs);
  Push(*this, ip);
  TF = 0;
  if (type == 6) IF = 0;
  NT = 0;
  const uint8_t marked = SetAccessedBit(*this, code_linear);
  IP = offset;
  CS = static_cast<uint16_t>((selector & 0xFFFC) | new_cpl);
  cs_cache_ = {code_base, code_limit, marked, 1};
  cs_base_ = code_base;
}

void CPU286::ExecEscapeStep(StepFrame& f) {
  const uint8_t op = f.opcode;
  ModRM m{};
  switch (op) {
    case 0x9B:  // WAIT: only MP and TS together make it trap
      if ((msw_ & (kMswMp | kMswTs)) == (kMswMp | kMswTs)) {
        RaiseNpxInterrupt7Step(f.cs, f.ip);
        return;
      }
      detail::Charge(*this, 3);
      return;

    case 0x62: {  // BOUND r16, m16&16: interrupt 5 when the signed index lies outside
      if (!FetchModrmCheckedStep(m, nullptr, f.cs, f.ip, op)) return;
      if (m.mod == 3) {  // the 80286 refuses a register operand
        RaiseInvalidOpcodeStep(op, 0xFF, f.cs, f.ip, op);
        return;
      }
      StepDataSegmentInfo seg;
      EffectiveAddressInfo ea;
      ResolveDataSegmentAndEaForRmStep(m, f.segment, seg, ea);
      const uint16_t upper_offset = static_cast<uint16_t>(ea.offset + 2);
      if (f.pe) {
        if (!EnforceDataAccessLimitForRmStep(seg, ea.offset, 2, f.cs, f.ip, op) ||
            !EnforceDataAccessLimitForRmStep(seg, upper_offset, 2, f.cs, f.ip, op))
          return;
      } else if (ea.offset == 0xFFFF || upper_offset == 0xFFFF) {
        detail::RaiseRealModeWordWrap(*this, f.cs, f.ip, op);
        return;
      }
      const int16_t lower = static_cast<int16_t>(bus_->Read16(ea.seg_base + ea.offset));
      const int16_t upper = static_cast<int16_t>(bus_->Read16(ea.seg_base + upper_offset));
      const int16_t index = static_cast<int16_t>(detail::Word(*this, m.reg));
      if (index < lower || index > upper) {
        RaiseProtectedFaultFromStep(5, 0, false, "BR", f.cs, f.ip, op);
        return;
      }
      return;  // the common exit's clock
    }

    case 0x63: {  // ARPL r/m16, r16: protected mode only
      if (!f.pe) {
        RaiseInvalidOpcodeStep(op, 0xFF, f.cs, f.ip, op);
        return;
      }
      if (!FetchModrmCheckedStep(m, nullptr, f.cs, f.ip, op)) return;
      uint16_t dst;
      if (!ReadRM16ForStep(dst, m, f.segment, f.cs, f.ip, op)) return;
      const uint16_t src = detail::Word(*this, m.reg);
      if ((dst & 3) < (src & 3)) {
        if (!WriteRM16ForStep(m, static_cast<uint16_t>((dst & 0xFFFC) | (src & 3)), f.segment, f.cs, f.ip, op))
          return;
        ZF = 1;
      } else {
        ZF = 0;
      }
      detail::Charge(*this, m.mod == 3 ? 10 : 11);
      return;
    }

    default:  // D8-DF: ESC. EM or TS: interrupt 7 before the ModRM byte is fetched.
      if (msw_ & (kMswEm | kMswTs)) {
        RaiseNpxInterrupt7Step(f.cs, f.ip);
        return;
      }
      if (!FetchModrmCheckedStep(m, nullptr, f.cs, f.ip, op)) return;
      // Without a coprocessor only the first word of a memory operand is read.
      if (m.mod != 3) {
        uint16_t ignored;
        if (!ReadRM16ForStep(ignored, m, f.segment, f.cs, f.ip, op)) return;
      }
      return;
  }
}

}  // namespace pellorn::core
