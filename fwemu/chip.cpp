/*
 * Carries register accesses from an address to the peripheral model behind it, and resets, saves
 * and restores those models together. A window with a null device is the GPIO block, which is
 * called directly and stays out of the log; other reads and writes pass through readFrom and
 * writeTo, which can log them. Each access answers nullptr on success or a message saying why it
 * failed.
 */
#include "fwemu/chip.h"

#include <stdio.h>

#include "fwemu/chip_map.h"
#include "panel/state_stream.h"

namespace fwemu {
namespace {

// The flash's access time in system clocks that a core clock needs: our
// reading of the manual's table (1 up to 20 MHz, 2 up to 40 MHz, 3 up to 50).
uint32_t flashClocksNeeded(uint64_t hz) { return hz <= 20000000 ? 1 : hz <= 40000000 ? 2 : 3; }

}  // namespace

Chip::Chip(Panel& panel, std::function<void(uint8_t)> serialSink)
    : serialSink_(std::move(serialSink)), board(panel, &instructionAddress), gpio(board) {}

// The GPIO is reset by name because its window has no device and the loop skips it.
void Chip::reset(uint64_t now) {
    gpio.reset();
    for (const Mapped& m : windows_)
        if (m.device)
            m.device->reset(now);
}

const char* Chip::readFrom(Peripheral& p, uint32_t address, uint32_t offset, uint64_t now, uint32_t& v) {
    const char* why = p.read(offset, now, v);
    // A refused read is logged with value 0, since v may not have been set.
    if (logAccesses)
        accessLog.push_back({false, address, why ? 0 : v, instructionAddress});
    return why;
}

// Whatever changed the clock or the flash's access time: the flash must keep
// up with the clock.
const char* Chip::checkFlashTiming() {
    const uint64_t hz = syscon.coreHz();
    // At 48 MHz three clocks are needed, so a setting of 2 fails; at exactly 40 MHz it passes.
    const uint32_t clocks = flash.accessClocks(), needed = flashClocksNeeded(hz);
    if (clocks >= needed)
        return nullptr;
    char buf[160];
    snprintf(buf, sizeof buf,
             "the chip would read flash wrongly at this clock: %llu MHz with %u flash clocks (FLASHCFG), %u needed",
             static_cast<unsigned long long>(hz / 1000000), clocks, needed);
    // Kept in a member because buf ends with this call; the returned pointer holds until the next
    // failure replaces the text.
    failure_ = buf;
    return failure_.c_str();
}

const char* Chip::writeTo(Peripheral& p, uint32_t address, uint32_t offset, uint32_t v, uint64_t now) {
    if (logAccesses)
        accessLog.push_back({true, address, v, instructionAddress});
    if (const char* why = p.write(offset, v, now))
        return why;
    // The check runs after the write has taken effect, so firmware must raise the flash clocks
    // before it raises the core clock.
    return &p == &syscon || &p == &flash ? checkFlashTiming() : nullptr;
}

const char* Chip::peek(uint32_t a, uint64_t now, uint32_t& v) const {
    const Mapped* m = windowAt(a);
    if (!m)
        return "no peripheral here";
    if (a & 3)
        return "peripheral registers are read as whole aligned words";
    const uint32_t offset = a - m->base;
    if (!m->device)
        return gpio.read(offset, v);  // const: a read changes nothing
    return m->device->peek(offset, now, v);
}

const char* Chip::read(uint32_t a, uint64_t now, uint32_t& v) {
    const Mapped* m = windowAt(a);
    if (!m)
        return "no peripheral here";
    if (!m->device)
        return gpio.read(a - m->base, v);
    return readFrom(*m->device, a, a - m->base, now, v);
}

const char* Chip::write(uint32_t a, uint32_t v, uint64_t now) {
    const Mapped* m = windowAt(a);
    if (!m)
        return "no peripheral here";
    if (!m->device)
        return gpio.write(a - m->base, v, now);
    return writeTo(*m->device, a, a - m->base, v, now);
}

void Chip::saveState(StateWriter& w) const {
    for (const Mapped& m : windows_)
        if (m.device)
            m.device->saveState(w);
}

std::vector<uint8_t> Chip::loadState(StateReader& r) {
    // The old state is taken first, as loading overwrites the peripherals in place; the caller
    // must check the reader for failure.
    std::vector<uint8_t> before;
    StateWriter kept(before);
    saveState(kept);
    for (const Mapped& m : windows_)
        if (m.device)
            m.device->loadState(r);
    return before;
}

void Chip::restoreState(const std::vector<uint8_t>& before) {
    // The bytes carry over by table order alone, so no window may be attached between loadState
    // and this call.
    StateReader r(before.data(), before.size());
    for (const Mapped& m : windows_)
        if (m.device)
            m.device->loadState(r);
}

}  // namespace fwemu
