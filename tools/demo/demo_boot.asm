; Demo boot sector: prints a title, shows the BIOS tick count (0040:006C) in hex on a fixed line and
; echoes typed keys below it. It exercises the timer interrupt, INT 16h (non-blocking check, then
; read), INT 10h teletype and cursor calls, and the ROM's INT 10h scroll when the echo area fills.
;
; Assembled alone it is the 512-byte boot sector; with -DDEMO_FLOPPY_IMAGE it is followed by zeros
; up to a 1.44 MB floppy image.

bits 16
cpu 286
org 7C00h

TICK_ROW        equ 2
ECHO_TOP        equ 4
ECHO_BOTTOM     equ 24              ; last row of the echo area
SCREEN_RIGHT    equ 79

start:
    cli
    xor ax, ax
    mov ds, ax
    mov es, ax
    mov ss, ax
    mov sp, 7C00h
    jmp 0000h:main                  ; some loaders enter at 07C0:0000; run with CS = 0
main:
    sti
    cld
    mov ax, 0003h                   ; 80x25 text, cleared, cursor at the top left
    int 10h
    mov si, title
    call print
    mov word [echo_pos], ECHO_TOP << 8

.loop:
    mov dx, TICK_ROW << 8
    call set_cursor
    mov si, tick_label
    call print
    cli                             ; both halves from the same tick
    mov ax, [046Eh]
    mov bx, [046Ch]
    sti
    call print_hex16
    mov ax, bx
    call print_hex16

    mov ah, 01h                     ; a key waiting? (does not block, so the count keeps moving)
    int 16h
    jz .idle
    xor ah, ah
    int 16h
    call echo_key
    jmp .loop
.idle:
    hlt                             ; until the next interrupt: a timer tick or a key
    jmp .loop

; Echoes the key in AX at the echo cursor: printable characters as they are, Enter as a new line,
; anything else as <scan code>.
echo_key:
    push ax
    mov dx, [echo_pos]
    call set_cursor
    pop ax
    mov cl, ah                      ; scan code (printing uses AH)
    cmp al, 0Dh
    je .new_line
    cmp al, ' '
    jb .scan_code
    cmp al, 0E0h
    je .scan_code
    call print_char
    jmp .moved
.new_line:
    mov al, 0Dh
    call print_char
    mov al, 0Ah
    call print_char
    jmp .moved
.scan_code:
    mov al, '<'
    call print_char
    mov al, cl
    call print_hex8
    mov al, '>'
    call print_char
.moved:
    mov ah, 03h
    xor bh, bh
    int 10h                         ; DX = where the teletype left the cursor
    cmp dh, ECHO_BOTTOM
    jb .keep
    mov ax, 0600h                   ; echo area full: blank it and start again at its top
    mov bh, 07h
    mov cx, ECHO_TOP << 8
    mov dx, (ECHO_BOTTOM << 8) | SCREEN_RIGHT
    int 10h
    mov dx, ECHO_TOP << 8
.keep:
    mov [echo_pos], dx
    ret

; DH = row, DL = column on page 0.
set_cursor:
    mov ah, 02h
    xor bh, bh
    int 10h
    ret

print:
    lodsb
    test al, al
    jz .done
    call print_char
    jmp print
.done:
    ret

print_char:
    push bx
    mov ah, 0Eh
    mov bx, 0007h
    int 10h
    pop bx
    ret

print_hex16:
    push ax
    mov al, ah
    call print_hex8
    pop ax
print_hex8:
    push ax
    shr al, 4
    call .digit
    pop ax
    and al, 0Fh
.digit:
    add al, '0'
    cmp al, '9'
    jbe .print
    add al, 'A' - '9' - 1
.print:
    push ax
    call print_char
    pop ax
    ret

title:
    db "pellorn demo disk", 13, 10
    db "Type keys: they are echoed below.", 13, 10, 0
tick_label:
    db "BIOS ticks: ", 0

echo_pos:
    dw 0

    times 510 - ($ - $$) db 0
    dw 0AA55h

%ifdef DEMO_FLOPPY_IMAGE
    times 1474560 - ($ - $$) db 0
%endif
