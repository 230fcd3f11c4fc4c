// libFuzzer target: saved states. A real state (the emulator's snapshot of a
// small board, or the native build's, as the demo runs or with its menu
// open) with bytes changed by the input, and cut short where the input
// says, is either refused with one line, the machine left exactly as it
// was, or restored; a restored machine then runs passes that end (in a
// fault, at worst), counts them without wrapping, holds an even PC, and
// saves a state that restores again.
//
// Input: byte 0 the base state (0 the board's snapshot, 1 the native build
// after three passes, 2 the native build with its menu open); byte 1 where
// to cut (0: nowhere); then (position high, position low, value) triples.
#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "fwemu/chip.h"
#include "fwemu/elf_image.h"
#include "fwemu/emulator.h"
#include "machines/native_machine.h"
#include "panel/panel.h"

namespace {

struct Board {
    Panel panel;
    fwemu::Chip chip{panel, [](uint8_t) {}};
    std::unique_ptr<fwemu::ElfImage> image;
    std::unique_ptr<fwemu::Emulator> emulator;
};

// Flash: the stack at the top of RAM, the reset vector at 0x100, where a
// branch to itself makes each trip round the loop a pass.
std::unique_ptr<Board> makeBoard() {
    std::vector<uint8_t> flash(0x200, 0);
    const uint32_t sp = 0x10008000, reset = 0x101;
    for (int i = 0; i < 4; ++i) {
        flash[i] = static_cast<uint8_t>(sp >> (8 * i));
        flash[4 + i] = static_cast<uint8_t>(reset >> (8 * i));
    }
    flash[0x100] = 0xFE;  // b .
    flash[0x101] = 0xE7;
    auto b = std::make_unique<Board>();
    b->image = fwemu::ElfImage::fromFlash(flash);
    fwemu::EmulatorConfig config;
    config.passAddress = 0x100;
    config.passBudget = 200000;
    std::string error;
    b->emulator = fwemu::Emulator::create(*b->image, b->chip, config, error);
    if (!b->emulator)
        abort();
    return b;
}

// The base state with the input's changes.
std::vector<uint8_t> changed(const std::vector<uint8_t>& base, const uint8_t* data, size_t size) {
    std::vector<uint8_t> state = base;
    for (size_t i = 2; i + 3 <= size; i += 3)
        state[(static_cast<size_t>(data[i]) << 8 | data[i + 1]) % state.size()] = data[i + 2];
    if (size > 1 && data[1] != 0)
        state.resize(state.size() * data[1] / 256);
    return state;
}

void checkRefusal(const std::string& error, const std::vector<uint8_t>& before, const std::vector<uint8_t>& after) {
    if (error.empty() || error.find('\n') != std::string::npos)
        abort();  // a refusal is one line
    if (after != before)
        abort();  // and changes nothing
}

int fuzzBoard(const uint8_t* data, size_t size) {
    static std::unique_ptr<Board> board = makeBoard();
    static std::vector<uint8_t> base = [] {
        std::string fault;
        for (int i = 0; i < 3; ++i)
            board->emulator->runPass(fault);
        std::vector<uint8_t> s;
        board->emulator->saveState(s);
        return s;
    }();
    std::string error;
    if (!board->emulator->loadState(base.data(), base.size(), error))
        abort();  // the chip's own snapshot is always taken back

    const std::vector<uint8_t> state = changed(base, data, size);
    std::vector<uint8_t> before, after;
    board->emulator->saveState(before);
    if (!board->emulator->loadState(state.data(), state.size(), error)) {
        board->emulator->saveState(after);
        checkRefusal(error, before, after);
        return 0;
    }
    if (board->emulator->coreRegister(15) & 1)
        abort();  // the core never holds an odd PC
    std::string fault;
    for (int i = 0; i < 2 && board->emulator->runPass(fault); ++i) {
    }
    board->emulator->saveState(after);
    if (!board->emulator->loadState(after.data(), after.size(), error))
        abort();
    return 0;
}

// The native build: one program per process, as the simulator has it.
int fuzzNative(bool inMenu, const uint8_t* data, size_t size) {
    static machines::NativeMachine machine({0, 16});
    struct Bases {
        std::vector<uint8_t> running, menu;
    };
    static const Bases bases = [] {
        Bases b;
        for (int i = 0; i < 3; ++i)
            machine.runPass();
        machine.saveState(b.running);
        machine.setButtons(machines::BTN_RESET);
        machine.runPass();
        machine.setButtons(0);
        machine.runPass();
        machine.saveState(b.menu);
        return b;
    }();
    const std::vector<uint8_t>& base = inMenu ? bases.menu : bases.running;
    std::string error;
    if (!machine.loadState(base.data(), base.size(), error))
        abort();

    const std::vector<uint8_t> state = changed(base, data, size);
    std::vector<uint8_t> before, after;
    machine.saveState(before);
    if (!machine.loadState(state.data(), state.size(), error)) {
        machine.saveState(after);
        checkRefusal(error, before, after);
        return 0;
    }
    const uint64_t loaded = machine.passCount();
    for (int i = 0; i < 2; ++i)
        machine.runPass();
    if (machine.passCount() <= loaded || machine.passCount() - loaded != 2)
        abort();  // the pass count goes on from the state's, never wrapping
    machine.saveState(after);
    if (!machine.loadState(after.data(), after.size(), error))
        abort();
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    switch (size > 0 ? data[0] % 3 : 0) {
    case 1:
        return fuzzNative(false, data, size);
    case 2:
        return fuzzNative(true, data, size);
    default:
        return fuzzBoard(data, size);
    }
}
