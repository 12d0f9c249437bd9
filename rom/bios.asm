; pellorn BIOS ROM: the PC/AT firmware of the emulated machine, 64 KiB at F000:0000-F000:FFFF.
; It sets the machine up after Machine::Reset and boots it; the host serves video, disk, bootstrap,
; time and part of the system services itself, so this ROM keeps only what the host leaves to it.
;
; Layout: code and data from offset 0, then the fixed addresses that AT software expects
; (cold-start entry E05Bh, dummy IRET FF53h, reset vector FFF0h, date FFF5h, model byte FFFEh).
; The rest is FFh, as in an unprogrammed EPROM. Only 80286 real-mode instructions are used.

bits 16
cpu 286
org 0

%define ROM_VERSION "0.1"

%include "bda.inc"

rom_id:
    db "pellorn BIOS ", ROM_VERSION, 0

%include "post.inc"
%include "irq.inc"
%include "keyboard.inc"
%include "video.inc"
%include "services.inc"
%include "console.inc"

rom_code_end:

; --- fixed addresses ----------------------------------------------------------------------------

    times 0E05Bh - ($ - $$) db 0FFh
cold_start_entry:               ; F000:E05B, the AT's POST entry; some programs jump here to reboot
    jmp post

    times 0FF53h - ($ - $$) db 0FFh
; F000:FF53, the AT's dummy interrupt handler and the default of every vector POST does not name.
; A lone IRET on purpose: it is the mark of a service this ROM does not provide.
int_default:
    iret

    times 0FFF0h - ($ - $$) db 0FFh
reset_vector:                   ; F000:FFF0, where the CPU starts after a reset
    jmp ROM_SEG:post
    db "12/18/26"               ; F000:FFF5, the ROM date (MM/DD/YY)
    db 0FFh
    db 0FCh                     ; F000:FFFE, model byte: PC/AT
    db 0FFh
