// The 80286: registers, flags, hidden descriptor caches, counters and host hooks, and the
// instruction step that executes one instruction (or one REP element) at a time with 80286
// clock counts. The CPU reaches memory and ports only through its Bus.
//
// Not thread-safe: the host calls Step, InjectInterrupt and reads fields from one thread.
// The machine layer reads and writes registers, flags and caches directly between steps.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <deque>

#include "core/bus.h"
#include "core/cpu_state.h"

namespace pellorn::core {

// Abstract processor interface; CPU286 is its only implementation.
class CPUCommon {
 public:
  virtual ~CPUCommon() = default;
  virtual void Reset() = 0;
  virtual void Step() = 0;
  virtual CPUState state() const = 0;
  virtual void InjectInterrupt(uint8_t vector) = 0;
};

// A decoded ModRM byte.
struct ModRM {
  uint8_t mod;  // bits 7-6
  uint8_t reg;  // bits 5-3
  uint8_t rm;   // bits 2-0
};

// Even parity of a byte, as PF reports it: 1 when the number of set bits is even.
inline constexpr std::array<uint8_t, 256> kParityTable = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) t[i] = (std::popcount(i) & 1) == 0;
  return t;
}();

class alignas(64) CPU286 final : public CPUCommon {
 public:
  // Hidden part of a segment register. While `valid` is 0 the segment base is selector * 16.
  struct SegDescCache {
    uint32_t base;   // 24 bits used
    uint16_t limit;
    uint8_t access;  // descriptor access byte: P 80h, DPL bits 5-6, S 10h, code 08h, C/E 04h, R/W 02h, A 01h
    uint8_t valid;
  };
  struct DescTableReg {
    uint32_t base;   // 24 bits used
    uint16_t limit;
  };
  // One open software interrupt on the frame stack.
  struct SwIntFrame {
    uint8_t vector;
    uint16_t caller_cs, caller_ip;  // first byte of the INT instruction
    uint16_t resume_cs, resume_ip;  // after the INT: where the handler's return should go
    uint16_t target_cs, target_ip;  // the real-mode vector-table entry of the vector
  };
  static_assert(sizeof(SwIntFrame) == 14);

  // Served a software interrupt (true) or declined it (false); see Step.
  using InterruptHook = bool (*)(uint8_t vector, CPU286* cpu, void* ctx);
  // Asked when exception delivery ends in shutdown; true: the host set up the CPU to continue.
  using ShutdownHook = bool (*)(CPU286* cpu, void* ctx);

  // Operand segment of one access.
  struct StepDataSegmentInfo {
    uint16_t selector;
    SegDescCache* cache;  // one of the CPU's own caches
    uint32_t base;
    bool is_stack;        // through SS: limit faults are #SS rather than #GP
  };
  struct EffectiveAddressInfo {
    uint32_t seg_base;
    uint16_t offset;
    uint32_t linear;  // seg_base + offset, before the A20 mask
  };

  // Values one step computes at its start; opcode handlers read them (and may set no_trap).
  struct StepFrame {
    uint16_t cs;          // CS:IP of the instruction's first byte (first prefix)
    uint16_t ip;
    uint8_t opcode;       // first byte that is not a prefix
    int8_t segment;       // override: -1 none, 0 ES, 1 CS, 2 SS, 3 DS
    uint8_t rep;          // 0 none, 1 F3h, 2 F2h
    uint8_t pe;           // PE as the step began
    uint8_t cpl;          // CPL as the step began (0 in real mode)
    bool resumed;         // continues a REP instruction rewound by the previous step
    bool no_trap;         // suppresses the single-step trap at the common exit
  };

  explicit CPU286(Bus* bus);
  ~CPU286() override = default;
  static void* operator new(size_t size) { return ::operator new(size, std::align_val_t{64}); }
  static void operator delete(void* p) { ::operator delete(p, std::align_val_t{64}); }

  // Real-mode reset: CS:IP F000:FFF0, flags clear, MSW FFF0h; AX..DI (but SP) keep their values.
  void Reset() override;
  // One step: deliver one queued external vector, idle one clock while halted, or execute one
  // instruction. Adds its clocks to state_.cycle_count.
  void Step() override;
  // Runs up to max_steps steps with exactly the result of as many Step calls, and returns how
  // many it ran (at least 1 when max_steps > 0). It stops early after the step that brings
  // cycle_count to cycle_limit or beyond, and before any instruction a host may have to watch
  // between steps (port I/O, software interrupts, HLT, LOCK, escapes, 0Fh forms, code outside
  // RAM); such an instruction, when it comes first, runs as a batch of one. Protected-mode
  // steps run inside batches like the others, on protected mode's fast path where it applies.
  // It also stops before a step that would begin with CS = stop_cs (10000h and up: no watch),
  // and, with stop_when_if_set (REQUIRES: IF clear), after the step that sets IF (for a host
  // whose interrupt request waits behind IF clear; the batch looks at IF only where it can
  // have changed).
  // Within a batch a halted CPU idles and REP MOVS/STOS elements run several per call.
  uint64_t RunSteps(uint64_t max_steps, uint64_t cycle_limit = UINT64_MAX, uint32_t stop_cs = 0x10000,
                    bool stop_when_if_set = false);
  CPUState state() const override { return state_; }
  // Queues an external interrupt vector; a later Step takes it when IF is set and no shadow.
  void InjectInterrupt(uint8_t vector) override {
    pending_vectors_.push_back(vector);
    has_pending_vector_ = true;
  }

  void SetInterruptHook(InterruptHook hook, void* ctx) {
    interrupt_hook_ = hook;
    interrupt_hook_ctx_ = ctx;
  }
  void SetShutdownHook(ShutdownHook hook, void* ctx) {
    shutdown_hook_ = hook;
    shutdown_hook_ctx_ = ctx;
  }

  // Clears the execution bookkeeping (queue, shadow, halt, REP marker, frame depth, caches,
  // table registers) and records cs:ip as the current instruction. Registers stay.
  void ResetResumeState(uint16_t cs, uint16_t ip, uint8_t opcode);
  // Resumes real mode from the frame a guest left before a shutdown (see cpu286_core.cc).
  void RestoreShutdownFrameRealMode(uint16_t ss, uint16_t sp, uint16_t ds, uint16_t es, uint16_t di,
                                    uint16_t si, uint16_t bp, uint16_t frame_sp, uint16_t bx, uint16_t dx,
                                    uint16_t cx, uint16_t ax, uint16_t cs, uint16_t ip, uint16_t flags);

  // The privilege rule used wherever a CPL is needed; never stored. Code in a conforming
  // segment runs at its caller's level, which the RPL of CS keeps: the DPL of such a segment
  // says nothing about the level (taking it would let level-3 code in a DPL 0 conforming
  // segment load level-0 data).
  uint8_t CurrentCpl() const {
    if ((msw_ & 1) == 0) return 0;
    if (cs_cache_.valid && (cs_cache_.access & 0x1C) == 0x1C) return CS & 3;
    if (cs_cache_.valid) {
      const uint8_t cs_dpl = (cs_cache_.access >> 5) & 3;
      if (ss_cache_.valid && (CS & 3) == cs_dpl) return (ss_cache_.access >> 5) & 3;
      return cs_dpl;
    }
    return ss_cache_.valid ? (ss_cache_.access >> 5) & 3 : CS & 3;
  }
  // The 16-bit FLAGS image: bit 1 always set, bits 3, 5 and 15 clear.
  uint16_t PackFlags() const {
    return static_cast<uint16_t>(CF | 2 | PF << 2 | AF << 4 | ZF << 6 | SF << 7 | TF << 8 | IF << 9 | DF << 10 |
                                 OF << 11 | (IOPL & 3) << 12 | NT << 14);
  }
  // CF PF AF ZF SF TF IF DF OF from a FLAGS image; IOPL and NT keep their values.
  void LoadFlagBits(uint16_t image) {
    CF = image & 1;
    PF = (image >> 2) & 1;
    AF = (image >> 4) & 1;
    ZF = (image >> 6) & 1;
    SF = (image >> 7) & 1;
    TF = (image >> 8) & 1;
    IF = (image >> 9) & 1;
    DF = (image >> 10) & 1;
    OF = (image >> 11) & 1;
  }

  // --- Software-interrupt frame stack (cpu286_step_tracing.cc) ---
  void PushSwIntFrame(const SwIntFrame& frame);
  void MatchSwIntReturn(uint16_t new_cs, uint16_t new_ip, uint16_t insn_cs, uint16_t insn_ip);
  void TraceSwIntFrameReset(const char* reason);
  // The process-wide trace file, opened on first use when PELLORN_TRACE_SW_INT_FRAMES starts
  // with '1'; null when tracing is off or the file could not be opened.
  FILE* SwIntTraceFile() const;

  // --- Exceptions (cpu286_exceptions.cc). A raise rolls CS:IP back to cs:ip (the faulting
  // instruction's first byte), records the exception and delivers it at once: through the
  // vector table in real mode, through the IDT in protected mode, escalating to a double fault
  // and shutdown when that fails. It leaves the delivery's clocks in extra_cycles_.
  void RaiseProtectedFaultFromStep(uint8_t vector, uint16_t error, bool has_error, const char* tag, uint16_t cs,
                                   uint16_t ip, uint8_t opcode);
  void RaiseProtectedModeFaultStep(uint8_t vector, uint16_t error, bool has_error, const char* tag, uint16_t cs,
                                   uint16_t ip, uint8_t opcode);
  void RaiseGeneralProtectionStep(uint16_t error, uint16_t cs, uint16_t ip, uint8_t opcode);
  void RaiseSegmentNotPresentStep(uint16_t error, uint16_t cs, uint16_t ip, uint8_t opcode);
  void RaiseInvalidTssStep(uint16_t error, uint16_t cs, uint16_t ip, uint8_t opcode);
  void RaiseStackFaultStep(uint16_t error, uint16_t cs, uint16_t ip, uint8_t opcode);
  void RaiseInvalidOpcodeStep(uint8_t opcode, uint8_t opcode2, uint16_t cs, uint16_t ip, uint8_t fault_opcode);
  // The raise at the current CS:IP (opcode 0); with PE clear the bare vector-table delivery,
  // which records and charges nothing.
  void RaiseProtectedFaultFromCurrentContext(uint8_t vector, uint16_t error, bool has_error);
  void RaiseNpxInterrupt7Step(uint16_t cs, uint16_t ip);
  // Delivers one external interrupt; returns its clocks (23, 40, 78, 167, or 8 after a fault).
  uint64_t HandleExternalInterrupt(uint8_t vector);
  // Error-code forms: selector (RPL cleared) | IDT << 1 | EXT; vector * 8 | 2 | EXT; EXT alone.
  uint16_t EncodeSelectorFaultErrorCode(uint16_t selector, bool external, bool idt) const {
    return static_cast<uint16_t>((selector & 0xFFFC) | (idt ? 2 : 0) | (external ? 1 : 0));
  }
  uint16_t EncodeIdtVectorFaultErrorCode(uint8_t vector, bool external) const {
    return static_cast<uint16_t>(vector * 8 | 2 | (external ? 1 : 0));
  }
  uint16_t EncodeExternalFaultErrorCodeOnly(bool external) const { return external ? 1 : 0; }

  // --- Segment-register loads (cpu286_segment_loads.cc). Each fills `cache` and answers true,
  // or delivers exactly one fault (#GP, #NP, #SS) against cs:ip and answers false with the
  // cache and guest memory unchanged. Real mode: selector * 16, limit FFFFh, never a fault.
  [[nodiscard]] bool LoadDataSegCacheForSelectorStep(uint16_t selector, SegDescCache& cache, uint16_t cs, uint16_t ip,
                                                     uint8_t opcode);
  [[nodiscard]] bool LoadStackSegCacheForSelectorStep(uint16_t selector, SegDescCache& cache, uint16_t cs, uint16_t ip,
                                                      uint8_t opcode);
  [[nodiscard]] bool LoadStackSegCacheForSelectorForCplStep(uint16_t selector, uint8_t cpl, SegDescCache& cache,
                                                            uint16_t cs, uint16_t ip, uint8_t opcode);
  // The CS load without privilege tests (far returns and call-gate targets test privilege).
  // Not [[nodiscard]]: the real-mode far transfers load CS through it and never see a refusal.
  bool LoadCodeSegCacheForSelectorStep(uint16_t selector, SegDescCache& cache, uint16_t cs, uint16_t ip,
                                       uint8_t opcode);
  // No fault: the real-mode data load, or in protected mode the descriptor as read (selector
  // * 16 with access 0 when the slot cannot be read).
  void UpdateSegCacheForSelectorStep(uint16_t selector, SegDescCache& cache);

  // --- Descriptor reads (cpu286_descriptors.cc); they never fault.
  // Where the selector's descriptor lies (table base + index * 8, before the A20 mask): the
  // lookup every user shares. False for a null selector (0-3), for an LDT selector while no LDT
  // is loaded (LDTR null) and for a slot outside its table; LDT entry 0 is an ordinary slot.
  bool FindDescriptorSlot(uint16_t selector, uint32_t& linear) const;
  // The eight bytes of the selector's slot (no null or index-0 test); false outside its table.
  bool ReadSelectorDescriptorBytesStep(uint16_t selector, uint8_t (&bytes)[8], uint32_t* linear_out);
  // The lookup of LAR, LSL, VERR and VERW (FindDescriptorSlot): false when it refuses; else the
  // raw descriptor in `cache` and its address in *linear_out (when given).
  bool LoadDescForNonfaultingVisibilityCheckStep(uint16_t selector, SegDescCache& cache, uint32_t* linear_out);
  // Asked by the far-transfer timing about a selector whose slot cannot be read; always false.
  bool MaybeRefreshWin30DosxSelectorStep(uint16_t selector);

  // --- Far transfers and call gates (cpu286_far_gates.cc). True: cache, out_cs and out_ip are
  // the target, and for a call to an inner level SS:SP already hold the new stack with the old
  // SS:SP and the copied parameters. False: one fault was delivered; nothing is committed.
  [[nodiscard]] bool ResolveFarControlTargetStep(uint16_t selector, uint16_t offset, SegDescCache& cache,
                                                 uint16_t& out_cs, uint16_t& out_ip, bool is_jmp, uint16_t cs,
                                                 uint16_t ip, uint8_t opcode);
  [[nodiscard]] bool ValidateDirectCodeTransferStep(uint16_t selector, const SegDescCache& cache, uint16_t cs,
                                                    uint16_t ip, uint8_t opcode);

  // --- Task switches (cpu286_task_switch.cc). `nested` is entry through a task gate (the new
  // task links back to the old one); `is_return` is IRET with NT set.
  [[nodiscard]] bool SwitchTaskGateWithFaults(uint16_t selector, bool is_return, bool nested, uint16_t cs, uint16_t ip,
                                              uint8_t opcode);
  bool TrySwitchTaskGateNoFault(uint16_t selector, bool is_return, bool nested);

  // --- Operand access (cpu286_step_rare.cc). Each answers true when the fetch or access was
  // made, or delivers its fault against the instruction at cs:ip and answers false; the caller
  // then ends the instruction, changing nothing more.
  [[nodiscard]] bool FetchCode8CheckedStep(uint8_t& out, uint16_t cs, uint16_t ip, uint8_t opcode);
  [[nodiscard]] bool FetchCode16CheckedStep(uint16_t& out, uint16_t cs, uint16_t ip, uint8_t opcode);
  [[nodiscard]] bool FetchModrmCheckedStep(ModRM& out, uint8_t* raw, uint16_t cs, uint16_t ip, uint8_t opcode);
  StepDataSegmentInfo ResolveDataSegmentForRmStep(int segment, bool stack_default);
  StepDataSegmentInfo ResolveDataSegmentMetaForRmStep(int segment, bool stack_default);
  void ResolveDataSegmentAndEaForRmStep(const ModRM& modrm, int segment, StepDataSegmentInfo& seg_out,
                                        EffectiveAddressInfo& ea_out);
  EffectiveAddressInfo ComputeEffectiveAddressInfo(const ModRM& modrm, int segment);
  // True: a read of `size` bytes at `offset` through `seg` may proceed.
  [[nodiscard]] bool EnforceDataAccessLimitForRmStep(const StepDataSegmentInfo& seg, uint16_t offset, uint16_t size,
                                                     uint16_t cs, uint16_t ip, uint8_t opcode);
  [[nodiscard]] bool ReadRM8ForStep(uint8_t& out, const ModRM& modrm, int segment, uint16_t cs, uint16_t ip,
                                    uint8_t opcode);
  [[nodiscard]] bool ReadRM16ForStep(uint16_t& out, const ModRM& modrm, int segment, uint16_t cs, uint16_t ip,
                                     uint8_t opcode);
  [[nodiscard]] bool WriteRM8ForStep(const ModRM& modrm, uint8_t value, int segment, uint16_t cs, uint16_t ip,
                                     uint8_t opcode);
  [[nodiscard]] bool WriteRM16ForStep(const ModRM& modrm, uint16_t value, int segment, uint16_t cs, uint16_t ip,
                                      uint8_t opcode);
  [[nodiscard]] bool PreflightEnterStackStep(uint16_t size, uint8_t level, uint16_t cs, uint16_t ip, uint8_t opcode);

  // --- Shifts and rotates (cpu286_alu.cc): the count is the raw byte, masked to 5 bits inside;
  // they set the flags and return the result.
  uint8_t Shl8(uint8_t value, uint8_t count);
  uint16_t Shl16(uint16_t value, uint8_t count);
  uint8_t Shr8(uint8_t value, uint8_t count);
  uint16_t Shr16(uint16_t value, uint8_t count);
  uint8_t Sar8(uint8_t value, uint8_t count);
  uint16_t Sar16(uint16_t value, uint8_t count);
  uint8_t Rol8Step(uint8_t value, uint8_t count);
  uint16_t Rol16Step(uint16_t value, uint8_t count);
  uint8_t Ror8Step(uint8_t value, uint8_t count);
  uint16_t Ror16Step(uint16_t value, uint8_t count);
  uint8_t Rcl8Step(uint8_t value, uint8_t count);
  uint16_t Rcl16Step(uint16_t value, uint8_t count);
  uint8_t Rcr8Step(uint8_t value, uint8_t count);
  uint16_t Rcr16Step(uint16_t value, uint8_t count);

  // --- Multiply and divide (cpu286_muldiv_string.cc); a divide error is delivered inside.
  void Mul8(uint8_t source);
  void Mul16(uint16_t source);
  void Imul8(uint8_t source);
  void Imul16(uint16_t source);
  void Div8(uint8_t divisor);
  void Div16(uint16_t divisor);
  void Idiv8(uint8_t divisor);
  void Idiv16(uint16_t divisor);

  // --- String and port elements (cpu286_muldiv_string.cc, cpu286_port_io.cc): true when the
  // element ran; false after its fault was delivered (what a real-mode fault leaves stepped
  // follows the 80286, see detail::RaiseStringWordWrap).
  [[nodiscard]] bool Movs8CheckedStep(int segment, uint16_t cs, uint16_t ip, uint8_t opcode);
  [[nodiscard]] bool Movs16CheckedStep(int segment, uint16_t cs, uint16_t ip, uint8_t opcode);
  [[nodiscard]] bool Cmps8CheckedStep(int segment, uint16_t cs, uint16_t ip, uint8_t opcode);
  [[nodiscard]] bool Cmps16CheckedStep(int segment, uint16_t cs, uint16_t ip, uint8_t opcode);
  [[nodiscard]] bool Lods8CheckedStep(int segment, uint16_t cs, uint16_t ip, uint8_t opcode);
  [[nodiscard]] bool Lods16CheckedStep(int segment, uint16_t cs, uint16_t ip, uint8_t opcode);
  [[nodiscard]] bool Stos8CheckedStep(uint16_t cs, uint16_t ip, uint8_t opcode);
  [[nodiscard]] bool Stos16CheckedStep(uint16_t cs, uint16_t ip, uint8_t opcode);
  [[nodiscard]] bool Scas8CheckedStep(uint16_t cs, uint16_t ip, uint8_t opcode);
  [[nodiscard]] bool Scas16CheckedStep(uint16_t cs, uint16_t ip, uint8_t opcode);
  [[nodiscard]] bool Ins8CheckedStep(uint16_t cs, uint16_t ip, uint8_t opcode);
  [[nodiscard]] bool Ins16CheckedStep(uint16_t cs, uint16_t ip, uint8_t opcode);
  [[nodiscard]] bool Outs8CheckedStep(int segment, uint16_t cs, uint16_t ip, uint8_t opcode);
  [[nodiscard]] bool Outs16CheckedStep(int segment, uint16_t cs, uint16_t ip, uint8_t opcode);
  // Unchecked real-mode elements (not used by Step).
  void Movs8(int segment);
  void Movs16(int segment);
  void Cmps8(int segment);
  void Cmps16(int segment);
  void Lods8(int segment);
  void Lods16(int segment);
  void Scas8();
  void Scas16();

  // --- Opcode-group handlers called from the dispatch of Step (one per instruction family).
  // A fault ends a handler at once, after its delivery (nothing is thrown).
  void ExecShiftGroupStep(StepFrame& f);          // C0, C1, D0-D3
  void ExecMulDivStep(StepFrame& f, const ModRM& modrm);  // F6/F7 /4-/7, ModRM already fetched
  void ExecImulImmediateStep(StepFrame& f);       // 69, 6B
  void ExecDecimalAdjustStep(StepFrame& f);       // 27, 2F, 37, 3F, D4, D5
  void ExecStringStep(StepFrame& f);              // A4-A7, AA-AF, 6C-6F (with REP)
  void ExecPortIoStep(StepFrame& f);              // E4-E7, EC-EF
  void ExecSoftwareInterruptStep(StepFrame& f);   // CC, CD, CE
  void ExecIretStep(StepFrame& f);                // CF
  void ExecFarTransferStep(StepFrame& f);         // 9A, CA, CB, EA
  void ExecFarIndirectStep(StepFrame& f, const ModRM& modrm);  // FF /3, /5 (mod != 3)
  void ExecEscapeStep(StepFrame& f);              // 62 BOUND, 63 ARPL, 9B WAIT, D8-DF
  void ExecLoadallStep(StepFrame& f);             // 0F 05
  // LOADALL readers of the block at 000800h.
  SegDescCache ReadLoadallDescEntry(uint32_t address);
  DescTableReg ReadLoadallDtReg(uint32_t address);

  // --- State. Field order is fixed: the machine layer and the inspection API rely on it.
  Bus* bus_;
  uint16_t AX = 0, BX = 0, CX = 0, DX = 0, SP = 0, BP = 0, SI = 0, DI = 0;  // stored order
  uint16_t CS = 0, DS = 0, ES = 0, SS = 0;
  uint16_t IP = 0;
  uint8_t CF = 0, PF = 0, AF = 0, ZF = 0, SF = 0, TF = 0, IF = 1, OF = 0, DF = 0, NT = 0;  // 0 or 1
  uint8_t IOPL = 0;  // 0-3
  CPUState state_;
  struct RepResume {
    uint8_t active;
    uint16_t cs, ip;
    uint8_t opcode;
    uint8_t rep;  // 1 F3h, 2 F2h
  } rep_resume_{};
  uint16_t insn_length_ = 0;       // bytes fetched so far by the current instruction
  uint8_t prefetch_penalty_ = 0;   // set by control transfers; charged by the next instruction
  uint64_t extra_cycles_ = 0;      // cost of an exception delivered during the step
  std::deque<uint8_t> pending_vectors_;
  bool has_pending_vector_ = false;
  SwIntFrame sw_int_frames_[32]{};
  uint64_t sw_int_depth_ = 0;      // 0-32
  InterruptHook interrupt_hook_ = nullptr;
  void* interrupt_hook_ctx_ = nullptr;
  ShutdownHook shutdown_hook_ = nullptr;
  void* shutdown_hook_ctx_ = nullptr;
  struct EaMemo {
    uint8_t valid;
    uint8_t mod, rm;
    int32_t segment_override;  // -2 after construction: a value no decoder produces
    uint32_t seg_base;
    uint16_t offset;
    uint32_t linear;
  } ea_memo_{0, 0, 0, -2, 0, 0, 0};
  uint8_t irq_shadow_ = 0;         // non-zero in the step after STI, MOV SS, POP SS
  uint8_t halted_ = 0;
  uint16_t msw_ = 0xFFF0;          // bit 0 PE, 1 MP, 2 EM, 3 TS
  uint32_t cs_base_ = 0;           // linear base of code fetch
  SegDescCache cs_cache_{0, 0xFFFF, 0, 0}, ss_cache_{0, 0xFFFF, 0, 0}, ds_cache_{0, 0xFFFF, 0, 0},
      es_cache_{0, 0xFFFF, 0, 0};
  DescTableReg gdtr_{0, 0xFFFF}, ldt_cache_{0, 0xFFFF}, idtr_{0, 0xFFFF}, tss_cache_{0, 0xFFFF};
  uint16_t ldtr_ = 0, tr_ = 0;
  uint32_t win30_dosx_low_gdt_base_ = 0;  // always 0
  uint8_t in_double_fault_ = 0;
  // Exception deliveries now running the faulting task switch of a task gate (a fault that
  // switch raises nests inside it); bounded by pm::kMaxNestedTaskGateFaults. 0 between steps.
  uint8_t task_gate_fault_depth_ = 0;
};

}  // namespace pellorn::core
