// The shift group (C0, C1, D0-D3; the shifts themselves are in cpu286_shifts.h) and the decimal
// adjusts DAA, DAS, AAA, AAS, AAM and AAD.
#include "core/cpu286.h"
#include "core/cpu286_handlers.h"
#include "core/cpu286_inline_ops.h"

namespace pellorn::core {

namespace {

using shifts::SetSzp8;

// Plain function pointers rather than member pointers: one indirect call, nothing to adjust.
using Shift8Fn = uint8_t (*)(CPU286&, uint8_t, uint8_t);
using Shift16Fn = uint16_t (*)(CPU286&, uint16_t, uint8_t);
template <auto kOp>
constexpr auto kCall = [](CPU286& c, auto v, uint8_t n) { return (c.*kOp)(v, n); };

// ModRM reg: ROL ROR RCL RCR SHL SHR SHL(/6, a second encoding) SAR.
constexpr Shift8Fn kShift8[8] = {
    kCall<&CPU286::Rol8Step>, kCall<&CPU286::Ror8Step>, kCall<&CPU286::Rcl8Step>, kCall<&CPU286::Rcr8Step>,
    kCall<&CPU286::Shl8>,     kCall<&CPU286::Shr8>,     kCall<&CPU286::Shl8>,     kCall<&CPU286::Sar8>};
constexpr Shift16Fn kShift16[8] = {
    kCall<&CPU286::Rol16Step>, kCall<&CPU286::Ror16Step>, kCall<&CPU286::Rcl16Step>, kCall<&CPU286::Rcr16Step>,
    kCall<&CPU286::Shl16>,     kCall<&CPU286::Shr16>,     kCall<&CPU286::Shl16>,     kCall<&CPU286::Sar16>};

// Clocks by count source [imm8, 1, CL] and operand [register, memory]. The count never adds
// clocks of its own.
constexpr uint8_t kShiftClocks[3][2] = {{5, 8}, {2, 7}, {5, 8}};

}  // namespace

void CPU286::ExecShiftGroupStep(StepFrame& f) {
  const uint8_t op = f.opcode;
  ModRM m{};
  if (!detail::FetchModrm(*this, m, f)) return;
  // C0/C1 take an immediate count, D0/D1 a count of 1, D2/D3 CL (read before the operand, so
  // SHL CL, CL shifts by the old CL).
  const unsigned source = op < 0xD0 ? 0 : (op & 2) ? 2 : 1;
  uint8_t count = source == 1 ? 1 : static_cast<uint8_t>(CX);
  // Protected mode: a memory operand is tested for the write-back together with its read, so
  // that a refused write (code, read-only data) leaves the flags as they were and the
  // instruction can restart. Real mode refuses nothing a read would pass.
  // False after the refusal was delivered.
  const auto write_back_allowed = [&](unsigned size) {
    return !(f.pe && m.mod != 3) ||
           !access::DataAccessFaultRaised(*this, access::OperandSegment(f.segment, m), ea_memo_.offset, size,
                                          access::Access::kWrite, f.cs, f.ip, op);
  };
  if (op & 1) {
    uint16_t v;
    if (!detail::ReadRm16(*this, m, f, v) || !write_back_allowed(2)) return;
    // The immediate follows the displacement, which the operand read has fetched.
    if (source == 0 && !detail::FetchByte(*this, count, f)) return;
    v = kShift16[m.reg](*this, v, count);
    if (!detail::WriteRm16(*this, m, v, f)) return;  // never: the write-back was tested
  } else {
    uint8_t v;
    if (!detail::ReadRm8(*this, m, f, v) || !write_back_allowed(1)) return;
    if (source == 0 && !detail::FetchByte(*this, count, f)) return;
    v = kShift8[m.reg](*this, v, count);
    if (!detail::WriteRm8(*this, m, v, f)) return;
  }
  detail::Charge(*this, kShiftClocks[source][m.mod != 3]);
}

void CPU286::ExecDecimalAdjustStep(StepFrame& f) {
  const uint8_t al = static_cast<uint8_t>(AX);
  switch (f.opcode) {
    case 0x27:    // DAA
    case 0x2F: {  // DAS
      const int dir = f.opcode == 0x27 ? 1 : -1;
      const uint8_t old_cf = CF;
      unsigned v = al;
      CF = 0;
      if ((al & 0x0F) > 9 || AF) {
        v = (v + dir * 6) & 0x1FF;
        CF = old_cf | (v >> 8);
        AF = 1;
      } else {
        AF = 0;
      }
      if (al > 0x99 || old_cf) {
        v = v + dir * 0x60;
        CF = 1;
      }
      const uint8_t r = static_cast<uint8_t>(v);
      detail::SetAL(*this, r);
      SetSzp8(*this, r);
      detail::Charge(*this, 3);
      return;
    }
    case 0x37:    // AAA
    case 0x3F: {  // AAS
      // The 80286 adjusts the whole of AX (a carry or borrow of AL reaches AH) and then steps AH.
      if ((al & 0x0F) > 9 || AF) {
        const int dir = f.opcode == 0x37 ? 1 : -1;
        AX = static_cast<uint16_t>(AX + dir * 6 + dir * 0x100);
        AF = CF = 1;
      } else {
        AF = CF = 0;
      }
      AX &= 0xFF0F;
      detail::Charge(*this, 3);
      return;
    }
    case 0xD4: {  // AAM imm8
      uint8_t base;
      if (!detail::FetchByte(*this, base, f)) return;
      if (base == 0) {
        detail::RaiseAamDivideError(*this, f);
        return;
      }
      detail::SetAH(*this, static_cast<uint8_t>(al / base));
      const uint8_t r = static_cast<uint8_t>(al % base);
      detail::SetAL(*this, r);
      SetSzp8(*this, r);
      detail::Charge(*this, 16);
      return;
    }
    default: {  // D5: AAD imm8
      uint8_t base;
      if (!detail::FetchByte(*this, base, f)) return;
      const uint8_t r = static_cast<uint8_t>((AX >> 8) * base + al);
      AX = r;
      SetSzp8(*this, r);
      detail::Charge(*this, 14);
      return;
    }
  }
}

}  // namespace pellorn::core
