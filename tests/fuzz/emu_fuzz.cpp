// libFuzzer target: the firmware emulator itself. The input is random Thumb
// code patched into a valid image (tests/fixtures/fuzz_base.S: the body of
// the pass function and the handler its exception vectors point at) and pin
// levels between passes. Whatever the code does, each pass must end or stop
// with one line, within its budget of cycles; the cycle count never goes
// backwards, every instruction costs at least a cycle, and a stopped
// machine stays stopped.
//
// The image runs twice. Once pass by pass, as the runner runs it. Once under
// the debugger: each pass stops where its random code begins, runs that code
// one instruction at a time beside the CPU library's Cortex-M0 (the
// reference), registers, flags, next PC and RAM compared, then runs on to
// the pass's end. Both runs must agree on every pass's line, cycle and
// instruction count, on the panel and on RAM: a debugged run is the same
// run.
//
// The reference has none of the chip's peripherals and no exception model,
// and knows less than our core in places, so our core runs alone (and is
// the judge) where an instruction touches anything but flash and RAM,
// writes SP (the reference keeps SP's low bits), writes CONTROL, is a hint
// the reference lacks (WFI, WFE, YIELD) or lies in the last halfword of
// flash or RAM (the reference fetches past it first); the reference then
// takes our core's registers and goes on. The comparison of a pass ends at
// its bound, at the pass's end, at a fault of our core, at an exception
// entry, and once CONTROL.nPRIV is set (the reference has no unprivileged
// mode; see the lock-step test).
//
// The plain run does the shapes the core fuses (a pixel, a bus write) in
// one step where no event falls inside them; the fuzzer spells them out
// where the input asks (spellShapes), so that the comparison covers them.
//
// The image also runs twice more with the profile kept: once as a profiled
// run goes (the fused shapes done in one step and charged as one), once
// with the instruction trace on, which takes every instruction one at a
// time. Both must make the plain run's passes, and the same profile: every
// address's costs and runs, every call path's, the total.
//
// Input: byte 0 sets how many instructions of each pass are compared
// (16 * (byte 0 + 1)), then the pass code (three quarters of the rest, at
// most PASS_CODE_BYTES), then the handler code; the last 2 * PASSES bytes
// (code too) also give the pin levels before each pass, port 0 pins 0-7 and
// port 1 pins 0-7.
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
#include "fwemu/thumb_decode.h"
#include "panel/panel.h"
#include "tests/fwemu/unicorn_reference.h"

namespace {

using fwemu::Emulator;
using reference::CoreState;

constexpr int PASSES = 4;
constexpr uint64_t BUDGET = 50000;
// A pass stops at the first instruction boundary past its budget: the
// instruction before may have gone past it by its own cost and an
// exception entry.
constexpr uint64_t OVERRUN = 100;
constexpr size_t PASS_CODE_BYTES = 512, HANDLER_CODE_BYTES = 128;
constexpr int XPSR_REG = 16;

struct Base {
    std::vector<char> elf;
    size_t passCode = 0, handlerCode = 0;  // file offsets
    uint32_t passAddress = 0;              // Game::pass, whose entries mark the passes
    uint32_t passCodeAddress = 0;
};

[[noreturn]] void fail(const char* what, const std::string& detail = "") {
    fprintf(stderr, "emu_fuzz: %s %s\n", what, detail.c_str());
    abort();
}

std::string hex(uint32_t v) {
    char b[16];
    snprintf(b, sizeof b, "0x%08x", v);
    return b;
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
        b.passAddress = image->symbol("_ZN4Game4passEv")->address;
        b.passCodeAddress = image->symbol("fuzz_pass_code")->address;
        b.passCode = fileOffset(b.elf, b.passCodeAddress);
        b.handlerCode = fileOffset(b.elf, image->symbol("fuzz_handler_code")->address);
        return b;
    }();
    return b;
}

// Over the whole run, for its log: how much the reference judged.
struct Totals {
    uint64_t inputs = 0, passes = 0, instructions = 0;
    ~Totals() {
        if (inputs)
            fprintf(stderr, "emu_fuzz: %llu inputs, %llu passes compared, %llu instructions compared with the reference\n",
                    static_cast<unsigned long long>(inputs), static_cast<unsigned long long>(passes),
                    static_cast<unsigned long long>(instructions));
    }
};
Totals totals;

reference::UnicornM0& referenceCore() {
    static reference::UnicornM0 ref;
    if (!ref.error().empty())
        fail(ref.error().c_str());
    return ref;
}

// The instruction at the PC as our decoder has it.
fwemu::Instr instructionAt(const Emulator& e, uint32_t pc) {
    uint8_t b[4] = {0, 0, 0, 0};
    if (!e.debugRead(pc, b, 4))
        e.debugRead(pc, b, 2);
    return fwemu::decode(static_cast<uint16_t>(b[0] | b[1] << 8), static_cast<uint16_t>(b[2] | b[3] << 8), pc,
                         fwemu::chip::inFlash(pc));
}

bool inMemory(uint32_t a, uint32_t length) {
    using namespace fwemu::chip;
    return (a < FLASH_SIZE && length <= FLASH_SIZE - a) || (inRam(a) && length <= RAM_END - a);
}

// Where the reference cannot follow: our core runs the instruction alone.
bool alone(const fwemu::Instr& in, uint32_t pc, const Emulator& e) {
    // In the last halfword of flash or RAM: the reference fetches past the
    // end before it runs the instruction there.
    if (!inMemory(pc, 4))
        return true;
    uint32_t r[16];
    for (int i = 0; i < 16; ++i)
        r[i] = e.coreRegister(i);
    fwemu::DataAccess access;
    if (fwemu::dataAccess(in, pc, r, access) && !inMemory(access.address, access.length))
        return true;  // a peripheral (or a fault)
    switch (in.op) {
    case fwemu::Op::MovHi:
    case fwemu::Op::AddHi:
        return in.d == 13;
    case fwemu::Op::Msr:
        return in.imm == 8 || in.imm == 9 || in.imm == 20;  // MSP, PSP, CONTROL
    case fwemu::Op::Wfi:
    case fwemu::Op::Wfe:
        return true;
    case fwemu::Op::Nop: {
        uint8_t b[2];
        e.debugRead(pc, b, 2);
        return b[1] == 0xBF && b[0] == 0x10;  // YIELD
    }
    default:
        return false;
    }
}

// One instruction of our core's, stepped.
struct Step {
    CoreState pre, post;
    fwemu::Instr in;
    uint8_t bytes[4] = {0, 0, 0, 0};
};

std::string describe(const Step& s) {
    char b[48];
    if (s.in.size == 4)
        snprintf(b, sizeof b, "at 0x%08x: %02x%02x %02x%02x", s.pre.r[15], s.bytes[1], s.bytes[0], s.bytes[3],
                 s.bytes[2]);
    else
        snprintf(b, sizeof b, "at 0x%08x: %02x%02x", s.pre.r[15], s.bytes[1], s.bytes[0]);
    return b;
}

// One run of the patched image's passes, checked as it goes; `line` sums up
// each pass (its outcome, cycles and instructions, the panel's writes).
struct Run {
    Panel panel;
    fwemu::Chip chip{panel, [](uint8_t) {}};
    std::unique_ptr<Emulator> emulator;
    std::string line;

    // The profile's way of running: none, as a profiled run goes, or every
    // instruction one at a time (the instruction trace on).
    enum Profiled { NO_PROFILE, PROFILE, PROFILE_EXACT };
    struct Dropped : fwemu::InstructionSink {
        void traced(uint64_t, uint32_t) override {}
    } dropped;

    Run(const fwemu::ElfImage& image, const uint8_t* pins, uint32_t compareBound, Profiled profiled = NO_PROFILE) {
        std::string error;
        fwemu::EmulatorConfig config;
        config.passBudget = BUDGET;
        config.passAddress = base().passAddress;
        config.profile = profiled != NO_PROFILE;
        emulator = Emulator::create(image, chip, config, error);
        if (!emulator)
            fail("the emulator does not start:", error);
        if (profiled != NO_PROFILE)
            emulator->setProfiling(true);
        if (profiled == PROFILE_EXACT)
            emulator->setInstructionTrace(&dropped);
        if (compareBound) {
            std::vector<uint8_t> flash(fwemu::chip::FLASH_SIZE);
            emulator->debugRead(0, flash.data(), fwemu::chip::FLASH_SIZE);
            referenceCore().write(0, flash.data(), fwemu::chip::FLASH_SIZE);
        }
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
            const bool ok = compareBound ? comparedPass(compareBound, fault) : emulator->runPass(fault);
            const uint64_t spent = emulator->cycles() - cycles, ran = emulator->instructions() - instructions;
            line += (ok ? "ok " : fault + " ") + std::to_string(spent) + " " + std::to_string(ran) + " " +
                    std::to_string(panel.writes()) + "; ";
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

    // A pass under the debugger: to where its random code starts, that code
    // beside the reference, then on to its end. False with the fault line
    // as runPass() gives it.
    bool comparedPass(uint32_t bound, std::string& fault) {
        Emulator& e = *emulator;
        const uint32_t start = base().passCodeAddress;
        e.addBreakpoint(start);
        Emulator::DebugStop stop = e.debugRun(false, true, 0, fault);
        e.removeBreakpoint(start);
        if (stop.kind == Emulator::StopKind::Breakpoint) {
            ++totals.passes;
            last_ = stop;
            compare(bound);
            // The steps may have ended the pass, or faulted.
            stop = last_;
            fault = lastFault_;
            if (stop.kind == Emulator::StopKind::Step)
                stop = e.debugRun(false, true, 0, fault);
            if (stop.kind == Emulator::StopKind::Step)
                fail("a run to the pass's end stopped as a step");
        }
        if (stop.kind == Emulator::StopKind::Faulted)
            return false;
        if (stop.kind != Emulator::StopKind::PassEnded)
            fail("a debugged pass stopped for no reason it was given");
        return true;
    }

    // Our core one instruction at a time, the reference beside it; stops
    // (leaving the machine inside the pass) where the comparison ends.
    void compare(uint32_t bound) {
        Emulator& e = *emulator;
        reference::UnicornM0& ref = referenceCore();
        std::vector<uint8_t> ram(fwemu::chip::RAM_SIZE), theirs(fwemu::chip::RAM_SIZE);
        e.debugRead(fwemu::chip::RAM_BASE, ram.data(), fwemu::chip::RAM_SIZE);
        ref.write(fwemu::chip::RAM_BASE, ram.data(), fwemu::chip::RAM_SIZE);
        ref.setState(reference::stateOf(e));
        std::vector<Step> block;
        std::vector<CoreState> states;
        for (uint32_t n = 0; n < bound;) {
            // Our core runs ahead while the reference can follow.
            block.clear();
            bool end = false, solo = false;
            while (n + block.size() < bound) {
                Step s;
                s.pre = reference::stateOf(e);
                s.in = instructionAt(e, s.pre.r[15]);
                if (!e.debugRead(s.pre.r[15], s.bytes, 4))
                    e.debugRead(s.pre.r[15], s.bytes, 2);
                if (alone(s.in, s.pre.r[15], e)) {
                    solo = true;
                    break;
                }
                if (!stepOurs()) {
                    end = true;
                    break;
                }
                s.post = reference::stateOf(e);
                block.push_back(s);
                if (ipsr() != 0) {  // an exception entered after it: compared no further
                    block.pop_back();
                    end = true;
                    break;
                }
            }
            const uc_err err = ref.run(block.size(), states);
            for (size_t i = 0; i < block.size(); ++i) {
                if (i >= states.size())
                    fail("the reference did not run an instruction our core ran:",
                         describe(block[i]) + ": " + uc_strerror(err) + "; before: " + block[i].pre.describe());
                if (const std::string d = block[i].post.differences(states[i]); !d.empty())
                    fail("our core and the reference differ after the instruction", describe(block[i]) + ": " + d +
                                                                                         "; before: " +
                                                                                         block[i].pre.describe());
            }
            n += static_cast<uint32_t>(block.size());
            totals.instructions += block.size();
            if (!block.empty() && !end) {
                e.debugRead(fwemu::chip::RAM_BASE, ram.data(), fwemu::chip::RAM_SIZE);
                ref.read(fwemu::chip::RAM_BASE, theirs.data(), fwemu::chip::RAM_SIZE);
                for (uint32_t i = 0; i < fwemu::chip::RAM_SIZE; ++i)
                    if (ram[i] != theirs[i])
                        fail("our core and the reference left different RAM at",
                             hex(fwemu::chip::RAM_BASE + i) + " after the instruction " + describe(block.back()));
            }
            if (end || !solo)
                return;
            // Our core alone; the reference takes its registers.
            if (!stepOurs() || ipsr() != 0)
                return;
            const CoreState now = reference::stateOf(e);
            if (now.control & 1)
                return;
            ref.setState(now);
            ++n;
        }
    }

    // One step of our core: false when the pass ended or our core faulted
    // (the pass then goes no further either way).
    bool stepOurs() {
        const uint64_t ran = emulator->instructions();
        last_ = emulator->debugRun(true, true, 0, lastFault_);
        if (last_.kind == Emulator::StopKind::Step && emulator->instructions() != ran + 1 && ipsr() == 0)
            fail("a step ran more or less than one instruction:", std::to_string(emulator->instructions() - ran));
        return last_.kind == Emulator::StopKind::Step;
    }

    uint32_t ipsr() const { return emulator->coreRegister(XPSR_REG) & 0x3F; }

    // How the latest step or run of the compared pass stopped.
    Emulator::DebugStop last_;
    std::string lastFault_;
};

// The shapes the core does in one step, which random code hardly ever
// spells: a halfword 0xDEA0 (the pixel) or 0xDEA1 (the LCD bus write) in
// the pass code becomes the shape, its registers, amounts and offsets taken
// from the three halfwords after it, so that the plain run does it in one
// step where the debugged run steps through it. 0xDEA2 becomes a chain of
// pixels (the scene's row): the texture register set to a flash address and
// the base to a word in RAM, then groups of one to three pixels into
// ascending registers, each group followed by the STMIA of its results,
// then up to three pixels more; its registers, amounts and sizes from the
// four halfwords after it (often a shape the core makes no chain of, or one
// whose texels or stores go elsewhere: then exact all the same). 0xDEA3
// becomes a chain of bus writes, with the registers that aim it at the bus.
void spellShapes(uint8_t* code, size_t bytes) {
    for (size_t i = 0; i + 8 <= bytes; i += 2) {
        const uint16_t h = static_cast<uint16_t>(code[i] | code[i + 1] << 8);
        if (h != 0xDEA0 && h != 0xDEA1 && h != 0xDEA2 && h != 0xDEA3)
            continue;
        if (h == 0xDEA2 && i + 10 > bytes)
            continue;
        uint64_t bits = 0;
        for (int k = 0; k < (h == 0xDEA2 ? 8 : 6); ++k)
            bits |= uint64_t{code[i + 2 + k]} << (8 * k);
        auto take = [&](int n) {
            const uint32_t v = static_cast<uint32_t>(bits & ((1u << n) - 1));
            bits >>= n;
            return v;
        };
        std::vector<uint16_t> shape;
        auto lsr = [](uint32_t rd, uint32_t rm, uint32_t k) { return static_cast<uint16_t>(0x0800 | k << 6 | rm << 3 | rd); };
        auto lsl = [](uint32_t rd, uint32_t rm, uint32_t k) { return static_cast<uint16_t>(k << 6 | rm << 3 | rd); };
        auto addHi = [](uint32_t rdn, uint32_t rm) {
            return static_cast<uint16_t>(0x4400 | (rdn >> 3) << 7 | rm << 3 | (rdn & 7));
        };
        if (h == 0xDEA2) {
            const uint32_t p = take(3), base = take(3), at = take(6), o0 = take(3), v = take(3), t = take(3), u = take(3);
            const uint32_t du = take(4), dv = take(4), a = take(5), b = take(5), c = take(5), d = take(5);
            const uint32_t width = 1 + take(2) % 3, groups = 1 + take(2), tail = take(2) % (width + 1);
            // p = 0..255 (flash), base = RAM_BASE + 4 * at.
            shape = {static_cast<uint16_t>(0x2000 | p << 8 | at), static_cast<uint16_t>(0x2000 | base << 8 | 1),
                     lsl(base, base, 28), static_cast<uint16_t>(0x3000 | base << 8 | (at << 2 & 0xFF))};
            auto pixel = [&](uint32_t o) {
                for (const uint16_t x : {lsr(o, v, a), lsl(o, o, b), lsr(t, u, c), lsl(t, t, d),
                                         static_cast<uint16_t>(0x1800 | t << 6 | o << 3 | o),
                                         static_cast<uint16_t>(0x5A00 | o << 6 | p << 3 | o), addHi(u, du), addHi(v, dv)})
                    shape.push_back(x);
            };
            uint32_t list = 0;
            for (uint32_t j = 0; j < width; ++j)
                list |= 1u << ((o0 + j) & 7);
            for (uint32_t g = 0; g < groups; ++g) {
                for (uint32_t j = 0; j < width; ++j)
                    pixel((o0 + j) & 7);
                shape.push_back(static_cast<uint16_t>(0xC000 | base << 8 | list));
            }
            for (uint32_t j = 0; j < tail; ++j)
                pixel((o0 + j) & 7);
        } else if (h == 0xDEA0) {
            const uint32_t o = take(3), v = take(3), t = take(3), u = take(3), p = take(3);
            const uint32_t a = take(5), b = take(5), c = take(5), d = take(5), du = take(4), dv = take(4);
            shape = {lsr(o, v, a), lsl(o, o, b), lsr(t, u, c), lsl(t, t, d),
                     static_cast<uint16_t>(0x1800 | t << 6 | o << 3 | o), static_cast<uint16_t>(0x5A00 | o << 6 | p << 3 | o),
                     addHi(u, du), addHi(v, dv)};
        } else if (h == 0xDEA3) {
            // A chain of bus writes as the firmware's row lays it out: r5 the
            // data lines' masked pins, r6 + 4 WR's CLR, r5 + 124 its SET, r7
            // WR's bit, word k's data in r(k % 4), r4 where the LDMs read
            // (as the code before left it); each word's free slot and
            // whether a shift stands before it from three bits.
            auto movs = [](uint32_t rd, uint32_t imm) { return static_cast<uint16_t>(0x2000 | rd << 8 | imm); };
            auto str = [](uint32_t rt, uint32_t rn, uint32_t imm) {
                return static_cast<uint16_t>(0x6000 | (imm / 4) << 6 | rn << 3 | rt);
            };
            shape = {movs(5, 0xA0), lsl(5, 5, 24), movs(6, 0x21), lsl(6, 6, 8), static_cast<uint16_t>(0x3600 | 0x88),
                     static_cast<uint16_t>(0x1800 | 6 << 6 | 5 << 3 | 5),   // adds r5, r5, r6: 0xA0002188
                     movs(6, 0xF8), static_cast<uint16_t>(0x1800 | 5 << 6 | 6 << 3 | 6),  // adds r6, r6, r5: CLR0
                     movs(7, 1), lsl(7, 7, 12), str(7, 5, 124)};
            const uint32_t words = 2 + take(4);
            for (uint32_t k = 0; k < words && k < 14; ++k) {
                const uint32_t d = k % 4, next = (k + 1) % 4, kind = take(3);
                if (kind >= 6 && k > 0)
                    shape.push_back(lsl(d, d, 3));  // between the words
                shape.push_back(str(d, 5, 0));
                shape.push_back(str(7, 6, 4));
                switch (kind % 6) {
                case 0: shape.push_back(lsl(next, next, 3)); break;
                case 1: shape.push_back(static_cast<uint16_t>(0x0800 | 1 << 6 | next << 3 | next)); break;  // LSRS #1
                case 2: shape.push_back(movs(next, 8 * k)); break;
                case 3: shape.push_back(static_cast<uint16_t>(0x3000 | next << 8 | 5)); break;  // ADDS #5
                case 4: shape.push_back(static_cast<uint16_t>(0x3800 | next << 8 | 7)); break;  // SUBS #7
                default: shape.push_back(static_cast<uint16_t>(0xC800 | 4 << 8 | 0x0F)); break;  // LDM r4!, {r0-r3}
                }
                shape.push_back(str(7, 5, 124));
            }
        } else {
            auto str = [&]() { return static_cast<uint16_t>(0x6000 | take(5) << 6 | take(3) << 3 | take(3)); };
            const uint16_t first = str(), second = str();
            static constexpr uint16_t BETWEEN[] = {0x0000, 0x0800, 0x2000, 0x3000, 0x3800};  // LSLS, LSRS, MOVS, ADDS, SUBS
            const uint16_t x = static_cast<uint16_t>(BETWEEN[take(3) % 5] | take(11));
            shape = {first, second, x, str()};
        }
        for (size_t k = 0; k < shape.size() && i + 2 * k + 1 < bytes; ++k) {
            code[i + 2 * k] = static_cast<uint8_t>(shape[k]);
            code[i + 2 * k + 1] = static_cast<uint8_t>(shape[k] >> 8);
        }
        i += 2 * shape.size() - 2;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Base& b = base();
    if (size == 0)
        return 0;
    const uint32_t bound = 16 * (uint32_t{data[0]} + 1);
    const size_t code = size - 1;
    const size_t passBytes = std::min(code - code / 4, PASS_CODE_BYTES);
    const size_t handlerBytes = std::min(code - passBytes, HANDLER_CODE_BYTES);
    std::vector<char> elf = b.elf;
    memcpy(elf.data() + b.passCode, data + 1, passBytes);
    spellShapes(reinterpret_cast<uint8_t*>(elf.data() + b.passCode), passBytes);
    memcpy(elf.data() + b.handlerCode, data + 1 + passBytes, handlerBytes);
    const uint8_t* pins = size >= 2 * PASSES ? data + size - 2 * PASSES : nullptr;

    static const int fd = memfd_create("emu-fuzz", 0);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, elf.data(), elf.size(), 0) != static_cast<ssize_t>(elf.size()))
        fail("cannot write the image");
    std::string error;
    const auto image = fwemu::ElfImage::load("/proc/self/fd/" + std::to_string(fd), error);
    if (!image)
        fail("the patched image does not load:", error);

    ++totals.inputs;
    Run plain(*image, pins, 0);
    Run debugged(*image, pins, bound);
    if (plain.line != debugged.line)
        fail("a debugged run differs from the plain one:", plain.line + " | " + debugged.line);
    if (memcmp(plain.panel.pixels(), debugged.panel.pixels(), sizeof(uint16_t) * Panel::PIXELS) != 0)
        fail("a debugged run drew a different panel");
    for (uint32_t a = fwemu::chip::RAM_BASE; a < fwemu::chip::RAM_END; a += 4)
        if (plain.emulator->readWord(a) != debugged.emulator->readWord(a))
            fail("a debugged run left different RAM at", hex(a));

    Run profiled(*image, pins, 0, Run::PROFILE);
    Run exact(*image, pins, 0, Run::PROFILE_EXACT);
    if (profiled.line != plain.line || exact.line != plain.line)
        fail("a profiled run differs from the plain one:", plain.line + " | " + profiled.line + " | " + exact.line);
    const fwemu::Profile& p = profiled.emulator->profile();
    const fwemu::Profile& q = exact.emulator->profile();
    for (size_t slot = 0; slot < p.byAddress.size(); ++slot)
        if (p.byAddress[slot] != q.byAddress[slot] || p.runs[slot] != q.runs[slot] || p.taken[slot] != q.taken[slot] ||
            p.notTaken[slot] != q.notTaken[slot])
            fail("the profile charged an address otherwise than one instruction at a time:",
                 hex(Emulator::slotAddress(slot)));
    if (p.total != q.total || p.nodes.size() != q.nodes.size())
        fail("the profile's total or call paths differ from one instruction at a time");
    for (size_t n = 0; n < p.nodes.size(); ++n)
        if (p.nodes[n].self != q.nodes[n].self || p.nodes[n].calls != q.nodes[n].calls ||
            p.nodes[n].function != q.nodes[n].function || p.nodes[n].site != q.nodes[n].site)
            fail("the profile charged a call path otherwise than one instruction at a time:", std::to_string(n));
    return 0;
}
