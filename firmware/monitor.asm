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
;   00000-003FF  interrupt vectors (INT 0, 1, 3, 5, 6 and 21h point into the monitor; INT 0Ch
;                while RUN's program runs)
;   00400-004FF  BIOS data area
;   00500-0051B  saved register block, 14 words AX BX CX DX DS SI ES DI CS IP SS SP BP FL
;   00520-00521  count of text bytes written through INT 21h during the last call (mod 65536)
;   00540-0063F  the last 256 of them, a ring: byte n of the text at 00540 + n mod 256
;   00640-.....  monitor code and data, then the CRC-32 table (1 KB, built at start), then
;                the staging buffer (4 KB, RPACK's copy and WPACK's body), then its stack,
;                top at 07C00
;   80000-8FFFF  bounce buffer for card memory transfers (the last 64 KB block below the top of
;                base memory; here with 576 to 639 KB, see bounce_place)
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
BREAKPOINT      equ 0x42            ; completion byte: the called code reached an INT 3
DEBUG_PORT      equ 0xE9            ; QEMU's debug console; unused on most real PCs

BODY_SEG        equ 0x0050          ; where the boot sector loads the body
RESERVED        equ 32              ; reserved sectors: boot sector plus room for the body
STACK_TOP       equ 0x7C00          ; monitor stack 0000:7C00, growing down

MODE_CALL       equ 0               ; what the program runs for: CALL, RUN or STEP
MODE_RUN        equ 1
MODE_STEP       equ 2
STOP_BREAKPOINT equ 0x01            ; RUN's and STEP's stop reasons (wire/wire.h)
STOP_STEP       equ 0x02
STOP_FAULT      equ 0x03
STOP_EXIT       equ 0x04
STOP_RETURN     equ 0x05
STOP_BREAK_IN   equ 0x06
STOP_BYTES      equ 2               ; reason, detail
FLAG_TF_HI      equ 0x01            ; the trap flag, in the flags' high byte
LCR_DLAB        equ 0x80
MCR_OUT2        equ 0x08            ; gates the UART's interrupt line on a PC
IER_RECEIVED    equ 0x01            ; interrupt on a received byte
COM1_VECTOR     equ 0x0C            ; IRQ 4
COM1_IRQ_BIT    equ 0x10
PIC_COMMAND     equ 0x20            ; the 8259 interrupt controller
PIC_MASK        equ 0x21
PIC_EOI         equ 0x20

BASE_KB         equ 0x0413          ; 0000:0413, the BIOS's count of base memory in KB
BASE_BLOCKS_MAX equ 10              ; 64 KB blocks of base memory at most (640 KB)
BOUNCE_LOWEST   equ 4               ; the bounce buffer's lowest 64 KB block: 40000, above the
                                    ; monitor and the start values' program and stack
CARD_HI         equ 0x10            ; card memory starts at linear 0x100000
CARD_MASK_HI    equ 0x0007          ; card addresses wrap at 512 KB
CARD_KB         equ 512

QUERY_VERSION   equ 1               ; the protocol level QUERY reports
DIGEST_MAIN     equ 0x0001          ; QUERY's feature bits: DIGEST of main memory,
DIGEST_CARD     equ 0x0002          ; and of card memory,
PACK_MAIN       equ 0x0004          ; RPACK and WPACK of main memory,
PACK_CARD       equ 0x0008          ; and of card memory
RUN_CONTROL     equ 0x0010          ; RUN and STEP, with break-in
FEATURES        equ DIGEST_MAIN | DIGEST_CARD | PACK_MAIN | PACK_CARD | RUN_CONTROL
CRC_POLY_LO     equ 0x8320          ; CRC-32 (reflected), polynomial EDB88320
CRC_POLY_HI     equ 0xEDB8

PACK_COUNT_MAX  equ 4096            ; the most plain bytes of an RPACK or WPACK
PACK_RAW        equ 0x00            ; packed block kinds: the body is the plain bytes,
PACK_RUNS       equ 0x01            ; or runs and literals, shorter than the count
PACK_HEADER     equ 3               ; kind and body length, before the body
PACK_CRC        equ 4               ; the CRC-32 of the plain bytes, after it
PACK_RUN_FLAG   equ 0x80            ; control byte 80..FF: a run; 00..7F: literals
PACK_RUN_MIN    equ 4               ; the shortest run the encoder makes
PACK_LITERAL_MAX equ 128            ; literal bytes after one control byte
STACK_ROOM      equ 2048            ; the least stack below STACK_TOP, above the staging buffer

RX_PATIENCE     equ 36              ; x 65,536 counts of the PIT before a byte inside a frame is
                                    ; given up: 0.99 s (channel 0 in the BIOS's mode 3 counts down
                                    ; by 2 at 1,193,182 Hz)
PIT_CHANNEL0    equ 0x40
PIT_CONTROL     equ 0x43
PIT_LATCH0      equ 0x00            ; latch channel 0's count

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
run_mode:       db 0                ; MODE_CALL, MODE_RUN or MODE_STEP: what the program runs for
stop_reason:    db 0                ; how it stopped: the stop block, reason then detail
stop_detail:    db 0
saved_ier:      db 0                ; the UART as it was before the program ran
saved_lcr:      db 0
saved_mcr:      db 0
pic_mask:       db 0                ; the 8259's mask before RUN unmasked COM1's interrupt
old_int0c:      dw 0, 0             ; COM1's interrupt vector before RUN took it
old_int5:       dw 0, 0             ; the BIOS's print-screen service (INT 5)
mon_ss:         dw 0                ; monitor stack while called code runs
mon_sp:         dw 0
call_ip:        dw 0                ; far call target
call_cs:        dw 0
card_lo:        dw 0                ; card transfer: even start address, bits 15..0
card_hi:        dw 0                ;                and bits 18..16
card_words:     dw 0                ; words to move
card_odd:       dw 0                ; 1 when the transfer starts at an odd card address
bounce_seg:     dw 0                ; the bounce buffer: its segment (on a 64 KB boundary)
bounce_hi:      db 0                ;   and bits 23..16 of its address; 0: no room for it
reg_tmp:        times REGS_SIZE db 0
four:           times 4 db 0        ; QUERY's or DIGEST's 4-byte block
pack_hdr:       db 0                ; a packed block's kind,
pack_len:       dw 0                ; its body's length,
pack_crc:       dw 0, 0             ; and the CRC-32 after the body
plain_off:      dw 0                ; RPACK: where the plain bytes are (the staging buffer
plain_seg:      dw 0                ;        or the bounce buffer)
wrap_left:      dw 0                ; WPACK: bytes of the place before it wraps at 1 MB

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
        push ds                     ; the BIOS's print-screen service, for INT 5 instructions
        xor ax, ax
        mov ds, ax
        mov si, 0x05 * 4
        mov di, old_int5
        movsw
        movsw
        pop ds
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

payload_len:    db 1, 1, 3, 3, 4, 5, 8, 8, 5, 5, 1, 1, 1, 8, 8, 8, 1, 1
REQUESTS equ $ - payload_len
handlers:       dw do_xreq, do_sync, do_inb, do_inw, do_outb, do_outw
                dw do_wmem, do_rmem, do_baud, do_call, do_rreg, do_wreg
                dw do_query, do_digest, do_rpack, do_wpack, do_run, do_step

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

; ---- calls and run control -------------------------------------------------------------------
; CALL, RUN and STEP start the program from the saved registers on its own stack, with the
; monitor's vectors in place (INT 0, 1, 3, 5, 6 and 21h; for RUN also COM1's receive
; interrupt), and come back through program_stopped whichever way it ends: the program's
; registers are stored in the saved block, the UART is put back as it was before the program
; ran, and the completion byte (CALL) or the stop block (RUN, STEP) goes out.
;
; CALL: far-calls segment:offset; the far return lands at call_return. Ends: RETF (33),
; INT 21h AH=4Ch (33), INT 3 (42, IP on the CC byte), a divide error, BOUND or invalid
; opcode (45).
do_call:
        mov ax, [frame + 1]
        mov [call_ip], ax
        mov [r_ip], ax
        mov ax, [frame + 3]
        mov [call_cs], ax
        mov [r_cs], ax
        mov word [text_len], 0
        mov al, MODE_CALL
        jmp resume

do_step:
        mov al, MODE_STEP
        jmp resume

do_run:
        mov al, MODE_RUN

; resume: AL = the mode. Once the ACK has left, loads every saved register and goes on at
; CS:IP with SS:SP as saved (for CALL: with the far return to call_return pushed, as a far
; call leaves it) and FL as saved with the trap flag clear (STEP: set, for one instruction).
; The IRET frame goes below the program's SP, where an interrupt would put its own.
resume:
        mov [run_mode], al
        call send_ack
        call tx_drain               ; the code may use the UART itself
        call install_vectors        ; the ends lead back here, whatever came before
        call uart_save
        cmp byte [run_mode], MODE_RUN
        jne .armed
        call break_in_arm
.armed:
        mov [mon_ss], ss
        mov [mon_sp], sp
        mov ax, [r_fl]
        and ah, ~FLAG_TF_HI
        cmp byte [run_mode], MODE_STEP
        jne .flags
        or ah, FLAG_TF_HI
.flags:
        mov ss, [r_ss]              ; interrupts are masked: no event between SS and SP
        mov sp, [r_sp]
        cmp byte [run_mode], MODE_CALL
        jne .frame
        push cs                     ; the far return into the monitor
        mov bx, call_return
        push bx
.frame:
        push ax
        push word [r_cs]
        push word [r_ip]
        mov ax, [r_ax]
        mov bx, [r_bx]
        mov cx, [r_cx]
        mov dx, [r_dx]
        mov si, [r_si]
        mov di, [r_di]
        mov bp, [r_bp]
        mov es, [r_es]
        mov ds, [r_ds]
        iret

; The far return of code CALL started. Under RUN or STEP (the return was still on the
; program's stack) it is a stop of its own; CS:IP show the call's address either way.
call_return:
        pushf                       ; the frame an interrupt leaves, FL CS IP
returned:
        cli
        push word [cs:call_cs]
        push word [cs:call_ip]
        mov word [cs:stop_reason], STOP_RETURN
; program_stopped: the program's registers are live and FL CS IP are on its stack; the stop
; block at stop_reason says how it stopped.
program_stopped:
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
        xor ax, ax                  ; the monitor's own flags: no trap (the code may have
        push ax                     ; left it set), interrupts masked, blocks upwards
        popf
        and byte [r_fl + 1], ~FLAG_TF_HI
        cmp byte [stop_reason], STOP_BREAKPOINT
        jne .ip
        dec word [r_ip]             ; back on the CC byte
.ip:
        cmp byte [run_mode], MODE_RUN
        jne .uart
        call break_in_disarm
.uart:
        call uart_restore
        cmp byte [run_mode], MODE_CALL
        jne .stop_block
        mov bl, [stop_reason]
        xor bh, bh
        mov al, [completions + bx - 1]
        jmp tx_byte
.stop_block:
        mov si, stop_reason
        mov cx, STOP_BYTES
        call send_block
        jmp send_sum

completions:    db BREAKPOINT, ACK, FAULT, ACK, ACK, ACK    ; CALL's, by stop reason

; INT 1, the trap after an instruction run with the trap flag set. In the program under RUN
; or STEP: the step's stop. At call_return: the code's far return, with the trap flag set.
; Anywhere else in the monitor (STEP of INT 21h on a CPU that traps into the handler), and in
; code CALL started that set the flag itself: the flag is cleared and the code goes on.
int1:
        push bp
        mov bp, sp
        push ax
        mov ax, cs
        cmp [bp + 4], ax
        jne .program
        cmp word [bp + 2], call_return
        je .returned
.clear:
        and byte [bp + 7], ~FLAG_TF_HI
        pop ax
        pop bp
        iret
.program:
        cmp byte [cs:run_mode], MODE_CALL
        je .clear
        pop ax
        pop bp
        jmp stepped
.returned:
        pop ax
        pop bp
        add sp, 4                   ; FL stays: CS:IP become the call's address
        jmp returned
stepped:
        mov word [cs:stop_reason], STOP_STEP | 0x0100
        jmp program_stopped

; INT 3: a breakpoint (IP is moved back over the CC byte in program_stopped).
int3:
        mov word [cs:stop_reason], STOP_BREAKPOINT | 0x0300
        jmp program_stopped

; Divide error (INT 0), BOUND (INT 5) and invalid opcode (INT 6), with CS:IP at the faulting
; instruction (on an 8086, after a division; it has neither of the others).
fault0:
        mov byte [cs:stop_detail], 0x00
        jmp fault
fault6:
        mov byte [cs:stop_detail], 0x06
        jmp fault
; INT 5 is also the BIOS's print-screen service, which its keyboard handler calls with
; INT 5: an INT 5 instruction just before the return address goes on to the BIOS's handler.
fault5:
        push bp
        mov bp, sp
        push si
        push ds
        lds si, [bp + 2]
        cmp word [si - 2], 0x05CD
        pop ds
        pop si
        pop bp
        je .print_screen
        mov byte [cs:stop_detail], 0x05
        jmp fault
.print_screen:
        jmp far [cs:old_int5]
fault:
        mov byte [cs:stop_reason], STOP_FAULT
        jmp program_stopped

; COM1's receive interrupt while RUN's program runs: the host's byte stops it. An interrupt
; without a received byte (one the 8259 kept from before the run) lets the program go on.
break_in:
        push ax
        push cx
        push dx
        mov dx, [cs:uart_base]
        xor cx, cx                  ; bytes taken
.drain:                             ; the byte, and any more that came with it
        add dx, UART_LSR
        in al, dx
        sub dx, UART_LSR
        test al, 0x01
        jz .drained
        in al, dx
        inc cx
        cmp cx, 32
        jb .drain
.drained:
        mov al, PIC_EOI
        out PIC_COMMAND, al
        jcxz .spurious
        pop dx
        pop cx
        pop ax
        mov word [cs:stop_reason], STOP_BREAK_IN
        jmp program_stopped
.spurious:
        pop dx
        pop cx
        pop ax
        iret

; break_in_arm: COM1's receive interrupt on for the run (vector, the 8259's mask, OUT2 and
; the UART's interrupt enable), the old settings kept for break_in_disarm; uart_restore puts
; IER and MCR back.
break_in_arm:
        push es
        xor ax, ax
        mov es, ax
        mov ax, [es:COM1_VECTOR * 4]
        mov [old_int0c], ax
        mov ax, [es:COM1_VECTOR * 4 + 2]
        mov [old_int0c + 2], ax
        mov word [es:COM1_VECTOR * 4], break_in
        mov [es:COM1_VECTOR * 4 + 2], cs
        pop es
        in al, PIC_MASK
        mov [pic_mask], al
        and al, ~COM1_IRQ_BIT
        out PIC_MASK, al
        mov dx, [uart_base]
        add dx, UART_MCR
        mov al, [saved_mcr]
        or al, MCR_OUT2
        out dx, al
        sub dx, UART_MCR - UART_IER
        mov al, IER_RECEIVED
        out dx, al
        ret

break_in_disarm:
        mov dx, [uart_base]         ; no more interrupts from the UART first
        inc dx
        xor al, al
        out dx, al
        mov al, [pic_mask]
        out PIC_MASK, al
        push es
        xor ax, ax
        mov es, ax
        mov ax, [old_int0c]
        mov [es:COM1_VECTOR * 4], ax
        mov ax, [old_int0c + 2]
        mov [es:COM1_VECTOR * 4 + 2], ax
        pop es
        ret

; uart_save / uart_restore: the UART's interrupt enable, modem control and line control as
; they were before the program ran, and back once its last byte has left: the rate and the
; FIFO setting are the monitor's own (uart_set_rate), whatever the code did to them.
uart_save:
        mov dx, [uart_base]
        inc dx
        in al, dx
        mov [saved_ier], al
        add dx, UART_LCR - UART_IER
        in al, dx
        mov [saved_lcr], al
        inc dx
        in al, dx
        mov [saved_mcr], al
        ret

uart_restore:
        call tx_drain
        call uart_set_rate
        mov dx, [uart_base]
        add dx, UART_LCR
        mov al, [saved_lcr]
        and al, ~LCR_DLAB
        out dx, al
        inc dx
        mov al, [saved_mcr]
        out dx, al
        sub dx, UART_MCR - UART_IER
        mov al, [saved_ier]
        out dx, al
        ret

; The vectors a program needs: installed at start and again before every call, run and step.
vector_table:   dw 0x00 * 4, fault0
                dw 0x01 * 4, int1
                dw 0x03 * 4, int3
                dw 0x05 * 4, fault5
                dw 0x06 * 4, fault6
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

; ---- packed blocks ---------------------------------------------------------------------------
; RPACK and WPACK move a packed block (wire/packing.h): kind, body length (word), body, CRC-32
; of the plain bytes (4 bytes, low first); the checksum after it covers all of those bytes.

; RPACK: the plain bytes are copied (main memory into the staging buffer, card memory into the
; bounce buffer), their CRC and the runs body's length are computed, and only then comes the
; 33, so that the host's wait for its answer covers that work; then the block and its checksum.
do_rpack:
        cmp word [frame + 6], PACK_COUNT_MAX
        ja refuse
        call read_source
        jc refuse
        cmp byte [cs:frame + 1], 0x04
        je .copied
        call snapshot
.copied:
        mov [cs:plain_off], si
        mov [cs:plain_seg], ds
        call crc_block
        push cs
        pop ds
        mov [pack_crc], ax
        mov [pack_crc + 2], dx
        xor bp, bp                  ; pass 1: the runs body's length in BX
        xor bx, bx
        call pack_pass
        mov cx, [frame + 6]
        mov al, PACK_RUNS
        cmp bx, cx
        jb .kind
        mov al, PACK_RAW            ; runs would not be shorter: the plain bytes go as they are
        mov bx, cx
.kind:
        mov [pack_hdr], al
        mov [pack_len], bx
        call send_ack
        mov si, pack_hdr
        mov cx, PACK_HEADER
        call send_block
        cmp byte [pack_hdr], PACK_RAW
        je .raw
        mov bp, 1                   ; pass 2: the runs body sent
        call pack_pass
        jmp .crc
.raw:
        mov cx, [pack_len]
        mov si, [plain_off]
        mov ds, [plain_seg]
        call send_more
        push cs
        pop ds
.crc:
        mov si, pack_crc
        mov cx, PACK_CRC
        call send_more
        jmp send_sum

; snapshot: copies CX bytes from DS:SI (main memory, wrapping at 1 MB) into the staging buffer;
; then DS:SI = the copy, CX unchanged.
snapshot:
        push cx
        call paragraph_si
        push cs
        pop es
        mov di, staging
        mov ax, ds
        mov dx, si
        call bytes_to_top
        cmp cx, ax
        jbe .last
        sub cx, ax                  ; the block wraps: first the bytes up to the 1 MB end,
        xchg cx, ax
        rep movsb
        mov cx, ax                  ; then the rest from 0000:0000
        xor si, si
        mov ds, si
.last:
        rep movsb
        push cs
        pop ds
        mov si, staging
        pop cx
        ret

; bytes_to_top: AX = the bytes from AX:DX (offset below 16) up to the 1 MB end; FFFF when
; there are more than a block's.
bytes_to_top:
        cmp ax, 0xF001
        jb .far
        neg ax                      ; paragraphs left, at most 0FFF
        push cx
        mov cl, 4
        shl ax, cl
        pop cx
        sub ax, dx
        ret
.far:
        mov ax, 0xFFFF
        ret

; pack_pass: the runs body of the plain bytes at plain_seg:plain_off, as pack_runs in
; wire/packing.h lays it out. BP = 0: adds the body's length to BX; otherwise sends the body
; and adds the sum of its bytes to BX.
pack_pass:
        mov cx, [frame + 6]
        mov si, [plain_off]
        mov ds, [plain_seg]
        push ds
        pop es
        call pack_runs
        push cs
        pop ds
        push cs
        pop es
        ret

; pack_runs: the runs body of CX bytes at DS:SI (ES = DS) through emit. At each position a run
; of PACK_RUN_MIN or more equal bytes is one item; otherwise literals run on, up to
; PACK_LITERAL_MAX, to where such a run starts. Reads up to 3 bytes past the block.
pack_runs:
        mov dx, si
        add dx, cx                  ; DX = the end of the block
.item:
        mov cx, dx
        sub cx, si
        jbe .done
        mov di, si                  ; equal bytes from SI on: DI = where they end
        mov al, [si]
        repe scasb
        jne .ended
        inc di                      ; equal to the block's end
.ended:
        dec di
        mov cx, di
        sub cx, si
        cmp cx, PACK_RUN_MIN
        jb .literal
        mov si, di                  ; a run: 80 | (n - 1) >> 8, (n - 1) & FF, the value
        dec cx
        push ax
        mov al, ch
        or al, PACK_RUN_FLAG
        call emit
        mov al, cl
        call emit
        pop ax
        call emit
        jmp .item
.literal:
        mov di, si                  ; DI = the literal's first byte
        mov cx, dx
        sub cx, si
        cmp cx, PACK_LITERAL_MAX
        jbe .scan
        mov cx, PACK_LITERAL_MAX
.scan:                              ; does a run start at SI: 4 equal bytes before the end?
        mov ax, [si]
        cmp al, ah
        je .pair
.next:
        inc si
        loop .scan
.emit:                              ; the literal: n - 1, then the n bytes from DI to SI
        mov cx, si
        sub cx, di
        mov al, cl
        dec al
        call emit
        or bp, bp
        jz .counted
        push si
        mov si, di
.send:
        lodsb
        call emit
        loop .send
        pop si
        jmp .item
.counted:
        add bx, cx
        jmp .item
.pair:                              ; out of line: two equal bytes
        cmp ax, [si + 2]
        jne .next
        lea ax, [si + PACK_RUN_MIN]
        cmp ax, dx
        ja .next
        jmp .emit                   ; a run starts here, after at least one literal
.done:
        ret

; emit: one byte of a runs body, AL. BP = 0: counts it in BX; otherwise sends it and adds it
; to BX.
emit:
        or bp, bp
        jnz .send
        inc bx
        ret
.send:
        add bl, al
        adc bh, 0
        jmp tx_byte

; WPACK: after the 33 the header, which drops the block (no reply) when it cannot belong to
; the count; then the body into the staging buffer and the CRC. The body is decoded into the
; block's place (card memory: into the bounce buffer, written to the card only when the CRC of
; what was decoded matches). The answer is the checksum of the block's bytes when the decoding
; made exactly the count's bytes and their CRC matches, otherwise its complement.
do_wpack:
        cmp word [frame + 6], PACK_COUNT_MAX
        ja refuse
        cmp byte [frame + 1], 0x04
        jne .take
        call card_setup             ; card memory: the covering words into the bounce buffer
        jz .take
        call card_beyond
        jc refuse
        call card_to_bounce
        jc refuse
.take:
        call send_ack
        mov di, pack_hdr
        mov cx, PACK_HEADER
        call recv_block
        jc .lost
        mov cx, [pack_len]
        mov al, [pack_hdr]
        cmp al, PACK_RAW
        jne .runs
        cmp cx, [frame + 6]         ; raw: the body is the count's bytes
        jne .lost
        jmp .body
.runs:
        cmp al, PACK_RUNS
        jne .lost
        cmp cx, [frame + 6]         ; runs: shorter than the count
        jae .lost
.body:
        mov di, staging
        call recv_more
        jc .lost
        mov di, pack_crc
        mov cx, PACK_CRC
        call recv_more
        jc .lost
        push bx                     ; the checksum of the block's bytes
        cmp byte [frame + 1], 0x04
        je .card
        mov di, [frame + 2]         ; main memory: into the block's place
        mov es, [frame + 4]
        call paragraph_di
        mov ax, es
        mov dx, di
        call bytes_to_top
        mov [wrap_left], ax
        call unpack
        push cs
        pop es
        jc .spoilt
        call read_source            ; the CRC of the bytes now in memory
        jmp .check
.card:
        mov di, [card_odd]
        mov ax, [cs:bounce_seg]
        mov es, ax
        mov word [wrap_left], 0xFFFF
        call unpack
        push cs
        pop es
        jc .spoilt
        mov cx, [frame + 6]
        mov si, [card_odd]
        mov ax, [cs:bounce_seg]
        mov ds, ax
.check:
        call crc_block
        push cs
        pop ds
        cmp ax, [pack_crc]
        jne .spoilt
        cmp dx, [pack_crc + 2]
        jne .spoilt
        cmp byte [frame + 1], 0x04
        jne .written
        cmp word [frame + 6], 0
        je .written
        call bounce_to_card
        jc .spoilt                  ; the BIOS refused the write-back
.written:
        pop bx
        jmp send_sum
.spoilt:
        pop bx
        not bx
        jmp send_sum
.lost:
        ret

; unpack: decodes the body in the staging buffer (kind pack_hdr, length pack_len, a header
; that fits the count) into ES:DI, strictly: never a byte more than the count. CF set when it
; does not make exactly the count's bytes.
unpack:
        mov si, staging
        mov dx, [frame + 6]         ; DX = bytes still to make
        mov bp, [pack_len]          ; BP = body bytes still to read
        cmp byte [pack_hdr], PACK_RAW
        jne .item
        mov cx, dx
        jmp put_copy
.item:
        or bp, bp
        jz .end
        lodsb
        dec bp
        test al, PACK_RUN_FLAG
        jz .literal
        cmp bp, 2                   ; a run: count and value must be in the body
        jb .bad
        sub bp, 2
        and al, 0x7F
        mov ch, al
        lodsb
        mov cl, al
        inc cx                      ; (c & 7F) x 256 + n + 1 copies
        lodsb
        cmp cx, dx
        ja .bad
        sub dx, cx
        call put_fill
        jmp .item
.literal:
        cbw
        inc ax                      ; c + 1 bytes
        mov cx, ax
        cmp cx, bp
        ja .bad
        cmp cx, dx
        ja .bad
        sub bp, cx
        sub dx, cx
        call put_copy
        jmp .item
.end:
        neg dx                      ; CF set when bytes are missing
        ret
.bad:
        stc
        ret

; put_fill / put_copy: CX bytes of AL / from DS:SI to ES:DI, where the place wraps to 0000:0000
; after wrap_left more bytes. CF clear.
put_fill:
        cmp cx, [wrap_left]
        ja .split
        sub [wrap_left], cx
        rep stosb
        ret
.split:
        sub cx, [wrap_left]
        xchg cx, [wrap_left]
        rep stosb
        xor di, di
        mov es, di
        xchg cx, [wrap_left]        ; wrap_left = FFFF: no second wrap
        not word [wrap_left]
        rep stosb
        clc
        ret

put_copy:
        cmp cx, [wrap_left]
        ja .split
        sub [wrap_left], cx
        rep movsb
        ret
.split:
        sub cx, [wrap_left]
        xchg cx, [wrap_left]
        rep movsb
        xor di, di
        mov es, di
        xchg cx, [wrap_left]
        not word [wrap_left]
        rep movsb
        clc
        ret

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
        mov ax, [cs:bounce_seg]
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
        mov ax, [cs:bounce_seg]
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

; send_block: sends CX bytes from DS:SI; BX = their sum. send_more: adds their sum to BX.
send_block:
        xor bx, bx
send_more:
        push ds
        call paragraph_si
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
; recv_more: adds their sum to BX.
recv_block:
        xor bx, bx
recv_more:
        push es
        call paragraph_di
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

; card_setup: from the frame, the even start address, the word count and the odd flag, and
; the bounce buffer's place. ZF set when the count is 0 (nothing to move).
card_setup:
        call bounce_place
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

; bounce_place: the bounce buffer is the last 64 KB block (on a 64 KB boundary) below the top
; of base memory, as the BIOS data area gives it now (the BIOS lowers it for an extended data
; area, and code may lower it to keep memory of its own); none when that block would start
; below BOUNCE_LOWEST.
bounce_place:
        push ds
        xor ax, ax
        mov ds, ax
        mov ax, [BASE_KB]
        pop ds
        mov cl, 6
        shr ax, cl                  ; whole 64 KB blocks below the top
        cmp ax, BASE_BLOCKS_MAX
        jbe .counted
        mov ax, BASE_BLOCKS_MAX
.counted:
        dec ax                      ; the last of them
        cmp ax, BOUNCE_LOWEST
        jge .room
        xor ax, ax
.room:
        mov [bounce_hi], al
        mov cl, 12
        shl ax, cl
        mov [bounce_seg], ax
        ret

; card_beyond: CF set when the words reach beyond the card memory that exists, or when there
; is no room for the bounce buffer.
card_beyond:
        cmp byte [bounce_hi], 1
        jb .out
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
        mov bl, [bounce_hi]
        mov [move_dst + 4], bl
        or bp, bp
        jz .go
        mov [move_dst + 2], ax
        mov [move_dst + 4], dl
        add byte [move_dst + 4], CARD_HI
        mov [move_src + 2], di
        mov [move_src + 4], bl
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
; counts of the PIT's channel 0 (the rest of a frame or data block is abandoned). The time is
; the PIT's, the same on every CPU: the counts that went by between two looks are added up.
rx_byte:
        push cx
        push dx
        push bx
        push si
        mov dx, [cs:uart_base]
        add dx, UART_LSR
        call pit_count
        mov si, ax                  ; SI = the count at the last look
        xor bx, bx                  ; BX:CX = counts gone by
        xor cx, cx
.wait:
        in al, dx
        test al, 0x01
        jnz .got
        call pit_count
        xchg ax, si
        sub ax, si                  ; the counter counts down, and wraps
        add cx, ax
        adc bx, 0
        cmp bx, RX_PATIENCE
        jb .wait
        stc
        jmp .out
.got:
        sub dx, UART_LSR
        in al, dx
        clc
.out:
        pop si
        pop bx
        pop dx
        pop cx
        ret

; pit_count: AX = the PIT's channel 0 count, latched.
pit_count:
        mov al, PIT_LATCH0
        out PIT_CONTROL, al
        in al, PIT_CHANNEL0
        mov ah, al
        in al, PIT_CHANNEL0
        xchg al, ah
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
.done:                              ; a STEP of the INT ends after it: the service is one step
        cmp byte [cs:run_mode], MODE_STEP
        je stepped
        iret
.exit:                              ; end of the program: AL is its exit code
        mov byte [cs:stop_reason], STOP_EXIT
        mov [cs:stop_detail], al
        jmp program_stopped
.char:
        push ax
        mov al, dl
        call text_out
        pop ax
        jmp .done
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
        jmp .done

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
staging equ crc_table + 1024        ; 4 KB: RPACK's copy of main memory, WPACK's body
STAGING_END equ staging + PACK_COUNT_MAX + 4    ; the encoder reads up to 3 bytes further
LEAVES_STACK equ 1 / (BODY_SEG * 16 + (STAGING_END - regs) + STACK_ROOM <= STACK_TOP)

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
