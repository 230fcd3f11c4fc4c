// The emulator's own model of translated blocks (see thumb_eval.h).
//
// Flash wait states: a memory hook on flash reads would send every load and
// store of the CPU core down its slow path, so the data reads of a block are
// counted here instead, before it runs. Blocks whose loads all have fixed
// addresses (literal pools) get a fixed count; the others are modelled from
// the registers each time they run. When a load's address cannot be worked
// out, the CPU stops before the block and the hook takes over for good.
//
// Blocks done here: a block whose whole effect the model knows (every
// register, flag, store and the next PC) and whose stores all go to data
// RAM or GPIO registers is done here in one go, its writes fed to RAM and
// the chip in program order, instead of being run again by the CPU core
// with one callback per store; the core then goes on at the block's next
// PC. The model of a state all known is the block decoded once
// (thumb_program.h); the one that tracks unknown values is for the rest.
#include <string.h>
#include <unicorn/unicorn.h>

#include "chip_map.h"
#include "cycle_model.h"
#include "emulator.h"
#include "thumb_eval.h"

namespace fwemu {
namespace {

// Reads without side effects from the CPU's memories.
class CoreMemory final : public ThumbMemory {
public:
    // `ram`: RAM may be read too (its contents as they are now); `data` holds
    // the RAM from `dataBase` on.
    CoreMemory(uc_struct* uc, const std::vector<uint8_t>& flash, bool ram, const uint8_t* data, uint32_t dataBase)
        : uc_(uc), flash_(flash), ram_(ram), data_(data), dataBase_(dataBase) {}
    bool peek(uint32_t a, unsigned size, uint32_t& v) override {
        v = 0;
        if (chip::inFlash(a) && a + size <= chip::FLASH_SIZE) {
            memcpy(&v, flash_.data() + a, size);
            return true;
        }
        if (!ram_ || !chip::inRam(a) || a + size > chip::RAM_END)
            return false;
        if (a >= dataBase_) {
            memcpy(&v, data_ + (a - dataBase_), size);
            return true;
        }
        return uc_mem_read(uc_, a, &v, size) == UC_ERR_OK;
    }

private:
    uc_struct* uc_;
    const std::vector<uint8_t>& flash_;
    bool ram_;
    const uint8_t* data_;
    uint32_t dataBase_;
};

constexpr int CORE_REGS[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3, UC_ARM_REG_R4,
                             UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,  UC_ARM_REG_R8, UC_ARM_REG_R9,
                             UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};
constexpr int CORE_REG_COUNT = 15;
constexpr uint32_t FLAGS = 0xF0000000;
constexpr int BUS_RUN_STORES = 4;
// A block of the scene's rows stores a word for each pixel; the C code's
// blocks store a few registers at most.
constexpr unsigned MANY_STORES = 16;

// Whether a store may stop the core before the rest of its block: a write to
// the application interrupt and reset control register may request a reset.
bool mayStop(const ThumbStore& st) {
    constexpr uint32_t AIRCR = chip::SCS_BASE + 0xD0C;
    return !st.addressKnown || (st.address <= AIRCR && AIRCR < st.address + st.size);
}

bool flashReadAfterStop(const ThumbRun& run) {
    for (int i = 0; i < run.storesBeforeFlashRead; ++i)
        if (mayStop(run.store[i]))
            return true;
    return false;
}

}  // namespace

namespace {

}  // namespace

void Emulator::modelBlock(BlockInfo& b, const uint8_t* code, uint32_t address, uint32_t size) {
    if (!model_)
        model_ = std::make_unique<ModelRun>();
    if (chip::inFlash(address)) {
        b.code = image_.flash().data() + address;
    } else {
        ramCode_.push_back(std::make_unique<uint8_t[]>(size ? size : 1));
        memcpy(ramCode_.back().get(), code, size);
        b.code = ramCode_.back().get();
    }
    ThumbBounds bounds;
    boundThumb(b.code, address, size, image_.flash().data(), bounds);
    unsigned stores = 0;
    b.boundRegs = 0;
    for (int i = 0; i < bounds.n; ++i) {
        if (bounds.bound[i].store)
            stores += bounds.bound[i].count;
        if (bounds.bound[i].base >= 0)
            b.boundRegs = static_cast<uint16_t>(b.boundRegs | 1u << bounds.bound[i].base);
    }
    // A block with several stores may be a run of bus writes: its first run
    // through the model tells.
    b.manyStores = stores >= MANY_STORES;
    b.busRun = !bounds.complete || stores >= BUS_RUN_STORES ? BlockInfo::BusRun::Maybe : BlockInfo::BusRun::No;
    uint32_t reads = 0;
    b.bounds = -1;
    if (bounds.complete && b.boundRegs == 0 && boundedFlashReads(bounds, nullptr, reads) &&
        b.busRun == BlockInfo::BusRun::No) {
        b.dynamicReads = false;
        b.flashReads = static_cast<uint16_t>(reads);
        return;
    }
    b.dynamicReads = true;
    auto program = std::make_unique<ThumbProgram>();
    compileThumb(b.code, address, size, *program);
    b.program = program.get();
    (chip::inFlash(address) ? flashPrograms_ : ramPrograms_).push_back(std::move(program));
    if (bounds.complete && (b.boundRegs >> CORE_REG_COUNT) == 0) {
        b.bounds = static_cast<int32_t>(bounds_.size());
        bounds_.push_back(bounds);
    }
}

bool Emulator::blockFlashReads(BlockInfo& b, uint32_t address, uint32_t size, uint32_t& reads) {
    modelled_ = false;
    if (!config_.blockModel) {
        reads = 0;
        return true;
    }
    if (!b.dynamicReads) {
        reads = b.flashReads;
        return true;
    }
    ModelRun& m = *model_;
    if (b.bounds >= 0 && b.busRun == BlockInfo::BusRun::No && !b.manyStores) {
        int ids[CORE_REG_COUNT];
        uint32_t* values[CORE_REG_COUNT];
        int n = 0;
        for (int i = 0; i < CORE_REG_COUNT; ++i)
            if (b.boundRegs >> i & 1) {
                ids[n] = CORE_REGS[i];
                values[n++] = &m.state.r[i];
            }
        uc_reg_read_batch(uc_, ids, reinterpret_cast<void**>(values), n);
        if (boundedFlashReads(bounds_[static_cast<size_t>(b.bounds)], m.state.r, reads))
            return true;
    }
    uint32_t* values[CORE_REG_COUNT + 1];
    for (int i = 0; i < CORE_REG_COUNT; ++i)
        values[i] = &m.state.r[i];
    values[CORE_REG_COUNT] = &m.xpsr;
    int ids[CORE_REG_COUNT + 1];
    memcpy(ids, CORE_REGS, sizeof CORE_REGS);
    ids[CORE_REG_COUNT] = UC_ARM_REG_XPSR;
    uc_reg_read_batch(uc_, ids, reinterpret_cast<void**>(values), CORE_REG_COUNT + 1);
    m.state.known = (1u << CORE_REG_COUNT) - 1;
    m.state.flags = m.xpsr & FLAGS;
    m.state.flagsKnown = FLAGS;
    m.run.clear();
    CoreMemory memory(uc_, image_.flash(), true, dataRam_.data(), dataRamBase_);
    ThumbMemoryView view;
    view.flash = image_.flash().data();
    view.data = dataRam_.data();
    view.dataBase = dataRamBase_;
    view.other = &memory;
    const ThumbRun& r = m.run;
    if (b.busRun != BlockInfo::BusRun::Maybe) {
        // Every value is known to start with: the decoded block, unless it
        // loses one.
        const ThumbState entry = m.state;
        if (runThumbProgram(*b.program, m.state, view, m.run)) {
            if (flashReadAfterStop(r))
                return false;
            reads = r.flashReads;
            modelled_ = !chip_.logAccesses && !r.special && !r.unaligned && r.nextPcKnown;
            return true;
        }
        m.state = entry;
        m.run.clear();
    }
    runThumb(b.code, address, size, m.state, memory, m.run);
    if (r.loadUnknown || flashReadAfterStop(r) || r.overflow)
        return false;
    reads = r.flashReads;
    if (b.busRun == BlockInfo::BusRun::Maybe) {
        bool bus = false;
        for (int i = 0; i < r.stores; ++i)
            bus = bus || (r.store[i].addressKnown && r.store[i].address - chip::GPIO_BASE < chip::GPIO_SIZE);
        b.busRun = bus ? BlockInfo::BusRun::Yes : BlockInfo::BusRun::No;
    }
    // An instruction left to the core, or a branch to where the model cannot
    // tell: never a bus run done here.
    if (r.special || !r.nextPcKnown)
        b.busRun = BlockInfo::BusRun::No;
    // The log of register accesses wants each access's instruction from the
    // core: no blocks done here while it is kept.
    modelled_ = b.busRun == BlockInfo::BusRun::Yes && !chip_.logAccesses && !r.special && !r.unaligned &&
                !r.loadsElsewhere && r.nextPcKnown &&
                (m.state.known & ((1u << CORE_REG_COUNT) - 1)) == (1u << CORE_REG_COUNT) - 1 &&
                m.state.flagsKnown == FLAGS;
    // Whether runModelled() can do each store, asked only of a run it may do.
    for (int i = 0; modelled_ && i < r.stores; ++i) {
        const ThumbStore& st = r.store[i];
        if (!st.addressKnown || !st.valueKnown || !plainStore(st.address, st.size, dataRamBase_))
            m.run.storesElsewhere = true;
    }
    return true;
}

bool Emulator::runModelled(uint32_t) {
    modelled_ = false;
    ModelRun& m = *model_;
    const ThumbRun& r = m.run;
    if (r.storesElsewhere)
        return false;
    for (int i = 0; i < r.stores; ++i) {
        const ThumbStore& st = r.store[i];
        if (chip::inRam(st.address)) {
            memcpy(dataRam_.data() + (st.address - dataRamBase_), &st.value, st.size);
        } else {
            // What the chip does with a GPIO write, less its dispatch: the
            // run found the register writable (storesElsewhere).
            chip_.gpio.write(st.address - chip::GPIO_BASE, st.value);
            if (s_.rebatesLeft) {
                --s_.rebatesLeft;
                s_.cycles -= 1;
            }
        }
    }
    uint32_t pc = r.nextPc | 1u;
    uint32_t xpsr = (m.xpsr & ~FLAGS) | m.state.flags;
    const uint32_t* values[CORE_REG_COUNT + 2];
    int ids[CORE_REG_COUNT + 2];
    for (int i = 0; i < CORE_REG_COUNT; ++i) {
        values[i] = &m.state.r[i];
        ids[i] = CORE_REGS[i];
    }
    values[CORE_REG_COUNT] = &xpsr;
    ids[CORE_REG_COUNT] = UC_ARM_REG_XPSR;
    values[CORE_REG_COUNT + 1] = &pc;
    ids[CORE_REG_COUNT + 1] = UC_ARM_REG_PC;
    uc_reg_write_batch(uc_, ids, reinterpret_cast<void* const*>(const_cast<uint32_t**>(values)), CORE_REG_COUNT + 2);
    return true;
}

bool Emulator::addFlashHook() {
    uc_hook h;
    const uc_err err = uc_hook_add(
        uc_, &h, UC_HOOK_MEM_READ,
        reinterpret_cast<void*>(+[](uc_engine*, uc_mem_type, uint64_t, int, int64_t, void* u) {
            static_cast<Emulator*>(u)->s_.cycles += FLASH_WAIT_STATES;
        }),
        this, chip::FLASH_BASE, chip::FLASH_BASE + chip::FLASH_SIZE - 1);
    if (err != UC_ERR_OK)
        return false;
    flashHook_ = true;
    flushTranslations();  // code translated so far reads flash past the hook
    return true;
}

}  // namespace fwemu
