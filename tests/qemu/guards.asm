; Programs for the firmware's own rows: code that leaves the PC in a state the monitor must
; survive. Loaded at 2400:0000; each entry point sits at a fixed offset (the table names them
; by it).
        bits 16
        cpu 186
        org 0

        times 0x00 - ($ - $$) db 0
trap_left_set:                      ; 2400:0000: INT 1 counts traps at 2400:0100, then a
        push ds                     ; return with the trap flag set
        xor ax, ax
        mov ds, ax
        mov word [0x01 * 4], count_trap
        mov [0x01 * 4 + 2], cs
        pop ds
        mov word [cs:traps], 0
        pushf
        pop ax
        or ah, 0x01
        push ax
        popf
        retf

count_trap:                         ; saturates: a count that wrapped round cannot read as 0
        cmp word [cs:traps], 0xFFFF
        je .full
        inc word [cs:traps]
.full:
        iret

        times 0x40 - ($ - $$) db 0
rate_changed:                       ; 2400:0040: COM1 to 1200 baud 8N1 through the BIOS, then
        mov ax, 0x0083              ; the DOS way out
        xor dx, dx
        int 0x14
        mov ax, 0x4C00
        int 0x21

        times 0x60 - ($ - $$) db 0
bound_fails:                        ; 2400:0060: BOUND of 5 in 0..1 faults at 2400:0063
        mov ax, 5
        bound ax, [cs:limits]
        retf

        times 0x70 - ($ - $$) db 0
print_screen:                       ; 2400:0070: the BIOS's print-screen service, then back
        int 0x05
        retf

        times 0x100 - ($ - $$) db 0
traps:          dw 0
limits:         dw 0, 1
