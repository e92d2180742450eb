; The first-sector boot program: starts the boot sector of the active primary partition.
;
; Assembled as a flat 184-byte image that the installer copies over the first 184 bytes of
; the drive's first sector; the partition table and signature further on stay the drive's own.
; The firmware loads the sector to 0000:7C00; the program moves itself to 0000:0600 so that
; the partition's boot sector can be loaded to 7C00 in its place.

        bits 16
        cpu 8086
        org 0x600

RELOCATED   equ 0x600
LOADED      equ 0x7c00
TABLE       equ RELOCATED + 446     ; the partition table of the relocated copy
SIGNATURE   equ LOADED + 510
ATTEMPTS    equ 5

start:
        cli                         ; no interrupt may use a half-set stack
        xor ax, ax
        mov ss, ax
        mov sp, LOADED
        mov ds, ax
        mov es, ax
        sti
        cld

        ; Everything up to the far jump runs at 7C00 and must not use absolute addresses.
        mov si, LOADED
        mov di, RELOCATED
        mov cx, 256
        rep movsw
        jmp 0:relocated

relocated:
        mov si, TABLE
        mov cl, 4                   ; cx is 0 after the copy
scan:
        mov al, [si]
        cmp al, 0x80
        je found
        or al, al
        jnz missing                 ; neither inactive nor active: the table is not to be trusted
        add si, 16
        loop scan

        int 0x18                    ; nothing to start: let the firmware try something else
        jmp missing

found:
        mov bp, si                  ; kept apart: the disk service is not trusted with SI
        mov di, ATTEMPTS
read:
        mov dx, [bp]                ; drive 80h (the active indicator doubles as it), head
        mov cx, [bp + 2]            ; sector and cylinder, packed as int 13h wants them
        mov bx, LOADED
        mov ax, 0x0201              ; read one sector
        int 0x13
        jnc loaded
        xor ax, ax                  ; reset the drive before trying again; the drive
        mov dl, [bp]                ; number again, as a failed read may not keep it
        int 0x13
        dec di
        jnz read
        mov si, errorLoading
        jmp print

loaded:
        cmp word [SIGNATURE], 0xaa55
        jne missing
        mov si, bp                  ; the started sector finds its partition entry through SI
        jmp 0:LOADED

missing:
        mov si, missingSystem
print:
        lodsb
        or al, al
        jz halt
        mov ah, 0x0e                ; teletype output, page 0, attribute 7
        mov bx, 0x0007
        int 0x10
        jmp print
halt:
        jmp halt

codeEnd:
        ; The messages stand at fixed offsets (124 and 155) that the installer and its tests
        ; rely on. Code longer than 124 bytes makes this count negative, which nasm refuses:
        ; the build fails instead of moving the messages.
        times 124 - (codeEnd - start) db 0

errorLoading:
        db "Error loading operating system", 0
missingSystem:
        db "Missing operating system", 0
        ; Bytes 180-183 are zero; anything longer than 184 bytes fails here the same way.
        times 184 - ($ - start) db 0
