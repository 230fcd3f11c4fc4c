// A model of straight-line ARMv6-M Thumb code, run by the emulator over a
// translated block before the CPU core runs it: from the registers at the
// block's start it works out every load's address (so the flash wait states
// of the block's data reads are known without a memory hook), and where
// everything is known it gives the block's whole effect (registers, flags,
// stores in program order, the next PC), so that a block of bus writes can
// be done in one go.
//
// Values the model cannot know (a register loaded from a peripheral, an
// instruction it has no model for) are marked unknown and spread as such;
// it never guesses.
#pragma once

#include <stdint.h>

namespace fwemu {

struct ThumbState {
    uint32_t r[16] = {};
    uint32_t known = 0;     // bit n: r[n] is the real value
    uint32_t flags = 0;     // N, Z, C, V in bits 31-28, as in xPSR
    uint32_t flagsKnown = 0;  // the same bits: which of them are real
};

// What a load would read, without side effects: false when the model may not
// look (a peripheral, unmapped memory); the value is then unknown.
class ThumbMemory {
public:
    virtual bool peek(uint32_t address, unsigned size, uint32_t& value) = 0;

protected:
    ~ThumbMemory() = default;
};

struct ThumbStore {
    uint32_t address = 0;
    uint32_t value = 0;
    uint8_t size = 0;
    bool addressKnown = false;
    bool valueKnown = false;
};

struct ThumbRun {
    static constexpr int MAX_STORES = 1024;

    uint32_t flashReads = 0;        // data reads whose address is in flash (a word each for LDM/POP)
    bool loadUnknown = false;       // a load whose address could not be worked out
    // Stores before the last flash read: if one of them stops the core (a
    // reset request), the reads after it do not happen.
    int storesBeforeFlashRead = 0;
    bool loadsElsewhere = false;    // a load from outside RAM and flash (or an unknown address)
    bool unaligned = false;         // an access the core would fault on
    bool special = false;           // an instruction whose effect the model leaves to the core
    bool overflow = false;          // more stores than the run keeps
    // A store the emulator cannot do itself: outside the RAM it serves and
    // the GPIO block's registers (set by runThumbProgram(); the emulator
    // sets it after runThumb()).
    bool storesElsewhere = false;
    int stores = 0;
    ThumbStore store[MAX_STORES];

    // Where the core goes after the block; known only for blocks that end in
    // B, B<cond>, BL or no branch.
    uint32_t nextPc = 0;
    bool nextPcKnown = false;

    // Ready for another block (the stores are not cleared, only forgotten).
    void clear() {
        flashReads = 0;
        loadUnknown = loadsElsewhere = unaligned = special = overflow = storesElsewhere = false;
        stores = storesBeforeFlashRead = 0;
        nextPc = 0;
        nextPcKnown = false;
    }
};

// BL's two halfwords: whether they are one, and its offset from the PC
// (the instruction's address + 4).
inline bool isBl(uint16_t h, uint16_t h2) { return (h & 0xF800) == 0xF000 && (h2 & 0xD000) == 0xD000; }
inline uint32_t blOffset(uint16_t h, uint16_t h2) {
    const uint32_t s = (h >> 10) & 1;
    const uint32_t i1 = !(((h2 >> 13) & 1) ^ s), i2 = !(((h2 >> 11) & 1) ^ s);
    const uint32_t imm = (s << 24) | (i1 << 23) | (i2 << 22) | ((h & 0x3FFu) << 12) | ((h2 & 0x7FFu) << 1);
    return static_cast<uint32_t>(static_cast<int32_t>(imm << 7) >> 7);
}

// Runs `size` bytes of code at `address` (whose bytes are `code`) from
// `state`, which it leaves as the block leaves the core. r15 is ignored: the
// PC is the instruction's.
void runThumb(const uint8_t* code, uint32_t address, uint32_t size, ThumbState& state, ThumbMemory& memory,
              ThumbRun& run);

// A state whose registers and flags are all known has a faster model:
// thumb_program.h.

}  // namespace fwemu

namespace fwemu {

// Bounds on a block's memory accesses, worked out once from its code: each
// access's address lies in [entry value of `base` + lo, ... + hi] (accesses
// at fixed addresses are settled at once), so that most blocks' flash reads are known from one or two
// registers without running the model.
struct ThumbBound {
    int8_t base = -1;
    bool store = false;
    uint16_t count = 0;  // accesses (words for LDM/POP)
    int64_t lo = 0, hi = 0;
};

struct ThumbBounds {
    static constexpr int MAX = 24;
    bool complete = true;  // every access has a bound
    uint32_t fixedFlashReads = 0;  // accesses at fixed addresses in flash, not in `bound`
    int n = 0;
    ThumbBound bound[MAX];
};

// The flash reads within the bounds, from the registers at the block's start
// (r0-r14); false when the bounds do not settle them (a range across the end
// of flash or wrapping round, a store that may reach AIRCR and stop the core).
bool boundedFlashReads(const ThumbBounds& bounds, const uint32_t* entry, uint32_t& reads);

// `flash`: the whole flash (which never changes), for literal loads.
void boundThumb(const uint8_t* code, uint32_t address, uint32_t size, const uint8_t* flash, ThumbBounds& bounds);

}  // namespace fwemu
