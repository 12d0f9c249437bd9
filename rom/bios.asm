; Placeholder BIOS ROM: 64 KiB, entry at F000:FFF0 halts. Replaced by the real ROM.
bits 16
org 0
times 0xFFF0-($-$$) db 0xFF
reset_vector:
    cli
    hlt
    jmp reset_vector
times 0x10000-($-$$) db 0xFF
