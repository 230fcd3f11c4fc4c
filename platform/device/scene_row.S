@ One screen row of the rotating scene, for the Cortex-M0+, run from RAM.
@
@ void scene_render_row(int32_t* line, const uint16_t* picture,
@                       uint32_t su, uint32_t sv, uint32_t sdu, uint32_t sdv)
@
@ The same computation as the portable renderRow: su and sv are the picture
@ coordinates shifted left by 16, so their top bytes are the column and the
@ row; sdu and sdv are the steps, shifted alike. For each of the 220 pixels:
@   line[x] = picture[row * 256 + column]; su += sdu; sv += sdv.
@
@ Per pixel: five instructions for the byte offset, the 16-bit read, two
@ additions; pixels are computed in pairs and stored with one two-register
@ store (3 cycles for 2 words instead of 4). With the steps in high registers
@ all eight low registers hold live values, which the compiler's allocation
@ of the same loop could not manage (it spilled to extra moves).
@ Registers: r0 line, r1 picture, r2 su, r3 sv, r4/r5 the pair's pixels,
@ r6 scratch, r7 end of the row, r8 sdu, r9 sdv.

    .syntax unified
    .thumb
    .section .ramfunc.scene_render_row, "ax", %progbits
    .align 2
    .global scene_render_row
    .type scene_render_row, %function
    .thumb_func
scene_render_row:
    push    {r4-r7, lr}
    mov     r4, r8
    mov     r5, r9
    push    {r4, r5}
    ldr     r4, [sp, #28]           @ sdu: the fifth argument, above 7 saved words
    ldr     r5, [sp, #32]           @ sdv
    mov     r8, r4
    mov     r9, r5
    movs    r7, #220
    lsls    r7, r7, #2
    adds    r7, r0, r7              @ one past the row's last entry

    .macro pixel out
    lsrs    \out, r3, #24           @ row
    lsls    \out, \out, #9          @ row * 512: the row's byte offset
    lsrs    r6, r2, #24             @ column
    lsls    r6, r6, #1              @ column * 2
    adds    \out, \out, r6
    ldrh    \out, [r1, \out]
    add     r2, r8                  @ su += sdu
    add     r3, r9                  @ sv += sdv
    .endm

    .macro pair
    pixel   r4
    pixel   r5
    stmia   r0!, {r4, r5}
    .endm

1:  @ Ten pixels a step: 220 = 22 steps.
    pair
    pair
    pair
    pair
    pair
    cmp     r0, r7
    bne     1b

    pop     {r4, r5}
    mov     r8, r4
    mov     r9, r5
    pop     {r4-r7, pc}
    .size scene_render_row, . - scene_render_row
