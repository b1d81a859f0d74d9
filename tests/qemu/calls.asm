; Programs for the exchange tables' CALL rows, loaded at 2080:0000; each entry point sits at a
; fixed offset (the table names them by it).
        bits 16
        cpu 8086
        org 0

        times 0x00 - ($ - $$) db 0
one_char:                           ; 2080:0000: 'X' through INT 21h AH=02h
        mov ah, 0x02
        mov dl, 'X'
        int 0x21
        retf

        times 0x10 - ($ - $$) db 0
many_chars:                         ; 2080:0010: 300 characters through AH=02h, the nth n mod 200
        mov cx, 300
        xor dl, dl
.next:
        mov ah, 0x02
        int 0x21
        inc dl
        cmp dl, 200
        jb .same
        xor dl, dl
.same:
        loop .next
        retf

        times 0x40 - ($ - $$) db 0
direction_down:                     ; 2080:0040: returns with the direction flag set
        std
        retf

        times 0x50 - ($ - $$) db 0
dos_exit:                           ; 2080:0050: ends the DOS way; 2080:0055 must not run
        mov ax, 0x4C00
        int 0x21
        mov ax, 0x0BAD
        retf

        times 0x60 - ($ - $$) db 0
divide_error:                       ; 2080:0060: divides by zero at 2080:0065
        mov ax, 0x1234
        xor cx, cx
        div cx
        retf

        times 0x70 - ($ - $$) db 0
invalid_opcode:                     ; 2080:0070: UD2
        db 0x0F, 0x0B
        retf

        times 0x80 - ($ - $$) db 0
endless:                            ; 2080:0080: never returns
        jmp endless

; 2080:0100: installs an INT 15h hook that refuses block moves (AH=87h) as the byte at
; 2080:0180 says: 0 none, 1 moves into the card (destination at or above 1 MB), 2 moves out of
; it (source at or above 1 MB). Everything else goes to the BIOS.
        times 0x100 - ($ - $$) db 0
install_hook:
        push ds
        xor ax, ax
        mov ds, ax
        mov ax, [0x15 * 4]
        mov [cs:old_int15], ax
        mov ax, [0x15 * 4 + 2]
        mov [cs:old_int15 + 2], ax
        mov word [0x15 * 4], hook
        mov [0x15 * 4 + 2], cs
        pop ds
        retf

        times 0x180 - ($ - $$) db 0
refuse:         db 0
        times 0x182 - ($ - $$) db 0
old_int15:      dd 0

DST_BASE_HI     equ 0x18 + 4        ; bits 23..16 of the destination descriptor's base
SRC_BASE_HI     equ 0x10 + 4        ; and of the source's

hook:
        cmp ah, 0x87
        jne .bios
        cmp byte [cs:refuse], 1
        je .into
        cmp byte [cs:refuse], 2
        je .out_of
.bios:
        jmp far [cs:old_int15]
.into:
        cmp byte [es:si + DST_BASE_HI], 0x10
        jae .refused
        jmp .bios
.out_of:
        cmp byte [es:si + SRC_BASE_HI], 0x10
        jae .refused
        jmp .bios
.refused:
        mov ah, 0x03                ; "address line 20 gating failed"
        stc
        retf 2

; 2080:0200: run control: three single steps, a breakpoint, then the DOS way out with code 7.
        times 0x200 - ($ - $$) db 0
stepping:
        inc ax                      ; 2080:0200
        inc bx                      ; 2080:0201
        inc cx                      ; 2080:0202
        int3                        ; 2080:0203
        inc dx                      ; 2080:0204
        mov ax, 0x4C07              ; 2080:0205
        int 0x21                    ; 2080:0208
        retf                        ; 2080:020A: must not run

        times 0x220 - ($ - $$) db 0
call_breakpoint:                    ; 2080:0220: a breakpoint in code CALL started, then its return
        int3
        inc bx
        retf
