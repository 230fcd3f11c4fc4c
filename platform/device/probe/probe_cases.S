@ The chip probe's measured sequences (probe.cpp prints what they cost).
@
@ Each case runs from RAM, where code fetches cost nothing under the model,
@ and reads SysTick's counter (CVR, which counts down once a cycle) right
@ before and right after its sequence:
@
@     uint64_t case(...): the first reading in the low word, the second in
@                         the high word
@
@ A load reads its value in its last cycle, so the two readings lie the
@ sequence's cycles plus the second load's 2 apart; probe.cpp takes the
@ empty case's difference off the others. Registers the sequence needs are
@ set up before the first reading. probe.cpp disables interrupts around the
@ cases; only probe_pendsv enables them, for its own sequence.

    .syntax unified
    .thumb

    .equ SYST_CVR, 0xE000E018
    .equ ICSR, 0xE000ED04
    .equ PENDSVSET, 1 << 28
    .equ GPIO_SET0, 0xA0002200      @ a store of 0 sets no pin
    .equ GPIO_PIN0, 0xA0002100      @ port 0's levels, read without effect
    .equ GPIO_B, 0xA0002188         @ scene_stream_row's base (lcd_bus.inc)

    @ Opens a case: r4-r7 and lr saved, r7 the counter's address.
    .macro case name
    .section .ramfunc.\name, "ax", %progbits
    .align 2
    .global \name
    .type \name, %function
    .thumb_func
\name:
    push    {r4, r5, r6, r7, lr}
    ldr     r7, =SYST_CVR
    .endm

    @ The second reading and the return.
    .macro end name
    ldr     r1, [r7]
    pop     {r4, r5, r6, r7, pc}
    .ltorg
    .size \name, . - \name
    .endm

@ Nothing between the readings.
    case probe_empty
    ldr     r0, [r7]
    end probe_empty

@ Eight stores of 0 to port 0's SET register.
    case probe_gpio_store
    ldr     r2, =GPIO_SET0
    movs    r3, #0
    ldr     r0, [r7]
    .rept 8
    str     r3, [r2]
    .endr
    end probe_gpio_store

@ Eight loads of port 0's pin register.
    case probe_gpio_load
    ldr     r2, =GPIO_PIN0
    ldr     r0, [r7]
    .rept 8
    ldr     r3, [r2]
    .endr
    end probe_gpio_load

@ Eight loads of a word in RAM.
    case probe_ram_load
    ldr     r2, =probe_words
    ldr     r0, [r7]
    .rept 8
    ldr     r3, [r2]
    .endr
    end probe_ram_load

@ Eight stores to a word in RAM.
    case probe_ram_store
    ldr     r2, =probe_words
    ldr     r0, [r7]
    .rept 8
    str     r3, [r2]
    .endr
    end probe_ram_store

@ Eight loads of a word in flash.
    case probe_flash_load
    ldr     r2, =probe_flash_word
    ldr     r0, [r7]
    .rept 8
    ldr     r3, [r2]
    .endr
    end probe_flash_load

@ BLX to 32 NOPs and BX LR in RAM, then the same in flash.
    case probe_nops_ram
    ldr     r2, =probe_nops_in_ram
    ldr     r0, [r7]
    blx     r2
    end probe_nops_ram

    case probe_nops_flash
    ldr     r2, =probe_nops_in_flash
    ldr     r0, [r7]
    blx     r2
    end probe_nops_flash

@ Eight B<cond> taken, each over a NOP, and eight not taken.
    case probe_taken
    movs    r2, #0                  @ Z set
    ldr     r0, [r7]
    .rept 8
    beq     1f
    nop
1:
    .endr
    end probe_taken

    case probe_not_taken
    movs    r2, #0                  @ Z set
    ldr     r0, [r7]
    .rept 8
    bne     2f
    .endr
2:
    end probe_not_taken

@ Four BL to a BX LR.
    case probe_bl_bx
    ldr     r0, [r7]
    .rept 4
    bl      probe_return
    .endr
    end probe_bl_bx

@ Four LDMIA and four STMIA of four words.
    case probe_ldm
    ldr     r4, =probe_words
    ldr     r0, [r7]
    .rept 4
    ldmia   r4!, {r2, r3, r5, r6}
    .endr
    end probe_ldm

    case probe_stm
    ldr     r4, =probe_words
    ldr     r0, [r7]
    .rept 4
    stmia   r4!, {r2, r3, r5, r6}
    .endr
    end probe_stm

@ Two PUSH and POP of four registers.
    case probe_push_pop
    ldr     r0, [r7]
    .rept 2
    push    {r2, r3, r5, r6}
    pop     {r2, r3, r5, r6}
    .endr
    end probe_push_pop

@ BL to a PUSH {lr} and POP {pc}.
    case probe_pop_pc
    ldr     r0, [r7]
    bl      probe_push_return
    end probe_pop_pc

@ PendSV pended by a store to ICSR: the entry, the handler's BX LR, the
@ return. Interrupts are enabled before the first reading, so one pending
@ already is taken before it.
    case probe_pendsv
    ldr     r2, =ICSR
    ldr     r3, =PENDSVSET
    cpsie   i
    ldr     r0, [r7]
    str     r3, [r2]
    ldr     r1, [r7]
    cpsid   i
    pop     {r4, r5, r6, r7, pc}
    .ltorg
    .size probe_pendsv, . - probe_pendsv

@ uint64_t probe_compute_row(int32_t* line, const uint16_t* picture)
@ One row of scene_compute_row at su = sv = 0, sdu = 1 << 16, sdv = 0 (the
@ picture's row 0; the cost is the same for any row). The first reading is
@ kept in r10 (one MOV), and the counter's address loaded again after the
@ row (2), since the row uses every low register.
    case probe_compute_row
    mov     r4, r8
    mov     r5, r9
    mov     r6, r10
    push    {r4, r5, r6}
    movs    r2, #0                  @ su
    movs    r3, #0                  @ sv
    movs    r4, #1
    lsls    r4, r4, #16
    mov     r8, r4                  @ sdu
    mov     r9, r3                  @ sdv
    ldr     r4, [r7]
    mov     r10, r4
    bl      scene_compute_row
    ldr     r7, =SYST_CVR
    ldr     r1, [r7]
    mov     r0, r10
    pop     {r4, r5, r6}
    mov     r8, r4
    mov     r9, r5
    mov     r10, r6
    pop     {r4, r5, r6, r7, pc}
    .ltorg
    .size probe_compute_row, . - probe_compute_row

@ uint64_t probe_stream_row(const int32_t* line, int32_t y)
@ One row of scene_stream_row to row y of the screen, with the frame it
@ reads at sp (the row buffer, y << 3, GPIO_B); the first reading kept and
@ the counter's address loaded again as in probe_compute_row.
    case probe_stream_row
    mov     r4, r10
    push    {r4}
    sub     sp, #16
    str     r0, [sp]
    lsls    r1, r1, #3
    str     r1, [sp, #4]
    ldr     r2, =GPIO_B
    str     r2, [sp, #8]
    ldr     r4, [r7]
    mov     r10, r4
    bl      scene_stream_row
    ldr     r7, =SYST_CVR
    ldr     r1, [r7]
    mov     r0, r10
    add     sp, #16
    pop     {r4}
    mov     r10, r4
    pop     {r4, r5, r6, r7, pc}
    .ltorg
    .size probe_stream_row, . - probe_stream_row

@ uint64_t probe_call(void (*fn)(void*), void* arg)
@ BLX to fn(arg) between the readings (a whole frame).
    case probe_call
    mov     r4, r10
    push    {r4}
    mov     r3, r0
    mov     r0, r1
    ldr     r4, [r7]
    mov     r10, r4
    blx     r3
    ldr     r7, =SYST_CVR
    ldr     r1, [r7]
    mov     r0, r10
    pop     {r4}
    mov     r10, r4
    pop     {r4, r5, r6, r7, pc}
    .ltorg
    .size probe_call, . - probe_call

@ What the cases call.
    .section .ramfunc.probe_callees, "ax", %progbits
    .align 2
    .thumb_func
probe_return:
    bx      lr

    .thumb_func
probe_push_return:
    push    {lr}
    pop     {pc}

    @ PendSV: nothing but the return.
    .global PendSV_Handler
    .type PendSV_Handler, %function
    .thumb_func
PendSV_Handler:
    bx      lr
    .size PendSV_Handler, . - PendSV_Handler

    .align 2
    .thumb_func
probe_nops_in_ram:
    .rept 32
    nop
    .endr
    bx      lr

@ The same 32 NOPs in flash, from a word boundary: with the BX LR, 17 words.
    .section .text.probe_nops_in_flash, "ax", %progbits
    .align 2
    .thumb_func
probe_nops_in_flash:
    .rept 32
    nop
    .endr
    bx      lr

    .section .rodata.probe_flash_word, "a", %progbits
    .align 2
probe_flash_word:
    .word 0x5A5A5A5A

    .bss
    .align 2
probe_words:
    .space 64
