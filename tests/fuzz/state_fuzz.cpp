// libFuzzer target: the emulator's snapshots. A real snapshot with bytes
// changed by the input (and cut short where the input says) is either
// refused with one line, the chip left exactly as it was, or restored; a
// restored chip then runs passes that end (in a fault, at worst) and saves
// a snapshot that restores again.
#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "fwemu/chip.h"
#include "fwemu/elf_image.h"
#include "fwemu/emulator.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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

    // Byte 0: where to cut (0: nowhere); then (position, value) triples.
    std::vector<uint8_t> state = base;
    for (size_t i = 1; i + 3 <= size; i += 3)
        state[(static_cast<size_t>(data[i]) << 8 | data[i + 1]) % state.size()] = data[i + 2];
    if (size > 0 && data[0] != 0)
        state.resize(state.size() * data[0] / 256);

    std::vector<uint8_t> before, after;
    board->emulator->saveState(before);
    if (!board->emulator->loadState(state.data(), state.size(), error)) {
        if (error.empty() || error.find('\n') != std::string::npos)
            abort();  // a refusal is one line
        board->emulator->saveState(after);
        if (after != before)
            abort();  // and changes nothing
        return 0;
    }
    std::string fault;
    for (int i = 0; i < 2 && board->emulator->runPass(fault); ++i) {
    }
    board->emulator->saveState(after);
    if (!board->emulator->loadState(after.data(), after.size(), error))
        abort();
    return 0;
}
