@ Runs of one colour on the LCD, for the Cortex-M0+, run from RAM: the status
@ band's clearing (lcd_fill_run) and the text's glyphs (lcd_glyph_rows).
@
@ The portable references are fillRun and the row loop of Direct::drawGlyph
@ in platform/engine/direct.cpp; the firmware's bus writes are compared with
@ theirs, write for write.
@
@ Cycle counts are those of the emulator's model (code in RAM, a store to the
@ GPIO block 1 cycle, a load from RAM 2, from flash 4, a taken branch 2).
@ The GPIO registers are reached from two bases (lcd_bus.inc).
@ Every bus write is CD, the word, WR low, at least one instruction, WR high;
@ the instruction while WR is low is the next write's set-up wherever there
@ is one.

    .syntax unified
    .thumb

#include "lcd_bus.inc"

    @ CD low, the word in \value, one WR pulse with \slot while WR is low.
    @ Needs r4 CD, r5 GPIO_B, r6 GPIO_C, r7 WR.
    .macro select value, slot:vararg
    str     r4, [r6]
    str     \value, [r5]
    str     r7, [r6, #CLR1_FROM_C]
    \slot
    str     r7, [r5, #SET1_FROM_B]
    .endm

    @ The same with CD high.
    .macro data value, slot:vararg
    str     r4, [r5, #SET0_FROM_B]
    str     \value, [r5]
    str     r7, [r6, #CLR1_FROM_C]
    \slot
    str     r7, [r5, #SET1_FROM_B]
    .endm

    @ r4-r7 as the macros above need them (6 cycles with the literal).
    .macro bus_registers
    ldr     r5, =GPIO_B
    movs    r6, #GPIO_C_FROM_B
    adds    r6, r6, r5
    movs    r7, #1
    lsls    r7, r7, #WR_SHIFT
    movs    r4, #CD_BIT
    .endm

@ ---------------------------------------------------------------------------
@ void lcd_fill_run(int32_t x, int32_t y, int32_t n, int32_t c)
@ Register 0x21 := x, register 0x20 := y, select 0x22, then CD high, c on the
@ bus and n WR pulses: n pixels of colour c from (x, y). n >= 1.
@
@ In (AAPCS): r0 x, r1 y, r2 n, r3 c. Use: r0-r3 the words and the count,
@ r4 CD, r5 GPIO_B, r6 GPIO_C, r7 WR, r12 the count; r4-r7 saved.
@ Entry 6 and set-up 13 (the bases, WR and CD 7; x, y and c shifted, the
@ count, 0x21's number 6); five addressing writes 5 x 5 (the next word's
@ constant in each slot); CD and c 2; the pulses in blocks of eight, 3 a
@ pulse and 2 for the block's branch (the count in the first slot), then
@ the last one to seven at 5 a pulse (4 for the last); the return 8.
@ 220 pixels: 6 + 13 + 25 + 2 + 2 + 27 x 26 - 1 + 2 + 4 x 5 - 1 + 8 = 778.
@ ---------------------------------------------------------------------------
    .section .ramfunc.lcd_fill_run, "ax", %progbits
    .align 2
    .global lcd_fill_run
    .type lcd_fill_run, %function
    .thumb_func
lcd_fill_run:
    push    {r4, r5, r6, r7, lr}
    bus_registers
    lsls    r0, r0, #BUS_SHIFT      @ x
    lsls    r1, r1, #BUS_SHIFT      @ y
    lsls    r3, r3, #BUS_SHIFT      @ c
    mov     r12, r2                 @ n
    movs    r2, #0x21
    lsls    r2, r2, #BUS_SHIFT
    select  r2, subs r2, r2, #8     @ 0x21; then 0x20
    data    r0, nop                 @ x
    select  r2, adds r2, r2, #16    @ 0x20; then 0x22
    data    r1, mov r1, r12         @ y; then the count
    select  r2, nop                 @ 0x22
    str     r4, [r5, #SET0_FROM_B]  @ CD high
    str     r3, [r5]                @ c on the bus: each pulse writes it again

    subs    r1, r1, #8
    blt     2f                      @ fewer than eight
1:  str     r7, [r6, #CLR1_FROM_C]  @ eight pulses; r1 = those left after these
    subs    r1, r1, #8
    str     r7, [r5, #SET1_FROM_B]
    .rept 7
    str     r7, [r6, #CLR1_FROM_C]
    nop
    str     r7, [r5, #SET1_FROM_B]
    .endr
    bge     1b                      @ eight or more still to do
2:  adds    r1, r1, #8              @ the last 0 to 7
    beq     4f
3:  str     r7, [r6, #CLR1_FROM_C]
    subs    r1, r1, #1
    str     r7, [r5, #SET1_FROM_B]
    bne     3b
4:  pop     {r4, r5, r6, r7, pc}
    .ltorg
    .size lcd_fill_run, . - lcd_fill_run

@ ---------------------------------------------------------------------------
@ void lcd_glyph_rows(const uint8_t* rows, int32_t height, int32_t gx, int32_t gy,
@                     uint32_t cellBits, int32_t colour)
@ For row r of the glyph (0 .. height-1) on the screen (0 <= gy + r < 176):
@ the lit bits of rows[r] & cellBits, bit 7 at column gx, each run of lit
@ bits one run of pixels of `colour`, clipped to columns 0-219, addressed
@ and written as lcd_fill_run does.
@
@ In (AAPCS): r0 rows, r1 height, r2 gx, r3 gy; cellBits and colour on the
@ stack. Keeps over the glyph: r8 y << 3 of the row, r9 colour << 3, r10
@ 0x21 << 3, r11 the row's byte in the font, r12 one past the last row;
@ [sp] gx - 1, [sp, #4] cellBits. Per run lr holds the run's length.
@ Per row: r0 the row's bits from the top of the word, r1 the column of the
@ bit last shifted out, r2 and r3 the run's start and end, then the bus
@ words; r4-r7 the bus as in lcd_fill_run.
@
@ The rows on the screen are worked out once, at the start (about 12
@ cycles), then entry 35 and return 19. Per row on the screen: 13 cycles to
@ its bits (the byte from flash, the mask), 9 to the next row. Per bit
@ scanned 4 (add, shift, branch). Per run: the clipping 5, the length and
@ the first words 5, five addressing writes 5 x 5, CD and the colour 2,
@ then 4 for the first pulse and 5 for each further one; the next step of
@ the scan 2.
@ ---------------------------------------------------------------------------
    .section .ramfunc.lcd_glyph_rows, "ax", %progbits
    .align 2
    .global lcd_glyph_rows
    .type lcd_glyph_rows, %function
    .thumb_func
lcd_glyph_rows:
    push    {r4, r5, r6, r7, lr}
    @ The rows on the screen, once for the glyph: those above the top
    @ skipped, those below the bottom cut off.
    cmp     r3, #0
    bge     1f
    subs    r0, r0, r3              @ rows -= gy: the first on the screen
    adds    r1, r1, r3              @ height += gy
    movs    r3, #0
1:  movs    r4, #HEIGHT
    subs    r4, r4, r3              @ rows left to the bottom (<= 0 below it)
    cmp     r1, r4
    ble     2f
    mov     r1, r4
2:  cmp     r1, #0
    ble     9f                      @ no row on the screen
    mov     r4, r8
    mov     r5, r9
    mov     r6, r10
    mov     r7, r11
    push    {r4, r5, r6, r7}
    ldr     r4, [sp, #36]           @ cellBits: above 9 saved words
    ldr     r5, [sp, #40]           @ colour
    lsls    r5, r5, #BUS_SHIFT
    mov     r9, r5
    lsls    r3, r3, #BUS_SHIFT
    mov     r8, r3
    mov     r11, r0
    adds    r1, r0, r1
    mov     r12, r1
    subs    r2, r2, #1
    push    {r2, r4}                @ [sp] gx - 1, [sp, #4] cellBits
    movs    r2, #0x21
    lsls    r2, r2, #BUS_SHIFT
    mov     r10, r2
    bus_registers

1:  @ One row: no lit bits, on to the next.
    mov     r2, r11
    ldrb    r0, [r2]                @ 4: flash
    ldr     r2, [sp, #4]
    ands    r0, r0, r2
    lsls    r0, r0, #24             @ bit 7, the leftmost, to bit 31
    beq     7f
    ldr     r1, [sp]                @ gx - 1

2:  @ The gap: shift bits out until a lit one; r1 its column.
    adds    r1, r1, #1
    lsls    r0, r0, #1
    bcc     2b
    mov     r2, r1                  @ the run's start
3:  @ The run: shift lit bits out until an unlit one; r1 its column, the
    @ run's end (exclusive).
    adds    r1, r1, #1
    lsls    r0, r0, #1
    bcs     3b

    @ The run clipped to the screen: r2 = max(start, 0), r3 = min(end, 220).
    cmp     r2, #0
    blt     10f
4:  mov     r3, r1
    cmp     r3, #WIDTH
    bgt     11f
5:  subs    r3, r3, r2              @ the length; none left after clipping:
    ble     6f                      @ nothing to draw
    mov     lr, r3
    lsls    r2, r2, #BUS_SHIFT      @ x
    mov     r3, r10                 @ 0x21
    select  r3, subs r3, r3, #8     @ then 0x20
    data    r2, mov r2, r8          @ x; then y
    select  r3, adds r3, r3, #16    @ 0x20; then 0x22
    data    r2, mov r2, r9          @ y; then the colour
    select  r3, mov r3, lr          @ 0x22; then the length
    str     r4, [r5, #SET0_FROM_B]  @ CD high
    str     r2, [r5]                @ the colour on the bus
12: str     r7, [r6, #CLR1_FROM_C]
    subs    r3, r3, #1
    str     r7, [r5, #SET1_FROM_B]
    bne     12b

6:  @ More lit bits in the row: the next gap.
    cmp     r0, #0
    bne     2b

7:  @ The next row.
    mov     r2, r11
    adds    r2, r2, #1
    mov     r11, r2
    mov     r3, r8
    adds    r3, r3, #1 << BUS_SHIFT
    mov     r8, r3
    cmp     r2, r12
    bne     1b

    add     sp, #8
    pop     {r4, r5, r6, r7}
    mov     r8, r4
    mov     r9, r5
    mov     r10, r6
    mov     r11, r7
9:  pop     {r4, r5, r6, r7, pc}

10: movs    r2, #0                  @ the run starts left of the screen
    b       4b
11: movs    r3, #WIDTH              @ the run ends right of the screen
    b       5b
    .ltorg
    .size lcd_glyph_rows, . - lcd_glyph_rows
