// A protected-mode kernel booted by our ROM from a floppy the test builds: it enters protected
// mode, takes timer interrupts, trap, interrupt and task gates and #GP faults through its own IDT,
// runs at ring 3, and comes back to real mode the AT way (CMOS shutdown code, the far pointer at
// 0040:0067, a reset through the 8042) to print what it saw. The tests read the screen.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>

#include "machine_test_support.h"

namespace pellorn::machine {
namespace {

using testing::ScratchDir;

// The guest: boot sector and kernel in one image, assembled with nasm -f bin.
constexpr const char* kKernelSource = R"ASM(; A small protected-mode kernel on a boot floppy. The boot sector loads the rest of the image to
; 0000:7E00 with INT 13h, so the whole file is one memory image from 7C00h on; every segment of
; the kernel has base 0 (except video and the second task's stack), so labels are the same
; offsets in real and in protected mode.
;
; Real mode: clear the screen, store the way back (far pointer at 0040:0067, CMOS shutdown code
; 0Ah), move the PICs to vectors 20h/28h, LGDT, LMSW. Ring 0: LIDT, LTR, count timer ticks,
; take a #GP, then IRET out to ring 3. Ring 3: count ticks, INT 40h (trap gate, ring 3 handler),
; INT 41h (interrupt gate, ring 0 handler), INT 42h twice (task gate to a second task that
; IRETs back), three #GPs, CALL through a task gate (the second task once more), JMP to a third
; task's TSS (it faults on LTR of a data segment, then IRETs to a ring 3 process whose CS and DS
; are LDT entry 0, which JMPs back through a task gate), INT 43h (back to ring 0, which resets
; the CPU through the 8042).
; Real mode again: the ROM jumps to the far pointer, the kernel puts the PICs back and prints
; what every handler recorded. Any other exception ends in the same way, with its vector shown.

; Built with -D variants by the test: EARLY_RESET (reset through the 8042 at once after entering
; protected mode), TRIPLE_FAULT (a #GP with an empty IDT), SHUTDOWN_CODE=09h (resume from a
; register frame instead of the plain jump of 0Ah), RM_SHUTDOWN (in real mode, LIDT with limit 0
; and INT 3: the processor shuts down, the board resets it and the ROM boots the floppy again,
; which this variant tells by a mark in CMOS register 38h).

bits 16
cpu 286
org 7C00h

%ifndef SHUTDOWN_CODE
%define SHUTDOWN_CODE 0Ah
%endif
%ifdef EARLY_RESET
%define SHORT_RUN
%endif
%ifdef TRIPLE_FAULT
%define SHORT_RUN
%endif

SEL_CODE0   equ 08h
SEL_DATA0   equ 10h
SEL_STACK0  equ 18h
SEL_VIDEO   equ 20h
SEL_CODE3   equ 28h
SEL_DATA3   equ 30h
SEL_RODATA3 equ 38h
SEL_TSS1    equ 40h
SEL_TSS2    equ 48h
SEL_LDT2    equ 50h
SEL_TSS3    equ 58h             ; DPL 3: ring 3 JMPs to it
SEL_LDT3    equ 60h
SEL_TGATE2  equ 68h             ; task gates, DPL 3
SEL_TGATE1  equ 70h
SEL_BEYOND  equ 0F8h            ; past the GDT limit
LSEL_CODE   equ 0Ch             ; LDT entry 1
LSEL_STACK  equ 14h             ; LDT entry 2
LSEL3_CODE  equ 04h             ; third LDT, entry 0: ring 3 code, also the process's DS
LSEL3_STACK equ 0Ch

RING0_TOP   equ 7000h           ; ring 0 stack, SS:SP from the TSS
RING3_TOP   equ 6000h
TASK2_STACK equ 4000h           ; base of the second task's stack segment
TASK2_TOP   equ 1000h           ; its SP (physical 5000h)
TASK3_TOP   equ 6800h
PROCESS_TOP equ 5800h
CMOS_MARK   equ 38h             ; RM_SHUTDOWN: A5h once the first boot has shut down

; Prints the text that follows the call (real mode only).
%macro SAY 1+
    call print_inline
    db %1, 0
%endmacro

%macro HEX 1                    ; a word as four hex digits
    mov ax, %1
    call print_hex16
%endmacro

%macro BIT 2                    ; '1' when the word has a bit of the mask set
    mov ax, %1
    mov bx, %2
    call print_bit
%endmacro

; Runs one instruction that must raise #GP; the handler logs it and resumes after it.
%macro GP_CASE 1
    mov word [gp_expect], %%fault
    mov word [gp_resume], %%after
%%fault:
    %1
%%after:
%endmacro

; ---------------------------------------------------------------------------- boot sector
boot:
    cli
    xor ax, ax
    mov ds, ax
    mov es, ax
    mov ss, ax
    mov sp, 7C00h
    sti
    mov ax, 0200h + KERNEL_SECTORS  ; read sectors 2.. of track 0, head 0 (DL: boot drive)
    mov cx, 0002h
    xor dh, dh
    mov bx, 7E00h
    int 13h
    jc .failed
    jmp 0:kernel
.failed:
    mov si, msg_load_failed
.print:
    lodsb
    test al, al
    jz .halt
    mov ah, 0Eh
    mov bx, 0007h
    int 10h
    jmp .print
.halt:
    cli
    hlt
msg_load_failed: db "load failed", 0
    times 510 - ($ - $$) db 0
    dw 0AA55h

; ---------------------------------------------------------------------------- real mode
kernel:
    mov ax, 0003h               ; clear the screen
    int 10h
    SAY "kernel loaded", 13, 10
%ifdef RM_SHUTDOWN
    mov al, CMOS_MARK
    out 70h, al
    in al, 71h
    cmp al, 0A5h
    je .booted_again
    mov al, CMOS_MARK
    out 70h, al
    mov al, 0A5h
    out 71h, al
    mov al, 8Fh                 ; shutdown code 0: the ROM starts cold and boots again
    out 70h, al
    xor al, al
    out 71h, al
    lidt [no_idt]               ; the vector table now ends at offset 0
    int 3                       ; beyond it, and interrupt 8 too: shutdown
    SAY "not reset", 13, 10
    cli
    hlt
.booted_again:
    mov al, CMOS_MARK
    out 70h, al
    xor al, al
    out 71h, al
    SAY "booted again after the real-mode shutdown", 13, 10
    SAY "done", 13, 10
    cli
    hlt
%endif

    ; The way back, set before anything can go wrong, so that a triple fault (the CPU resets
    ; itself) also comes back: code 0Ah makes the ROM jump to the far pointer at 0040:0067; code
    ; 09h makes it load SS:SP from there and pop DS, ES, the PUSHA registers and an IRET frame.
%if SHUTDOWN_CODE = 09h
    pushf
    push cs
    push rm_resume_frame
    mov ax, 1234h               ; marks the resume must bring back (AH cleared)
    mov bx, 5678h
    pusha
    push es
    push ds
    mov [0467h], sp
    mov [0469h], ss
%else
    mov word [0467h], rm_resume
    mov word [0469h], 0
%endif
    cli
    mov al, 8Fh                 ; NMI off, CMOS register 0Fh
    out 70h, al
    mov al, SHUTDOWN_CODE
    out 71h, al

    ; Both PICs to 20h-2Fh, clear of the exception vectors; only IRQ 0 unmasked.
    mov al, 11h
    out 20h, al
    out 0A0h, al
    mov al, 20h
    out 21h, al
    mov al, 28h
    out 0A1h, al
    mov al, 04h
    out 21h, al
    mov al, 02h
    out 0A1h, al
    mov al, 01h
    out 21h, al
    out 0A1h, al
    mov al, 0FEh
    out 21h, al
    mov al, 0FFh
    out 0A1h, al

    lgdt [gdt_ptr]
    smsw ax
    or al, 1
    lmsw ax
    jmp SEL_CODE0:pm_ring0      ; the far jump loads a protected-mode CS

; ---------------------------------------------------------------------------- ring 0
pm_ring0:
    mov ax, SEL_STACK0
    mov ss, ax
    mov sp, RING0_TOP
    mov ax, SEL_DATA0
    mov ds, ax
    mov es, ax
%ifdef EARLY_RESET
    jmp reset_cpu
%endif
%ifdef TRIPLE_FAULT
    lidt [no_idt]               ; nothing can be delivered: the #GP, then its double fault fail
    mov ax, SEL_TSS1
    mov ds, ax
    jmp $
%endif
    lidt [idt_ptr]
    mov ax, SEL_TSS1
    ltr ax

    sti
    mov bx, ticks               ; three timer ticks at ring 0
    mov ax, 3
    call wait_for

    mov ax, SEL_TSS1            ; a TSS is no data segment: #GP(0040h)
    GP_CASE {mov ds, ax}

    ; Out to ring 3 with IF set: an IRET to an outer level pops SS:SP as well.
    push SEL_DATA3 | 3
    push RING3_TOP
    push 0202h
    push SEL_CODE3 | 3
    push ring3
    iret

; Waits until the word at DS:BX reaches AX, for a bounded number of loops (the guest must not
; hang when an interrupt never comes).
wait_for:
    mov dx, 40
.outer:
    mov cx, 0FFFFh
.inner:
    cmp [bx], ax
    jae .done
    loop .inner
    dec dx
    jnz .outer
.done:
    ret

; ---------------------------------------------------------------------------- ring 3
ring3:
    mov ax, SEL_DATA3 | 3
    mov ds, ax
    mov ax, SEL_VIDEO | 3       ; a mark on the last screen row, through the video segment
    mov es, ax
    mov si, msg_pm_video
    mov di, 24 * 160
    mov ah, 07h
.mark:
    lodsb
    test al, al
    jz .marked
    stosw
    jmp .mark
.marked:
    mov bx, ticks_ring3         ; two ticks taken while ring 3 runs
    mov ax, 2
    call wait_for

    int 40h                     ; trap gate, handler at ring 3
    int 41h                     ; interrupt gate, handler at ring 0
    int 42h                     ; task gate: the second task runs and IRETs back
    int 42h                     ; again: the return left it free
    pushf
    pop word [task1_flags]

    mov ax, SEL_BEYOND | 3      ; past the GDT limit: #GP(00F8h)
    GP_CASE {mov ds, ax}
    mov ax, SEL_DATA0 | 3       ; DPL 0 data from ring 3: #GP(0010h)
    GP_CASE {mov ds, ax}
    mov ax, SEL_RODATA3 | 3     ; writing a read-only segment: #GP(0000h)
    mov es, ax
    GP_CASE {mov byte [es:scratch], 1}

    mov ax, SEL_DATA3 | 3       ; a task switch wants writable data in ES
    mov es, ax
    call (SEL_TGATE2 | 3):0     ; CALL through a task gate: the second task once more
    jmp (SEL_TSS3 | 3):0        ; JMP to a TSS; the third task comes back by JMP as well

    int 43h                     ; back to ring 0, and from there to real mode

; INT 40h through a trap gate to a ring 3 handler: same level, no stack switch, IF kept.
int40_trap:
    pushf
    pop word [trap_flags]
    mov [trap_cs], cs
    mov [trap_ss], ss
    mov [trap_sp], sp
    iret

; ---------------------------------------------------------------------------- ring 0 handlers
; INT 41h through an interrupt gate from ring 3: SS:SP from the TSS, the caller's SS:SP pushed
; first, IF clear.
int41_interrupt:
    push bp
    mov bp, sp                  ; +2 IP, +4 CS, +6 FLAGS, +8 SP, +10 SS
    push ax
    push ds
    mov ax, SEL_DATA0
    mov ds, ax
    pushf
    pop word [intr_flags]
    mov [intr_ss], ss
    lea ax, [bp + 2]
    mov [intr_sp], ax
    mov ax, [bp + 4]
    mov [intr_frame_cs], ax
    mov ax, [bp + 6]
    mov [intr_frame_flags], ax
    mov ax, [bp + 8]
    mov [intr_frame_sp], ax
    mov ax, [bp + 10]
    mov [intr_frame_ss], ax
    pop ds
    pop ax
    pop bp
    iret

; IRQ 0 (vector 20h): counts, and counts apart the ticks that interrupted ring 3.
irq0:
    push bp
    mov bp, sp                  ; +2 IP, +4 CS
    push ax
    push ds
    mov ax, SEL_DATA0
    mov ds, ax
    inc word [ticks]
    test byte [bp + 4], 3
    jz .eoi
    inc word [ticks_ring3]
.eoi:
    mov al, 20h
    out 20h, al
    pop ds
    pop ax
    pop bp
    iret

; #GP: logs the error code, the faulting CS and whether IP was at the instruction GP_CASE named,
; then resumes after it. A #GP nobody expected ends the run.
gp_handler:
    push bp
    mov bp, sp                  ; +2 error code, +4 IP, +6 CS, +8 FLAGS
    push ax
    push bx
    push ds
    mov ax, SEL_DATA0
    mov ds, ax
    mov bx, [gp_count]
    cmp word [gp_resume], 0
    je .unexpected
    cmp bx, GP_LOG_ENTRIES
    jae .unexpected
    inc word [gp_count]
    shl bx, 3
    mov ax, [bp + 2]
    mov [gp_log + bx], ax
    mov ax, [bp + 4]
    sub ax, [gp_expect]
    mov [gp_log + bx + 2], ax   ; 0: the frame points at the faulting instruction
    mov ax, [bp + 6]
    mov [gp_log + bx + 4], ax
    mov ax, [gp_resume]
    mov [bp + 4], ax
    mov word [gp_resume], 0
    pop ds
    pop bx
    pop ax
    pop bp
    add sp, 2                   ; the error code is not part of the IRET frame
    iret
.unexpected:
    pop ds
    pop bx
    pop ax
    pop bp
    push 0Dh
    jmp unexpected

; INT 43h from ring 3: leave protected mode the AT way.
leave_pm:
    mov ax, SEL_DATA0
    mov ds, ax
    mov byte [via_int43], 1
; CMOS 0Fh still holds the code stored in real mode, which tells the ROM how to resume. In: DS =
; kernel data.
reset_cpu:
    cli
    mov byte [via_8042], 1
.wait:
    in al, 64h                  ; the 8042 takes a command once its input buffer is empty
    test al, 02h
    jnz .wait
    mov al, 0FEh                ; pulse the CPU's reset line
    out 64h, al
.hang:
    hlt
    jmp .hang

; Exceptions and interrupts nobody expected: record the vector and the three words above it.
unexpected:
    mov bp, sp
    mov ax, SEL_DATA0
    mov ds, ax
    mov ax, [bp]
    mov [unexpected_vector], al
    mov ax, [bp + 2]
    mov [unexpected_words], ax
    mov ax, [bp + 4]
    mov [unexpected_words + 2], ax
    mov ax, [bp + 6]
    mov [unexpected_words + 4], ax
    jmp reset_cpu

%assign i 0
exception_stubs:
%rep 48
    push byte i
    jmp near unexpected
%assign i i + 1
%endrep
STUB_SIZE equ 5

; ---------------------------------------------------------------------------- second task
; Entered through the task gate of INT 42h: ring 0, CS and SS from its own LDT, DS from its TSS,
; IF clear. NT is set and the back link names the first task; IRET returns there, and the next
; switch resumes after the IRET.
task2:
    inc word [task2_runs]
    pushf
    pop word [task2_flags]
    mov ax, [tss2]              ; back link
    mov [task2_link], ax
    str word [task2_tr]
    mov [task2_cs], cs
    mov [task2_ss], ss
    mov [task2_sp], sp
    iret
    jmp task2

; ---------------------------------------------------------------------------- third task
; Entered by JMP from ring 3: ring 0, NT clear, no back link written, the first task no longer
; busy. It raises #GP with LTR of a data segment, then enters a ring 3 process in its LDT's
; entry 0 with IRET.
task3:
    pushf
    pop word [task3_flags]
    smsw [task3_msw]
    mov ax, [tss3]
    mov [task3_link], ax
    mov al, [gdt + SEL_TSS1 + 5]
    mov [task3_tss1], al
    mov ax, SEL_DATA0
    GP_CASE {ltr ax}
    mov ax, SEL_DATA3 | 3
    mov es, ax
    push LSEL3_STACK | 3
    push PROCESS_TOP
    push 0002h
    push LSEL3_CODE | 3
    push process
    iret

; Ring 3, CS and DS in LDT entry 0; back to the first task by JMP through a task gate.
process:
    mov [es:proc_cs], cs
    mov ax, LSEL3_CODE | 3
    mov ds, ax
    mov [es:proc_ds], ds
    mov ax, [proc_signature]
    mov [es:proc_read], ax
    jmp (SEL_TGATE1 | 3):0
proc_signature: dw 0C0DEh

; ---------------------------------------------------------------------------- real mode again
; Code 09h: the resume loaded the registers from the frame; keep what the report shows.
rm_resume_frame:
    mov [frame_ax], ax
    mov [frame_bx], bx
    mov [frame_sp], sp
; Code 0Ah: the ROM jumps here after the reset, with no stack of its own.
rm_resume:
    xor ax, ax
    mov ds, ax
    mov es, ax
    mov ss, ax
    mov sp, 7C00h
    ; The ROM's PIC layout (08h/70h, slave on line 2) and masks, then interrupts again.
    mov al, 11h
    out 20h, al
    out 0A0h, al
    mov al, 08h
    out 21h, al
    mov al, 70h
    out 0A1h, al
    mov al, 04h
    out 21h, al
    mov al, 02h
    out 0A1h, al
    mov al, 01h
    out 21h, al
    out 0A1h, al
    mov al, 0F8h
    out 21h, al
    mov al, 0BFh
    out 0A1h, al
    sti

    SAY "back in real mode", 13, 10
    cmp byte [unexpected_vector], 0FFh
    je .expected
    SAY "unexpected vector "
    mov al, [unexpected_vector]
    call print_hex8
    SAY " stack"
    mov si, unexpected_words
    mov cx, 3
.words:
    SAY " "
    lodsw
    call print_hex16
    loop .words
    SAY 13, 10
.expected:
    SAY "left by "
    cmp byte [via_8042], 1
    je .by_8042
    SAY "shutdown"
    jmp .left
.by_8042:
    SAY "8042 reset"
.left:
    cmp byte [via_int43], 1
    jne .left_said
    SAY " after INT 43h"
.left_said:
    SAY 13, 10
%if SHUTDOWN_CODE = 09h
    SAY "frame: ax="
    HEX [frame_ax]
    SAY " bx="
    HEX [frame_bx]
    SAY " sp="
    HEX [frame_sp]
    SAY 13, 10
%endif
%ifndef SHORT_RUN
    SAY "ticks="
    HEX [ticks]
    SAY " ring3="
    HEX [ticks_ring3]
    SAY 13, 10

    SAY "trap gate: IF="
    BIT [trap_flags], 0200h
    SAY " cs="
    HEX [trap_cs]
    SAY " ss:sp="
    HEX [trap_ss]
    SAY ":"
    HEX [trap_sp]
    SAY 13, 10

    SAY "interrupt gate: IF="
    BIT [intr_flags], 0200h
    SAY " ss:sp="
    HEX [intr_ss]
    SAY ":"
    HEX [intr_sp]
    SAY " frame cs="
    HEX [intr_frame_cs]
    SAY " IF="
    BIT [intr_frame_flags], 0200h
    SAY " ss:sp="
    HEX [intr_frame_ss]
    SAY ":"
    HEX [intr_frame_sp]
    SAY 13, 10

    SAY "task gate: runs="
    HEX [task2_runs]
    SAY " NT="
    BIT [task2_flags], 4000h
    SAY " IF="
    BIT [task2_flags], 0200h
    SAY " link="
    HEX [task2_link]
    SAY " tr="
    HEX [task2_tr]
    SAY " cs:ss:sp="
    HEX [task2_cs]
    SAY ":"
    HEX [task2_ss]
    SAY ":"
    HEX [task2_sp]
    SAY 13, 10
    SAY "after the task: NT="
    BIT [task1_flags], 4000h
    SAY " tss1="
    mov al, [gdt + SEL_TSS1 + 5]
    call print_hex8
    SAY " tss2="
    mov al, [gdt + SEL_TSS2 + 5]
    call print_hex8
    SAY 13, 10
    SAY "jmp task: NT="
    BIT [task3_flags], 4000h
    SAY " TS="
    BIT [task3_msw], 0008h
    SAY " link="
    HEX [task3_link]
    SAY " tss1="
    mov al, [task3_tss1]
    call print_hex8
    SAY " tss3="
    mov al, [gdt + SEL_TSS3 + 5]
    call print_hex8
    SAY 13, 10
    SAY "ldt entry 0: cs="
    HEX [proc_cs]
    SAY " ds="
    HEX [proc_ds]
    SAY " read="
    HEX [proc_read]
    SAY 13, 10

    SAY "#GP:"
    mov si, gp_log
    mov cx, [gp_count]
    jcxz .gp_done
.gp_entry:
    SAY " "
    lodsw                       ; error code
    call print_hex16
    SAY "/"
    lodsw                       ; IP relative to the faulting instruction
    test ax, ax
    jz .at_fault
    SAY "ip+"
    call print_hex16
    SAY "/"
.at_fault:
    lodsw                       ; CS
    call print_hex16
    lodsw
    loop .gp_entry
.gp_done:
    SAY 13, 10
%endif
    SAY "done", 13, 10
    cli
    hlt

; Prints the zero-terminated text after the CALL and returns behind it.
print_inline:
    push bp
    mov bp, sp
    push ax
    push si
    mov si, [bp + 2]
.next:
    lodsb
    test al, al
    jz .end
    call print_char
    jmp .next
.end:
    mov [bp + 2], si
    pop si
    pop ax
    pop bp
    ret

print_char:
    push ax
    push bx
    mov ah, 0Eh
    mov bx, 0007h
    int 10h
    pop bx
    pop ax
    ret

print_hex16:
    xchg al, ah
    call print_hex8
    xchg al, ah
print_hex8:
    push ax
    shr al, 4
    call .digit
    pop ax
    push ax
    and al, 0Fh
    call .digit
    pop ax
    ret
.digit:
    add al, '0'
    cmp al, '9'
    jbe .print
    add al, 'A' - '9' - 1
.print:
    jmp print_char

; Prints '1' when AX has any bit of BX set, else '0'.
print_bit:
    test ax, bx
    mov al, '0'
    jz .out
    mov al, '1'
.out:
    jmp print_char

msg_pm_video: db "written at ring 3 through the video segment", 0

; ---------------------------------------------------------------------------- tables
%macro DESC 3                   ; base, limit, access
    dw %2
    dw (%1) & 0FFFFh
    db (%1) >> 16
    db %3
    dw 0
%endmacro
%macro GATE 3                   ; offset, selector, access
    dw %1
    dw %2
    db 0
    db %3
    dw 0
%endmacro
%define PHYS(x) ((x) - $$ + 7C00h)

    align 8
gdt:
    dq 0
    DESC 0, 0FFFFh, 9Ah                     ; 08h ring 0 code
    DESC 0, 0FFFFh, 92h                     ; 10h ring 0 data
    DESC 0, 0FFFFh, 92h                     ; 18h ring 0 stack
    DESC 0B8000h, 25 * 160 - 1, 0F2h        ; 20h colour text memory, ring 3
    DESC 0, 0FFFFh, 0FAh                    ; 28h ring 3 code
    DESC 0, 0FFFFh, 0F2h                    ; 30h ring 3 data and stack
    DESC 0, 0FFFFh, 0F0h                    ; 38h ring 3 read-only data
    DESC PHYS(tss1), 2Bh, 81h               ; 40h first task's TSS
    DESC PHYS(tss2), 2Bh, 81h               ; 48h second task's TSS
    DESC PHYS(ldt2), 17h, 82h               ; 50h second task's LDT
    DESC PHYS(tss3), 2Bh, 0E1h              ; 58h third task's TSS, DPL 3
    DESC PHYS(ldt3), 0Fh, 82h               ; 60h third task's LDT
    GATE 0, SEL_TSS2, 0E5h                  ; 68h task gate to the second task
    GATE 0, SEL_TSS1, 0E5h                  ; 70h task gate to the first task
gdt_end:

ldt2:
    dq 0                                    ; entry 0 unused
    DESC 0, 0FFFFh, 9Ah                     ; 0Ch code
    DESC TASK2_STACK, TASK2_TOP - 1, 92h    ; 14h stack

ldt3:
    DESC 0, 0FFFFh, 0FAh                    ; 04h entry 0: ring 3 code
    DESC 0, 0FFFFh, 0F2h                    ; 0Ch ring 3 stack

    align 8
idt:
%assign i 0
%rep 30h                                    ; exceptions and IRQs, ring 0 interrupt gates
%if i == 0Dh
    GATE gp_handler, SEL_CODE0, 86h
%elif i == 20h
    GATE irq0, SEL_CODE0, 86h
%else
    GATE exception_stubs + i * STUB_SIZE, SEL_CODE0, 86h
%endif
%assign i i + 1
%endrep
    times 10h dq 0                          ; 30h-3Fh not present
    GATE int40_trap, SEL_CODE3, 0E7h        ; 40h trap gate, DPL 3, ring 3 handler
    GATE int41_interrupt, SEL_CODE0, 0E6h   ; 41h interrupt gate, DPL 3, ring 0 handler
    GATE 0, SEL_TSS2, 0E5h                  ; 42h task gate, DPL 3
    GATE leave_pm, SEL_CODE0, 0E6h          ; 43h interrupt gate, DPL 3
idt_end:
gdt_ptr:
    dw gdt_end - gdt - 1
    dw gdt, 0
idt_ptr:
    dw idt_end - idt - 1
    dw idt, 0
no_idt:
    dw 0, 0, 0

; 286 TSS: back link, SP0/SS0 ... SS2, IP, FLAGS, AX CX DX BX SP BP SI DI, ES CS SS DS, LDT.
tss1:
    dw 0
    dw RING0_TOP, SEL_STACK0                ; the inner stack of every gate from ring 3
    times 44 - ($ - tss1) db 0
tss2:
    dw 0
    times 6 dw 0
    dw task2, 0002h                         ; IP, FLAGS (IF clear)
    dw 0, 0, 0, 0, TASK2_TOP, 0, 0, 0       ; AX CX DX BX SP BP SI DI
    dw 0, LSEL_CODE, LSEL_STACK, SEL_DATA0  ; ES CS SS DS
    dw SEL_LDT2
tss3:
    dw 0
    times 6 dw 0
    dw task3, 0002h
    dw 0, 0, 0, 0, TASK3_TOP, 0, 0, 0
    dw SEL_DATA0, SEL_CODE0, SEL_STACK0, SEL_DATA0
    dw SEL_LDT3

; ---------------------------------------------------------------------------- data
ticks:              dw 0
ticks_ring3:        dw 0
trap_flags:         dw 0
trap_cs:            dw 0
trap_ss:            dw 0
trap_sp:            dw 0
intr_flags:         dw 0
intr_ss:            dw 0
intr_sp:            dw 0
intr_frame_cs:      dw 0
intr_frame_flags:   dw 0
intr_frame_sp:      dw 0
intr_frame_ss:      dw 0
task1_flags:        dw 0
task2_runs:         dw 0
task2_flags:        dw 0
task2_link:         dw 0
task2_tr:           dw 0
task2_cs:           dw 0
task2_ss:           dw 0
task2_sp:           dw 0
task3_flags:        dw 0
task3_msw:          dw 0
task3_link:         dw 0FFFFh
task3_tss1:         db 0
proc_cs:            dw 0
proc_ds:            dw 0
proc_read:          dw 0
gp_expect:          dw 0
gp_resume:          dw 0
gp_count:           dw 0
GP_LOG_ENTRIES      equ 5
gp_log:             times GP_LOG_ENTRIES * 4 dw 0
via_int43:          db 0
via_8042:           db 0
frame_ax:           dw 0
frame_bx:           dw 0
frame_sp:           dw 0
unexpected_vector:  db 0FFh
unexpected_words:   dw 0, 0, 0
scratch:            dw 0

kernel_end:
KERNEL_SECTORS equ (kernel_end - kernel + 511) / 512
)ASM";

// 80 tracks x 2 heads x 18 sectors x 512 bytes. The 18 sectors per track also set the size limit
// that BuildFloppy puts on the kernel.
constexpr size_t kFloppyBytes = 1474560;

// Checks for the assembler through the shell, with its output discarded. The fixture's SetUp uses
// the answer to skip the tests instead of letting each fail in BuildFloppy.
bool HaveNasm() { return std::system("command -v nasm >/dev/null 2>&1") == 0; }

// Assembles the kernel with the given nasm options into a 1.44 MB floppy image in `dir`; the
// image's path, or an empty string with nasm's messages in `error`.
std::string BuildFloppy(const ScratchDir& dir, const std::string& defines, std::string& error) {
  // The names are the same for every build, so two builds in one directory would overwrite each
  // other. Run avoids that by making a new directory for each kernel it builds.
  const std::string source = dir.File("kernel.asm"), binary = dir.File("kernel.bin"), log = dir.File("nasm.log");
  // strlen leaves out the terminating zero, which must not reach nasm as part of the source text.
  testing::WriteFile(source, std::vector<uint8_t>(kKernelSource, kKernelSource + std::strlen(kKernelSource)));
  // `defines` is pasted in as shell text, so one string can carry several options: "-DTRIPLE_FAULT
  // -DSHUTDOWN_CODE=09h" reaches nasm as two arguments, and an empty string adds none. Both output
  // streams go to the log, which is the only place the assembler's messages can be read from
  // afterwards.
  const std::string command = "nasm -f bin " + defines + " -o " + binary + " " + source + " >" + log + " 2>&1";
  // Any non-zero status counts as a failed build, whether the shell could not start nasm or nasm
  // rejected the source. The log then becomes the error text that Run shows in its assertion.
  if (std::system(command.c_str()) != 0) {
    const std::vector<uint8_t> text = testing::ReadFile(log);
    error.assign(text.begin(), text.end());
    return "";
  }
  const std::vector<uint8_t> program = testing::ReadFile(binary);
  // The boot sector makes a single INT 13h read that starts at sector 2, so 17 sectors can follow
  // it on this track: 18 x 512 = 9216 bytes with the boot sector itself. One byte more, 9217,
  // would make KERNEL_SECTORS (8705 + 511) / 512 = 18, and the read would run to a sector 19 that
  // the track does not have.
  if (program.size() > 18 * 512) {  // the boot sector reads the rest of track 0, head 0
    error = "kernel too large: " + std::to_string(program.size()) + " bytes";
    return "";
  }
  // The image has the full size of a 1.44 MB disk, with zeros behind the kernel. The size check
  // above guarantees that the copy fits. The program goes to offset 0, which puts its closing word
  // AA55h at offset 510 of the first sector, where a PC ROM looks for the boot signature.
  std::vector<uint8_t> image(kFloppyBytes, 0);
  std::copy(program.begin(), program.end(), image.begin());
  const std::string path = dir.File("kernel.img");
  testing::WriteFile(path, image);
  // A path that is not empty is the sign of success. On this way out `error` is left as the caller
  // passed it.
  return path;
}

// Where the CPU stopped, for the failure messages.
std::string CpuSummary(const Machine& m) {
  // `cpu` refers to the live processor, while `st` is a copy of its state taken here. The
  // exception fields describe the last exception the CPU recorded, which may lie well before the
  // point where it stopped. CS has to be read together with bit 0 of the MSW: with the bit set it
  // is a selector, otherwise a real-mode segment.
  const core::CPU286& cpu = ImplOf(m)->cpu;
  const core::CPUState st = cpu.state();
  char text[200];
  // snprintf cuts the text off at the buffer's size, so a longer format would lose its end instead
  // of overrunning the array.
  std::snprintf(text, sizeof text,
                "CPU at %04X:%04X msw=%04X halted=%d IF=%d; last exception %02X (error %04X) at %04X:%04X, "
                "escalated %d shutdown %d",
                cpu.CS, cpu.IP, cpu.msw_, cpu.halted_, m.GetIF(), st.exception_vector, st.exception_error_code,
                st.exception_cs, st.exception_ip, st.exception_escalated, st.exception_shutdown);
  return text;
}

// Counts the CPU's calls of its shutdown hook and passes each on to the machine's own hook.
struct ShutdownSpy {
  // The hook and context that the machine had installed, saved by Install so that Hook can pass
  // calls on. A null hook is allowed: the spy then still counts the call and answers false.
  core::CPU286::ShutdownHook machine_hook = nullptr;
  void* machine_ctx = nullptr;
  // Points into the machine's own CMOS array, so it is valid only as long as that machine lives.
  // Run starts with a new spy for each machine.
  const uint8_t* cmos = nullptr;
  int calls = 0;
  // Starts at 0, which is also a real shutdown code. The value therefore means something only when
  // `calls` is not zero, and the tests check the count as well.
  uint8_t code_seen = 0;  // CMOS 0Fh when the hook was called
  bool resumed = false;   // the hook's answer: it took the CPU over (a resume or a reset)

  // Matches the plain function pointer the CPU takes, so it has to be static, and the spy itself
  // arrives as `ctx`. With several calls, `code_seen` and `resumed` describe the last one, while
  // `calls` counts them all.
  static bool Hook(core::CPU286* cpu, void* ctx) {
    ShutdownSpy& spy = *static_cast<ShutdownSpy*>(ctx);
    ++spy.calls;
    // Read before the machine's hook runs. The code is good for one resume and is zero by the end
    // of the run, so a read after the call could find it already cleared.
    spy.code_seen = spy.cmos[0x0F];
    // The null test comes first, so a machine without a hook gives false and no call is made. The
    // answer goes back to the CPU unchanged, which keeps the guest's course the same as without
    // the spy.
    spy.resumed = spy.machine_hook != nullptr && spy.machine_hook(cpu, spy.machine_ctx);
    return spy.resumed;
  }
  // Saves the present hook before replacing it; in the other order the machine's hook would be
  // lost. Install it once per machine: a second call would save Hook itself as the machine's hook,
  // and the first shutdown would then call itself without end. The CPU keeps the address of this
  // object, so the spy must stay in place for as long as the machine can run.
  void Install(Machine& m) {
    core::CPU286& cpu = ImplOf(m)->cpu;
    machine_hook = cpu.shutdown_hook_;
    machine_ctx = cpu.shutdown_hook_ctx_;
    cmos = ImplOf(m)->cmos.data();
    cpu.SetShutdownHook(&ShutdownSpy::Hook, this);
  }
};

// Each test calls Run with a set of nasm options and then examines what it left behind: `screen`,
// a copy of the text taken when the run ended, the counts in `spy`, and the machine itself, which
// stays alive for direct checks of CMOS and CPU registers. Running `m` further would not update
// `screen`.
class ProtectedKernel : public ::testing::Test {
 protected:
  // GTEST_SKIP in SetUp keeps the test body from running. TearDown is still called then, with both
  // pointers null, and resetting a null unique_ptr does nothing.
  void SetUp() override {
    if (!HaveNasm()) GTEST_SKIP() << "nasm not installed";
  }
  void TearDown() override {
    m.reset();  // before its directory goes: the machine saves its CMOS file there
    dir.reset();
  }
  // Builds the kernel with `defines`, boots it in a fresh machine (and a fresh working directory,
  // so no CMOS file carries a shutdown code over) and runs it.
  void Run(const std::string& defines, uint64_t max_ticks) {
    // Lets one test call Run several times. Without this, the assignment below would create the
    // new directory while the old one and its machine still existed, and the old directory would
    // go before the machine that saves a file in it. On the first call both pointers are null and
    // nothing happens.
    TearDown();
    dir = std::make_unique<ScratchDir>();
    std::string error;
    const std::string image = BuildFloppy(*dir, defines, error);
    // A failed ASSERT returns from Run only, not from the test that called it. Callers therefore
    // wrap the call in ASSERT_NO_FATAL_FAILURE, or they would go on with a machine that is null or
    // never ran.
    ASSERT_FALSE(image.empty()) << error;
    m = std::make_unique<Machine>(16 << 20, 256 * 1024);
    ASSERT_TRUE(m->LoadBIOS(testing::BuiltinRom()));
    ASSERT_TRUE(m->AttachFloppyImage(image, true)) << image;
    m->Reset();
    // Clears the count and the answers of an earlier case. The assignment keeps the object at the
    // same address, and Install then saves the new machine's hook, so no pointer into the
    // destroyed machine survives.
    spy = ShutdownSpy{};
    spy.Install(*m);
    // The kernel ends with CLI and HLT, a halt that no maskable interrupt can end, so halted with
    // IF clear is taken as finished. A halt with IF set is only a wait for an interrupt and must
    // not stop the loop. The state is checked every 10,000 ticks: 50,000,000 allows up to 5000
    // slices. Running out of ticks is no failure here; it shows up later as a missing "done".
    for (uint64_t t = 0; t < max_ticks && !(m->GetHalted() && !m->GetIF()); t += 10000) m->RunTicks(10000);
    screen = testing::ScreenText(*m);
  }
  // A plain substring search over the whole screen. Shorter texts match inside longer lines: "left
  // by 8042 reset" is also found in "left by 8042 reset after INT 43h", so a test that cares about
  // the ending has to ask for it.
  bool Shows(const std::string& text) const { return screen.find(text) != std::string::npos; }
  // The lines (nullptr entries skipped) that the screen does not show, one per line.
  std::string Missing(std::initializer_list<const char*> lines) const {
    // Collects every absent line instead of stopping at the first, so one failure message shows
    // how far the guest came. The result is empty when all lines are there.
    std::string missing;
    for (const char* line : lines) {
      // The null test has to come first, because Shows takes a std::string and one cannot be built
      // from a null pointer. It lets a table of cases leave out a line that does not apply.
      if (line != nullptr && !Shows(line)) missing += std::string("missing: ") + line + "\n";
    }
    return missing;
  }
  // The machine is null when Run failed before creating it, for example on an assembly error; then
  // there is no CPU to describe and the screen text stands alone.
  std::string Context() const { return m ? screen + CpuSummary(*m) : screen; }

  // Declared before `m`, so that even plain member destruction, which runs in reverse order, would
  // drop the machine before its directory, the same order TearDown follows.
  std::unique_ptr<ScratchDir> dir;
  std::unique_ptr<Machine> m;
  // The CPU holds this member's address. It is declared after `m` and so would be destroyed before
  // it, but TearDown has already dropped the machine by then.
  ShutdownSpy spy;
  std::string screen;
};

// The whole kernel. Its report, line by line: how it left protected mode; the timer ticks it
// counted (all of them, and those that interrupted ring 3); the trap gate's ring 3 handler (IF
// kept, no stack switch); the interrupt gate's ring 0 handler (IF cleared, SS:SP from the TSS,
// the caller's SS:SP and flags in the frame); the second task (its LDT segments and stack, NT
// set, back link and TR, run three times: twice by INT 42h, once by CALL through a task gate, so
// each return freed its TSS) and the first task after it; the third task, entered by JMP (NT
// clear, TS set, no back link, the first task freed; freed itself by the JMP back) and the ring 3
// process it enters in LDT entry 0; the five #GPs as error code / CS of the faulting code (the
// last one LTR of a data segment), each at the instruction that faulted.
TEST_F(ProtectedKernel, RunsItsGatesTasksAndFaultsAndComesBackToRealMode) {
  // With no options the kernel uses shutdown code 0Ah and prints the full report, since SHORT_RUN
  // is not defined.
  ASSERT_NO_FATAL_FAILURE(Run("", 50'000'000));
  // The stack values follow from the pushes. INT 40h stays at ring 3 and pushes FLAGS, CS and IP,
  // so 6000h - 6 = 5FFAh. INT 41h changes to the ring 0 stack and pushes SS and SP as well: 7000h
  // - 10 = 6FF6h. Ring 3 selectors carry 3 in their low bits, 28h | 3 = 2Bh, but #GP error codes
  // drop them: loading 0FBh logs 00F8. An access byte of 83h is a busy TSS and 81h a free one. An
  // IP that missed the faulting instruction would print "ip+" and break the #GP line.
  const std::string missing = Missing({
      "written at ring 3 through the video segment",
      "back in real mode",
      "left by 8042 reset after INT 43h",
      "trap gate: IF=1 cs=002B ss:sp=0033:5FFA",
      "interrupt gate: IF=0 ss:sp=0018:6FF6 frame cs=002B IF=1 ss:sp=0033:6000",
      "task gate: runs=0003 NT=1 IF=0 link=0040 tr=0048 cs:ss:sp=000C:0014:1000",
      "after the task: NT=0 tss1=83 tss2=81",
      "jmp task: NT=0 TS=1 link=0000 tss1=81 tss3=E1",
      "ldt entry 0: cs=0007 ds=0007 read=C0DE",
      "#GP: 0040/0008 00F8/002B 0010/002B 0000/002B 0010/0008",
      "done",
  });
  EXPECT_TRUE(missing.empty()) << missing << Context();
  // The guest prints this word only when a stub recorded a vector other than its initial FFh. That
  // also covers a #GP that came without GP_CASE or after the five log entries were full. Such a
  // run still prints "done", so that line alone does not prove success.
  EXPECT_FALSE(Shows("unexpected")) << Context();
  // The tick counts depend on timing, so they cannot be part of the fixed lines above. They are
  // read back from the screen as hexadecimal, the way the guest prints them.
  unsigned ticks = 0, ring3 = 0;
  const size_t at = screen.find("ticks=");
  // Must stop the test here, because `at` is added to a pointer below and npos would take it
  // outside the string.
  ASSERT_NE(at, std::string::npos) << Context();
  ASSERT_EQ(std::sscanf(screen.c_str() + at, "ticks=%4x ring3=%4x", &ticks, &ring3), 2) << Context();
  // The guest's wait loop is bounded and returns in the same way whether the count was reached or
  // the loops ran out. These lower bounds are what tells the two apart: 3 + 2 = 5 ticks in all, at
  // least 2 of them with a ring 3 CS in the interrupt frame.
  EXPECT_GE(ticks, 5u) << "three at ring 0, two more while ring 3 ran";
  EXPECT_GE(ring3, 2u);
}

// The AT's ways back to real mode, each right after entering protected mode: the guest's own
// reset through the 8042, and a triple fault (an empty IDT), which the CPU offers to the machine's
// shutdown hook. With code 09h the hook resumes the guest from the register frame at the SS:SP
// that 0040:0067 holds; with 0Ah it resets the CPU, as the AT's board does, and the ROM jumps to
// the far pointer. After the 8042 reset the ROM serves both codes.
TEST_F(ProtectedKernel, ComesBackThroughTheShutdownCode) {
  const struct {
    const char* defines;
    // The reset through the 8042 is an ordinary port write and does not go through the CPU's
    // shutdown hook, hence 0. The triple fault is one shutdown, hence 1.
    int hook_calls;
    bool hook_resumes;  // the hook's answer: true whenever it is called (resume or reset)
    // The guest chooses this text from a byte it sets in memory just before it writes to the 8042.
    // The byte survives the reset, and a triple fault never reaches the code that sets it.
    const char* left_by;
    const char* frame;  // the code-09h registers, AH cleared; nullptr for 0Ah
  } cases[] = {
      {"-DEARLY_RESET", 0, false, "left by 8042 reset", nullptr},
      {"-DEARLY_RESET -DSHUTDOWN_CODE=09h", 0, false, "left by 8042 reset", "frame: ax=0034 bx=5678 sp=7C00"},
      {"-DTRIPLE_FAULT", 1, true, "left by shutdown", nullptr},
      {"-DTRIPLE_FAULT -DSHUTDOWN_CODE=09h", 1, true, "left by shutdown", "frame: ax=0034 bx=5678 sp=7C00"},
  };
  // The frame's values can be traced through the guest. It stores AX = 1234h and BX = 5678h, and
  // AH comes back cleared, so AX reads 0034h. It pushes FLAGS, CS and IP, eight PUSHA registers,
  // ES and DS: 13 words or 26 bytes, from 7C00h down to 7BE6h. A resume that pops all of them ends
  // at 7C00h again, so a wrong SP means that part of the frame was skipped or taken twice.
  for (const auto& c : cases) {
    // Adds the nasm options to each failure message, which is how a failure is matched to its
    // case.
    SCOPED_TRACE(c.defines);
    // A fatal failure in Run ends the whole test, with the remaining cases not run. The EXPECT
    // checks below let the loop go on to the next case.
    ASSERT_NO_FATAL_FAILURE(Run(c.defines, 20'000'000));
    // `c.frame` is null for code 0Ah, where the guest prints no frame line, and Missing skips it.
    const std::string missing = Missing({"back in real mode", c.left_by, c.frame, "done"});
    EXPECT_TRUE(missing.empty()) << missing << Context();
    EXPECT_EQ(spy.calls, c.hook_calls);
    EXPECT_EQ(spy.resumed, c.hook_resumes);
    // Without a call `code_seen` still holds its initial 0, so it is compared only when a call was
    // expected. The frame text doubles as the mark for code 09h, because only those cases have
    // one.
    if (c.hook_calls != 0) {
      EXPECT_EQ(spy.code_seen, c.frame ? 0x09 : 0x0A) << "the hook sees the code the guest stored";
    }
    // Holds for all four cases, whichever side used the code: the ROM after an 8042 reset, or the
    // shutdown hook and what follows it. A code left behind would send the next reset to an old
    // return address instead of a normal start.
    EXPECT_EQ(ImplOf(*m)->cmos[0x0F], 0) << "each code is good for one resume";
    // Bit 0 of the MSW is protected-mode enable. LMSW can set it on a 286 but cannot clear it, so
    // a zero here shows that the CPU really was put back and did not just print its report.
    EXPECT_EQ(m->GetCpuMsw() & 1, 0);
  }
}

// In real mode the vector table is where LIDT put it: with limit 0, INT 3 and interrupt 8 both
// lie beyond it, the processor shuts down, the board resets it (shutdown code 0) and the ROM
// boots the floppy again.
TEST_F(ProtectedKernel, RealModeIdtLimitZeroShutsDownAndTheRomBootsAgain) {
  // The first boot writes A5h to CMOS register 38h before it shuts the processor down, and the
  // second boot recognises itself by that mark and clears it. Run's new directory matters here
  // too: a mark carried over in a CMOS file would make the first boot look like the second.
  ASSERT_NO_FATAL_FAILURE(Run("-DRM_SHUTDOWN", 20'000'000));
  const std::string missing = Missing({"booted again after the real-mode shutdown", "done"});
  EXPECT_TRUE(missing.empty()) << missing << Context();
  // The guest prints this right after INT 3, so seeing it would mean that the interrupt returned
  // instead of shutting the processor down.
  EXPECT_FALSE(Shows("not reset")) << Context();
  // Exactly one call: INT 3 and the interrupt 8 that follows it belong to the same shutdown, and
  // the second boot takes the branch that does not repeat it. The count also gives the next check
  // its meaning, since 0 is both the code the guest stored and the spy's initial value.
  EXPECT_EQ(spy.calls, 1);
  EXPECT_EQ(spy.code_seen, 0x00);
  EXPECT_TRUE(spy.resumed);
  // 256 vectors of 4 bytes each end at offset 1023, or 3FFh. The guest had set the limit to 0 and
  // never loads it again, so the value has to come from the reset or from the ROM's start after
  // it.
  EXPECT_EQ(m->GetCpuIdtLimit(), 0x03FF) << "the reset put the table back";
}

}  // namespace
}  // namespace pellorn::machine
