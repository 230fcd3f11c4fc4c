/*
 * Runs Thumb code on the library's Cortex-M0 and brings its registers and those of the emulator's
 * core into the same CoreState, so that the two can be compared. A caller checks error(), places
 * code with write(), loads registers with setState(), then calls step() or run(). During run() the
 * instruction hook and the end of run() share after_, window_ and the counters to record one state
 * per completed instruction.
 */
#include "tests/fwemu/unicorn_reference.h"

#include <stdio.h>

#include "fwemu/chip_map.h"
#include "fwemu/emulator.h"

namespace reference {
namespace {

constexpr uint32_t SCS_BASE = 0xE000E000, SCS_SIZE = 0x1000;
constexpr uint32_t APSR_FLAGS = 0xF0000000;
constexpr uint32_t CONTROL_SPSEL = 2;

// Our core's register numbers beyond r15 (Emulator::coreRegister).
constexpr int XPSR = 16, MSP = 17, PSP = 18, PRIMASK = 19, CONTROL = 20;

const int LOW_REGS[13] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3, UC_ARM_REG_R4,
                          UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,  UC_ARM_REG_R8, UC_ARM_REG_R9,
                          UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12};

const char* const REG_NAMES[16] = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",
                                   "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};

// Pairs a printed name with a pointer to member, so that differences() and describe() walk the
// same fields in the same order. A CoreState field outside r[] is compared only if FIELDS lists
// it.
struct Field {
    const char* name;
    uint32_t CoreState::*member;
};
const Field FIELDS[] = {{"apsr", &CoreState::apsr},       {"primask", &CoreState::primask},
                        {"control", &CoreState::control}, {"msp", &CoreState::msp},
                        {"psp", &CoreState::psp}};

// The sum is done in 64 bits so that a large size cannot wrap round and pass. In the system
// control space, 4 bytes at 0xE000EFFE give 0xFFE + 4 = 0x1002, over 0x1000, so false; 2 bytes
// give exactly 0x1000 and fit.
bool inside(uint32_t address, uint32_t size, uint32_t base, uint32_t length) {
    return address >= base && uint64_t{address} - base + size <= length;
}

}  // namespace

std::string CoreState::differences(const CoreState& o) const {
    std::string out;
    auto add = [&](const char* name, uint32_t a, uint32_t b) {
        if (a == b)
            return;
        char line[48];
        snprintf(line, sizeof line, "%s%s 0x%08x vs 0x%08x", out.empty() ? "" : ", ", name, a, b);
        out += line;
    };
    for (int i = 0; i < 16; ++i)
        add(REG_NAMES[i], r[i], o.r[i]);
    for (const Field& f : FIELDS)
        add(f.name, this->*f.member, o.*f.member);
    return out;
}

std::string CoreState::describe() const {
    std::string out;
    char word[32];
    for (int i = 0; i < 16; ++i) {
        snprintf(word, sizeof word, "%s=0x%08x ", REG_NAMES[i], r[i]);
        out += word;
    }
    for (const Field& f : FIELDS) {
        snprintf(word, sizeof word, "%s=0x%08x ", f.name, this->*f.member);
        out += word;
    }
    out.pop_back();
    return out;
}

CoreState stateOf(const fwemu::Emulator& e) {
    CoreState s;
    for (int i = 0; i < 16; ++i)
        s.r[i] = e.coreRegister(i);
    s.apsr = e.coreRegister(XPSR) & APSR_FLAGS;
    s.msp = e.coreRegister(MSP);
    s.psp = e.coreRegister(PSP);
    s.primask = e.coreRegister(PRIMASK);
    s.control = e.coreRegister(CONTROL);
    return s;
}

void setState(fwemu::Emulator& e, const CoreState& s) {
    // CONTROL first: it chooses which stack pointer r13 is.
    e.setCoreRegister(CONTROL, s.control);
    e.setCoreRegister(MSP, s.msp);
    e.setCoreRegister(PSP, s.psp);
    e.setCoreRegister(PRIMASK, s.primask);
    // r13 is left out because it stands for MSP or PSP, both set above; s.r[13] is ignored.
    for (int i = 0; i < 16; ++i)
        if (i != 13)
            e.setCoreRegister(i, s.r[i]);
    // Only the flags are replaced: the rest of xPSR, such as the exception number, keeps the
    // emulator's present value.
    e.setCoreRegister(XPSR, (e.coreRegister(XPSR) & ~APSR_FLAGS) | (s.apsr & APSR_FLAGS));
}

UnicornM0::UnicornM0(bool scratchScs) {
    // Not in the library's M-class mode: Debian's version (2.0.1) puts its
    // Cortex-M33 in place of whatever model is asked for there, which runs
    // ARMv7-M's and ARMv8-M's instructions. Asked for outside it, the
    // Cortex-M0 is what runs, an M-profile core all the same.
    uc_err err = uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_);
    // The model has to be chosen before the first mapping, which starts up the CPU. Each later
    // step runs only while err is OK, so the first failure is the one reported.
    if (err == UC_ERR_OK)
        err = uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M0);
    // Flash writable too: the library makes a write to read-only memory
    // from outside slow, and our core is the judge of a store to flash.
    if (err == UC_ERR_OK)
        err = uc_mem_map(uc_, fwemu::chip::FLASH_BASE, fwemu::chip::FLASH_SIZE, UC_PROT_ALL);
    if (err == UC_ERR_OK)
        err = uc_mem_map(uc_, fwemu::chip::RAM_BASE, fwemu::chip::RAM_SIZE, UC_PROT_ALL);
    if (err == UC_ERR_OK && scratchScs)
        err = uc_mem_map(uc_, SCS_BASE, SCS_SIZE, UC_PROT_READ | UC_PROT_WRITE);
    // Present from the start: the library builds its hooks into the code it
    // translates.
    uc_hook hook;
    // Begin 1 above end 0 makes the library call the hook for every address.
    if (err == UC_ERR_OK)
        err = uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&UnicornM0::onInstruction), this, 1, 0);
    if (err != UC_ERR_OK)
        error_ = std::string("the reference CPU does not start: ") + uc_strerror(err);
}

UnicornM0::~UnicornM0() {
    if (uc_)
        uc_close(uc_);
}

bool UnicornM0::write(uint32_t address, const void* data, uint32_t size) {
    using namespace fwemu::chip;
    // The range must lie whole in one region. The system control space passes here even when it is
    // not mapped; uc_mem_write then fails and the result is still false.
    if (!inside(address, size, FLASH_BASE, FLASH_SIZE) && !inside(address, size, RAM_BASE, RAM_SIZE) &&
        !inside(address, size, SCS_BASE, SCS_SIZE))
        return false;
    if (uc_mem_write(uc_, address, data, size) != UC_ERR_OK)
        return false;
    uc_ctl_remove_cache(uc_, address, uint64_t{address} + size);
    return true;
}

bool UnicornM0::read(uint32_t address, void* out, uint32_t size) const {
    return uc_mem_read(uc_, address, out, size) == UC_ERR_OK;
}

void UnicornM0::setState(const CoreState& s) {
    uint32_t v = s.control & CONTROL_SPSEL;  // the Cortex-M0 has no unprivileged mode
    uc_reg_write(uc_, UC_ARM_REG_CONTROL, &v);
    uc_reg_write(uc_, UC_ARM_REG_MSP, &s.msp);
    uc_reg_write(uc_, UC_ARM_REG_PSP, &s.psp);
    v = s.primask & 1;
    uc_reg_write(uc_, UC_ARM_REG_PRIMASK, &v);
    for (int i = 0; i < 13; ++i)
        uc_reg_write(uc_, LOW_REGS[i], &s.r[i]);
    uc_reg_write(uc_, UC_ARM_REG_LR, &s.r[14]);
    // Bit 0 set keeps the core in Thumb state, so 0x200 is written as 0x201; state() clears the
    // bit again.
    v = s.r[15] | 1;
    uc_reg_write(uc_, UC_ARM_REG_PC, &v);
    v = s.apsr & APSR_FLAGS;
    uc_reg_write(uc_, UC_ARM_REG_APSR_NZCV, &v);
}

CoreState UnicornM0::state() const {
    CoreState s;
    for (int i = 0; i < 13; ++i)
        uc_reg_read(uc_, LOW_REGS[i], &s.r[i]);
    uc_reg_read(uc_, UC_ARM_REG_SP, &s.r[13]);
    uc_reg_read(uc_, UC_ARM_REG_LR, &s.r[14]);
    uc_reg_read(uc_, UC_ARM_REG_PC, &s.r[15]);
    s.r[15] &= ~1u;
    uint32_t xpsr = 0;
    uc_reg_read(uc_, UC_ARM_REG_XPSR, &xpsr);
    s.apsr = xpsr & APSR_FLAGS;
    uc_reg_read(uc_, UC_ARM_REG_PRIMASK, &s.primask);
    uc_reg_read(uc_, UC_ARM_REG_CONTROL, &s.control);
    uc_reg_read(uc_, UC_ARM_REG_MSP, &s.msp);
    uc_reg_read(uc_, UC_ARM_REG_PSP, &s.psp);
    return s;
}

// The first call of a run has no instruction before it, so it only counts. With count 3, the calls
// before the second and third instructions record states 0 and 1, and run() records state 2. If
// the third fails, the two completed ones are what `after` holds. During step() after_ is null and
// nothing is recorded.
void UnicornM0::onInstruction(uc_engine*, uint64_t, uint32_t, void* self) {
    UnicornM0& u = *static_cast<UnicornM0*>(self);
    // Before each instruction: the state after the one before it.
    if (u.after_ && u.calls_++ > 0 && u.after_->size() < u.count_)
        u.capture();
}

void UnicornM0::capture() {
    // The vector's size before the push is this state's index, so the read comes first: with size
    // 16, the third window goes to offset 32. The buffer needs room for count * size bytes.
    if (window_.windows)
        read(window_.address, window_.windows + after_->size() * window_.size, window_.size);
    after_->push_back(state());
}

uc_err UnicornM0::run(uint64_t count, std::vector<CoreState>& after, Window window) {
    after.clear();
    if (count == 0)
        return UC_ERR_OK;
    after_ = &after;
    window_ = window;
    calls_ = 0;
    count_ = count;
    uint32_t pc = 0;
    uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
    // No mapped code reaches the end address and a timeout of 0 sets no limit, so count ends the
    // run. The PC reads back even, hence the | 1 for Thumb.
    const uc_err err = uc_emu_start(uc_, pc | 1, 0xFFFFFFFF, 0, count);
    // No hook call follows the last instruction, so its state is taken here; after a failure there
    // is none to take.
    if (err == UC_ERR_OK && after.size() < count)
        capture();
    after_ = nullptr;
    return err;
}

uc_err UnicornM0::step() {
    uint32_t pc = 0;
    uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
    return uc_emu_start(uc_, pc | 1, 0xFFFFFFFF, 0, 1);
}

}  // namespace reference
