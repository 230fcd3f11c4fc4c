/*
 * Pushes and pops the Cortex-M exception frame on an emulated CPU through Unicorn's register and
 * memory calls. enter() builds the frame from the live registers, writes it to RAM and only then
 * moves SP, LR and PC; leave() reads the same eight words back and undoes this. The two share
 * nothing but the CPU's registers and RAM, so the word order and the alignment flag must match in
 * both.
 */
#include "fwemu/exceptions.h"

#include <unicorn/unicorn.h>

#include "fwemu/chip_map.h"

namespace fwemu::exceptions {
namespace {

constexpr uint32_t XPSR_FRAME_ALIGNED = 1u << 9;
constexpr uint32_t XPSR_FLAGS = 0xF0000000;

}  // namespace

Entry enter(uc_struct* uc, uint32_t returnAddress, uint32_t vector, uint32_t& address) {
    int ids[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R12,
                 UC_ARM_REG_LR, UC_ARM_REG_SP, UC_ARM_REG_XPSR};
    uint32_t v[8];
    void* ptrs[8];
    for (int i = 0; i < 8; ++i)
        ptrs[i] = &v[i];
    uc_reg_read_batch(uc, ids, ptrs, 8);
    const uint32_t sp = v[6];
    // In 64 bits: a stack pointer near 0 must not wrap round to the top of
    // memory, nor one near the top to 0.
    int64_t start = int64_t{sp} - 32;
    uint32_t xpsr = (v[7] & XPSR_FLAGS) | XPSR_THUMB;
    // A frame off an 8-byte boundary moves down one word. SP ending in 0x1004 gives 0xFE4, then
    // 0xFE0 with the flag set; leave() adds 32 + 4 and is back at 0x1004.
    if (start & 4) {
        start -= 4;
        xpsr |= XPSR_FRAME_ALIGNED;
    }
    const uint32_t frame = static_cast<uint32_t>(start);
    const uint32_t stacked[8] = {v[0], v[1], v[2], v[3], v[4], v[5], returnAddress & ~1u, xpsr};
    if (start < chip::RAM_BASE || start + int64_t{sizeof stacked} > chip::RAM_END ||
        uc_mem_write(uc, frame, stacked, sizeof stacked) != UC_ERR_OK) {
        address = frame;
        return Entry::FrameOutsideRam;
    }
    // Tested after the push: here the frame is already in RAM, but no register has changed.
    if (!(vector & 1))
        return Entry::NoThumbHandler;
    // The Thumb bit goes with the PC: the core would leave Thumb state without it.
    const uint32_t lr = EXC_RETURN_THREAD_MSP, pc = vector;
    uc_reg_write(uc, UC_ARM_REG_SP, &frame);
    uc_reg_write(uc, UC_ARM_REG_LR, &lr);
    uc_reg_write(uc, UC_ARM_REG_PC, &pc);
    return Entry::Entered;
}

Return leave(uc_struct* uc, uint32_t pc, uint32_t& address) {
    if ((pc | 1) != EXC_RETURN_THREAD_MSP)
        return Return::Unmodelled;
    uint32_t sp = 0;
    uc_reg_read(uc, UC_ARM_REG_SP, &sp);
    uint32_t f[8];
    if (sp < chip::RAM_BASE || uint64_t{sp} + 32 > chip::RAM_END || uc_mem_read(uc, sp, f, sizeof f) != UC_ERR_OK) {
        address = sp;
        return Return::FrameOutsideRam;
    }
    const uint32_t newSp = sp + 32 + ((f[7] & XPSR_FRAME_ALIGNED) ? 4 : 0);
    const uint32_t xpsr = (f[7] & XPSR_FLAGS) | XPSR_THUMB;
    // Stacked with bit 0 clear, so it is set again to stay in Thumb state.
    const uint32_t newPc = f[6] | 1u;
    int ids[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R12,
                 UC_ARM_REG_LR, UC_ARM_REG_SP, UC_ARM_REG_XPSR, UC_ARM_REG_PC};
    const uint32_t v[9] = {f[0], f[1], f[2], f[3], f[4], f[5], newSp, xpsr, newPc};
    void* const ptrs[9] = {(void*)&v[0], (void*)&v[1], (void*)&v[2], (void*)&v[3], (void*)&v[4],
                           (void*)&v[5], (void*)&v[6], (void*)&v[7], (void*)&v[8]};
    uc_reg_write_batch(uc, ids, ptrs, 9);
    return Return::Returned;
}

}  // namespace fwemu::exceptions
