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
@
@ After the cases: the bus-speed ladder's bands (probe_band_*), which draw
@ a test pattern on the LCD with WR held a given number of cycles each way.

    .syntax unified
    .thumb

#include "platform/device/lcd_bus.inc"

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

@ Eight loads from flash at a stride of \stride bytes from a 512-byte
@ aligned block: a line buffer or a prefetch that keeps the last line read
@ makes the short strides cheaper than the long ones (each load is a new
@ line once the stride reaches the line's size), where plain wait states
@ cost every stride the same. The offsets past a load's reach (124) go from
@ three more bases, 128 bytes apart, set before the first reading.
    .macro strided_load off
    .if \off < 128
    ldr     r3, [r2, #\off]
    .elseif \off < 256
    ldr     r3, [r4, #\off - 128]
    .elseif \off < 384
    ldr     r3, [r5, #\off - 256]
    .else
    ldr     r3, [r6, #\off - 384]
    .endif
    .endm

    .macro flash_stride stride
    case probe_flash_stride_\stride
    ldr     r2, =probe_flash_block
    movs    r4, #128
    adds    r4, r4, r2
    movs    r5, #128
    adds    r5, r5, r4
    movs    r6, #128
    adds    r6, r6, r5
    ldr     r0, [r7]
    .irp i, 0, 1, 2, 3, 4, 5, 6, 7
    strided_load \i * \stride
    .endr
    end probe_flash_stride_\stride
    .endm

    flash_stride 4
    flash_stride 8
    flash_stride 16
    flash_stride 32
    flash_stride 64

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

@ BLX to a loop of 16 turns in flash (SUBS, BNE back) and BX LR: each
@ taken branch fetches the loop's word again, which a branch cache or a
@ line buffer would not.
    case probe_loop_flash
    ldr     r2, =probe_loop_in_flash
    ldr     r0, [r7]
    blx     r2
    end probe_loop_flash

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
@ return. Interrupts are enabled before the first reading, and an ISB after
@ CPSIE makes one pending already be taken before it. After the store, DSB
@ (the store done) and ISB (the instruction stream sees its effect): the
@ architecture then has PendSV taken before the second reading, wherever the
@ chip recognises it, so a late exception cannot fall outside the readings.
    case probe_pendsv
    ldr     r2, =ICSR
    ldr     r3, =PENDSVSET
    cpsie   i
    isb
    ldr     r0, [r7]
    str     r3, [r2]
    dsb
    isb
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

@ The loop in flash, from a word boundary: MOVS and a NOP in the first
@ word, SUBS and BNE the second (the loop), BX LR the third.
    .section .text.probe_loop_in_flash, "ax", %progbits
    .align 2
    .thumb_func
probe_loop_in_flash:
    movs    r3, #16
    nop
1:  subs    r3, r3, #1
    bne     1b
    bx      lr

    .section .rodata.probe_flash_word, "a", %progbits
    .align 2
probe_flash_word:
    .word 0x5A5A5A5A

    .section .rodata.probe_flash_block, "a", %progbits
    .align 9
probe_flash_block:
    .rept 128
    .word 0xA5A5A5A5
    .endr

    .bss
    .align 2
probe_words:
    .space 64

@ ---------------------------------------------------------------------------
@ The bus-speed ladder: void probe_band_L_H_D(const uint32_t colours[4],
@ uint32_t periods). CD high, then `periods` times 44 data writes: 11 of each
@ colour in turn (the colours already shifted onto the bus, << 3), a band of
@ vertical bars 44 pixels a period, 5 periods a row. Each write: the word on
@ the bus, WR low L cycles, WR high H; of H the data is held D cycles after
@ WR rises, then the next word stands H - D before WR falls. The word
@ changes only at a bar's edge, so D is the data hold the panel sees there.
@ A period's first write stands 3 cycles longer before WR falls (the count's
@ branch). Run from RAM, so no fetch lengthens what it times. The caller has
@ addressed the band's first pixel and selected the pixel register.
@
@ Registers: r0-r3 the colours, r4 the periods left, r5 GPIO_B, r6 GPIO_C,
@ r7 WR (lcd_bus.inc).
@ ---------------------------------------------------------------------------
    .macro band_write reg, low, high, hold, count=0
    str     \reg, [r5]                   @ the word: D cycles after WR rose
    strobe_pad \high - \hold - 1
    str     r7, [r6, #CLR1_FROM_C]       @ WR low
    .if \count
    subs    r4, r4, #1
    strobe_pad \low - 2
    .else
    strobe_pad \low - 1
    .endif
    str     r7, [r5, #SET1_FROM_B]       @ WR high: the panel takes the word
    strobe_pad \hold - 1
    .endm

    .macro band low, high, hold
    .if \low < 2 || \hold < 1 || \high - \hold < 1
    .error "a band needs WR low 2 or more, a hold of 1 or more and a word set 1 or more before WR falls"
    .endif
    .section .ramfunc.probe_band_\low\()_\high\()_\hold, "ax", %progbits
    .align 2
    .global probe_band_\low\()_\high\()_\hold
    .type probe_band_\low\()_\high\()_\hold, %function
    .thumb_func
probe_band_\low\()_\high\()_\hold:
    push    {r4, r5, r6, r7, lr}
    mov     r4, r1
    movs    r5, #GPIO_B >> 24            @ GPIO_B without a literal, which
    lsls    r5, r5, #24                  @ would lie past a load's reach
    movs    r1, #(GPIO_B >> 8) & 0xFF
    lsls    r1, r1, #8
    adds    r1, r1, #GPIO_B & 0xFF
    adds    r5, r5, r1
    movs    r1, #CD_BIT
    str     r1, [r5, #SET0_FROM_B]       @ CD high: data
    movs    r6, #GPIO_C_FROM_B
    adds    r6, r6, r5
    movs    r7, #1
    lsls    r7, r7, #WR_SHIFT
    ldr     r1, [r0, #4]
    ldr     r2, [r0, #8]
    ldr     r3, [r0, #12]
    ldr     r0, [r0]
    cmp     r4, #0
    bne     4f
    b       3f                           @ no periods
4:  str     r0, [r5]                     @ the first word
1:  @ The rest of the period's first write, then the other 43.
    strobe_pad \high - \hold - 1
    str     r7, [r6, #CLR1_FROM_C]
    strobe_pad \low - 1
    str     r7, [r5, #SET1_FROM_B]
    strobe_pad \hold - 1
    .rept 10
    band_write r0, \low, \high, \hold
    .endr
    .irp reg, r1, r2
    .rept 11
    band_write \reg, \low, \high, \hold
    .endr
    .endr
    .rept 10
    band_write r3, \low, \high, \hold
    .endr
    band_write r3, \low, \high, \hold, 1
    str     r0, [r5]                     @ the next period's first word
    beq     3f                           @ (the flags of the count)
    b       1b
3:  pop     {r4, r5, r6, r7, pc}
    .size probe_band_\low\()_\high\()_\hold, . - probe_band_\low\()_\high\()_\hold
    .endm

    band 2, 2, 1
    band 3, 3, 1
    band 3, 3, 2
    band 4, 4, 1
    band 4, 4, 3
    band 6, 6, 1
    band 6, 6, 5
