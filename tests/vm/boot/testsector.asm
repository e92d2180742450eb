; A partition boot sector for testing the first-sector boot program: reports who it is,
; the SI and DL it was started with, then stops.
; Assemble with -DLABEL='"P1"'; prints "BOOTED P1 SI=07BE DL=80" on the console.

        bits 16
        cpu 8086
        org 0x7c00

        xor ax, ax
        mov ds, ax
        mov bp, si                  ; SI and DL as handed over, before anything clobbers them
        mov [drive], dl

        mov si, booted
        call puts
        mov ax, bp
        call hex16
        mov si, dlText
        call puts
        mov al, [drive]
        call hex8
        mov si, lineEnd
        call puts
stop:
        jmp stop

puts:
        lodsb
        or al, al
        jz .done
        call putc
        jmp puts
.done:
        ret

hex16:
        push ax
        mov al, ah
        call hex8
        pop ax
hex8:
        push ax
        mov cl, 4
        shr al, cl
        call nibble
        pop ax
nibble:
        and al, 0x0f
        add al, '0'
        cmp al, '9'
        jbe putc
        add al, 'A' - '9' - 1
putc:
        mov ah, 0x0e
        mov bx, 0x0007
        int 0x10
        ret

booted: db "BOOTED ", LABEL, " SI=", 0
dlText: db " DL=", 0
lineEnd: db 13, 10, 0
drive:  db 0

        times 510 - ($ - $$) db 0
        dw 0xaa55
