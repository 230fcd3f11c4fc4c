/*
 * Answers a debugger's requests by translating them for the emulator and the chip, and translates
 * the emulator's stops back into GDB's terms. A memory read goes one of two ways: a range that
 * touches a peripheral window is read word by word through the chip's peek, any other goes to the
 * emulator's debugRead. Points are sorted by kind into watchpoints and breakpoints, with the same
 * test for setting and removing. The memory map is built from the same list of windows that
 * decides the path of a read.
 */
#include "machines/debug_target.h"

#include <stdio.h>

#include <algorithm>
#include <vector>

#include "fwemu/chip_map.h"

namespace machines {
using namespace fwemu;
namespace {

// The flash's erase block as the memory map gives it.
constexpr uint32_t FLASH_BLOCK = 0x1000;

// False means the kind is a breakpoint, software or hardware, and leaves `out` unset, so callers
// may use it only after true.
bool watchKind(gdbstub::PointKind kind, Emulator::WatchKind& out) {
    switch (kind) {
    case gdbstub::PointKind::WatchWrite:
        out = Emulator::WatchKind::Write;
        return true;
    case gdbstub::PointKind::WatchRead:
        out = Emulator::WatchKind::Read;
        return true;
    case gdbstub::PointKind::WatchAccess:
        out = Emulator::WatchKind::Access;
        return true;
    default:
        return false;
    }
}

// GDB's memory-map XML: flash, RAM and the peripheral windows (as "ram",
// so that GDB reads them like memory), in address order.
std::string memoryMapXml(const Chip& chip) {
    struct Region {
        uint32_t base, size;
        bool flash;
    };
    std::vector<Region> regions = {{chip::FLASH_BASE, chip::FLASH_SIZE, true}, {chip::RAM_BASE, chip::RAM_SIZE, false}};
    for (const Chip::Mapped& w : chip.windows())
        regions.push_back({w.base, w.size, false});
    // The windows come in the chip's own order and flash and RAM were put first, so address order
    // has to be made here.
    std::sort(regions.begin(), regions.end(), [](const Region& a, const Region& b) { return a.base < b.base; });
    std::string xml =
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
        "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
        "<memory-map>\n";
    // The flash line is the longest: with eight-digit start and length and the block size 0x1000
    // it takes 114 characters.
    char line[160];
    for (const Region& r : regions) {
        if (r.flash)
            snprintf(line, sizeof line,
                     "<memory type=\"flash\" start=\"0x%x\" length=\"0x%x\">"
                     "<property name=\"blocksize\">0x%x</property></memory>\n",
                     r.base, r.size, FLASH_BLOCK);
        else
            snprintf(line, sizeof line, "<memory type=\"ram\" start=\"0x%x\" length=\"0x%x\"/>\n", r.base, r.size);
        xml += line;
    }
    return xml + "</memory-map>\n";
}

// The first peripheral window that [address, address + size) reaches, or
// nullptr.
const Chip::Mapped* windowReached(const Chip& chip, uint32_t address, uint32_t size) {
    // Summed in 64 bits, since a range at the top of the address space would wrap: 0xfffffffc with
    // size 8 would end at 4 and seem to miss every window.
    const uint64_t end = uint64_t{address} + size;
    for (const Chip::Mapped& w : chip.windows())
        if (address < uint64_t{w.base} + w.size && end > w.base)
            return &w;
    return nullptr;
}

}  // namespace

// The XML is made once, from the windows the chip has now; one added later would not show up in
// it.
DebugTarget::DebugTarget(Emulator& emulator, const Chip& chip, std::function<uint64_t()> now, History history)
    : e_(emulator), chip_(chip), now_(std::move(now)), memoryMap_(memoryMapXml(chip)), history_(std::move(history)) {}

bool DebugTarget::readMemory(uint32_t address, uint8_t* out, uint32_t size) {
    // One byte inside a window is enough to take the window path, so a read that starts in RAM and
    // runs into a window is refused below instead of being split.
    const Chip::Mapped* w = windowReached(chip_, address, size);
    if (!w)
        return e_.debugRead(address, out, size);
    // Registers are words: a read that splits one, or runs out of the
    // window, is refused whole, as is any word whose read has an effect.
    if ((address | size) & 3 || address < w->base || uint64_t{address} + size > uint64_t{w->base} + w->size)
        return false;
    // Taken once, so that all words of one read show the chip at the same cycle.
    const uint64_t now = now_();
    for (uint32_t i = 0; i < size; i += 4) {
        uint32_t v;
        // Here true is the refusal, the reverse of this method's own result.
        if (chip_.peek(address + i, now, v))
            return false;
        // Lowest byte first, as the core's memory holds it: 0x11223344 goes out as 44 33 22 11.
        for (int b = 0; b < 4; ++b)
            out[i + b] = static_cast<uint8_t>(v >> (8 * b));
    }
    return true;
}

bool DebugTarget::insertPoint(gdbstub::PointKind kind, uint32_t address, uint32_t length) {
    Emulator::WatchKind w;
    if (watchKind(kind, w))
        return e_.addWatchpoint(w, address, length);
    // Software and hardware breakpoints become the same call, and the length is dropped.
    return e_.addBreakpoint(address);
}

// Must sort kinds just as insertPoint does, or a point would be looked for among the wrong ones.
bool DebugTarget::removePoint(gdbstub::PointKind kind, uint32_t address, uint32_t length) {
    Emulator::WatchKind w;
    if (watchKind(kind, w))
        return e_.removeWatchpoint(w, address, length);
    return e_.removeBreakpoint(address);
}

bool DebugTarget::monitor(const std::string& command, std::string& output) {
    char line[200];
    // Passes count from 1: with none ended, the run is in pass 1.
    const uint64_t pass = e_.passesEnded() + 1;
    if (command == "cycles") {
        snprintf(line, sizeof line, "cycles: %llu (pass %llu, %llu cycles into it)\n",
                 static_cast<unsigned long long>(e_.cycles()), static_cast<unsigned long long>(pass),
                 static_cast<unsigned long long>(e_.cyclesIntoPass()));
        output = line;
        return true;
    }
    if (command == "stats") {
        const Emulator::StackUse s = e_.stackUse();
        // The milliseconds' fraction is the remainder in thousandths, cut off, not rounded: at
        // 48000 cycles per millisecond, 122400 cycles give 2 and 26400 * 1000 / 48000 = 550, so
        // 2.550.
        snprintf(line, sizeof line,
                 "cycles: %llu since power-on, %llu since reset (%llu.%03llu ms at 48 MHz)\n"
                 "instructions: %llu\npass: %llu, %llu cycles into it\nstack: %u bytes at most, of %u\n",
                 static_cast<unsigned long long>(e_.cycles()), static_cast<unsigned long long>(e_.cyclesSinceReset()),
                 static_cast<unsigned long long>(e_.cyclesSinceReset() / chip::CYCLES_PER_MS),
                 static_cast<unsigned long long>(e_.cyclesSinceReset() % chip::CYCLES_PER_MS * 1000 / chip::CYCLES_PER_MS),
                 static_cast<unsigned long long>(e_.instructions()), static_cast<unsigned long long>(pass),
                 static_cast<unsigned long long>(e_.cyclesIntoPass()), s.deepest, s.top - s.bottom);
        output = line;
        return true;
    }
    // Without a describe callback the command falls through and counts as unknown.
    if (command == "history" && history_.describe) {
        output = history_.describe();
        return true;
    }
    return false;
}

gdbstub::StopReason DebugTarget::stopReason(const Emulator::DebugStop& stop, const std::string& fault) {
    gdbstub::StopReason r;
    switch (stop.kind) {
    case Emulator::StopKind::Watchpoint:
        // The signal stays at StopReason's default, SIG_TRAP.
        r.watch = true;
        r.watchKind = stop.watch == Emulator::WatchKind::Read     ? gdbstub::PointKind::WatchRead
                      : stop.watch == Emulator::WatchKind::Access ? gdbstub::PointKind::WatchAccess
                                                                  : gdbstub::PointKind::WatchWrite;
        r.watchAddress = stop.watchAddress;
        break;
    // The fault is known only by its text, so rewording a message can change the signal. The order
    // of the tests matters: "breakpoint instruction" also contains "instruction" and would end as
    // SIG_ILL if tried later. A text with both "instruction" and "fetch" passes that test by and,
    // if nothing else matches, ends as SIG_SEGV, as does an empty one.
    case Emulator::StopKind::Faulted:
        // What the fault was, in the signal a program on a host would get.
        if (fault.find("breakpoint instruction") != std::string::npos)
            r.signal = gdbstub::SIG_TRAP;
        else if (fault.find("unaligned") != std::string::npos)
            r.signal = gdbstub::SIG_BUS;
        else if (fault.find("instruction") != std::string::npos && fault.find("fetch") == std::string::npos)
            r.signal = gdbstub::SIG_ILL;  // undefined, breakpoint, not an M0+ instruction
        else if (fault.find("ARM state") != std::string::npos || fault.find("SVC") != std::string::npos)
            r.signal = gdbstub::SIG_ILL;
        else if (fault.find("no pass") != std::string::npos)
            r.signal = gdbstub::SIG_ALRM;
        else
            r.signal = gdbstub::SIG_SEGV;
        break;
    default:
        r.signal = gdbstub::SIG_TRAP;
        break;
    }
    // historyBegin is still false here; reaching the start of the history has to be marked by the
    // caller.
    return r;
}

}  // namespace machines
