// The register description (the SVD file's source) against the chip's own
// models: every peripheral a window of the memory map, every register the
// models answer described and nothing else, the readable ones reading
// their described reset values, the write-only ones refusing reads.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "fwemu/chip.h"
#include "fwemu/register_map.h"

namespace {

using namespace fwemu;

// Each described register's addresses, with the register.
std::map<uint32_t, const chip::Register*> describedAt(const chip::Peripheral& p) {
    std::map<uint32_t, const chip::Register*> at;
    for (const chip::Register& r : p.registers) {
        const uint32_t n = r.dim ? r.dim : 1;
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t a = p.base + r.offset + i * r.dimIncrement;
            EXPECT_TRUE(at.emplace(a, &r).second) << p.name << ": two registers at 0x" << std::hex << a;
            EXPECT_LT(a - p.base + r.bits / 8 - 1, p.size) << p.name << "." << r.name << " lies outside its block";
        }
    }
    return at;
}

TEST(RegisterMap, EveryPeripheralIsAWindowOfTheMemoryMap) {
    Panel panel;
    Chip chip{panel, [](uint8_t) {}};
    std::set<uint32_t> seen;
    for (const chip::Peripheral& p : chip::peripherals()) {
        const Chip::Mapped* w = chip.windowAt(p.base);
        ASSERT_NE(w, nullptr) << p.name;
        EXPECT_EQ(w->base, p.base) << p.name;
        EXPECT_EQ(w->size, p.size) << p.name;
        EXPECT_TRUE(seen.insert(w->base).second) << p.name << " twice";
    }
    EXPECT_EQ(seen.size(), chip.windows().size()) << "a window has no description";
}

// Every word of every block read on a chip as at reset: a described
// readable register reads (its reset value where known), a write-only one
// refuses, and a word where nothing is described has no model.
TEST(RegisterMap, TheModelsAnswerExactlyTheDescribedRegisters) {
    Panel panel;
    Chip chip{panel, [](uint8_t) {}};
    chip.reset(0);
    size_t registers = 0;
    for (const chip::Peripheral& p : chip::peripherals()) {
        const std::map<uint32_t, const chip::Register*> at = describedAt(p);
        for (uint32_t off = 0; off < p.size; off += 4) {
            const uint32_t a = p.base + off;
            uint32_t v = 0;
            const char* why = chip.read(a, 0, v);
            const auto it = at.find(a);
            if (it == at.end()) {
                EXPECT_NE(why, nullptr) << p.name << " answers at 0x" << std::hex << a << ", described nowhere";
                continue;
            }
            const chip::Register& r = *it->second;
            ++registers;
            if (r.access == chip::Access::WriteOnly) {
                EXPECT_NE(why, nullptr) << p.name << "." << r.name << " is write-only but reads";
                continue;
            }
            ASSERT_EQ(why, nullptr) << p.name << "." << r.name << " at 0x" << std::hex << a << ": " << why;
            EXPECT_EQ(v & r.resetMask, r.resetValue & r.resetMask)
                << p.name << "." << r.name << " at 0x" << std::hex << a << " reads 0x" << v;
        }
        // The byte registers at every byte of theirs.
        for (const auto& [a, r] : at) {
            if (r->bits != 8)
                continue;
            uint32_t v = 0;
            EXPECT_EQ(chip.read(a, 0, v), nullptr) << p.name << "." << r->name << " at 0x" << std::hex << a;
        }
    }
    EXPECT_GT(registers, 0u);
}

// What a debugger may read: its reads (Chip::peek) take every word register
// but the write-only ones and some of those marked as read with an effect
// (SysTick's CSR it reads from a copy, leaving COUNTFLAG as it was).
TEST(RegisterMap, TheDebuggerReadsEveryRegisterButThoseMarked) {
    Panel panel;
    Chip chip{panel, [](uint8_t) {}};
    chip.reset(0);
    for (const chip::Peripheral& p : chip::peripherals())
        for (const auto& [a, r] : describedAt(p)) {
            uint32_t v;
            const char* why = chip.peek(a & ~3u, 0, v);
            const bool mayRefuse = (r->readHasEffect || r->access == chip::Access::WriteOnly) && r->bits == 32;
            if (!mayRefuse) {
                EXPECT_EQ(why, nullptr) << p.name << "." << r->name << " at 0x" << std::hex << a << ": " << why;
            }
            if (r->access == chip::Access::WriteOnly) {
                EXPECT_NE(why, nullptr) << p.name << "." << r->name << " is write-only but the debugger reads it";
            }
        }
}

TEST(RegisterMap, TheSvdNamesEveryRegister) {
    const std::string svd = chip::svd();
    for (const chip::Peripheral& p : chip::peripherals()) {
        EXPECT_NE(svd.find("<name>" + std::string(p.name) + "</name>"), std::string::npos) << p.name;
        for (const chip::Register& r : p.registers)
            EXPECT_NE(svd.find("<name>" + std::string(r.name) + "</name>"), std::string::npos) << r.name;
    }
}

}  // namespace
