; Resident monitor for a 16-bit x86 PC: a bootable 1.44 MB floppy image that serves framed,
; checksummed requests on COM1 (an 8250-compatible UART at the base the BIOS data area names,
; 0x3F8 when it names none), 9600 8N1 at start.
;
; Image layout (nasm -f bin writes the whole 1,474,560-byte image):
;   sector 0        boot sector with a FAT12 parameter block; loads the monitor body
;   sectors 1..31   reserved sectors: the monitor body (loaded to 0050:0000)
;   sectors 32..    two empty FATs and an empty root directory, so the disk also reads as an
;                   empty FAT12 floppy whose files never overwrite the monitor
;
; Memory while running (linear addresses):
;   00000-003FF  interrupt vectors (INT 21h points into the monitor)
;   00400-004FF  BIOS data area
;   00500-0051B  saved register block, 14 words AX BX CX DX DS SI ES DI CS IP SS SP BP FL
;   00520-00521  count of text bytes written through INT 21h during the last call (mod 65536)
;   00540-0063F  the last 256 of them, a ring: byte n of the text at 00540 + n mod 256
;   00640-.....  monitor code and data, then the CRC-32 table (1 KB, built at start), then
;                its stack, top at 07C00
;   80000-8FFFF  bounce buffer for card memory transfers
;   100000-17FFFF card memory (512 KB of extended memory, reached with INT 15h AH=87h)
;
; Main memory is addressed linearly: a block runs on across a segment end and wraps at 1 MB,
; whatever the A20 gate, so main memory never reaches the card.

        cpu 8086

COM1_DEFAULT    equ 0x3F8           ; when the BIOS data area names no COM1
UART_IER        equ 1               ; register offsets from the UART's base
UART_FCR        equ 2               ; write: FIFO control; read: interrupt identification
UART_LCR        equ 3
UART_MCR        equ 4
UART_LSR        equ 5
LINE_8N1        equ 0x03            ; the only line format: 8 data bits, no parity, 1 stop bit
FIFO_ON         equ 0xC1            ; FIFO enabled, receive trigger at 14 bytes (see uart_init)
FIFO_RX_RESET   equ 0x02
FIFO_WORKING    equ 0xC0            ; interrupt identification bits 7..6 of a 16550A's FIFO

ACK             equ 0x33
NAK             equ 0x00
FAULT           equ 0x45            ; completion byte: the called code raised a CPU exception
DEBUG_PORT      equ 0xE9            ; QEMU's debug console; unused on most real PCs

BODY_SEG        equ 0x0050          ; where the boot sector loads the body
RESERVED        equ 32              ; reserved sectors: boot sector plus room for the body
STACK_TOP       equ 0x7C00          ; monitor stack 0000:7C00, growing down

BOUNCE_SEG      equ 0x8000          ; 64 KB bounce buffer at linear 0x80000
BOUNCE_HI       equ 0x08            ; bits 23..16 of its linear address
CARD_HI         equ 0x10            ; card memory starts at linear 0x100000
CARD_MASK_HI    equ 0x0007          ; card addresses wrap at 512 KB
CARD_KB         equ 512

QUERY_VERSION   equ 1               ; the protocol level QUERY reports
DIGEST_MAIN     equ 0x0001          ; QUERY's feature bits: DIGEST of main memory,
DIGEST_CARD     equ 0x0002          ; and of card memory
FEATURES        equ DIGEST_MAIN | DIGEST_CARD
CRC_POLY_LO     equ 0x8320          ; CRC-32 (reflected), polynomial EDB88320
CRC_POLY_HI     equ 0xEDB8

RX_PATIENCE     equ 0x0100          ; x 65,536 status reads before a byte inside a frame is given up

; Start values of the saved registers: DS = ES = 2000h puts a program loaded with C at
; 2080:0000 (linear 20800h, room for 32 KB); SS:SP = 3000:FFFE gives called code its own
; 64 KB stack segment; CS:IP show where the last call went.
INIT_DS         equ 0x2000
INIT_CS         equ INIT_DS + 0x80
INIT_SS         equ 0x3000
INIT_SP         equ 0xFFFE
INIT_FL         equ 0x0202

; ------------------------------------------------------------------------------------------------
; Boot sector, loaded by the BIOS at 0000:7C00.

        section boot start=0 vstart=0x7C00

        jmp short boot_start
        nop
        db "RMONBOOT"               ; OEM name
        dw 512                      ; bytes per sector
        db 1                        ; sectors per cluster
        dw RESERVED                 ; reserved sectors (boot sector and monitor body)
        db 2                        ; FATs
        dw 224                      ; root directory entries
        dw 2880                     ; sectors
        db 0xF0                     ; media: 1.44 MB floppy
        dw 9                        ; sectors per FAT
        dw 18                       ; sectors per track
        dw 2                        ; heads
        dd 0                        ; hidden sectors
        dd 0                        ; sectors (32-bit)
        db 0                        ; drive number
        db 0
        db 0x29                     ; extended boot signature
        dd 0x524D4F4E               ; volume id
        db "RMON MONITR"            ; volume label
        db "FAT12   "

boot_start:
        cli
        xor ax, ax
        mov ss, ax
        mov sp, STACK_TOP
        mov ds, ax
        sti
        cld
        mov [boot_drive], dl
        mov ax, BODY_SEG
        mov es, ax
        mov di, 3                   ; tries
.read:
        xor bx, bx                  ; ES:BX = 0050:0000
        mov ax, 0x0200 + BODY_SECTORS
        mov cx, 0x0002              ; cylinder 0, sector 2
        xor dh, dh                  ; head 0
        mov dl, [boot_drive]
        int 0x13
        jnc .loaded
        xor ax, ax                  ; reset the drive and try again
        mov dl, [boot_drive]
        int 0x13
        dec di
        jnz .read
        mov si, boot_error
.print:
        lodsb
        or al, al
        jz .halt
        mov ah, 0x0E
        xor bx, bx
        int 0x10
        jmp .print
.halt:
        hlt
        jmp .halt
.loaded:
        jmp BODY_SEG:monitor_start

boot_drive:     db 0
boot_error:     db "monitor load failed", 13, 10, 0

        times 510 - ($ - $$) db 0
        dw 0xAA55

; ------------------------------------------------------------------------------------------------
; Monitor body, loaded at 0050:0000 (linear 0x500) and run with CS = DS = 0050h.

        section body start=512 vstart=0 align=1

regs:                               ; saved register block, 28 bytes on the wire
r_ax:   dw 0
r_bx:   dw 0
r_cx:   dw 0
r_dx:   dw 0
r_ds:   dw INIT_DS
r_si:   dw 0
r_es:   dw INIT_DS
r_di:   dw 0
r_cs:   dw INIT_CS
r_ip:   dw 0
r_ss:   dw INIT_SS
r_sp:   dw INIT_SP
r_bp:   dw 0
r_fl:   dw INIT_FL
REGS_SIZE equ $ - regs

        times 0x20 - ($ - $$) db 0
text_len:       dw 0                ; bytes written through INT 21h during the last call
        times 0x40 - ($ - $$) db 0
text_buf:       times 256 db 0      ; a ring: the last 256 of them
TEXT_MAX equ 256                    ; a power of two

regs_init:                          ; start values, restored by request 0
        dw 0, 0, 0, 0, INIT_DS, 0, INIT_DS, 0, INIT_CS, 0, INIT_SS, INIT_SP, 0, INIT_FL

frame:          times 16 db 0       ; payload of the frame being served
frame_len:      db 0                ; its length (payload bytes)
uart_base:      dw COM1_DEFAULT     ; COM1's I/O base, from the BIOS data area at start
fifo_ctl:       db 0                ; FIFO_ON when the UART has a working 16550A FIFO
divisor:        dw 12               ; 9600 baud
card_end_lo:    dw 0                ; card bytes that exist (extended memory, at most 512 KB);
card_end_hi:    dw 0                ; 0x100000 when all of the card exists, wrapping included
completion:     db 0                ; completion byte of the call that is ending
mon_ss:         dw 0                ; monitor stack while called code runs
mon_sp:         dw 0
call_ip:        dw 0                ; far call target
call_cs:        dw 0
card_lo:        dw 0                ; card transfer: even start address, bits 15..0
card_hi:        dw 0                ;                and bits 18..16
card_words:     dw 0                ; words to move
card_odd:       dw 0                ; 1 when the transfer starts at an odd card address
reg_tmp:        times REGS_SIZE db 0
four:           times 4 db 0        ; QUERY's or DIGEST's 4-byte block

; Descriptor table for INT 15h AH=87h: null, table, source, destination, BIOS code, BIOS stack.
move_gdt:
        times 16 db 0
move_src:
        dw 0xFFFF, 0
        db 0, 0x93
        dw 0
move_dst:
        dw 0xFFFF, 0
        db 0, 0x93
        dw 0
        times 16 db 0

monitor_start:
        cli
        mov ax, cs
        mov ds, ax
        mov es, ax
        xor ax, ax
        mov ss, ax
        mov sp, STACK_TOP
        cld
        mov dx, 0x3F2               ; floppy motors off: interrupts stay masked from here on,
        mov al, 0x0C                ; so the BIOS would never time them out
        out dx, al
        push ds                     ; COM1's base as the BIOS found it
        xor ax, ax
        mov ds, ax
        mov ax, [0x400]
        pop ds
        or ax, ax
        jz .com1_default
        mov [uart_base], ax
.com1_default:
        call card_size
        call crc_init
        call install_vectors
        call uart_init

; Serve frames forever: 55 AA length payload checksum(low, high).
serve:
        call rx_wait
        cmp al, 0x55
        jne serve
.lead:
        call rx_byte
        jc serve
        cmp al, 0xAA
        je .length
        cmp al, 0x55
        je .lead
        jmp serve
.length:
        call rx_byte
        jc serve
        sub al, 2                   ; payload length: one that some request has, or 00 at once
        mov di, payload_len
        mov cx, REQUESTS
        repne scasb
        jne .bad
        mov [frame_len], al
        xor cx, cx
        mov cl, al
        mov di, frame
        xor bx, bx                  ; running sum of the payload
.payload:
        call rx_byte
        jc serve
        stosb
        add bl, al
        adc bh, 0
        loop .payload
        call rx_byte
        jc serve
        mov dl, al
        call rx_byte
        jc serve
        mov dh, al
        not bx
        cmp bx, dx
        jne .bad
        mov bl, [frame]             ; request code
        cmp bl, REQUESTS - 1
        ja .bad
        xor bh, bh
        mov al, [frame_len]
        cmp al, [payload_len + bx]
        jne .bad
        shl bx, 1
        call [handlers + bx]
        jmp serve
.bad:
        mov al, NAK
        call tx_byte
        jmp serve

payload_len:    db 1, 1, 3, 3, 4, 5, 8, 8, 5, 5, 1, 1, 1, 8
REQUESTS equ $ - payload_len
handlers:       dw do_xreq, do_sync, do_inb, do_inw, do_outb, do_outw
                dw do_wmem, do_rmem, do_baud, do_call, do_rreg, do_wreg
                dw do_query, do_digest

; ---- short requests --------------------------------------------------------------------------

send_ack:                           ; the frame is good
        mov al, ACK
        jmp tx_byte

do_sync:
        jmp send_ack

do_xreq:                            ; request 0: back to the start values of the saved registers
        call send_ack
        mov si, regs_init
        mov di, regs
        mov cx, REGS_SIZE / 2
        rep movsw
        ret

do_inb:
        call send_ack
        mov dx, [frame + 1]
        in al, dx
        jmp tx_byte

do_inw:
        call send_ack
        mov dx, [frame + 1]
        in ax, dx
        push ax
        call tx_byte
        pop ax
        mov al, ah
        jmp tx_byte

do_outb:                            ; the port is written once the answer is on its way, so
        call send_ack               ; a write to the UART itself cannot spoil the answer
        call tx_drain
        mov dx, [frame + 1]
        mov al, [frame + 3]
        out dx, al
        ret

do_outw:
        call send_ack
        call tx_drain
        mov dx, [frame + 1]
        mov ax, [frame + 3]
        out dx, ax
        ret

do_baud:                            ; 08 03 divisor(word) 00: only 8N1 and a real divisor
        cmp byte [frame + 1], LINE_8N1
        jne .bad
        cmp byte [frame + 4], 0
        jne .bad
        mov ax, [frame + 2]
        or ax, ax
        jz .bad
        mov [divisor], ax
%ifdef SWITCH_BEFORE_ACK            ; the wrong order, built only to test the test line
        call uart_set_rate
        jmp send_ack
%else
        call send_ack               ; answered at the old rate ...
        call tx_drain               ; ... and only once that byte has left the transmitter
        jmp uart_set_rate
%endif
.bad:
        mov al, NAK
        jmp tx_byte

; CALL: far-call segment:offset with the saved registers loaded, on its own stack; store
; what the code left in the saved block, then send the completion byte. The call ends with
; RETF (33), INT 21h AH=4Ch (33) or a divide error or invalid opcode (45).
do_call:
        call send_ack
        call tx_drain               ; the code may use the UART itself
        call install_vectors        ; the ends of a call lead back here, whatever came before
        mov ax, [frame + 1]
        mov [call_ip], ax
        mov [r_ip], ax
        mov ax, [frame + 3]
        mov [call_cs], ax
        mov [r_cs], ax
        mov word [text_len], 0
        mov [mon_ss], ss
        mov [mon_sp], sp
        mov ss, [r_ss]              ; interrupts are masked: no event between SS and SP
        mov sp, [r_sp]
        push word [r_fl]
        mov ax, [r_ax]
        mov bx, [r_bx]
        mov cx, [r_cx]
        mov dx, [r_dx]
        mov si, [r_si]
        mov di, [r_di]
        mov bp, [r_bp]
        mov es, [r_es]
        mov ds, [r_ds]
        popf
        call far [cs:call_ip]
        pushf                       ; the frame an interrupt leaves, FL CS IP: after a return
        cli                         ; CS:IP show the call's address
        push word [cs:call_cs]
        push word [cs:call_ip]
        mov byte [cs:completion], ACK
; call_ended: the called code's registers are live and FL CS IP are on its stack.
call_ended:
        cli
        mov [cs:r_ax], ax
        mov [cs:r_bx], bx
        mov [cs:r_cx], cx
        mov [cs:r_dx], dx
        mov [cs:r_si], si
        mov [cs:r_di], di
        mov [cs:r_bp], bp
        mov [cs:r_ds], ds
        mov [cs:r_es], es
        pop word [cs:r_ip]
        pop word [cs:r_cs]
        pop word [cs:r_fl]
        mov [cs:r_ss], ss
        mov [cs:r_sp], sp
        mov ax, cs
        mov ds, ax
        mov es, ax
        mov ss, [mon_ss]
        mov sp, [mon_sp]
        cld
        mov al, [completion]
        jmp tx_byte

; Divide error (INT 0) and invalid opcode (INT 6) of called code: the call ends there, with
; CS:IP at the faulting instruction (on an 8086, after a division).
cpu_fault:
        mov byte [cs:completion], FAULT
        jmp call_ended

; The vectors a call needs: installed at start and again before every call.
vector_table:   dw 0x00 * 4, cpu_fault
                dw 0x06 * 4, cpu_fault
                dw 0x21 * 4, int21
VECTORS equ ($ - vector_table) / 4

install_vectors:
        push es
        xor ax, ax
        mov es, ax
        mov si, vector_table
        mov cx, VECTORS
.next:
        lodsw                       ; the vector's address
        mov di, ax
        movsw                       ; the handler's offset
        mov [es:di], cs
        loop .next
        pop es
        ret

; ---- block transfers -------------------------------------------------------------------------
; Data phases: the data bytes, then the checksum of the data (one's complement of the 16-bit
; sum, low byte first), always sent by the monitor. A count of 0 moves nothing and sends FF FF.

do_rreg:
        call send_ack
        mov si, regs
        mov cx, REGS_SIZE
        call send_block
        jmp send_sum

do_wreg:
        call send_ack
        mov di, reg_tmp
        mov cx, REGS_SIZE
        call recv_block
        jc .lost                    ; the block stopped half way: keep the old registers
        push bx
        mov si, reg_tmp
        mov di, regs
        mov cx, REGS_SIZE / 2
        rep movsw
        pop bx
        jmp send_sum
.lost:
        ret

; WMEM/RMEM/DIGEST payload: code, space, offset, segment, count.
do_rmem:
        call read_source
        jc refuse
        call send_ack
        call send_block
        push cs
        pop ds
        jmp send_sum

; DIGEST: the CRC-32 of the bytes an RMEM of the same fields would send, low byte first, and
; the checksum of those 4 bytes.
do_digest:
        call read_source
        jc refuse
        call send_ack
        call crc_block
        push cs
        pop ds
        mov [four], ax
        mov [four + 2], dx
        jmp send_four

; QUERY: the protocol level, 00, the feature bits (a word), and the checksum of those 4 bytes.
do_query:
        call send_ack
        mov byte [four], QUERY_VERSION
        mov byte [four + 1], 0
        mov word [four + 2], FEATURES
send_four:
        mov si, four
        mov cx, 4
        call send_block
        jmp send_sum

refuse:                             ; no such card memory, or the BIOS refused the move:
        mov al, NAK                 ; the frame is refused
        jmp tx_byte

; read_source: DS:SI and CX = the bytes an RMEM or DIGEST frame names: main memory as
; addressed (space 0xFF and any value but 04), card memory once its words are in the bounce
; buffer. CF set when the frame is refused: no such card memory, or the BIOS refused the move.
read_source:
        cmp byte [frame + 1], 0x04
        je .card
        mov cx, [frame + 6]
        mov si, [frame + 2]
        mov ds, [frame + 4]
        clc
        ret
.card:
        call card_setup
        jz .card_read
        call card_beyond
        jc .out
        call card_to_bounce
        jc .out
.card_read:
        mov cx, [frame + 6]
        mov si, [card_odd]
        mov ax, BOUNCE_SEG
        mov ds, ax
        clc
.out:
        ret

do_wmem:
        cmp byte [frame + 1], 0x04
        je .card
        call send_ack
        mov cx, [frame + 6]
        mov di, [frame + 2]
        mov es, [frame + 4]
        call recv_block
        push cs
        pop es
        jc .lost
        jmp send_sum
.lost:
        ret
.card:                              ; read the covering words, patch them, write them back
        call card_setup
        jz .card_recv
        call card_beyond
        jc .refuse
        call card_to_bounce
        jc .refuse
.card_recv:
        call send_ack
        mov cx, [frame + 6]
        mov di, [card_odd]
        mov ax, BOUNCE_SEG
        mov es, ax
        call recv_block
        push cs
        pop es
        jc .lost
        cmp word [frame + 6], 0
        je send_sum
        push bx
        call bounce_to_card
        pop bx
        jnc send_sum
        not bx                      ; the BIOS refused the write-back: the complement of the
        jmp send_sum                ; checksum, which the host cannot take for the right one
.refuse:
        mov al, NAK
        jmp tx_byte

; Blocks run on linearly from their first byte and wrap at 1 MB: the pointer is kept with an
; offset below 16, and its segment steps (modulo 64 K paragraphs) every 16 bytes.

; send_block: sends CX bytes from DS:SI; BX = their sum.
send_block:
        push ds
        call paragraph_si
        xor bx, bx
        jcxz .done
.next:
        lodsb
        add bl, al
        adc bh, 0
        call tx_byte
        cmp si, 16
        jb .same
        xor si, si
        mov ax, ds
        inc ax
        mov ds, ax
.same:
        loop .next
.done:
        pop ds
        ret

; recv_block: receives CX bytes into ES:DI; BX = their sum. CF set when a byte did not come.
recv_block:
        push es
        call paragraph_di
        xor bx, bx
        jcxz .done
.next:
        call rx_byte
        jc .fail
        stosb
        add bl, al
        adc bh, 0
        cmp di, 16
        jb .same
        xor di, di
        mov ax, es
        inc ax
        mov es, ax
.same:
        loop .next
.done:
        clc
.fail:
        pop es
        ret

; crc_block: DX:AX = the CRC-32 of CX bytes from DS:SI (0 for none). One table look-up a
; byte; the pointer steps as in send_block. The table is read through CS.
crc_block:
        push ds
        call paragraph_si
        mov bp, cx
        mov dx, 0xFFFF              ; CX:DX = the CRC, high word in CX
        mov cx, dx
        xor ax, ax                  ; AH stays 0: AX is the table index
        or bp, bp
        jz .done
.next:
        lodsb
        xor al, dl
        mov bx, ax
        shl bx, 1
        shl bx, 1
        mov dl, dh                  ; the CRC shifted right by 8 ...
        mov dh, cl
        mov cl, ch
        xor ch, ch
        xor dx, [cs:crc_table + bx] ; ... and the entry of (low byte ^ data byte)
        xor cx, [cs:crc_table + bx + 2]
        cmp si, 16
        jae .step
.stepped:
        dec bp
        jnz .next
.done:
        mov ax, dx
        mov dx, cx
        not ax
        not dx
        pop ds
        ret
.step:                              ; out of line: once in 16 bytes
        xor si, si
        mov bx, ds
        inc bx
        mov ds, bx
        jmp .stepped

; crc_init: the table of 256 CRC-32 entries (low word first), from 8 shifts of each index.
crc_init:
        mov di, crc_table
        xor bx, bx
.entry:
        mov ax, bx                  ; DX:AX = the index, shifted 8 times
        xor dx, dx
        mov cx, 8
.bit:
        shr dx, 1
        rcr ax, 1
        jnc .even
        xor dx, CRC_POLY_HI
        xor ax, CRC_POLY_LO
.even:
        loop .bit
        stosw
        mov ax, dx
        stosw
        inc bl
        jnz .entry
        ret

; paragraph_si / paragraph_di: the same linear address (modulo 1 MB) with an offset below 16.
paragraph_si:
        push ax
        push cx
        mov ax, si
        mov cl, 4
        shr ax, cl
        mov cx, ds
        add ax, cx
        mov ds, ax
        and si, 0x000F
        pop cx
        pop ax
        ret

paragraph_di:
        push ax
        push cx
        mov ax, di
        mov cl, 4
        shr ax, cl
        mov cx, es
        add ax, cx
        mov es, ax
        and di, 0x000F
        pop cx
        pop ax
        ret

; send_sum: sends the checksum of a block whose sum is BX.
send_sum:
        not bx
        mov al, bl
        call tx_byte
        mov al, bh
        jmp tx_byte

; ---- card memory -----------------------------------------------------------------------------
; Card address = segment field x 16384 + offset, taken modulo 512 KB. A transfer moves the
; whole words that cover its bytes between the card and the bounce buffer.

; card_setup: from the frame, the even start address, the word count and the odd flag.
; ZF set when the count is 0 (nothing to move).
card_setup:
        mov ax, [frame + 4]         ; segment field
        mov dx, ax
        mov cl, 14
        shl ax, cl
        mov cl, 2
        shr dx, cl
        add ax, [frame + 2]
        adc dx, 0
        and dx, CARD_MASK_HI
        mov bx, ax
        and bx, 1
        mov [card_odd], bx
        and ax, 0xFFFE
        mov [card_lo], ax
        mov [card_hi], dx
        xor si, si                  ; words = (odd + count + 1) / 2, 17-bit intermediate
        mov ax, [frame + 6]
        add ax, bx
        adc si, 0
        add ax, 1
        adc si, 0
        shr si, 1
        rcr ax, 1
        mov [card_words], ax
        cmp word [frame + 6], 0
        ret

; card_beyond: CF set when the words reach beyond the card memory that exists.
card_beyond:
        mov ax, [card_words]
        xor dx, dx
        shl ax, 1
        rcl dx, 1
        add ax, [card_lo]
        adc dx, [card_hi]           ; DX:AX = end of the words, at most 0x8FFFE
        cmp [card_end_hi], dx
        jne .out                    ; CF set when the end lies beyond
        cmp [card_end_lo], ax
.out:
        ret

; card_size: how much of the card exists, from the BIOS's count of extended memory (INT 15h
; AH=88h, in KB); none when the BIOS has no such service.
card_size:
        mov ah, 0x88
        stc                         ; a BIOS without INT 15h services may return flags unchanged
        int 0x15
        cli
        jnc .known
        xor ax, ax
.known:
        cmp ax, CARD_KB
        jb .part
        mov word [card_end_hi], 0x10   ; all of it: every block fits, wrapping included
        ret
.part:
        mov dx, ax                  ; KB x 1024 = DX:AX
        mov cl, 10
        shl ax, cl
        mov cl, 6
        shr dx, cl
        mov [card_end_lo], ax
        mov [card_end_hi], dx
        ret

; card_to_bounce / bounce_to_card: move the covering words; CF set when the BIOS failed.
card_to_bounce:
        xor bp, bp
        jmp card_move
bounce_to_card:
        mov bp, 1
card_move:
        mov ax, [card_lo]
        mov dx, [card_hi]
        mov bx, [card_words]
        xor di, di                  ; bounce offset of this piece
.piece:
        ; words left before the card wraps: (0x80000 - address) / 2
        mov cx, 0
        sub cx, ax
        push dx
        mov si, 8
        sbb si, dx                  ; SI:CX = 0x80000 - address (bytes)
        shr si, 1
        rcr cx, 1                   ; in words; at most 0x40000, so SI may be nonzero
        pop dx
        or si, si
        jnz .whole
        cmp cx, bx
        jb .sized
.whole:
        mov cx, bx
.sized:
        push ax
        push bx
        push cx
        push dx
        push di
        mov [move_src + 2], ax      ; assume card -> bounce, swap below otherwise
        mov [move_src + 4], dl
        add byte [move_src + 4], CARD_HI
        mov [move_dst + 2], di
        mov byte [move_dst + 4], BOUNCE_HI
        or bp, bp
        jz .go
        mov [move_dst + 2], ax
        mov [move_dst + 4], dl
        add byte [move_dst + 4], CARD_HI
        mov [move_src + 2], di
        mov byte [move_src + 4], BOUNCE_HI
.go:
        push bp
        mov si, move_gdt            ; ES:SI = descriptor table, CX = words
        mov ah, 0x87
        int 0x15
        pop bp
        cli
        pop di
        pop dx
        pop cx
        pop bx
        pop ax
        jc .fail
        sub bx, cx
        jz .done
        shl cx, 1                   ; bytes moved; this piece ended at the card's end, so the
        add di, cx                  ; next one starts at card address 0
        xor ax, ax
        xor dx, dx
        jmp .piece
.done:
        clc
        ret
.fail:
        stc
        ret

; ---- UART ------------------------------------------------------------------------------------
; Every routine here addresses the monitor's data through CS: send_block calls tx_byte with DS
; pointing into the block.

; uart_init: no interrupts, no modem-control outputs (DTR, RTS and OUT2 off, as the host leaves
; them), the FIFO on when the UART is a 16550A (off on an 8250, a 16450, or a 16550 whose FIFO
; does not work), then the rate. Bytes still go out one at a time: tx_byte waits until the
; transmitter is empty; the FIFO only keeps received bytes while the monitor is held up. The
; monitor polls the line status, so the trigger level only decides when a receive interrupt
; would come (they are off); the highest one lets an emulated UART take bytes in runs.
uart_init:
        mov dx, [cs:uart_base]
        add dx, UART_IER
        xor al, al
        out dx, al
        add dx, UART_MCR - UART_IER
        out dx, al
        sub dx, UART_MCR - UART_FCR
        mov al, FIFO_ON
        out dx, al
        in al, dx                   ; interrupt identification: bits 7..6 tell the FIFO
        and al, FIFO_WORKING
        cmp al, FIFO_WORKING
        mov al, FIFO_ON
        je .fifo
        xor al, al
        out dx, al
.fifo:
        mov [cs:fifo_ctl], al
uart_set_rate:                      ; 8N1 at divisor
        mov dx, [cs:uart_base]
        add dx, UART_LCR
        mov al, LINE_8N1 | 0x80     ; divisor latch
        out dx, al
        sub dx, UART_LCR
        mov ax, [cs:divisor]
        out dx, al
        inc dx
        mov al, ah
        out dx, al
        add dx, UART_LCR - 1
        mov al, LINE_8N1
        out dx, al
        sub dx, UART_LCR - UART_FCR ; drop whatever the old rate left behind: the FIFO's
        mov al, [cs:fifo_ctl]       ; bytes, or the one byte of a UART without one
        or al, FIFO_RX_RESET
        out dx, al
        sub dx, UART_FCR
        in al, dx
        ret

; tx_byte: sends AL once both the holding register and the transmitter are empty.
tx_byte:
        push dx
        push ax
        mov dx, [cs:uart_base]
        add dx, UART_LSR
.wait:
        in al, dx
        and al, 0x60
        cmp al, 0x60
        jne .wait
        pop ax
        sub dx, UART_LSR
        out dx, al
        pop dx
        ret

; tx_drain: returns once the last byte has left the transmitter.
tx_drain:
        push dx
        push ax
        mov dx, [cs:uart_base]
        add dx, UART_LSR
.wait:
        in al, dx
        test al, 0x40
        jz .wait
        pop ax
        pop dx
        ret

; rx_wait: the next received byte in AL, however long it takes (the monitor is idle).
rx_wait:
        push dx
        mov dx, [cs:uart_base]
        add dx, UART_LSR
.wait:
        in al, dx
        test al, 0x01
        jz .wait
        sub dx, UART_LSR
        in al, dx
        pop dx
        ret

; rx_byte: the next received byte in AL; CF set when none came within RX_PATIENCE x 65,536
; status reads (the rest of a frame or data block is abandoned).
rx_byte:
        push cx
        push dx
        push bx
        mov dx, [cs:uart_base]
        add dx, UART_LSR
        mov bx, RX_PATIENCE
        xor cx, cx
.wait:
        in al, dx
        test al, 0x01
        jnz .got
        loop .wait
        dec bx
        jnz .wait
        stc
        jmp .out
.got:
        sub dx, UART_LSR
        in al, dx
        clc
.out:
        pop bx
        pop dx
        pop cx
        ret

; ---- INT 21h for called code -----------------------------------------------------------------
; AH=02h writes DL, AH=09h writes the '$'-terminated text at DS:DX: to port 0xE9 and to
; text_buf (never to COM1, which carries the protocol). AH=4Ch ends the call. Other functions
; return unchanged.

int21:
        cmp ah, 0x02
        je .char
        cmp ah, 0x09
        je .string
        cmp ah, 0x4C
        je .exit
        iret
.exit:                              ; end of the program: the call ends here, completion 33
        mov byte [cs:completion], ACK
        jmp call_ended
.char:
        push ax
        mov al, dl
        call text_out
        pop ax
        iret
.string:
        push ax
        push si
        mov si, dx
        cld                         ; IRET puts the caller's direction flag back
.next:
        lodsb                       ; DS is the caller's
        cmp al, '$'
        je .end
        call text_out
        jmp .next
.end:
        pop si
        pop ax
        mov al, '$'                 ; as DOS leaves it
        iret

text_out:                           ; AL to the debug port and the text ring
        push bx
        push dx
        mov dx, DEBUG_PORT
        out dx, al
        mov bx, [cs:text_len]
        and bx, TEXT_MAX - 1
        mov [cs:text_buf + bx], al
        inc word [cs:text_len]      ; the total, modulo 65536
        pop dx
        pop bx
        ret

        align 2, db 0
body_end:
crc_table equ body_end              ; 1 KB in RAM after the body, filled by crc_init

BODY_SIZE equ body_end - regs
BODY_SECTORS equ (BODY_SIZE + 511) / 512
FITS_FIRST_TRACK equ 1 / (BODY_SECTORS <= 17)   ; the boot sector reads sectors 2..18 only

; ------------------------------------------------------------------------------------------------
; The rest of the floppy: reserved sectors, two empty FATs, empty root directory, free space.

        section fat1 start=(RESERVED*512)
        db 0xF0, 0xFF, 0xFF
        section fat2 start=((RESERVED+9)*512)
        db 0xF0, 0xFF, 0xFF
        section tail start=(2880*512-1)
        db 0
