// The 80286 task switch: the faulting switch of task gates reached by INT
// n, INT3 and exceptions, of far JMP and far CALL to a TSS or task gate and of IRET with NT
// set, and the validate-first switch of the double fault, external interrupts, interrupt 7 and
// the single-step trap. Both run in the nested flavour (CALL or entry through a task gate: back
// link, NT set, old task stays busy) or the return flavour (IRET: the task left is no longer
// busy); the faulting one also in the JMP flavour (no back link, the task left is no longer
// busy, NT as the new task's FLAGS hold it).
//
// What the switch never does, so that a refused switch cannot corrupt the tasks:
// - The faulting switch makes every check of the old and the new TSS before it writes anything:
//   the new TSS limit and, for the return flavour, the old TSS descriptor's slot are tested
//   with the old TSS limit, before the busy bit is set. A refusal there changes nothing.
// - The old TSS must hold the whole save area (limit 2Bh or more) in both switches: a limit of
//   29h or 2Ah is refused (#TS(selector) / false) instead of being written past.
// - With no task register loaded (TR 0-7) both switches refuse (the faulting one with
//   #TS(selector AND FFFCh), as for the old TSS limit) and write nothing at base 0.
// - The return flavour clears the busy bit of the task it leaves, as the 80286 does.
#include <utility>

#include "core/cpu286.h"
#include "core/cpu286_descriptors.h"

namespace pellorn::core {

namespace {

using pm::Cache;
using pm::Descriptor;
using pm::Table;

constexpr uint16_t kTssSaveEnd = 0x2B;   // last byte of the save area (LDT selector at 2Ah)
constexpr uint16_t kNewTssMinLimit = pm::kTssMinLimit;

// A TSS selector both switches accept: a GDT selector above 7 whose slot lies inside the GDT.
bool TssSelectorUsable(const CPU286& c, uint16_t selector) {
  return (selector & 4) == 0 && selector > 7 && pm::SlotInTable(c.gdtr_, selector);
}

// Sets or clears the busy bit of a TSS descriptor in the GDT (read-modify-write of byte 5).
void SetBusy(CPU286& c, uint32_t descriptor, bool busy) {
  const uint8_t access = c.bus_->Read8(descriptor + 5);
  c.bus_->Write8(descriptor + 5, static_cast<uint8_t>(busy ? access | 0x02 : access & ~0x02));
}

uint32_t GdtSlot(const CPU286& c, uint16_t selector) { return c.gdtr_.base + (selector & 0xFFF8u); }

// The running task into the TSS of tss_cache_, IP through LDTR.
void SaveTask(CPU286& c) {
  const uint32_t b = c.tss_cache_.base;
  const uint16_t words[15] = {c.IP, c.PackFlags(), c.AX, c.CX, c.DX, c.BX, c.SP, c.BP,
                              c.SI, c.DI,          c.ES, c.CS, c.SS, c.DS, c.ldtr_};
  for (unsigned i = 0; i < 15; ++i) c.bus_->Write16(b + 0x0E + 2 * i, words[i]);
}

struct TaskImage {
  uint16_t ldt, ds, ss, cs, es, di, si, bp, sp, bx, dx, cx, ax, flags, ip;
};

// The new task's words, in the Part's order: LDT, DS, SS, CS, ES, DI ... AX, FLAGS, IP.
TaskImage ReadTask(const CPU286& c, uint32_t b) {
  TaskImage t;
  t.ldt = c.bus_->Read16(b + 0x2A);
  t.ds = c.bus_->Read16(b + 0x28);
  t.ss = c.bus_->Read16(b + 0x26);
  t.cs = c.bus_->Read16(b + 0x24);
  t.es = c.bus_->Read16(b + 0x22);
  t.di = c.bus_->Read16(b + 0x20);
  t.si = c.bus_->Read16(b + 0x1E);
  t.bp = c.bus_->Read16(b + 0x1C);
  t.sp = c.bus_->Read16(b + 0x1A);
  t.bx = c.bus_->Read16(b + 0x18);
  t.dx = c.bus_->Read16(b + 0x16);
  t.cx = c.bus_->Read16(b + 0x14);
  t.ax = c.bus_->Read16(b + 0x12);
  t.flags = c.bus_->Read16(b + 0x10);
  t.ip = c.bus_->Read16(b + 0x0E);
  return t;
}

// Registers, flags (every bit of the image, NT and IOPL included), IP and the selectors.
void LoadTask(CPU286& c, const TaskImage& t) {
  c.LoadFlagBits(t.flags);
  c.IOPL = (t.flags >> 12) & 3;
  c.NT = (t.flags >> 14) & 1;
  c.AX = t.ax;
  c.BX = t.bx;
  c.CX = t.cx;
  c.DX = t.dx;
  c.SP = t.sp;
  c.BP = t.bp;
  c.SI = t.si;
  c.DI = t.di;
  c.IP = t.ip;
  c.CS = t.cs;
  c.DS = t.ds;
  c.ES = t.es;
  c.SS = t.ss;
}

// A failed check of the new task: the fault the faulting switch raises (vector 0: passed).
struct Refusal {
  uint8_t vector;
  uint16_t error;
};
constexpr Refusal kPass{0, 0};

Refusal CheckStack(const CPU286& c, const Table* ldt, uint16_t ss, uint8_t cpl, Descriptor& d) {
  if (pm::IsNull(ss)) return {10, 0};
  const uint16_t e = pm::SelectorError(ss);
  if (!pm::LookupIn(c, ldt, ss, d)) return {10, e};
  const uint8_t a = d.access;
  if (pm::Rpl(ss) != cpl || !pm::IsSegment(a) || (a & pm::kCode) || pm::Dpl(a) != pm::Rpl(ss) || !pm::IsReadWrite(a))
    return {10, e};
  if (!pm::IsPresent(a)) return {12, e};
  return kPass;
}

Refusal CheckCode(const CPU286& c, const Table* ldt, uint16_t cs, uint8_t cpl, uint16_t ip, Descriptor& d) {
  if (pm::IsNull(cs)) return {10, 0};
  const uint16_t e = pm::SelectorError(cs);
  if (!pm::LookupIn(c, ldt, cs, d)) return {10, e};
  const uint8_t a = d.access;
  if (!pm::IsCodeSegment(a)) return {10, e};
  if (pm::IsConforming(a) ? pm::Dpl(a) > cpl : pm::Dpl(a) != cpl) return {10, e};
  if (!pm::IsPresent(a)) return {11, e};
  if (d.limit < ip) return {13, 0};
  return kPass;
}

// The DS/ES check of the switch: the tests of a MOV to DS or ES, with #TS where that gives #GP.
// `null` tells a null selector, which loads the valid null cache of an ordinary load: a later
// access through it faults rather than reaching linear address 0.
Refusal CheckData(const CPU286& c, const Table* ldt, uint16_t s, uint8_t cpl, Descriptor& d, bool& null) {
  null = pm::IsNull(s);
  if (null) return kPass;
  const uint16_t e = pm::SelectorError(s);
  if (!pm::LookupIn(c, ldt, s, d)) return {10, e};
  const uint8_t a = d.access;
  if (!pm::IsDataOrReadableCode(a)) return {10, e};
  const bool conforming_code = (a & pm::kCode) && pm::IsConforming(a);
  if (!conforming_code && pm::Dpl(a) < pm::Max(pm::Rpl(s), cpl)) return {10, e};
  if (!pm::IsPresent(a)) return {11, e};
  return kPass;
}

}  // namespace

bool CPU286::SwitchTaskGateWithFaults(uint16_t selector, bool is_return, bool nested, uint16_t cs, uint16_t ip,
                                      uint8_t /*opcode*/) {
  if ((msw_ & 1) == 0) return false;
  nested = nested && !is_return;
  // JMP (neither nested nor a return) leaves the old task like IRET does, but needs an
  // available TSS like a nested switch and writes no back link.
  const bool leaves_old = !nested;
  // The fault routine: back to the start of the instruction being executed, then the raise at
  // the current context (opcode 0 in the record).
  const auto fault = [this, cs, ip](uint8_t vector, uint16_t error) {
    CS = cs;
    IP = ip;
    cs_base_ = cs_cache_.valid ? cs_cache_.base : static_cast<uint32_t>(cs) << 4;
    RaiseProtectedFaultFromCurrentContext(vector, error, true);
    return false;
  };
  const uint16_t sel_error = pm::SelectorError(selector);
  if (!TssSelectorUsable(*this, selector)) return fault(10, sel_error);
  Descriptor tss;
  pm::ReadSlot(*this, gdtr_, selector, tss);
  const uint8_t type = pm::SystemTypeOf(tss.access);
  if (!is_return && type != pm::kAvailableTss) return fault(13, sel_error);
  if (is_return && type != pm::kBusyTss) return fault(10, sel_error);
  if (!pm::IsPresent(tss.access)) return fault(11, sel_error);
  // Every check of the two TSSes comes before the first write (mends; see the file comment).
  if (tr_ <= 7 || tss_cache_.limit < kTssSaveEnd) return fault(10, sel_error);
  if (leaves_old && !TssSelectorUsable(*this, tr_)) return fault(10, sel_error);
  if (tss.limit < kNewTssMinLimit) return fault(10, sel_error);

  // The switch proper: from here on it commits as it goes.
  SetBusy(*this, tss.linear, true);
  SaveTask(*this);
  if (leaves_old) SetBusy(*this, GdtSlot(*this, tr_), false);
  const uint16_t old_tr = tr_;
  tss_cache_ = {tss.base, tss.limit};
  tr_ = selector;
  if (nested) bus_->Write16(tss.base, old_tr);
  const TaskImage t = ReadTask(*this, tss.base);
  LoadTask(*this, t);
  ldt_cache_ = {0, 0xFFFF};
  cs_base_ = static_cast<uint32_t>(CS) << 4;
  if (nested) NT = 1;
  msw_ |= 0x08;  // TS
  cs_cache_ = ss_cache_ = ds_cache_ = es_cache_ = pm::kInvalidCache;

  // The new task's LDT: a refused descriptor may stay in ldt_cache_ while ldtr_ keeps the old
  // selector; not present is #TS, not #NP.
  if (pm::IsNull(t.ldt)) {
    ldtr_ = 0;
  } else {
    const uint16_t ldt_error = pm::SelectorError(t.ldt);
    if ((t.ldt & 4) || !pm::SlotInTable(gdtr_, t.ldt)) return fault(10, ldt_error);
    Descriptor ldt;
    pm::ReadSlot(*this, gdtr_, t.ldt, ldt);
    ldt_cache_ = {ldt.base, ldt.limit};
    if (pm::SystemTypeOf(ldt.access) != pm::kLdtDescriptor || !pm::IsPresent(ldt.access))
      return fault(10, ldt_error);
    ldtr_ = t.ldt;
  }
  const uint8_t cpl = pm::Rpl(t.cs);
  const Table* ldt = pm::LdtOf(*this);
  Descriptor stack, code;
  if (const Refusal r = CheckStack(*this, ldt, t.ss, cpl, stack); r.vector != 0) return fault(r.vector, r.error);
  if (const Refusal r = CheckCode(*this, ldt, t.cs, cpl, t.ip, code); r.vector != 0)
    return fault(r.vector, r.error);
  Cache ds = pm::kInvalidCache, es = pm::kInvalidCache;
  const std::pair<uint16_t, Cache*> data[2] = {{t.ds, &ds}, {t.es, &es}};
  for (const auto& [s, out] : data) {
    Descriptor d;
    bool null;
    if (const Refusal r = CheckData(*this, ldt, s, cpl, d, null); r.vector != 0)
      return fault(r.vector, r.error);
    *out = null ? pm::kNullDataCache : d.ToCache(pm::MarkAccessed(*this, d));
  }
  const uint8_t stack_access = pm::MarkAccessed(*this, stack);
  const uint8_t code_access = pm::MarkAccessed(*this, code);
  ss_cache_ = stack.ToCache(stack_access);
  cs_cache_ = code.ToCache(code_access);
  cs_base_ = code.base;
  ds_cache_ = ds;
  es_cache_ = es;
  return true;
}

bool CPU286::TrySwitchTaskGateNoFault(uint16_t selector, bool is_return, bool /*nested*/) {
  if ((msw_ & 1) == 0) return false;
  const bool nested = !is_return;
  if (!TssSelectorUsable(*this, selector)) return false;
  Descriptor tss;
  pm::ReadSlot(*this, gdtr_, selector, tss);
  if (pm::SystemTypeOf(tss.access) != (nested ? pm::kAvailableTss : pm::kBusyTss) || !pm::IsPresent(tss.access))
    return false;
  if (tss_cache_.base == 0 || tss_cache_.limit < kTssSaveEnd || tr_ <= 7) return false;
  if (is_return && !TssSelectorUsable(*this, tr_)) return false;
  if (tss.limit < kNewTssMinLimit) return false;
  const TaskImage t = ReadTask(*this, tss.base);
  Table ldt{0, 0xFFFF};
  const Table* new_ldt = nullptr;  // no LDT: every TI=1 selector of the new task is refused
  if (!pm::IsNull(t.ldt)) {
    if ((t.ldt & 4) || !pm::SlotInTable(gdtr_, t.ldt)) return false;
    Descriptor d;
    pm::ReadSlot(*this, gdtr_, t.ldt, d);
    if (pm::SystemTypeOf(d.access) != pm::kLdtDescriptor || !pm::IsPresent(d.access)) return false;
    ldt = {d.base, d.limit};
    new_ldt = &ldt;
  }
  const uint8_t cpl = pm::Rpl(t.cs);
  Descriptor stack, code;
  if (CheckStack(*this, new_ldt, t.ss, cpl, stack).vector != 0) return false;
  if (CheckCode(*this, new_ldt, t.cs, cpl, t.ip, code).vector != 0) return false;
  // DS, then ES; an accepted one is marked accessed at once (and stays so when ES fails).
  Cache ds = pm::kInvalidCache, es = pm::kInvalidCache;
  const std::pair<uint16_t, Cache*> data[2] = {{t.ds, &ds}, {t.es, &es}};
  for (const auto& [s, out] : data) {
    Descriptor d;
    bool null;
    if (CheckData(*this, new_ldt, s, cpl, d, null).vector != 0) return false;
    *out = null ? pm::kNullDataCache : d.ToCache(pm::MarkAccessed(*this, d));
  }

  // Commit: every check has passed. The accessed bits go to memory before the old task is
  // saved, so that an old TSS lying over the new task's descriptors keeps what was saved.
  const uint8_t stack_access = pm::MarkAccessed(*this, stack);
  const uint8_t code_access = pm::MarkAccessed(*this, code);
  SetBusy(*this, tss.linear, true);
  SaveTask(*this);
  if (is_return) SetBusy(*this, GdtSlot(*this, tr_), false);
  if (nested) bus_->Write16(tss.base, tr_);
  tss_cache_ = {tss.base, tss.limit};
  tr_ = selector;
  LoadTask(*this, t);
  ldt_cache_ = ldt;
  ldtr_ = pm::IsNull(t.ldt) ? 0 : pm::SelectorError(t.ldt);
  ss_cache_ = stack.ToCache(stack_access);
  cs_cache_ = code.ToCache(code_access);
  ds_cache_ = ds;
  es_cache_ = es;
  msw_ |= 0x08;  // TS
  if (nested) NT = 1;
  cs_base_ = code.base;
  return true;
}

}  // namespace pellorn::core
