// A protected-mode program end to end on the bare CPU: assembled with NASM, it builds a GDT, an
// LDT, an IDT and a TSS, enters protected mode with LMSW, loads every kind of segment, drops to
// level 3 with RETF, calls level 0 through a call gate with two parameter words, returns with
// RETF 4, runs into the faults protection must raise, switches tasks by CALL through a task gate
// (IRET back) and by JMP to a TSS, and enters a level 3 process in LDT entry 0 with IRET. Each
// faulting instruction is checked one step at a time and stepped over, whether the CPU only
// records the exception or delivers it through the guest's IDT.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bare_cpu.h"

namespace pellorn::core {
namespace {

namespace fs = std::filesystem;

// Loaded at 10000h and started at 1000:0000 in real mode. Every code segment has base 10000h,
// so an offset in the image is the IP in any of them. Results go to 20000h (DATA0 and DATA3).
constexpr char kGuestSource[] = R"asm(
cpu 286
bits 16
org 0

LOAD    equ 0x10000

CODE0   equ 0x08            ; level 0 code
DATA0   equ 0x10            ; level 0 data over the results
STACK0  equ 0x18            ; level 0 stack
CODE3   equ 0x20            ; level 3 code
STACK3  equ 0x28            ; level 3 stack
DATA3   equ 0x30            ; level 3 data over the results
RODATA  equ 0x38            ; read-only data, DPL 3
EXPDOWN equ 0x40            ; expand-down data, DPL 3, limit 0FFFh
CONF0   equ 0x48            ; conforming readable code, DPL 0
XONLY   equ 0x50            ; execute-only code, DPL 0
ABSENT  equ 0x58            ; not-present data, DPL 3
GATE3   equ 0x60            ; call gate, DPL 3, to CODE0:inner with two words
LDTSEL  equ 0x68
TSSSEL  equ 0x70
TSSB    equ 0x78            ; a level 0 task, entered by CALL through TGATE
TSSC    equ 0x80            ; a level 0 task, DPL 3, entered by JMP
TGATE   equ 0x88            ; task gate, DPL 3, to TSSB
LDT0    equ 0x04            ; LDT entry 0: readable code, DPL 3
LDATA   equ 0x0C            ; LDT: data, DPL 3
LCODE   equ 0x14            ; LDT: code, DPL 3
LABSENT equ 0x1C            ; LDT: not-present data

R_MARK     equ 0x00
R_RODATA   equ 0x02
R_CONF     equ 0x04
R_CODE     equ 0x06
R_LDATA    equ 0x08
R_DS_DROP  equ 0x0A
R_INNER_SS equ 0x0C
R_INNER_SP equ 0x0E
R_RET_CS   equ 0x10
R_P0       equ 0x12
R_P1       equ 0x14
R_OLD_SP   equ 0x16
R_OLD_SS   equ 0x18
R_DS_GATE  equ 0x1A
R_SS_GATE  equ 0x1C
R_SP_GATE  equ 0x1E
R_CONF_CS  equ 0x20
R_VERR_CONF  equ 0x24       ; bytes: AH after LAHF
R_VERR_XONLY equ 0x25
R_VERR_DATA0 equ 0x26
R_VERW_RO    equ 0x27
R_VERW_DATA3 equ 0x28
R_LSL        equ 0x2A       ; words
R_LAR        equ 0x2C
R_B_FLAGS    equ 0x30       ; task B's FLAGS on entry
R_B_TR       equ 0x32
R_C_FLAGS    equ 0x34       ; task C's FLAGS on entry
R_PROC_CS    equ 0x36       ; the LDT entry 0 process
R_PROC_SIG   equ 0x38
R_PROC_DS    equ 0x3A

%macro desc 3               ; base, limit, access
  dw %2
  dw (%1) & 0xFFFF
  db ((%1) >> 16) & 0xFF
  db %3
  dw 0
%endmacro
%macro gate 4               ; selector, offset, word count, access
  dw %2
  dw %1
  db %3
  db %4
  dw 0
%endmacro
%macro verify 3             ; VERR or VERW, selector, result byte
  mov bx, %2
  %1 bx
  lahf
  mov [%3], ah
%endmacro

  jmp near start
  nop
  dw (labels_end - labels) / 2
labels:
  dw pm_entry, after_tables, l_expdown, l_rodata, l_conf, l_code, l_ldata, l_null
  dw ring3, in_ldt, inner, after_gate, gate_recorded, checks_done, faults_done, after_conf
  dw isr, gdt, ldt, tss
  dw f_null_es, f_null_es_end, f_jmp_gate, f_jmp_gate_end, f_ro_write, f_ro_write_end
  dw f_absent, f_absent_end, f_labsent, f_labsent_end, f_ss_dpl, f_ss_dpl_end
  dw f_ss_rpl, f_ss_rpl_end, f_expdown, f_expdown_end
  dw f_conf_ds, f_conf_ds_end
  dw after_call_task, task_b, task_c, process, process_done, f_ltr_data, f_ltr_data_end, tss_b, tss_c
labels_end:

start:                      ; real mode
  cli
  mov ax, cs
  mov ds, ax
  lgdt [gdt_ptr]
  lidt [idt_ptr]
  smsw ax
  or al, 1
  lmsw ax
  jmp CODE0:pm_entry

pm_entry:                   ; level 0
  mov ax, STACK0
  mov ss, ax
  mov sp, 0x0F00
  mov ax, DATA0
  mov ds, ax
  mov ax, LDTSEL
  lldt ax
  mov ax, TSSSEL
  ltr ax
after_tables:
  mov word [R_MARK], 0x5A5A
  mov ax, EXPDOWN
  mov es, ax
  mov word [es:0x2000], 0xE0D0
l_expdown:
  mov ax, RODATA
  mov es, ax
  mov ax, [es:R_MARK]
  mov [R_RODATA], ax
l_rodata:
  mov ax, CONF0
  mov es, ax
  mov ax, [es:signature]
  mov [R_CONF], ax
l_conf:
  mov ax, CODE0
  mov es, ax
  mov ax, [es:signature + 2]
  mov [R_CODE], ax
l_code:
  mov ax, LDATA
  mov es, ax
  mov word [es:0x10], 0x1DA7
  mov ax, [es:0x10]
  mov [R_LDATA], ax
l_ldata:
  xor ax, ax
  mov es, ax
l_null:
f_null_es:
  mov ax, [es:0]            ; #GP(0): a null ES
f_null_es_end:

  ; Down to level 3: DS holds a level 0 selector and is emptied, ES (DPL 3) stays.
  mov ax, DATA3
  mov es, ax
  push word STACK3 | 3
  push word 0x0800
  push word CODE3 | 3
  push word ring3
  retf
ring3:
  mov ax, ds
  mov [es:R_DS_DROP], ax
  mov ax, DATA3 | 3
  mov ds, ax
  jmp (LCODE | 3):in_ldt
in_ldt:
  jmp (CODE3 | 3):from_ldt
from_ldt:
  push word 0x1111
  push word 0x2222
  call (GATE3 | 3):0
after_gate:
  mov ax, ds
  mov [es:R_DS_GATE], ax
  mov [es:R_SS_GATE], ss
  mov [es:R_SP_GATE], sp
gate_recorded:
  mov ax, DATA3 | 3
  mov ds, ax

  verify verr, CONF0 | 3, R_VERR_CONF
  verify verr, XONLY | 3, R_VERR_XONLY
  verify verr, DATA0 | 3, R_VERR_DATA0
  verify verw, RODATA | 3, R_VERW_RO
  verify verw, DATA3 | 3, R_VERW_DATA3
  mov ax, 0xEEEE
  mov bx, EXPDOWN | 3
  lsl ax, bx
  mov [R_LSL], ax
  mov ax, 0xEEEE
  mov bx, GATE3 | 3
  lar ax, bx
  mov [R_LAR], ax
checks_done:

f_jmp_gate:
  jmp (GATE3 | 3):0         ; #GP(CODE0): JMP through a call gate never goes inward
f_jmp_gate_end:
  mov ax, RODATA | 3
  mov ds, ax
f_ro_write:
  mov word [0x40], 1        ; #GP(0)
f_ro_write_end:
  mov ax, DATA3 | 3
  mov ds, ax
  mov ax, ABSENT | 3
f_absent:
  mov es, ax                ; #NP(58h)
f_absent_end:
  mov ax, LABSENT | 3
f_labsent:
  mov es, ax                ; #NP(1Ch)
f_labsent_end:
  mov ax, STACK0 | 3
f_ss_dpl:
  mov ss, ax                ; #GP(18h): DPL 0 at level 3
f_ss_dpl_end:
  mov ax, STACK3
f_ss_rpl:
  mov ss, ax                ; #GP(28h): RPL 0 at level 3
f_ss_rpl_end:
  mov ax, EXPDOWN | 3
  mov es, ax
f_expdown:
  mov word [es:0x0800], 1   ; #GP(0): at or below the limit of an expand-down segment
f_expdown_end:
faults_done:
  call (CONF0 | 3):conf_entry
after_conf:
  call (TGATE | 3):0        ; a task switch; task B returns with IRET
after_call_task:
  jmp (TSSC | 3):0          ; a task switch that leaves this task

task_b:                     ; level 0, NT set, back link to TSSSEL
  pushf
  pop ax
  mov [R_B_FLAGS], ax
  str ax
  mov [R_B_TR], ax
  mov ax, DATA0
f_ltr_data:
  ltr ax                    ; #GP(10h): LTR takes only an available TSS
f_ltr_data_end:
  iret                      ; NT: back to the calling task

task_c:                     ; level 0, NT clear: a plain IRET enters the process at level 3
  pushf
  pop ax
  mov [R_C_FLAGS], ax
  mov ax, DATA3 | 3
  mov es, ax
  push word LDATA | 3       ; SS
  push word 0x00F0          ; SP
  push word 0x0002          ; FLAGS
  push word LDT0 | 3        ; CS: LDT entry 0
  push word process
  iret
process:                    ; level 3, CS and DS in LDT entry 0
  mov ax, cs
  mov [es:R_PROC_CS], ax
  mov ax, LDT0 | 3
  mov ds, ax
  mov ax, [signature]
  mov [es:R_PROC_SIG], ax
  mov [es:R_PROC_DS], ds
process_done:
  jmp short process_done

conf_entry:                 ; a DPL 0 conforming segment, entered from level 3
  mov ax, cs
  mov [R_CONF_CS], ax
  mov ax, DATA0
f_conf_ds:
  mov es, ax                ; #GP(10h): conforming code runs at the caller's level
f_conf_ds_end:
  retf

inner:                      ; level 0 through GATE3
  mov ax, DATA0
  mov ds, ax
  mov [R_INNER_SS], ss
  mov [R_INNER_SP], sp
  mov bp, sp
  mov ax, [bp + 2]
  mov [R_RET_CS], ax
  mov ax, [bp + 4]
  mov [R_P0], ax
  mov ax, [bp + 6]
  mov [R_P1], ax
  mov ax, [bp + 8]
  mov [R_OLD_SP], ax
  mov ax, [bp + 10]
  mov [R_OLD_SS], ax
  retf 4

signature:
  dw 0xC0DE, 0xFACE

align 8
gdt:
  dq 0
  desc 0x10000, 0xFFFF, 0x9A                  ; 08 CODE0
  desc 0x20000, 0xFFFF, 0x92                  ; 10 DATA0
  desc 0x30000, 0x0FFF, 0x92                  ; 18 STACK0
  desc 0x10000, 0xFFFF, 0xFA                  ; 20 CODE3
  desc 0x40000, 0x0FFF, 0xF2                  ; 28 STACK3
  desc 0x20000, 0xFFFF, 0xF2                  ; 30 DATA3
  desc 0x20000, 0x0FFF, 0xF0                  ; 38 RODATA
  desc 0x50000, 0x0FFF, 0xF6                  ; 40 EXPDOWN
  desc 0x10000, 0xFFFF, 0x9E                  ; 48 CONF0
  desc 0x10000, 0xFFFF, 0x98                  ; 50 XONLY
  desc 0x20000, 0xFFFF, 0x72                  ; 58 ABSENT
  gate CODE0, inner, 2, 0xE4                  ; 60 GATE3
  desc LOAD + ldt - $$, ldt_end - ldt - 1, 0x82  ; 68 LDT
  desc LOAD + tss - $$, 0x2B, 0x81            ; 70 TSS
  desc LOAD + tss_b - $$, 0x2B, 0x81          ; 78 TSSB
  desc LOAD + tss_c - $$, 0x2B, 0xE1          ; 80 TSSC
  gate TSSB, 0, 0, 0xE5                       ; 88 TGATE
gdt_end:

ldt:
  desc 0x10000, 0xFFFF, 0xFA                  ; 04 LDT0
  desc 0x60000, 0x00FF, 0xF2                  ; 0C LDATA
  desc 0x10000, 0xFFFF, 0xFA                  ; 14 LCODE
  desc 0x60000, 0x00FF, 0x72                  ; 1C LABSENT
ldt_end:

tss:
  dw 0                      ; back link
  dw 0x0E00, STACK0         ; SP0, SS0
  dw 0, 0                   ; SP1, SS1
  dw 0, 0                   ; SP2, SS2
  times 44 - ($ - tss) db 0

%macro task 2               ; IP, SP: a level 0 task on STACK0 with DS = ES = DATA0
  dw 0xBEEF                 ; back link: a CALL writes it, a JMP does not
  times 6 dw 0              ; SP0-SS2
  dw %1, 0x0002             ; IP, FLAGS
  dw 0, 0, 0, 0, %2, 0, 0, 0  ; AX CX DX BX SP BP SI DI
  dw DATA0, CODE0, STACK0, DATA0, LDTSEL  ; ES CS SS DS LDT
%endmacro
tss_b:
  task task_b, 0x0C00
tss_c:
  task task_c, 0x0A00

idt:                        ; vectors 0-31: interrupt gates to isr + 4 * vector
%assign i 0
%rep 32
  gate CODE0, isr + 4 * i, 0, 0x86
%assign i i + 1
%endrep
idt_end:

gdt_ptr:
  dw gdt_end - gdt - 1
  dd LOAD + gdt - $$
idt_ptr:
  dw idt_end - idt - 1
  dd LOAD + idt - $$

isr:
%rep 32
  hlt
  jmp short $ - 1
  nop
%endrep
)asm";

// The label table at image offset 6, in its order (the word at offset 4 is its length).
enum Label : unsigned {
  kPmEntry, kAfterTables, kLoadExpandDown, kLoadReadOnly, kLoadConforming, kLoadCode, kLoadLdtData, kLoadNull,
  kRing3, kInLdt, kInner, kAfterGate, kGateRecorded, kChecksDone, kFaultsDone, kAfterConf,
  kIsr, kGdt, kLdt, kTss,
  kNullEs, kNullEsEnd, kJmpGate, kJmpGateEnd, kReadOnlyWrite, kReadOnlyWriteEnd,
  kAbsent, kAbsentEnd, kLdtAbsent, kLdtAbsentEnd, kStackDpl, kStackDplEnd,
  kStackRpl, kStackRplEnd, kExpandDown, kExpandDownEnd,
  kConformingDs, kConformingDsEnd,
  kAfterCallTask, kTaskB, kTaskC, kProcess, kProcessDone, kLtrData, kLtrDataEnd, kTssB, kTssC,
  kLabelCount
};

constexpr uint32_t kLoad = 0x10000, kResults = 0x20000, kExpandDownBase = 0x50000;
constexpr uint16_t kCode0 = 0x08, kData0 = 0x10, kStack0 = 0x18, kCode3 = 0x20, kStack3 = 0x28, kData3 = 0x30;
constexpr uint16_t kReadOnly = 0x38, kExpandDownSel = 0x40, kConf0 = 0x48, kGate3 = 0x60, kLdtSel = 0x68;
constexpr uint16_t kTssSel = 0x70, kTssBSel = 0x78, kTssCSel = 0x80, kLdtEntry0 = 0x04, kLdtData = 0x0C;
constexpr uint16_t kLdtCode = 0x14;
constexpr uint16_t kTssSp0 = 0x0E00, kRing3Sp = 0x0800;

// The faulting instructions of the guest, with the vector and error code each raises.
struct FaultCase {
  const char* name;
  Label at, resume;
  uint8_t vector;
  uint16_t error;
};
const FaultCase kFaults[] = {
    {"memory access through a null ES", kNullEs, kNullEsEnd, 13, 0},
    {"JMP inward through a call gate", kJmpGate, kJmpGateEnd, 13, kCode0},
    {"write to a read-only data segment", kReadOnlyWrite, kReadOnlyWriteEnd, 13, 0},
    {"not-present GDT data segment into ES", kAbsent, kAbsentEnd, 11, 0x58},
    {"not-present LDT data segment into ES", kLdtAbsent, kLdtAbsentEnd, 11, 0x1C},
    {"SS of DPL 0 at level 3", kStackDpl, kStackDplEnd, 13, kStack0},
    {"SS of RPL 0 at level 3", kStackRpl, kStackRplEnd, 13, kStack3},
    {"expand-down segment at its limit", kExpandDown, kExpandDownEnd, 13, 0},
    {"level 0 data from conforming code called at level 3", kConformingDs, kConformingDsEnd, 13, kData0},
    {"LTR of a data segment", kLtrData, kLtrDataEnd, 13, kData0},
};
constexpr unsigned kFaultCount = sizeof(kFaults) / sizeof(kFaults[0]);

std::string Show(const CPU286::SegDescCache& c) {
  char text[64];
  std::snprintf(text, sizeof text, "{base %06X limit %04X access %02X valid %u}", c.base, c.limit, c.access,
                c.valid);
  return text;
}
CPU286::SegDescCache Cache(uint32_t base, uint16_t limit, uint8_t access) { return {base, limit, access, 1}; }

// The guest assembled once per process; empty with a message when NASM is missing or failed.
struct Assembled {
  std::vector<uint8_t> image;
  std::string problem;
  bool skip = false;
};

const Assembled& GuestImage() {
  static const Assembled result = [] {
    Assembled a;
    if (std::system("nasm -v > /dev/null 2>&1") != 0) {
      a.skip = true;
      a.problem = "nasm is not installed";
      return a;
    }
    std::string dir_template = (fs::temp_directory_path() / "pellorn_pm_guest_XXXXXX").string();
    if (mkdtemp(dir_template.data()) == nullptr) {
      a.problem = "cannot create a temporary directory";
      return a;
    }
    const fs::path dir = dir_template;
    const fs::path source = dir / "guest.asm", binary = dir / "guest.bin", errors = dir / "nasm.txt";
    std::ofstream(source) << kGuestSource;
    const std::string command = "nasm -f bin -o '" + binary.string() + "' '" + source.string() + "' 2> '" +
                                errors.string() + "'";
    if (std::system(command.c_str()) != 0) {
      std::ifstream in(errors);
      a.problem = "nasm failed: " + std::string(std::istreambuf_iterator<char>(in), {});
    } else {
      std::ifstream in(binary, std::ios::binary);
      a.image.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return a;
  }();
  return result;
}

class ProtectedModeGuestTest : public ::testing::Test, protected testing::BareCpu {
 protected:
  void SetUp() override {
    const Assembled& a = GuestImage();
    if (a.skip) GTEST_SKIP() << a.problem;
    ASSERT_TRUE(a.problem.empty()) << a.problem;
    for (size_t i = 0; i < a.image.size(); ++i) PhysicalMemory::data_[kLoad + i] = a.image[i];
    for (uint32_t i = 0; i < 0x40; ++i) PhysicalMemory::data_[kResults + i] = 0xEE;  // nothing written yet
    ASSERT_EQ(PeekWord(kLoad + 4), kLabelCount) << "label table and enum disagree";
    for (unsigned i = 0; i < kLabelCount; ++i) label_[i] = PeekWord(kLoad + 6 + 2 * i);
  }

  uint16_t At(Label l) const { return label_[l]; }
  uint16_t Result(uint16_t offset) const { return PeekWord(kResults + offset); }
  uint32_t GdtEntry(uint16_t selector) const { return kLoad + At(kGdt) + (selector & 0xFFF8); }
  uint32_t LdtEntry(uint16_t selector) const { return kLoad + At(kLdt) + (selector & 0xFFF8); }
  // The word k words above SS:SP through the SS cache.
  uint16_t StackWord(unsigned k) {
    const CPU286& c = cpu();
    return PeekWord((c.ss_cache_.valid ? c.ss_cache_.base : c.SS * 16u) + static_cast<uint16_t>(c.SP + 2 * k));
  }

  // Steps until IP is at `target`. A faulting instruction of kFaults met on the way is checked
  // and stepped over; any other exception, a halt or too many steps fail the test.
  bool RunTo(Label target) {
    CPU286& c = cpu();
    for (unsigned n = 0; n < 10000; ++n) {
      if (c.IP == At(target)) return true;
      if (const FaultCase* f = FaultAt(c.IP)) {
        StepOverFault(*f);
        continue;
      }
      const uint64_t faults = c.state_.exception_count;
      c.Step();
      if (c.state_.exception_count != faults) {
        ADD_FAILURE() << "unexpected exception " << int{c.state_.exception_vector} << " error "
                      << c.state_.exception_error_code << " at " << std::hex << c.state_.exception_cs << ":"
                      << c.state_.exception_ip << " on the way to " << At(target);
        return false;
      }
      if (c.halted_) {
        ADD_FAILURE() << "halted at " << std::hex << c.CS << ":" << c.IP;
        return false;
      }
    }
    ADD_FAILURE() << std::hex << At(target) << " not reached";
    return false;
  }

  const FaultCase* FaultAt(uint16_t ip) const {
    for (const FaultCase& f : kFaults)
      if (At(f.at) == ip) return &f;
    return nullptr;
  }

  // Steps the faulting instruction: the record names the vector, the error code and the
  // instruction. Either CS:IP stayed on it with nothing else changed (the fault is recorded),
  // or the guest's level 0 handler of the vector was entered with the 80286 frame (delivered).
  // Then the CPU is put back as it was before the instruction and resumes after it.
  void StepOverFault(const FaultCase& f) {
    SCOPED_TRACE(f.name);
    CPU286& c = cpu();
    const auto before = std::make_unique<CPU286>(c);
    c.Step();
    const CPUState s = c.state();
    seen_ |= 1u << (&f - kFaults);
    if (s.exception_count != before->state_.exception_count + 1) {
      ADD_FAILURE() << "no exception";
    } else {
      ExpectFault(f, *before);
    }
    c = *before;
    c.IP = At(f.resume);
  }
  void ExpectFault(const FaultCase& f, const CPU286& before) {
    const CPU286& c = cpu();
    const CPUState s = c.state();
    EXPECT_EQ(s.exception_vector, f.vector);
    EXPECT_EQ(s.exception_error_code, f.error);
    EXPECT_EQ(s.exception_has_error_code, 1);
    EXPECT_EQ(s.exception_cs, before.CS);
    EXPECT_EQ(s.exception_ip, before.IP);
    if (c.CS == before.CS && c.IP == before.IP) {
      EXPECT_EQ(c.SS, before.SS);
      EXPECT_EQ(c.SP, before.SP);
      EXPECT_EQ(c.DS, before.DS);
      EXPECT_EQ(c.ES, before.ES);
      EXPECT_EQ(Show(c.cs_cache_), Show(before.cs_cache_));
      EXPECT_EQ(Show(c.ss_cache_), Show(before.ss_cache_));
      EXPECT_EQ(Show(c.ds_cache_), Show(before.ds_cache_));
      EXPECT_EQ(Show(c.es_cache_), Show(before.es_cache_));
    } else {
      EXPECT_EQ(c.CS, kCode0);
      EXPECT_EQ(c.IP, At(kIsr) + 4 * f.vector);
      EXPECT_EQ(StackWord(0), f.error);
      EXPECT_EQ(StackWord(1), before.IP);
      EXPECT_EQ(StackWord(2), before.CS);
      if ((before.CS & 3) != 0) {  // inward: the frame sits on the TSS's level 0 stack
        EXPECT_EQ(c.SS, kStack0);
        EXPECT_EQ(c.SP, kTssSp0 - 12);
        EXPECT_EQ(StackWord(4), before.SP);
        EXPECT_EQ(StackWord(5), before.SS);
      } else {
        EXPECT_EQ(c.SS, before.SS);
        EXPECT_EQ(c.SP, before.SP - 8);
      }
    }
  }

  uint16_t label_[kLabelCount] = {};
  uint32_t seen_ = 0;  // bit i: kFaults[i] was stepped
};

TEST_F(ProtectedModeGuestTest, EntersProtectedModeAndLoadsEveryKindOfSegment) {
  CPU286& c = cpu();
  ASSERT_TRUE(RunTo(kPmEntry));
  EXPECT_EQ(c.msw_ & 1, 1);
  EXPECT_EQ(c.CS, kCode0);
  EXPECT_EQ(Show(c.cs_cache_), Show(Cache(0x10000, 0xFFFF, 0x9B)));
  EXPECT_EQ(c.cs_base_, 0x10000u);
  EXPECT_EQ(c.gdtr_.base, kLoad + At(kGdt));
  EXPECT_EQ(c.gdtr_.limit, 0x8F);

  ASSERT_TRUE(RunTo(kAfterTables));
  EXPECT_EQ(c.SS, kStack0);
  EXPECT_EQ(Show(c.ss_cache_), Show(Cache(0x30000, 0x0FFF, 0x93)));
  EXPECT_EQ(c.DS, kData0);
  EXPECT_EQ(Show(c.ds_cache_), Show(Cache(0x20000, 0xFFFF, 0x93)));
  EXPECT_EQ(c.ldtr_, kLdtSel);
  EXPECT_EQ(c.ldt_cache_.base, kLoad + At(kLdt));
  EXPECT_EQ(c.ldt_cache_.limit, 0x1F);
  EXPECT_EQ(c.tr_, kTssSel);
  EXPECT_EQ(c.tss_cache_.base, kLoad + At(kTss));
  EXPECT_EQ(c.tss_cache_.limit, 0x2B);

  // Each load into ES, then one access through it; the cache keeps the access byte with A set,
  // and so does the descriptor in memory.
  struct LoadCase {
    const char* name;
    Label after;
    uint16_t selector;
    CPU286::SegDescCache cache;
    uint32_t descriptor;  // where its access byte lies, 0 for none
    uint32_t check_at;    // the word the access wrote or copied, 0 for none
    uint16_t value;
  };
  const LoadCase loads[] = {
      {"expand-down data", kLoadExpandDown, kExpandDownSel, Cache(0x50000, 0x0FFF, 0xF7), GdtEntry(0x40),
       kExpandDownBase + 0x2000, 0xE0D0},
      {"read-only data", kLoadReadOnly, kReadOnly, Cache(0x20000, 0x0FFF, 0xF1), GdtEntry(0x38), kResults + 2,
       0x5A5A},
      {"conforming readable code", kLoadConforming, kConf0, Cache(0x10000, 0xFFFF, 0x9F), GdtEntry(0x48),
       kResults + 4, 0xC0DE},
      {"non-conforming readable code", kLoadCode, kCode0, Cache(0x10000, 0xFFFF, 0x9B), GdtEntry(0x08),
       kResults + 6, 0xFACE},
      {"LDT data", kLoadLdtData, kLdtData, Cache(0x60000, 0x00FF, 0xF3), LdtEntry(0x0C), kResults + 8, 0x1DA7},
      {"null selector", kLoadNull, 0, Cache(0, 0xFFFF, 0), 0, 0, 0},
  };
  for (const LoadCase& l : loads) {
    SCOPED_TRACE(l.name);
    ASSERT_TRUE(RunTo(l.after));
    EXPECT_EQ(c.ES, l.selector);
    EXPECT_EQ(Show(c.es_cache_), Show(l.cache));
    if (l.descriptor != 0) {
      EXPECT_EQ(Peek(l.descriptor + 5), l.cache.access);
    }
    if (l.check_at != 0) {
      EXPECT_EQ(PeekWord(l.check_at), l.value);
    }
  }
  EXPECT_EQ(Peek(GdtEntry(kTssSel) + 5), 0x83) << "LTR marks the TSS busy";
  EXPECT_EQ(Peek(GdtEntry(kCode3) + 5), 0xFA) << "not loaded yet";
}

TEST_F(ProtectedModeGuestTest, DropsToLevel3AndCallsLevel0ThroughAGateWithTwoParameters) {
  CPU286& c = cpu();
  // RETF to an outer level switches to the level 3 stack it pops and empties DS (DATA0, DPL 0);
  // ES (DPL 3) stays.
  ASSERT_TRUE(RunTo(kRing3));
  EXPECT_EQ(c.CS, kCode3 | 3);
  EXPECT_EQ(Show(c.cs_cache_), Show(Cache(0x10000, 0xFFFF, 0xFB)));
  EXPECT_EQ(c.SS, kStack3 | 3);
  EXPECT_EQ(c.SP, kRing3Sp);
  EXPECT_EQ(Show(c.ss_cache_), Show(Cache(0x40000, 0x0FFF, 0xF3)));
  EXPECT_EQ(c.CurrentCpl(), 3);
  EXPECT_EQ(c.DS, 0);
  EXPECT_EQ(Show(c.ds_cache_), Show(Cache(0, 0xFFFF, 0)));
  EXPECT_EQ(c.ES, kData3);
  EXPECT_EQ(Peek(GdtEntry(kCode3) + 5), 0xFB);
  EXPECT_EQ(Peek(GdtEntry(kStack3) + 5), 0xF3);

  ASSERT_TRUE(RunTo(kInLdt));
  EXPECT_EQ(c.CS, kLdtCode | 3);
  EXPECT_EQ(Show(c.cs_cache_), Show(Cache(0x10000, 0xFFFF, 0xFB)));
  EXPECT_EQ(Peek(LdtEntry(kLdtCode) + 5), 0xFB);

  // Through the gate: level 0 code on the level 0 stack of the TSS, which holds from SS:SP up
  // the return IP and CS, the two parameter words in their order, the old SP and the old SS.
  ASSERT_TRUE(RunTo(kInner));
  EXPECT_EQ(c.CS, kCode0);
  EXPECT_EQ(c.CurrentCpl(), 0);
  EXPECT_EQ(c.SS, kStack0);
  EXPECT_EQ(c.SP, kTssSp0 - 12);
  EXPECT_EQ(Show(c.ss_cache_), Show(Cache(0x30000, 0x0FFF, 0x93)));
  EXPECT_EQ(StackWord(0), At(kAfterGate));

  // RETF 4 back to level 3: the parameters are dropped from the outer stack, DS (DATA0 loaded
  // at level 0) is emptied, ES stays.
  ASSERT_TRUE(RunTo(kAfterGate));
  EXPECT_EQ(c.CS, kCode3 | 3);
  EXPECT_EQ(c.SS, kStack3 | 3);
  EXPECT_EQ(c.SP, kRing3Sp);
  EXPECT_EQ(Show(c.ss_cache_), Show(Cache(0x40000, 0x0FFF, 0xF3)));
  EXPECT_EQ(c.DS, 0);
  EXPECT_EQ(Show(c.ds_cache_), Show(Cache(0, 0xFFFF, 0)));
  EXPECT_EQ(c.ES, kData3);
  EXPECT_EQ(c.CurrentCpl(), 3);

  ASSERT_TRUE(RunTo(kGateRecorded));
  struct Recorded {
    const char* name;
    uint16_t offset, value;
  };
  const Recorded recorded[] = {
      {"DS after the drop to level 3", 0x0A, 0},
      {"SS inside the gate", 0x0C, kStack0},
      {"SP inside the gate", 0x0E, kTssSp0 - 12},
      {"return CS", 0x10, kCode3 | 3},
      {"parameter nearest the stack top", 0x12, 0x2222},
      {"other parameter", 0x14, 0x1111},
      {"old SP", 0x16, kRing3Sp - 4},
      {"old SS", 0x18, kStack3 | 3},
      {"DS after RETF 4", 0x1A, 0},
      {"SS after RETF 4", 0x1C, kStack3 | 3},
      {"SP after RETF 4", 0x1E, kRing3Sp},
  };
  for (const Recorded& r : recorded) EXPECT_EQ(Result(r.offset), r.value) << r.name;
}

TEST_F(ProtectedModeGuestTest, DescriptorChecksAtLevel3AnswerWithoutFaulting) {
  ASSERT_TRUE(RunTo(kChecksDone));
  struct Check {
    const char* name;
    uint16_t offset;
    bool zf;
  };
  const Check checks[] = {
      {"VERR of conforming readable code of DPL 0", 0x24, true},
      {"VERR of execute-only code", 0x25, false},
      {"VERR of DPL 0 data at level 3", 0x26, false},
      {"VERW of read-only data", 0x27, false},
      {"VERW of writable DPL 3 data", 0x28, true},
  };
  for (const Check& k : checks) EXPECT_EQ((Peek(kResults + k.offset) & 0x40) != 0, k.zf) << k.name;
  EXPECT_EQ(Result(0x2A), 0x0FFF) << "LSL of the expand-down segment";
  EXPECT_EQ(Result(0x2C), 0xE400) << "LAR of the call gate";
  EXPECT_EQ(Peek(GdtEntry(0x50) + 5), 0x98) << "a refused VERR does not mark the descriptor accessed";
}

TEST_F(ProtectedModeGuestTest, ProtectionFaultsRaiseTheirVectorAndErrorCode) {
  ASSERT_TRUE(RunTo(kFaultsDone));
  for (unsigned i = 0; i < kFaultCount; ++i) {
    if (At(kFaults[i].at) < At(kFaultsDone)) {
      EXPECT_TRUE(seen_ & (1u << i)) << kFaults[i].name;
    }
  }
  EXPECT_EQ(Peek(GdtEntry(0x58) + 5), 0x72) << "a refused descriptor is not marked accessed";
}

TEST_F(ProtectedModeGuestTest, ConformingCodeRunsAtTheCallersLevel) {
  // Called from level 3, the DPL 0 conforming segment runs at level 3: CS keeps RPL 3, a level
  // 0 data segment is refused (the last fault row), and RETF is a same-level return.
  CPU286& c = cpu();
  ASSERT_TRUE(RunTo(kAfterConf));
  EXPECT_TRUE(seen_ & (1u << (kFaultCount - 2))) << kFaults[kFaultCount - 2].name;
  EXPECT_EQ(Result(0x20), kConf0 | 3);
  EXPECT_EQ(c.CS, kCode3 | 3);
  EXPECT_EQ(c.SS, kStack3 | 3);
  EXPECT_EQ(c.SP, kRing3Sp);
  EXPECT_EQ(c.CurrentCpl(), 3);
}

// CALL through a task gate and IRET back, then JMP to a TSS: the busy bits, the back link, NT
// and TS as the 80286 leaves them; then the JMPed-to task enters a level 3 process whose CS and
// DS are LDT entry 0 with IRET.
TEST_F(ProtectedModeGuestTest, SwitchesTasksByCallAndJmpAndRunsAProcessInLdtEntry0) {
  CPU286& c = cpu();
  const uint32_t tss_a = kLoad + At(kTss), tss_b = kLoad + At(kTssB), tss_c = kLoad + At(kTssC);
  auto busy = [&](uint16_t selector) { return (Peek(GdtEntry(selector) + 5) & 0x02) != 0; };
  ASSERT_TRUE(RunTo(kAfterConf));
  c.msw_ &= ~0x08;

  ASSERT_TRUE(RunTo(kTaskB));
  EXPECT_EQ(c.tr_, kTssBSel);
  EXPECT_EQ(c.CS, kCode0);
  EXPECT_EQ(c.SP, 0x0C00);
  EXPECT_EQ(c.NT, 1) << "CALL nests the new task";
  EXPECT_EQ(c.msw_ & 0x08, 0x08) << "TS";
  EXPECT_EQ(PeekWord(tss_b), kTssSel) << "the back link names the caller";
  EXPECT_TRUE(busy(kTssSel)) << "the caller stays busy";
  EXPECT_TRUE(busy(kTssBSel));
  EXPECT_EQ(PeekWord(tss_a + 0x0E), At(kAfterCallTask)) << "the caller resumes after the CALL";
  EXPECT_EQ(PeekWord(tss_a + 0x24), kCode3 | 3);

  ASSERT_TRUE(RunTo(kAfterCallTask));  // the LTR fault on the way is a row of kFaults
  EXPECT_TRUE(seen_ & (1u << (kFaultCount - 1))) << kFaults[kFaultCount - 1].name;
  EXPECT_EQ(Result(0x30) & 0x4000, 0x4000) << "NT inside task B";
  EXPECT_EQ(Result(0x32), kTssBSel) << "STR inside task B";
  EXPECT_EQ(c.tr_, kTssSel);
  EXPECT_EQ(c.CS, kCode3 | 3);
  EXPECT_EQ(c.SS, kStack3 | 3);
  EXPECT_EQ(c.SP, kRing3Sp);
  EXPECT_EQ(c.NT, 0);
  EXPECT_FALSE(busy(kTssBSel)) << "IRET frees the task it leaves";
  EXPECT_TRUE(busy(kTssSel));

  c.msw_ &= ~0x08;
  ASSERT_TRUE(RunTo(kTaskC));
  EXPECT_EQ(c.tr_, kTssCSel | 3) << "TR keeps the selector as given";
  EXPECT_EQ(c.SP, 0x0A00);
  EXPECT_EQ(c.NT, 0) << "JMP does not nest";
  EXPECT_EQ(c.msw_ & 0x08, 0x08) << "TS";
  EXPECT_EQ(PeekWord(tss_c), 0xBEEF) << "JMP writes no back link";
  EXPECT_FALSE(busy(kTssSel)) << "JMP frees the task it leaves";
  EXPECT_TRUE(busy(kTssCSel));
  EXPECT_EQ(PeekWord(tss_a + 0x0E), At(kAfterCallTask) + 5) << "the old task resumes after the JMP";

  ASSERT_TRUE(RunTo(kProcess));
  EXPECT_EQ(c.CS, kLdtEntry0 | 3);
  EXPECT_EQ(Show(c.cs_cache_), Show(Cache(0x10000, 0xFFFF, 0xFB)));
  EXPECT_EQ(c.SS, kLdtData | 3);
  EXPECT_EQ(c.CurrentCpl(), 3);
  ASSERT_TRUE(RunTo(kProcessDone));
  EXPECT_EQ(Result(0x34) & 0x4000, 0) << "NT inside task C";
  EXPECT_EQ(Result(0x36), kLdtEntry0 | 3);
  EXPECT_EQ(Result(0x38), 0xC0DE) << "DS in LDT entry 0 reads the code segment";
  EXPECT_EQ(Result(0x3A), kLdtEntry0 | 3);
  EXPECT_EQ(Peek(LdtEntry(kLdtEntry0) + 5), 0xFB) << "LDT entry 0 marked accessed";
}

}  // namespace
}  // namespace pellorn::core
