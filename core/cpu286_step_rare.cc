// The out-of-line side of instruction execution: code fetch with the CS-limit test, ModRM
// operand resolution with the per-step address memo, the data-segment checks, the ENTER stack
// preflight, and the real-mode delivery through the vector table that the raise operations
// (cpu286_exceptions.cc) use.
#include "core/cpu286.h"
#include "core/cpu286_exceptions.h"
#include "core/cpu286_step_access.h"

namespace pellorn::core {

using access::Access;

namespace {

// Protection decision for one access through a valid cache in protected mode; true = allowed.
// The 80286 refuses writes into code segments and read-only data segments and reads of
// execute-only code, besides the limit rules.
bool PmAccessAllowed(const CPU286::SegDescCache& cache, uint16_t offset, unsigned size, Access kind) {
  const uint8_t a = cache.access;
  if (a & 0x08) {  // code: never writable, readable only with R
    if (kind != Access::kRead) return false;
    if ((a & 0x02) == 0) return false;
  } else if (kind != Access::kRead && (a & 0x02) == 0) {
    return false;  // read-only data
  }
  const uint32_t last = static_cast<uint32_t>(offset) + size - 1;
  if (last > 0xFFFF) return false;
  if ((a & 0x1C) == 0x14) return offset > cache.limit;  // expand-down data
  return last <= cache.limit;
}

}  // namespace

namespace access {

namespace {

// The four bytes of a real-mode interrupt-table entry, found through IDTR (reset: base 0, limit
// 3FFh; LIDT moves it). False when they lie beyond the limit. In protected mode the callers that
// fall back to the table use the one at physical 0.
bool ReadVectorEntry(const CPU286& c, uint8_t vector, uint16_t& offset, uint16_t& segment) {
  const bool real = (c.msw_ & 1) == 0;
  const uint32_t at = static_cast<uint32_t>(vector) * 4;
  if (real && at + 3 > c.idtr_.limit) return false;
  const uint32_t entry = (real ? c.idtr_.base : 0) + at;
  offset = static_cast<uint16_t>(c.bus_->Read8(entry) | c.bus_->Read8(entry + 1) << 8);
  segment = static_cast<uint16_t>(c.bus_->Read8(entry + 2) | c.bus_->Read8(entry + 3) << 8);
  return true;
}

}  // namespace

void DeliverThroughVectorTable(CPU286& c, uint8_t vector, uint16_t ret_cs, uint16_t ret_ip) {
  // The entry is read before anything is pushed: a frame that overwrites it does not change
  // where the handler is. An entry beyond the table's limit raises interrupt 8 instead (with the
  // same return address), and one for that beyond it too shuts the processor down.
  uint16_t off, seg;
  if (!ReadVectorEntry(c, vector, off, seg) && (vector == 8 || !ReadVectorEntry(c, 8, off, seg))) {
    c.state_.exception_escalated = 1;
    pm::ShutDown(c);
    return;
  }
  const uint32_t ss_base = StackBase(c);
  const uint16_t flags = c.PackFlags();
  c.SP = static_cast<uint16_t>(c.SP - 2);
  c.bus_->Write16(ss_base + c.SP, flags);
  c.SP = static_cast<uint16_t>(c.SP - 2);
  c.bus_->Write16(ss_base + c.SP, ret_cs);
  c.SP = static_cast<uint16_t>(c.SP - 2);
  c.bus_->Write16(ss_base + c.SP, ret_ip);
  c.CS = seg;
  c.IP = off;
  c.TF = 0;
  c.IF = 0;
  c.cs_base_ = static_cast<uint32_t>(seg) << 4;
  c.cs_cache_ = {c.cs_base_, 0xFFFF, 0x9B, 1};
}

bool DataAccessFaultRaised(CPU286& c, int segment, uint16_t offset, unsigned size, Access kind, uint16_t cs,
                           uint16_t ip, uint8_t opcode) {
  if ((c.msw_ & 1) == 0) {
    // Real mode: the 80286 still applies the 64 KiB limit, so a word at FFFFh is interrupt 13
    // (also through SS) rather than a wrap.
    if (size == 2 && offset == 0xFFFF) {
      c.RaiseGeneralProtectionStep(0, cs, ip, opcode);
      return true;
    }
    return false;
  }
  const CPU286::SegDescCache* cache;
  uint16_t selector;
  switch (segment) {
    case 0: cache = &c.es_cache_; selector = c.ES; break;
    case 1: cache = &c.cs_cache_; selector = c.CS; break;
    case 2: cache = &c.ss_cache_; selector = c.SS; break;
    default: cache = &c.ds_cache_; selector = c.DS; break;
  }
  if (!cache->valid) return false;
  if ((segment == 0 || segment == 3) && selector < 4) {
    c.RaiseProtectedFaultFromStep(13, 0, true, "GP", cs, ip, opcode);
    return true;
  }
  if (PmAccessAllowed(*cache, offset, size, kind)) return false;
  if (segment == 2)
    c.RaiseProtectedFaultFromStep(12, 0, true, "SS", cs, ip, opcode);
  else
    c.RaiseProtectedFaultFromStep(13, 0, true, "GP", cs, ip, opcode);
  return true;
}

void RaiseStackWordFault(CPU286& c, uint16_t cs, uint16_t ip, uint8_t opcode) {
  if ((c.msw_ & 1) == 0)
    c.RaiseGeneralProtectionStep(0, cs, ip, opcode);
  else
    c.RaiseStackFaultStep(static_cast<uint16_t>(c.SS & 0xFFFC), cs, ip, opcode);
}

}  // namespace access

// --- Code fetch ---------------------------------------------------------------------------

bool CPU286::FetchCode8CheckedStep(uint8_t& out, uint16_t cs, uint16_t ip, uint8_t opcode) {
  if ((msw_ & 1) && IP > cs_cache_.limit) {
    RaiseProtectedFaultFromStep(13, 0, true, "GP", cs, ip, opcode);
    return false;
  }
  out = bus_->Read8(cs_base_ + IP);
  IP = static_cast<uint16_t>(IP + 1);
  insn_length_ = static_cast<uint16_t>(insn_length_ + 1);
  return true;
}

bool CPU286::FetchCode16CheckedStep(uint16_t& out, uint16_t cs, uint16_t ip, uint8_t opcode) {
  if ((msw_ & 1) && static_cast<uint32_t>(IP) + 1 > cs_cache_.limit) {
    RaiseProtectedFaultFromStep(13, 0, true, "GP", cs, ip, opcode);
    return false;
  }
  out = bus_->Read16(cs_base_ + IP);  // second byte at the next linear address, no 16-bit wrap
  IP = static_cast<uint16_t>(IP + 2);
  insn_length_ = static_cast<uint16_t>(insn_length_ + 2);
  return true;
}

bool CPU286::FetchModrmCheckedStep(ModRM& out, uint8_t* raw, uint16_t cs, uint16_t ip, uint8_t opcode) {
  uint8_t b;
  if (!FetchCode8CheckedStep(b, cs, ip, opcode)) return false;
  const ModRM m = access::Decode(b);
  if (msw_ & 1) {
    // The displacement is read later without a limit test, so its last byte is checked now.
    const unsigned disp = access::DisplacementSize(m);
    if (disp != 0 && static_cast<uint32_t>(IP) + disp - 1 > cs_cache_.limit) {
      RaiseProtectedFaultFromStep(13, 0, true, "GP", cs, ip, opcode);
      return false;
    }
  }
  out = m;
  if (raw != nullptr) *raw = b;
  return true;
}

// --- Operand segments and effective addresses ---------------------------------------------

CPU286::StepDataSegmentInfo CPU286::ResolveDataSegmentForRmStep(int segment, bool stack_default) {
  StepDataSegmentInfo s = ResolveDataSegmentMetaForRmStep(segment, stack_default);
  s.base = s.cache == &cs_cache_ ? cs_base_ : access::Base(*s.cache, s.selector);
  return s;
}

CPU286::StepDataSegmentInfo CPU286::ResolveDataSegmentMetaForRmStep(int segment, bool stack_default) {
  if (segment < 0) segment = stack_default ? 2 : 3;
  switch (segment) {
    case 0: return {ES, &es_cache_, 0, false};
    case 1: return {CS, &cs_cache_, 0, false};
    case 2: return {SS, &ss_cache_, 0, true};
    default: return {DS, &ds_cache_, 0, false};
  }
}

namespace {

// Shared body of the two resolvers: memo lookup, displacement fetch (IP always advances,
// insn_length_ only when `count_length`), memo store.
CPU286::EffectiveAddressInfo ResolveEa(CPU286& c, const ModRM& m, int segment, bool count_length) {
  auto& memo = c.ea_memo_;
  if (memo.valid && memo.mod == m.mod && memo.rm == m.rm && memo.segment_override == segment)
    return {memo.seg_base, memo.offset, memo.linear};
  const uint32_t seg_base = access::SegmentBase(c, access::OperandSegment(segment, m));
  uint16_t disp = 0;
  const unsigned n = access::DisplacementSize(m);
  if (n == 1) {
    disp = static_cast<uint16_t>(static_cast<int8_t>(c.bus_->Read8(c.cs_base_ + c.IP)));
  } else if (n == 2) {
    disp = c.bus_->Read16(c.cs_base_ + c.IP);
  }
  c.IP = static_cast<uint16_t>(c.IP + n);
  if (count_length) c.insn_length_ = static_cast<uint16_t>(c.insn_length_ + n);
  const uint16_t offset = static_cast<uint16_t>(access::BaseIndexSum(c, m) + disp);
  const CPU286::EffectiveAddressInfo ea{seg_base, offset, seg_base + offset};
  memo = {1, m.mod, m.rm, segment, ea.seg_base, ea.offset, ea.linear};
  return ea;
}

}  // namespace

void CPU286::ResolveDataSegmentAndEaForRmStep(const ModRM& modrm, int segment, StepDataSegmentInfo& seg_out,
                                              EffectiveAddressInfo& ea_out) {
  seg_out = ResolveDataSegmentForRmStep(access::OperandSegment(segment, modrm), false);
  ea_out = ResolveEa(*this, modrm, segment, true);
  seg_out.base = ea_out.seg_base;
}

CPU286::EffectiveAddressInfo CPU286::ComputeEffectiveAddressInfo(const ModRM& modrm, int segment) {
  return ResolveEa(*this, modrm, segment, false);
}

bool CPU286::EnforceDataAccessLimitForRmStep(const StepDataSegmentInfo& seg, uint16_t offset, uint16_t size,
                                             uint16_t cs, uint16_t ip, uint8_t opcode) {
  if ((msw_ & 1) == 0) {
    if (size == 2 && offset == 0xFFFF) {
      RaiseGeneralProtectionStep(0, cs, ip, opcode);
      return false;
    }
    return true;
  }
  if (seg.cache == nullptr || !seg.cache->valid) return true;
  if ((seg.cache == &ds_cache_ || seg.cache == &es_cache_) && seg.selector < 4) {
    RaiseProtectedFaultFromStep(13, 0, true, "GP", cs, ip, opcode);
    return false;
  }
  if (size == 0) return true;
  // A read: its callers (string sources, BOUND) only read; string stores take the write check.
  if (PmAccessAllowed(*seg.cache, offset, size, Access::kRead)) return true;
  if (seg.is_stack)
    RaiseProtectedFaultFromStep(12, 0, true, "SS", cs, ip, opcode);
  else
    RaiseProtectedFaultFromStep(13, 0, true, "GP", cs, ip, opcode);
  return false;
}

bool CPU286::ReadRM8ForStep(uint8_t& out, const ModRM& modrm, int segment, uint16_t cs, uint16_t ip,
                            uint8_t opcode) {
  if (modrm.mod == 3) {
    out = access::R8(*this, modrm.rm);
    return true;
  }
  const EffectiveAddressInfo ea = ResolveEa(*this, modrm, segment, true);
  if (!access::DataAccessAllowed(*this, msw_ & 1, access::OperandSegment(segment, modrm), ea.offset, 1,
                                 Access::kRead, cs, ip, opcode))
    return false;
  out = bus_->Read8(ea.linear);
  return true;
}

bool CPU286::ReadRM16ForStep(uint16_t& out, const ModRM& modrm, int segment, uint16_t cs, uint16_t ip,
                             uint8_t opcode) {
  if (modrm.mod == 3) {
    out = access::R16(*this, modrm.rm);
    return true;
  }
  const EffectiveAddressInfo ea = ResolveEa(*this, modrm, segment, true);
  if (!access::DataAccessAllowed(*this, msw_ & 1, access::OperandSegment(segment, modrm), ea.offset, 2,
                                 Access::kRead, cs, ip, opcode))
    return false;
  out = bus_->Read16(ea.linear);
  return true;
}

bool CPU286::WriteRM8ForStep(const ModRM& modrm, uint8_t value, int segment, uint16_t cs, uint16_t ip,
                             uint8_t opcode) {
  if (modrm.mod == 3) {
    access::R8(*this, modrm.rm) = value;
    return true;
  }
  const EffectiveAddressInfo ea = ResolveEa(*this, modrm, segment, true);
  if (!access::DataAccessAllowed(*this, msw_ & 1, access::OperandSegment(segment, modrm), ea.offset, 1,
                                 Access::kWrite, cs, ip, opcode))
    return false;
  bus_->Write8(ea.linear, value);
  return true;
}

bool CPU286::WriteRM16ForStep(const ModRM& modrm, uint16_t value, int segment, uint16_t cs, uint16_t ip,
                              uint8_t opcode) {
  if (modrm.mod == 3) {
    access::R16(*this, modrm.rm) = value;
    return true;
  }
  const EffectiveAddressInfo ea = ResolveEa(*this, modrm, segment, true);
  if (!access::DataAccessAllowed(*this, msw_ & 1, access::OperandSegment(segment, modrm), ea.offset, 2,
                                 Access::kWrite, cs, ip, opcode))
    return false;
  bus_->Write16(ea.linear, value);
  return true;
}

// --- ENTER ----------------------------------------------------------------------------------

bool CPU286::PreflightEnterStackStep(uint16_t size, uint8_t level, uint16_t cs, uint16_t ip, uint8_t opcode) {
  const bool pe = msw_ & 1;
  if (!pe) {
    // Real mode: every word ENTER touches must avoid offset FFFFh, tested before any change.
    uint16_t s = static_cast<uint16_t>(SP - 2);
    bool ok = s != 0xFFFF;
    for (unsigned i = 1; ok && i < level; ++i)
      ok = static_cast<uint16_t>(BP - 2 * i) != 0xFFFF && static_cast<uint16_t>(s - 2 * i) != 0xFFFF;
    if (ok && level >= 1) ok = static_cast<uint16_t>(s - 2 * level) != 0xFFFF;
    if (!ok) RaiseGeneralProtectionStep(0, cs, ip, opcode);
    return ok;
  }
  if (!ss_cache_.valid) return true;
  const uint16_t s = static_cast<uint16_t>(SP - 2);
  bool ok = access::StackWordOk(*this, true, s);
  for (unsigned i = 1; ok && i < level; ++i)
    ok = access::StackWordOk(*this, true, static_cast<uint16_t>(BP - 2 * i)) &&
         access::StackWordOk(*this, true, static_cast<uint16_t>(s - 2 * i));
  uint16_t x = s;
  if (ok && level >= 1) {
    x = static_cast<uint16_t>(s - 2 * level);
    ok = access::StackWordOk(*this, true, x);
  }
  if (ok && size != 0) {
    const uint16_t low = static_cast<uint16_t>(x - size);
    const uint32_t last = static_cast<uint32_t>(low) + size - 1;
    if (last > 0xFFFF)
      ok = false;
    else if ((ss_cache_.access & 0x1C) == 0x14)
      ok = ss_cache_.limit < low;
    else
      ok = ss_cache_.limit >= last;
  }
  if (!ok) RaiseStackFaultStep(0, cs, ip, opcode);
  return ok;
}

}  // namespace pellorn::core
