// Small Thumb programs put together in a test and run on the emulator's
// core: the encodings they use, code placed at an address with its
// literals, and a board whose reset code enters the pass at PASS, which the
// program ends by branching back to, so that each pass runs it once.
#pragma once

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fwemu/chip.h"
#include "fwemu/chip_map.h"
#include "fwemu/elf_image.h"
#include "fwemu/emulator.h"
#include "panel/panel.h"

namespace thumb {

using fwemu::Emulator;

// Thumb encodings the programs use.
constexpr uint16_t movs(int rd, int imm) { return static_cast<uint16_t>(0x2000 | rd << 8 | imm); }
constexpr uint16_t adds(int rd, int imm) { return static_cast<uint16_t>(0x3000 | rd << 8 | imm); }
constexpr uint16_t subs(int rd, int imm) { return static_cast<uint16_t>(0x3800 | rd << 8 | imm); }
constexpr uint16_t cmp(int rn, int imm) { return static_cast<uint16_t>(0x2800 | rn << 8 | imm); }
constexpr uint16_t lsls(int rd, int rm, int imm) { return static_cast<uint16_t>(imm << 6 | rm << 3 | rd); }
constexpr uint16_t str(int rt, int rn, int imm) { return static_cast<uint16_t>(0x6000 | (imm / 4) << 6 | rn << 3 | rt); }
constexpr uint16_t ldr(int rt, int rn, int imm) { return static_cast<uint16_t>(0x6800 | (imm / 4) << 6 | rn << 3 | rt); }
constexpr uint16_t strh(int rt, int rn, int imm) { return static_cast<uint16_t>(0x8000 | (imm / 2) << 6 | rn << 3 | rt); }
constexpr uint16_t stm(int rn, int list) { return static_cast<uint16_t>(0xC000 | rn << 8 | list); }
constexpr uint16_t ldm(int rn, int list) { return static_cast<uint16_t>(0xC800 | rn << 8 | list); }
constexpr uint16_t bx(int rm) { return static_cast<uint16_t>(0x4700 | rm << 3); }
constexpr uint16_t NOP = 0xBF00, WFI = 0xBF30, CPSID = 0xB672, CPSIE = 0xB662, PUSH_LR = 0xB500, POP_PC = 0xBD00;
constexpr int EQ = 0, NE = 1, AL = 14;

// Code put together at an address: branches and literals by label.
struct Code {
    explicit Code(uint32_t at) : base(at) {}
    uint32_t base;
    std::vector<uint16_t> h;
    std::vector<std::pair<uint32_t, uint32_t>> literals;  // address, word
    uint32_t here() const { return base + 2 * static_cast<uint32_t>(h.size()); }
    Code& operator<<(uint16_t v) {
        h.push_back(v);
        return *this;
    }
    // B<cond> (or B) from here to `target`.
    Code& branch(int cond, uint32_t target) {
        const int32_t off = static_cast<int32_t>(target - (here() + 4)) / 2;
        if (cond == AL)
            return *this << static_cast<uint16_t>(0xE000 | (off & 0x7FF));
        return *this << static_cast<uint16_t>(0xD000 | cond << 8 | (off & 0xFF));
    }
    Code& bl(uint32_t target) {
        const int32_t off = static_cast<int32_t>(target - (here() + 4));
        const uint32_t s = (off >> 24) & 1, i1 = (off >> 23) & 1, i2 = (off >> 22) & 1;
        const uint32_t j1 = (~i1 ^ s) & 1, j2 = (~i2 ^ s) & 1;
        *this << static_cast<uint16_t>(0xF000 | s << 10 | ((off >> 12) & 0x3FF));
        return *this << static_cast<uint16_t>(0xD000 | j1 << 13 | j2 << 11 | ((off >> 1) & 0x7FF));
    }
    // A call through r3 (flash and RAM are too far apart for BL), its
    // target in a literal at `pool`.
    Code& call(uint32_t target, uint32_t pool) {
        literals.push_back({pool, target | 1});
        ldrLiteral(3, pool);
        return *this << static_cast<uint16_t>(0x4798);  // blx r3
    }
    // LDR rt, [pc, #...] of a word at `at` (word-aligned).
    Code& ldrLiteral(int rt, uint32_t at) {
        return *this << static_cast<uint16_t>(0x4800 | rt << 8 | (at - ((here() + 4) & ~3u)) / 4);
    }
    Code& align4() {
        if (here() & 2)
            *this << NOP;
        return *this;
    }
    Code& word(uint32_t w) { return *this << static_cast<uint16_t>(w) << static_cast<uint16_t>(w >> 16); }
};

constexpr uint32_t PASS = 0x200;  // where each program's pass begins
constexpr uint32_t POOL = PASS + 0x1F0;  // the pass's call target
constexpr uint32_t HANDLER = 0x800;
constexpr uint32_t RAM_CODE = 0x10001000;
constexpr uint32_t GPIO_SET1 = 0xA0002204, GPIO_DIR1 = 0xA0002004;
constexpr uint32_t SYST_CSR = 0xE000E010;

// An image whose reset code branches to PASS; the program there ends by
// branching back to PASS, so that each pass runs it once. SysTick's vector
// points at HANDLER.
class Board {
public:
    // `profile`: the emulator keeps the profile; `slice`: passes are slices
    // of that many cycles instead of runs from the pass's address.
    Board(const Code& pass, const Code* handler = nullptr, const Code* ram = nullptr, bool profile = false,
          uint64_t slice = 0) {
        std::vector<uint8_t> flash(0x1000, 0xFF);
        auto put32 = [&](uint32_t at, uint32_t v) { memcpy(&flash[at], &v, 4); };
        put32(0, fwemu::chip::RAM_END);
        put32(4, 0x100 | 1);
        put32(4 * 15, HANDLER | 1);
        Code reset{0x100};
        reset.branch(AL, PASS);
        place(flash, reset);
        place(flash, pass);
        if (handler)
            place(flash, *handler);
        image_ = fwemu::ElfImage::fromFlash(flash);
        fwemu::EmulatorConfig config;
        config.passAddress = PASS;
        config.stackBottom = fwemu::chip::RAM_BASE;
        config.profile = profile;
        config.sliceCycles = slice;
        std::string error;
        emulator_ = Emulator::create(*image_, chip_, config, error);
        EXPECT_TRUE(emulator_) << error;
        if (ram && !ram->h.empty()) {
            EXPECT_TRUE(emulator_->debugWrite(ram->base, reinterpret_cast<const uint8_t*>(ram->h.data()),
                                              2 * static_cast<uint32_t>(ram->h.size())));
        }
    }

    // Runs a pass with the trace on: the cycle each instruction began at.
    const std::vector<Emulator::TracedInstruction>& pass() {
        trace_.clear();
        emulator_->setInstructionTrace(&trace_);
        std::string fault;
        EXPECT_TRUE(emulator_->runPass(fault)) << fault;
        emulator_->setInstructionTrace(nullptr);
        passEnd_ = emulator_->cycles();
        return trace_;
    }
    // The cycles from the instruction at `from` (its first run in the pass)
    // to the next one at `to` (or to the pass's end when `to` is PASS).
    uint64_t cost(uint32_t from, uint32_t to) const {
        size_t i = 0;
        while (i < trace_.size() && trace_[i].pc != from)
            ++i;
        EXPECT_LT(i, trace_.size()) << std::hex << from << " did not run";
        for (size_t j = i + 1; j < trace_.size(); ++j)
            if (trace_[j].pc == to)
                return trace_[j].cycle - trace_[i].cycle;
        EXPECT_EQ(to, PASS) << std::hex << to << " did not run after " << from;
        return i < trace_.size() ? passEnd_ - trace_[i].cycle : 0;
    }
    Emulator& emulator() { return *emulator_; }
    fwemu::Chip& chip() { return chip_; }
    Panel& panel() { return panel_; }

private:
    static void place(std::vector<uint8_t>& flash, const Code& c) {
        memcpy(&flash[c.base], c.h.data(), 2 * c.h.size());
        for (const auto& [at, w] : c.literals)
            memcpy(&flash[at], &w, 4);
    }
    Panel panel_;
    fwemu::Chip chip_{panel_, [](uint8_t) {}};
    std::unique_ptr<fwemu::ElfImage> image_;
    std::unique_ptr<Emulator> emulator_;
    std::vector<Emulator::TracedInstruction> trace_;
    uint64_t passEnd_ = 0;
};

}  // namespace thumb
