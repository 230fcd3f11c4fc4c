@ Runs of one colour on the LCD, for the Cortex-M0+, run from RAM: the status
@ band's rectangle (lcd_fill_rect), a word written again and again
@ (lcd_repeat_data, the screen's clear) and the text's glyphs
@ (lcd_glyph_rows).
@
@ The portable references are Direct::fillRect's row loop, fillRun and the
@ row loop of Direct::drawGlyph in engine/direct.cpp; the firmware's
@ bus writes are compared with theirs, write for write.
@
@ Cycle counts are those of the emulator's model (code in RAM, a store to the
@ GPIO block 1 cycle, a load from RAM 2, from flash 4, a taken branch 2).
@ The GPIO registers are reached from two bases (lcd_bus.inc).
@
@ The strobe (panel/strobe_rule.h): WR low for at least 2 cycles and high for
@ at least 2 between two pulses, CD and the word stored before WR falls and
@ left alone until it rises. A store takes effect in its own cycle, so one
@ instruction between two WR stores makes 2 cycles. Every bus write is CD,
@ the word, WR low, at least one instruction, WR high, and at least one
@ instruction before the next WR low; the instruction while WR is low is the
@ next write's set-up wherever there is one. A run of pulses of one word has
@ nothing else to do: 4 cycles a pulse, the count and the branch in its
@ slots.
@
@ A build with a wider strobe (GLOBE_LCD_STROBE_CYCLES = S, lcd_bus.inc)
@ pads each level with no-ops: S - 2 more while WR is low and after it rises
@ in a run's pulses (2S cycles a pulse), S - 3 after the rising edge of an
@ addressing write (its next write's CD and word stores come before WR falls
@ again). The figures in the blocks below are those of the default, S = 2;
@ the narrowest figures at S are WR low S, high S (3 at S = 2 in the glyphs'
@ runs), a write 2S.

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
    strobe_pad STROBE_CYCLES - 2
    str     r7, [r5, #SET1_FROM_B]
    strobe_pad STROBE_CYCLES - 3
    .endm

    @ The same with CD high.
    .macro data value, slot:vararg
    str     r4, [r5, #SET0_FROM_B]
    str     \value, [r5]
    str     r7, [r6, #CLR1_FROM_C]
    \slot
    strobe_pad STROBE_CYCLES - 2
    str     r7, [r5, #SET1_FROM_B]
    strobe_pad STROBE_CYCLES - 3
    .endm

    @ r4-r7 as the macros above need them (7 cycles with the literal).
    .macro bus_registers
    ldr     r5, =GPIO_B
    movs    r6, #GPIO_C_FROM_B
    adds    r6, r6, r5
    movs    r7, #1
    lsls    r7, r7, #WR_SHIFT
    movs    r4, #CD_BIT
    .endm

    @ Sixteen WR pulses of the word on the bus, 4 cycles each: WR low, an
    @ instruction, WR high, an instruction. The last pulse counts \blocks
    @ down and branches back while it is not negative (a taken branch holds
    @ WR high 3 cycles). A run of n >= 1 pulses enters at pulse
    @ 15 - (n - 1) % 16 with \blocks = (n - 1) / 16: the first pass makes
    @ (n - 1) % 16 + 1 pulses, each block after it 16. Pulses 4n + (n - 1) / 16
    @ cycles, the last branch not taken. Each pulse is 8 bytes (4S at a
    @ strobe of S; past S = 4 the block is out of a B<cond>'s reach, and the
    @ branch back is a BLT over a B).
    .equ PULSE_BYTES, 4 * STROBE_CYCLES
    .equ BLOCK_PULSES, 16
    .macro pulse_block blocks
1:
    .rept BLOCK_PULSES - 1
    str     r7, [r6, #CLR1_FROM_C]
    nop
    strobe_pad STROBE_CYCLES - 2
    str     r7, [r5, #SET1_FROM_B]
    nop
    strobe_pad STROBE_CYCLES - 2
    .endr
    str     r7, [r6, #CLR1_FROM_C]
    subs    \blocks, \blocks, #1
    strobe_pad STROBE_CYCLES - 2
    str     r7, [r5, #SET1_FROM_B]
    .if STROBE_CYCLES <= 4
    strobe_pad STROBE_CYCLES - 3
    bge     1b
    .else
    strobe_pad STROBE_CYCLES - 4
    blt     19f
    b       1b
19:
    .endif
    .endm

    @ For n >= 1 in \n: \blocks := (n - 1) / 16 and \entry := the offset
    @ that `add pc, \entry` right before the block jumps by to reach the
    @ first pass's pulse (pc reads 4 past the add, the block starts 2 past
    @ it). \n is clobbered. 6 cycles (8 and \scratch clobbered at a
    @ strobe wider than 2).
    @ B<\cond> to \target, which a wider strobe's padding may put out of a
    @ B<cond>'s reach: then B<\inverse> over a B (one cycle more when the
    @ branch is taken, two when it is not: taken, the B<\inverse> falls
    @ through and B costs 2; not taken, B<\inverse> is taken, 2).
    .macro bfar cond, inverse, target
    .if STROBE_CYCLES == 2
    b\cond   \target
    .else
    b\inverse 18f
    b       \target
18:
    .endif
    .endm

    .macro pulse_entry n, blocks, entry, scratch
    subs    \n, \n, #1
    lsrs    \blocks, \n, #4
    mvns    \entry, \n
    lsls    \entry, \entry, #28
    .if PULSE_BYTES == 8
    lsrs    \entry, \entry, #28 - 3  @ 8 x (15 - (n - 1) % 16)
    .else
    lsrs    \entry, \entry, #28
    movs    \scratch, #PULSE_BYTES
    muls    \entry, \scratch, \entry  @ PULSE_BYTES x (15 - (n - 1) % 16)
    .endif
    subs    \entry, \entry, #2
    .endm

@ ---------------------------------------------------------------------------
@ void lcd_fill_rect(int32_t x, int32_t y, int32_t n, int32_t rows, int32_t c)
@ For each of the rows y .. y + rows - 1: register 0x21 := x, register 0x20
@ := the row, select 0x22, CD high, c on the bus and n WR pulses; then
@ register 0x21 := 0 and register 0x20 := 0 (the cursor home). n >= 1,
@ rows >= 1, the rectangle on the screen.
@
@ In (AAPCS): r0 x, r1 y, r2 n, r3 rows; c on the stack. Use: r0 x << 3,
@ r1 the row << 3, r2 the register numbers, then the pulse count, r3 c << 3,
@ r4 CD, r5 GPIO_B, r6 GPIO_C, r7 WR; r8 the pulses' entry, r9 the end row
@ << 3, r12 the blocks of sixteen, lr 0x21 << 3. r4-r9 saved.
@
@ Entry 11. Set-up 26: the end row 3, the blocks and the entry 8, c from
@ the stack and x and y shifted 5, 0x21's number 3, the bus registers 7.
@ Per row: five addressing writes 5 x 5 (in the slots the next register's
@ number, the next row and the count), CD and c 2, the jump into the pulses
@ 2, the pulses 4n + (n - 1) / 16, the next row's 0x21 and the loop 4 (3
@ after the last row). Then the cursor home 21 (four writes and the word
@ 0) and the return 13.
@ The band, 6 rows of 220: 11 + 26 + 6 x (25 + 2 + 2 + 893 + 4) - 1 + 21
@ + 13 = 5,626.
@ Narrowest strobe: WR low 2 cycles, WR high 2, a write 4 (the pulses).
@ ---------------------------------------------------------------------------
    .section .ramfunc.lcd_fill_rect, "ax", %progbits
    .align 2
    .global lcd_fill_rect
    .type lcd_fill_rect, %function
    .thumb_func
lcd_fill_rect:
    push    {r4, r5, r6, r7, lr}
    mov     r4, r8
    mov     r5, r9
    push    {r4, r5}
    adds    r3, r1, r3              @ the end row
    lsls    r3, r3, #BUS_SHIFT
    mov     r9, r3
    pulse_entry r2, r3, r4, r5
    mov     r12, r3
    mov     r8, r4
    ldr     r3, [sp, #28]           @ c: above 7 saved words
    lsls    r3, r3, #BUS_SHIFT
    lsls    r0, r0, #BUS_SHIFT      @ x
    lsls    r1, r1, #BUS_SHIFT      @ y
    movs    r2, #0x21
    lsls    r2, r2, #BUS_SHIFT
    mov     lr, r2
    bus_registers

2:  select  r2, subs r2, r2, #8     @ 0x21; then 0x20
    data    r0, nop                 @ x
    select  r2, adds r2, r2, #16    @ 0x20; then 0x22
    data    r1, adds r1, r1, #1 << BUS_SHIFT   @ the row; then the next row
    select  r2, mov r2, r12         @ 0x22; then the blocks
    str     r4, [r5, #SET0_FROM_B]  @ CD high
    str     r3, [r5]                @ c on the bus: each pulse writes it again
    add     pc, r8
    pulse_block r2
    mov     r2, lr                  @ 0x21 for the next row
    cmp     r1, r9
    bfar    ne, eq, 2b

    movs    r0, #0
    select  r2, subs r2, r2, #8     @ 0x21; then 0x20
    data    r0, nop                 @ 0
    select  r2, nop                 @ 0x20
    data    r0, nop                 @ 0
    pop     {r4, r5}
    mov     r8, r4
    mov     r9, r5
    pop     {r4, r5, r6, r7, pc}
    .ltorg
    .size lcd_fill_rect, . - lcd_fill_rect

@ ---------------------------------------------------------------------------
@ void lcd_repeat_data(uint32_t word, uint32_t n)
@ CD high, the word on the bus, then n WR pulses: the controller stores the
@ word again at each rising edge. n >= 0.
@
@ In (AAPCS): r0 word, r1 n. Use: r0 the word << 3, then the entry, r1 n,
@ r2 the blocks of sixteen, r4-r7 the bus as in lcd_fill_rect; r4-r7 saved.
@ Entry 6, the bus registers 7, the word on the bus 3, the count test 2,
@ the entry 6 and the jump 2, the pulses 4n + (n - 1) / 16, the return 8.
@ The whole screen, n = 38,720: 34 + 154,880 + 2,419 = 157,333.
@ Narrowest strobe: WR low 2 cycles, WR high 2, a write 4.
@ ---------------------------------------------------------------------------
    .section .ramfunc.lcd_repeat_data, "ax", %progbits
    .align 2
    .global lcd_repeat_data
    .type lcd_repeat_data, %function
    .thumb_func
lcd_repeat_data:
    push    {r4, r5, r6, r7, lr}
    bus_registers
    lsls    r0, r0, #BUS_SHIFT
    str     r4, [r5, #SET0_FROM_B]  @ CD high
    str     r0, [r5]                @ the word on the bus
    cmp     r1, #0
    bfar    eq, ne, 3f              @ no pulses
    pulse_entry r1, r2, r0, r3
    add     pc, r0
    pulse_block r2
3:  pop     {r4, r5, r6, r7, pc}
    .ltorg
    .size lcd_repeat_data, . - lcd_repeat_data

@ ---------------------------------------------------------------------------
@ void lcd_glyph_rows(const uint8_t* rows, int32_t height, int32_t gx, int32_t gy,
@                     uint32_t cellBits, int32_t colour)
@ For row r of the glyph (0 .. height-1) on the screen (0 <= gy + r < 176):
@ the lit bits of rows[r] & cellBits, bit 7 at column gx, each run of lit
@ bits one run of pixels of `colour`, clipped to columns 0-219, addressed
@ and written as lcd_fill_rect writes a row.
@
@ In (AAPCS): r0 rows, r1 height, r2 gx, r3 gy; cellBits and colour on the
@ stack. Keeps over the glyph: r8 y << 3 of the row, r9 colour << 3, r10
@ 0x21 << 3, r11 the row's byte in the font, r12 one past the last row;
@ [sp] gx - 1, [sp, #4] cellBits. Per run lr holds the run's length.
@ Per row: r0 the row's bits from the top of the word, r1 the column of the
@ bit last shifted out, r2 and r3 the run's start and end, then the bus
@ words; r4-r7 the bus as in lcd_fill_rect.
@
@ The rows on the screen are worked out once, at the start (about 12
@ cycles), then entry 35 and return 19. Per row on the screen: 13 cycles to
@ its bits (the byte from flash, the mask), 9 to the next row. Per bit
@ scanned 4 (add, shift, branch). Per run: the clipping 5, the length and
@ the first words 5, five addressing writes 5 x 5, CD and the colour 2,
@ then 4 for the first pulse and 5 for each further one; the next step of
@ the scan 2.
@ Narrowest strobe: WR low 2 cycles, WR high 3, a write 5 (a run's pulses:
@ the count while WR is low, the loop's taken branch while it is high).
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
    bfar    le, gt, 9f              @ no row on the screen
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
    strobe_pad STROBE_CYCLES - 2
    str     r7, [r5, #SET1_FROM_B]
    strobe_pad STROBE_CYCLES - 3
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
    bfar    ne, eq, 1b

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
