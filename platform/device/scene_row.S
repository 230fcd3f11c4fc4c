@ The rotating scene's rows on the Cortex-M0+, run from RAM.
@
@ void scene_draw_rows(int32_t* line, const uint16_t* picture,
@                      uint32_t su, uint32_t sv, uint32_t sdu, uint32_t sdv)
@
@ For each of the 176 rows, top to bottom: scene_compute_row fills `line`
@ with the row's 220 pixels, then scene_stream_row sends the row to the LCD
@ with its addressing. The portable references are renderRow and streamRow
@ in app/rotation_scene.cpp; the firmware's bus writes are compared with
@ theirs, write for write.
@
@ su and sv are the row's picture coordinates shifted left by 16, so their
@ top bytes are the column and the row; sdu and sdv are the steps along the
@ row, shifted alike. From one row to the next su -= sdv and sv += sdu.
@
@ Cycle counts below are those of the emulator's model: code in RAM fetches
@ without waiting, a load or store takes 2 cycles (1 to the GPIO block), a
@ load from flash 4, LDM/STM 1 + N, BL 3, BX 2, a taken branch 2.
@
@ The LCD lines and the two GPIO base registers: lcd_bus.inc.

    .syntax unified
    .thumb

#include "lcd_bus.inc"

    @ Stack frame of scene_draw_rows, from sp:
    .equ F_LINE, 0                  @ the row buffer
    .equ F_Y, 4                     @ the row number, shifted onto the bus (y << 3)
    .equ F_GPIO, 8                  @ GPIO_B (a literal would lie out of reach)
    .equ F_SIZE, 16                 @ the frame keeps sp 8-byte aligned

@ ---------------------------------------------------------------------------
@ scene_compute_row: one row of pixels into the row buffer.
@   line[x] = picture[(sv >> 24) * 256 + (su >> 24)]; su += sdu; sv += sdv
@   for x = 0 .. 219.
@
@ In:  r0 line, r1 picture, r2 su, r3 sv, r8 sdu, r9 sdv.
@ Use: r4, r5, r6 three pixels on their way to one STMIA, r7 scratch; all
@      eight low registers are live, so the steps stay in high registers
@      (ADD of a high register is one cycle, like any addition).
@ Out: r0-r7 clobbered, r8-r12 and lr kept.
@
@ The row is unrolled whole, so no register holds its end and no branch is
@ taken inside it. Per pixel 11 cycles: the row's byte offset from sv's top
@ byte (shift, shift: 2), the column's from su's (2), their sum (1), the
@ 16-bit read from the picture in flash (4), the two additions (2). Per three
@ pixels one STMIA of three registers (4). 220 = 73 x 3 + 1: the row ends
@ with one pixel and one STR (2).
@ Row: 220 x 11 + 73 x 4 + 2 + BX 2 = 2,716 cycles.
@ ---------------------------------------------------------------------------
    .section .ramfunc.scene_compute_row, "ax", %progbits
    .align 2
    .global scene_compute_row       @ for the chip probe, which times one row
    .type scene_compute_row, %function
    .thumb_func
scene_compute_row:
    .macro pixel out
    lsrs    \out, r3, #24           @ row
    lsls    \out, \out, #9          @ row * 512: the row's byte offset
    lsrs    r7, r2, #24             @ column
    lsls    r7, r7, #1              @ column * 2
    adds    \out, \out, r7
    ldrh    \out, [r1, \out]        @ 4: flash
    add     r2, r8                  @ su += sdu
    add     r3, r9                  @ sv += sdv
    .endm

    .rept WIDTH / 3
    pixel   r4
    pixel   r5
    pixel   r6
    stmia   r0!, {r4, r5, r6}
    .endr
    .if WIDTH % 3 != 1
    .error "the row ends with one single pixel"
    .endif
    pixel   r4
    str     r4, [r0]
    bx      lr
    .size scene_compute_row, . - scene_compute_row

@ ---------------------------------------------------------------------------
@ scene_stream_row: one row from the row buffer to the LCD, with its
@ addressing: register 0x21 := 0, register 0x20 := y, select 0x22, the 220
@ words, then register 0x21 := 0, register 0x20 := 0.
@
@ In:  scene_draw_rows' frame at sp (BL pushes nothing): the row buffer,
@      y << 3 and GPIO_B.
@ Use: r0-r3 four words of the row (one LDMIA), r4 the buffer pointer,
@      r5 GPIO_B, r6 GPIO_C, r7 the WR bit; in the addressing writes r0 holds
@      the CD bit, r1 the register number and r2/r3 the data word.
@ Out: y << 3 of the next row in r3 and in the frame; r0-r7 clobbered,
@      r8-r12 and lr kept.
@
@ Every bus write is: CD store, data store, WR low, at least one instruction,
@ WR high (the panel latches on the rising edge). The instruction while WR
@ is low is always useful work, never a no-op:
@ - a pixel word: data, WR low, the shift of the next word (or, every fourth
@   word, the LDMIA of the next four), WR high. Per four words 4 x 3 stores,
@   4 shifts and one LDMIA (5): 21 cycles, 5.25 a word. CD stays high over
@   the row, so a pixel word needs no CD store.
@ - an addressing write: CD, data, WR low, the next write's constant, WR
@   high: 4 stores and the constant's instruction.
@ Set-up 9 (the two bases, WR, CD, the first register number). Before the
@ words, five addressing writes and CD high: 28 (21 stores, the constants in
@ the slots, two of them 2-cycle loads: y and the buffer). The words 1,156:
@ the first LDMIA and shift 6, then 54 x 21 for four words with the next
@ LDMIA, and the last four 16 (their last slot loads the CD bit). After
@ them, 0x21's number 2 and four addressing writes 23 (the next row's y in
@ the last two slots: load, add, store). BX 2.
@ Row: 9 + 28 + 1,156 + 2 + 23 + 2 = 1,220 cycles.
@ Narrowest strobe: WR low 2 cycles, WR high 2, a write 4 (the pixel words:
@ the data store is the one instruction while WR is high).
@ At a wider strobe S (lcd_bus.inc) every pulse has S - 2 no-ops more while
@ WR is low and after it rises: 8 (S - 2) cycles more for each four words,
@ and the narrowest figures are WR low S, high S, a write 2S.
@ ---------------------------------------------------------------------------
    .section .ramfunc.scene_stream_row, "ax", %progbits
    .align 2
    .global scene_stream_row        @ for the chip probe
    .type scene_stream_row, %function
    .thumb_func
scene_stream_row:
    .macro wr_pulse slot:vararg
    str     r7, [r6, #CLR1_FROM_C]  @ WR low
    \slot
    strobe_pad STROBE_CYCLES - 2    @ a wider strobe's WR low (lcd_bus.inc)
    str     r7, [r5, #SET1_FROM_B]  @ WR high: the panel takes the word
    strobe_pad STROBE_CYCLES - 2    @ and its WR high
    .endm

    ldr     r5, [sp, #F_GPIO]       @ GPIO_B (2)
    movs    r6, #GPIO_C_FROM_B
    adds    r6, r6, r5              @ GPIO_C
    movs    r7, #1
    lsls    r7, r7, #WR_SHIFT       @ WR
    movs    r0, #CD_BIT
    movs    r1, #0x21
    lsls    r1, r1, #BUS_SHIFT

    str     r0, [r6]                @ select 0x21: CD low
    str     r1, [r5]
    wr_pulse movs r2, #0            @ the word 0
    str     r0, [r5, #SET0_FROM_B]  @ data 0: CD high
    str     r2, [r5]
    wr_pulse subs r1, r1, #8        @ 0x20 << 3
    str     r0, [r6]                @ select 0x20
    str     r1, [r5]
    wr_pulse ldr r3, [sp, #F_Y]     @ y << 3 (2)
    str     r0, [r5, #SET0_FROM_B]  @ data y
    str     r3, [r5]
    wr_pulse adds r1, r1, #16       @ 0x22 << 3
    str     r0, [r6]                @ select 0x22
    str     r1, [r5]
    wr_pulse ldr r4, [sp, #F_LINE]  @ the row (2)
    str     r0, [r5, #SET0_FROM_B]  @ CD high for the row's words

    ldmia   r4!, {r0, r1, r2, r3}
    lsls    r0, r0, #BUS_SHIFT

    .macro four_words last
    str     r0, [r5]
    wr_pulse lsls r1, r1, #BUS_SHIFT
    str     r1, [r5]
    wr_pulse lsls r2, r2, #BUS_SHIFT
    str     r2, [r5]
    wr_pulse lsls r3, r3, #BUS_SHIFT
    str     r3, [r5]
    .if \last
    wr_pulse movs r0, #CD_BIT       @ for the addressing writes after the row
    .else
    wr_pulse ldmia r4!, {r0, r1, r2, r3}
    lsls    r0, r0, #BUS_SHIFT
    .endif
    .endm

    .rept WIDTH / 4 - 1
    four_words 0
    .endr
    four_words 1

    movs    r1, #0x21
    lsls    r1, r1, #BUS_SHIFT
    str     r0, [r6]                @ select 0x21
    str     r1, [r5]
    wr_pulse movs r2, #0
    str     r0, [r5, #SET0_FROM_B]  @ data 0
    str     r2, [r5]
    wr_pulse subs r1, r1, #8
    str     r0, [r6]                @ select 0x20
    str     r1, [r5]
    str     r7, [r6, #CLR1_FROM_C]  @ WR low
    ldr     r3, [sp, #F_Y]
    adds    r3, r3, #1 << BUS_SHIFT
    strobe_pad STROBE_CYCLES - 4
    str     r7, [r5, #SET1_FROM_B]  @ WR high
    strobe_pad STROBE_CYCLES - 3
    str     r0, [r5, #SET0_FROM_B]  @ data 0
    str     r2, [r5]
    wr_pulse str r3, [sp, #F_Y]     @ the next row's y
    bx      lr
    .size scene_stream_row, . - scene_stream_row

@ ---------------------------------------------------------------------------
@ scene_draw_rows: the frame's 176 rows, computed and streamed in turn.
@
@ In (AAPCS): r0 line, r1 picture, r2 su, r3 sv of row 0, then sdu and sdv
@ on the stack.
@ Keeps: r8 sdu, r9 sdv, r10 the row's su, r11 the row's sv, r12 picture;
@ the frame [sp] holds the row buffer, y << 3 and GPIO_B.
@ Entry and exit: 32 + 18 cycles. Per row: the start values 5, two BL 6,
@ the next row's su and sv 7, the loop test (y from the stream) 5: 23.
@ ---------------------------------------------------------------------------
    .section .ramfunc.scene_draw_rows, "ax", %progbits
    .align 2
    .global scene_draw_rows
    .type scene_draw_rows, %function
    .thumb_func
scene_draw_rows:
    push    {r4, r5, r6, r7, lr}
    mov     r4, r8
    mov     r5, r9
    mov     r6, r10
    mov     r7, r11
    push    {r4, r5, r6, r7}
    ldr     r4, [sp, #36]           @ sdu: the fifth argument, above 9 saved words
    ldr     r5, [sp, #40]           @ sdv
    mov     r8, r4
    mov     r9, r5
    mov     r10, r2
    mov     r11, r3
    mov     r12, r1
    movs    r4, #0
    ldr     r5, =GPIO_B
    push    {r0, r4, r5, r6}        @ F_LINE, F_Y, F_GPIO, padding

1:  ldr     r0, [sp, #F_LINE]
    mov     r1, r12
    mov     r2, r10
    mov     r3, r11
    bl      scene_compute_row
    bl      scene_stream_row
    mov     r2, r10                 @ next row: su -= sdv, sv += sdu
    mov     r0, r9
    subs    r2, r2, r0
    mov     r10, r2
    mov     r2, r11
    add     r2, r8
    mov     r11, r2
    movs    r1, #HEIGHT
    lsls    r1, r1, #BUS_SHIFT
    cmp     r3, r1                  @ r3: the next row's y << 3
    bne     1b

    add     sp, #F_SIZE
    pop     {r4, r5, r6, r7}
    mov     r8, r4
    mov     r9, r5
    mov     r10, r6
    mov     r11, r7
    pop     {r4, r5, r6, r7, pc}
    .ltorg
    .size scene_draw_rows, . - scene_draw_rows
