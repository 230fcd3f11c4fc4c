// libFuzzer target: the firmware emulator itself. The input is random Thumb
// code patched into a valid image (tests/fixtures/fuzz_base.S: the body of
// the pass function and the handler its exception vectors point at) and pin
// levels between passes. Whatever the code does, each pass must end or stop
// with one line, within its budget of cycles; the cycle count never goes
// backwards, every instruction costs at least a cycle, a stopped machine
// stays stopped, and the run is the same with the emulator's block model as
// with every block run by the CPU core store by store.
//
// Input: byte 0 the options (bit 0: alignment checks), then the pass code
// (three quarters of the rest, at most PASS_CODE_BYTES), then the handler
// code; the last 2 * PASSES bytes (code too) also give the pin levels before
// each pass, port 0 pins 0-7 and port 1 pins 0-7.
#include <elf.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "fwemu/chip.h"
#include "fwemu/chip_map.h"
#include "fwemu/elf_image.h"
#include "fwemu/emulator.h"
#include "panel/panel.h"

namespace {

constexpr int PASSES = 4;
constexpr uint64_t BUDGET = 50000;
// A pass is stopped at the first block that starts past its budget: the
// block before may have gone past it by its own cost and an exception entry.
constexpr uint64_t OVERRUN = 20000;
constexpr size_t PASS_CODE_BYTES = 512, HANDLER_CODE_BYTES = 128;

struct Base {
    std::vector<char> elf;
    size_t passCode = 0, handlerCode = 0;  // file offsets
};

[[noreturn]] void fail(const char* what, const std::string& detail = "") {
    fprintf(stderr, "emu_fuzz: %s %s\n", what, detail.c_str());
    abort();
}

// The file offset of flash address `a`, from the image's loadable segments.
size_t fileOffset(const std::vector<char>& elf, uint32_t a) {
    Elf32_Ehdr eh;
    memcpy(&eh, elf.data(), sizeof eh);
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        Elf32_Phdr p;
        memcpy(&p, elf.data() + eh.e_phoff + i * sizeof p, sizeof p);
        if (p.p_type == PT_LOAD && a >= p.p_vaddr && a < p.p_vaddr + p.p_filesz)
            return p.p_offset + (a - p.p_vaddr);
    }
    fail("no segment holds", std::to_string(a));
}

const Base& base() {
    static const Base b = [] {
        Base b;
        std::ifstream f(EMU_FUZZ_IMAGE, std::ios::binary);
        b.elf.assign(std::istreambuf_iterator<char>(f), {});
        std::string error;
        const auto image = fwemu::ElfImage::load(EMU_FUZZ_IMAGE, error);
        if (!image)
            fail("the base image does not load:", error);
        b.passCode = fileOffset(b.elf, image->symbol("fuzz_pass_code")->address);
        b.handlerCode = fileOffset(b.elf, image->symbol("fuzz_handler_code")->address);
        return b;
    }();
    return b;
}

// One run of the patched image's passes, checked as it goes; `line` sums up
// each pass (its outcome, cycles and instructions, the panel's writes).
struct Run {
    Panel panel;
    fwemu::Chip chip{panel, [](uint8_t) {}};
    std::unique_ptr<fwemu::Emulator> emulator;
    std::string line;

    Run(const fwemu::ElfImage& image, uint8_t flags, const uint8_t* pins, bool blockModel) {
        std::string error;
        fwemu::EmulatorConfig config;
        config.passBudget = BUDGET;
        config.alignmentChecks = flags & 1;
        config.blockModel = blockModel;
        emulator = fwemu::Emulator::create(image, chip, config, error);
        if (!emulator)
            fail("the emulator does not start:", error);
        std::string stoppedWith;
        for (int pass = 0; pass < PASSES; ++pass) {
            if (pins) {
                uint32_t before[2], after[2];
                for (int p = 0; p < 2; ++p) {
                    before[p] = chip.gpio.inputs(p);
                    chip.gpio.setInputs(p, (before[p] & ~0xFFu) | pins[pass * 2 + p]);
                    after[p] = chip.gpio.inputs(p);
                }
                emulator->inputsChanged(before, after);
            }
            const uint64_t cycles = emulator->cycles(), instructions = emulator->instructions();
            std::string fault;
            const bool ok = emulator->runPass(fault);
            const uint64_t spent = emulator->cycles() - cycles, ran = emulator->instructions() - instructions;
            // A faulting pass's cycles are left out: its block was charged
            // on entry, and the model charges the block's flash reads past
            // the faulting instruction too.
            line += ok ? "ok " + std::to_string(spent) + " " + std::to_string(ran) : fault;
            line += " " + std::to_string(panel.writes()) + "; ";
            if (emulator->cycles() < cycles)
                fail("the cycle count went backwards");
            if (spent < ran)
                fail("instructions cost less than a cycle each:", std::to_string(spent) + " < " + std::to_string(ran));
            if (spent > BUDGET + OVERRUN)
                fail("a pass ran far past its budget:", std::to_string(spent));
            if (!stoppedWith.empty()) {
                if (ok || fault != stoppedWith || spent != 0)
                    fail("a stopped machine ran again:", fault);
                continue;
            }
            if (!ok) {
                if (fault.empty() || fault.find('\n') != std::string::npos || fault.rfind("firmware fault: ", 0) != 0)
                    fail("not one fault line:", fault);
                stoppedWith = fault;
            }
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Base& b = base();
    if (size == 0)
        return 0;
    const uint8_t flags = data[0];
    const size_t code = size - 1;
    const size_t passBytes = std::min(code - code / 4, PASS_CODE_BYTES);
    const size_t handlerBytes = std::min(code - passBytes, HANDLER_CODE_BYTES);
    std::vector<char> elf = b.elf;
    memcpy(elf.data() + b.passCode, data + 1, passBytes);
    memcpy(elf.data() + b.handlerCode, data + 1 + passBytes, handlerBytes);
    const uint8_t* pins = size >= 2 * PASSES ? data + size - 2 * PASSES : nullptr;

    static const int fd = memfd_create("emu-fuzz", 0);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, elf.data(), elf.size(), 0) != static_cast<ssize_t>(elf.size()))
        fail("cannot write the image");
    std::string error;
    const auto image = fwemu::ElfImage::load("/proc/self/fd/" + std::to_string(fd), error);
    if (!image)
        fail("the patched image does not load:", error);

    // The same run twice: with the emulator's model of its blocks and with
    // the CPU core running every block store by store, which must agree on
    // every cycle, fault, pixel and byte of RAM.
    Run modelled(*image, flags, pins, true);
    // Except where the code jumps into RAM past the image's code: the model
    // serves that RAM itself and faults there, the core alone runs it.
    if (modelled.line.find("RAM that the image gives no code") != std::string::npos)
        return 0;
    Run plain(*image, flags, pins, false);
    if (modelled.line != plain.line)
        fail("the block model and the CPU core disagree:", modelled.line + " | " + plain.line);
    if (memcmp(modelled.panel.pixels(), plain.panel.pixels(), sizeof(uint16_t) * Panel::PIXELS) != 0)
        fail("the block model and the CPU core drew different panels");
    for (uint32_t a = fwemu::chip::RAM_BASE; a < fwemu::chip::RAM_END; a += 4)
        if (modelled.emulator->readWord(a) != plain.emulator->readWord(a))
            fail("the block model and the CPU core left different RAM at", std::to_string(a));
    return 0;
}
