// The emulator's side of semihosting: BKPT 0xAB hands R0 and R1 to the
// operations (semihosting.cpp) with the firmware's memory, and an exit ends
// the run as a fault does, with the status it gives.
#include "fwemu/chip_map.h"
#include "fwemu/emulator.h"

namespace fwemu {
namespace {

// Flash and RAM for the operations: read from both, written in RAM only.
class Memory : public SemihostingMemory {
public:
    explicit Memory(Emulator& e) : e_(e) {}
    bool read(uint32_t address, uint8_t* out, uint32_t size) override { return e_.debugRead(address, out, size); }
    bool write(uint32_t address, const uint8_t* data, uint32_t size) override {
        return chip::inRam(address) && size <= chip::RAM_END - address && e_.debugWrite(address, data, size);
    }

private:
    Emulator& e_;
};

}  // namespace

bool Emulator::semihostingCall() {
    Memory memory(*this);
    const Semihosting::Outcome o =
        semihosting_.call(r_[0], r_[1], cyclesSinceReset(), memory, *config_.semihosting);
    switch (o.kind) {
    case Semihosting::Outcome::Done:
        r_[0] = o.r0;
        return true;
    case Semihosting::Outcome::Exit:
        exit_ = {true, o.status, o.line};
        fault(o.line.empty() ? "the firmware exited with status " + std::to_string(o.status) : o.line);
        return false;
    default:
        fault(o.line + ": HardFault");
        return false;
    }
}

}  // namespace fwemu
