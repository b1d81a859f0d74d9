; A program for CALL: records the registers it was called with at its own offset 0x100
; (AX BX CX DX SI DI BP DS ES SS SP FL), then returns with known values in every register.
        bits 16
        cpu 8086
        org 0

start:
        mov [cs:seen + 0], ax
        mov [cs:seen + 2], bx
        mov [cs:seen + 4], cx
        mov [cs:seen + 6], dx
        mov [cs:seen + 8], si
        mov [cs:seen + 10], di
        mov [cs:seen + 12], bp
        mov [cs:seen + 14], ds
        mov [cs:seen + 16], es
        mov [cs:seen + 18], ss
        mov [cs:seen + 20], sp
        pushf
        pop word [cs:seen + 22]
        mov ax, 0x2345
        mov ds, ax
        mov ax, 0x3456
        mov es, ax
        mov ax, 0x08D7              ; OF SF ZF AF PF CF, interrupts off
        push ax
        mov ax, 0xA001
        mov bx, 0xB002
        mov cx, 0xC003
        mov dx, 0xD004
        mov si, 0x5005
        mov di, 0xD006
        mov bp, 0xB007
        popf
        retf

        times 0x100 - ($ - $$) db 0
seen:   times 12 dw 0
