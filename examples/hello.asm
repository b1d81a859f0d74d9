; A small program for the target: loaded at segment DS+0x80, offset 0, and far-called there.
; It prints a greeting, sets AX, writes the diagnostic latch and leaves a marker in memory.
        bits 16
        org 0

start:
        push ds                 ; DS points 0x80 paragraphs below this code
        push cs
        pop ds                  ; our data lives in our own segment
        mov dx, greeting
        mov ah, 09h             ; print the $-terminated string at DS:DX
        int 21h
        pop ds
        mov al, 0A5h
        out 80h, al             ; diagnostic latch
        mov word [0000h], 4B4Fh ; "OK" at DS:0000
        mov ax, 1234h
        retf

greeting:
        db "Hello from the target!", 13, 10, "$"
