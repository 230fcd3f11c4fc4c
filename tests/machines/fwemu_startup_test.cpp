// The device firmware's start-up on the strict chip models: it reaches the
// first picture whatever PDRUNCFG's reserved bits read back and when the PLL
// never locks, its register accesses keep the chip's order rules, and test
// images that break those rules are refused at the faulting store.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fwemu/chip.h"
#include "fwemu/elf_image.h"
#include "fwemu/emulator.h"
#include "machines/firmware_machine.h"
#include "panel/panel.h"

namespace {

using namespace fwemu;
using Access = Chip::RegisterAccess;

constexpr uint32_t FLASHCFG = 0x4003C010, SYSPLLCTRL = 0x40048008, SYSPLLSTAT = 0x4004800C,
                   MAINCLKSEL = 0x40048070, MAINCLKUEN = 0x40048074, PDRUNCFG = 0x40048238,
                   IOCON_PIO0_18 = 0x40044048;
constexpr uint32_t PD_SYSPLL = 1u << 7;
constexpr uint32_t CRP_ADDRESS = 0x2FC;

std::string hex(uint32_t v) {
    char buf[16];
    snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

// One boot of an image on a fresh chip.
struct Boot {
    Panel panel;
    std::string serial;
    Chip chip{panel, [this](uint8_t b) { serial += static_cast<char>(b); }};
    std::unique_ptr<ElfImage> image;
    std::unique_ptr<Emulator> emulator;

    // Runs `passes` passes of the engine loop (the first includes the
    // start-up); the fault line, or "" when they all ran.
    std::string runPasses(int passes) {
        for (int i = 0; i < passes; ++i) {
            std::string fault;
            if (!emulator->runPass(fault))
                return fault;
        }
        return "";
    }
};

// `log`: keep the chip's access log (slower: a hook on every instruction).
std::unique_ptr<Boot> boot(const std::string& path, Syscon::Options options, bool log = false) {
    auto b = std::make_unique<Boot>();
    std::string error;
    b->image = ElfImage::load(path, error);
    if (!b->image) {
        ADD_FAILURE() << error;
        return nullptr;
    }
    b->chip.syscon.options = options;
    b->chip.logAccesses = log;
    EmulatorConfig config;
    if (!machines::emulationFor(*b->image, {}, config, error)) {
        ADD_FAILURE() << error;
        return nullptr;
    }
    b->emulator = Emulator::create(*b->image, b->chip, config, error);
    if (!b->emulator) {
        ADD_FAILURE() << error;
        return nullptr;
    }
    return b;
}

#define NEED_FILE(path)                                                             \
    if (access((path).c_str(), R_OK) != 0)                                           \
    GTEST_SKIP() << (path) << " was not built (no ARM cross compiler)"

const std::string FIRMWARE = FWEMU_FIRMWARE;

constexpr Syscon::Options RESET_BITS = {false, false};
constexpr Syscon::Options ZERO_BITS = {true, false};
constexpr Syscon::Options NO_LOCK = {false, true};

// The picture part of the screen, rows 0-169 (the status band below shows
// the frame time, which differs with the clock).
std::vector<uint16_t> picture(const Panel& p) {
    return std::vector<uint16_t>(p.pixels(), p.pixels() + 170 * Panel::WIDTH);
}

TEST(FirmwareStartup, ReachesTheFirstPictureOnEveryChipModel) {
    NEED_FILE(FIRMWARE);
    auto reference = boot(FIRMWARE, RESET_BITS);
    ASSERT_TRUE(reference);
    ASSERT_EQ(reference->runPasses(1), "");
    const std::vector<uint16_t> expected = picture(reference->panel);
    ASSERT_GT(std::count_if(expected.begin(), expected.end(), [](uint16_t px) { return px != 0; }), 20000)
        << "the first pass drew the picture";

    const struct {
        const char* chip;
        Syscon::Options options;
        uint64_t coreHz;
        const char* serial;
    } cases[] = {
        {"reserved bits read as at reset", RESET_BITS, 48000000, ""},
        {"reserved bits read as 0", ZERO_BITS, 48000000, ""},
        {"PLL never locks", NO_LOCK, 12000000, "PLL did not lock: running on the 12 MHz internal oscillator\n"},
        {"PLL never locks, reserved bits read as 0", {true, true}, 12000000,
         "PLL did not lock: running on the 12 MHz internal oscillator\n"},
    };
    for (const auto& c : cases) {
        auto b = boot(FIRMWARE, c.options);
        ASSERT_TRUE(b);
        // The first pass and a few more: the demo goes on drawing.
        EXPECT_EQ(b->runPasses(3), "") << c.chip;
        EXPECT_EQ(b->chip.syscon.coreHz(), c.coreHz) << c.chip;
        EXPECT_EQ(b->serial, c.serial) << c.chip;
        auto first = boot(FIRMWARE, c.options);
        ASSERT_EQ(first->runPasses(1), "") << c.chip;
        EXPECT_TRUE(picture(first->panel) == expected) << c.chip << ": the first picture differs";
    }
}

// What one boot left to check: its accesses and its flash image.
struct StartUp {
    std::vector<Access> log;
    std::vector<uint8_t> flash;
};

bool isWrite(const Access& a, uint32_t address) { return a.write && a.address == address; }

// Each rule: "" when the run keeps it, else what broke it and where.
using Rule = std::function<std::string(const StartUp&)>;

// Calls `latched` for each MAINCLKUEN 0 -> 1 write with the MAINCLKSEL value
// it latches and its index in the log.
void forEachMainClockSwitch(const StartUp& r, const std::function<void(uint32_t, size_t)>& latched) {
    uint32_t sel = 0, uen = 1;
    for (size_t i = 0; i < r.log.size(); ++i) {
        const Access& a = r.log[i];
        if (isWrite(a, MAINCLKSEL))
            sel = a.value & 3;
        if (isWrite(a, MAINCLKUEN)) {
            if ((a.value & 1) && !(uen & 1))
                latched(sel, i);
            uen = a.value;
        }
    }
}

std::string flashTimeBeforeRaise(const StartUp& r) {
    std::string broken;
    forEachMainClockSwitch(r, [&](uint32_t sel, size_t at) {
        if (sel != 3)
            return;
        bool set = false;
        for (size_t i = 0; i < at; ++i)
            if (isWrite(r.log[i], FLASHCFG))
                set = (r.log[i].value & 3) == 2;
        if (!set && broken.empty())
            broken = "main clock raised to the PLL at PC " + hex(r.log[at].pc) + " before FLASHCFG was set to 3 clocks";
    });
    return broken;
}

std::string pllSetWhileDown(const StartUp& r) {
    uint32_t pd = 0x0000EDF0;
    for (const Access& a : r.log) {
        if (isWrite(a, PDRUNCFG))
            pd = a.value;
        if (isWrite(a, SYSPLLCTRL) && !(pd & PD_SYSPLL))
            return "SYSPLLCTRL written at PC " + hex(a.pc) + " while the PLL was powered";
    }
    return "";
}

std::string switchAfterLock(const StartUp& r) {
    std::string broken;
    forEachMainClockSwitch(r, [&](uint32_t sel, size_t at) {
        if (sel != 3)
            return;
        // A read of SYSPLLSTAT with the lock bit, after the PLL's last change.
        bool locked = false;
        for (size_t i = 0; i < at; ++i) {
            const Access& a = r.log[i];
            if (isWrite(a, PDRUNCFG) || isWrite(a, SYSPLLCTRL))
                locked = false;
            if (!a.write && a.address == SYSPLLSTAT && (a.value & 1))
                locked = true;
        }
        if (!locked && broken.empty())
            broken = "main clock switched to the PLL at PC " + hex(r.log[at].pc) + " with no lock seen";
    });
    return broken;
}

std::string powerConfigInForm(const StartUp& r) {
    for (const Access& a : r.log)
        if (isWrite(a, PDRUNCFG) && (a.value & ~0x25FFu) != 0xC800u)
            return "PDRUNCFG written as " + hex(a.value) + " at PC " + hex(a.pc);
    return "";
}

std::string crpReserved(const StartUp& r) {
    uint32_t word = 0;
    memcpy(&word, r.flash.data() + CRP_ADDRESS, 4);
    return word == 0xFFFFFFFF ? "" : "word at 0x2FC is " + hex(word);
}

std::string rxdPulledUp(const StartUp& r) {
    uint32_t last = 0x90;  // IOCON's reset value
    for (const Access& a : r.log)
        if (isWrite(a, IOCON_PIO0_18))
            last = a.value;
    return (last & 7) == 1 && ((last >> 3) & 3) == 2 ? "" : "P0.18 left as " + hex(last);
}

// Changes that break one rule each in a good run.
void eraseWrites(StartUp& r, uint32_t address) {
    r.log.erase(std::remove_if(r.log.begin(), r.log.end(), [&](const Access& a) { return isWrite(a, address); }),
                r.log.end());
}
void changeFirstWrite(StartUp& r, uint32_t address, const std::function<uint32_t(uint32_t)>& change) {
    for (Access& a : r.log)
        if (isWrite(a, address)) {
            a.value = change(a.value);
            return;
        }
}
void pllSetAfterPowerUp(StartUp& r) {
    // SYSPLLCTRL moved to just after the PDRUNCFG write that follows it.
    for (size_t i = 0; i < r.log.size(); ++i)
        if (isWrite(r.log[i], SYSPLLCTRL))
            for (size_t j = i + 1; j < r.log.size(); ++j)
                if (isWrite(r.log[j], PDRUNCFG)) {
                    std::rotate(r.log.begin() + i, r.log.begin() + i + 1, r.log.begin() + j + 1);
                    return;
                }
}
void lockNeverSeen(StartUp& r) {
    for (Access& a : r.log)
        if (!a.write && a.address == SYSPLLSTAT)
            a.value = 0;
}

TEST(FirmwareStartup, RegisterAccessesKeepTheChipsOrderRules) {
    NEED_FILE(FIRMWARE);
    const struct {
        const char* rule;
        Rule check;
        std::function<void(StartUp&)> breakIt;
    } rules[] = {
        {"flash access time set before the main clock is raised", flashTimeBeforeRaise,
         [](StartUp& r) { eraseWrites(r, FLASHCFG); }},
        {"SYSPLLCTRL written only while the PLL is powered down", pllSetWhileDown, pllSetAfterPowerUp},
        {"main clock switched only after the PLL locked", switchAfterLock, lockNeverSeen},
        {"every PDRUNCFG write in the documented form", powerConfigInForm,
         [](StartUp& r) { changeFirstWrite(r, PDRUNCFG, [](uint32_t v) { return v & ~(1u << 11); }); }},
        {"the code-read-protection word reserved", crpReserved,
         [](StartUp& r) { memcpy(r.flash.data() + CRP_ADDRESS, "\x78\x56\x34\x12", 4); }},
        {"USART0 RXD pulled up", rxdPulledUp,
         [](StartUp& r) { changeFirstWrite(r, IOCON_PIO0_18, [](uint32_t v) { return v & ~(3u << 3); }); }},
    };
    const struct {
        const char* chip;
        Syscon::Options options;
    } chips[] = {{"reserved bits as at reset", RESET_BITS}, {"reserved bits as 0", ZERO_BITS}, {"no lock", NO_LOCK}};
    for (const auto& c : chips) {
        auto b = boot(FIRMWARE, c.options, true);
        ASSERT_TRUE(b);
        ASSERT_EQ(b->runPasses(1), "") << c.chip;
        const StartUp seen{b->chip.accessLog, b->image->flash()};
        for (const auto& r : rules)
            EXPECT_EQ(r.check(seen), "") << c.chip << ": " << r.rule;
        if (c.options.pllNeverLocks)
            continue;
        // Each rule sees its own fault in an otherwise good run.
        for (const auto& r : rules) {
            StartUp broken = seen;
            r.breakIt(broken);
            EXPECT_NE(r.check(broken), "") << c.chip << ": the rule missed its fault: " << r.rule;
        }
    }
}

TEST(FirmwareStartup, ImagesBreakingTheClockRulesAreRefused) {
    const std::string fixtures = FWEMU_FIXTURES;
    NEED_FILE(fixtures + "/clock_fault1.elf");
    const struct {
        const char* image;
        Syscon::Options options;
        const char* fault;  // nullptr: the image runs
        uint32_t address;
    } cases[] = {
        {"clock_fault1.elf", ZERO_BITS,
         "write: PDRUNCFG written as 0x000025f0, not in its documented form (value & 0x25FF) | 0xC800", PDRUNCFG},
        // The same read-modify-write passes where the reserved bits read as
        // at reset: only the other model exposes it.
        {"clock_fault1.elf", RESET_BITS, nullptr, 0},
        {"clock_fault2.elf", RESET_BITS,
         "write: MAINCLKSEL 3 latched: main clock switched to the system PLL before it locked", MAINCLKUEN},
        {"clock_fault3.elf", RESET_BITS,
         "write: the chip would read flash wrongly at this clock: 48 MHz with 2 flash clocks (FLASHCFG), 3 needed",
         MAINCLKUEN},
    };
    for (const auto& c : cases) {
        auto b = boot(fixtures + "/" + c.image, c.options, true);
        ASSERT_TRUE(b);
        const std::string fault = b->runPasses(2);
        if (!c.fault) {
            EXPECT_EQ(fault, "") << c.image;
            EXPECT_EQ(b->panel.pixel(0, 0), 0x1234) << c.image;
            continue;
        }
        const uint32_t pc = b->image->symbol("refused")->address;
        EXPECT_EQ(fault, std::string("firmware fault: ") + c.fault + " at PC " + hex(pc) + " (refused+0x0), address " +
                             hex(c.address))
            << c.image;
        EXPECT_EQ(b->panel.writes(), 0u) << c.image << ": nothing drawn";
    }
}

}  // namespace
