// Firmware images that try to break the emulator (tests/fixtures/hostile.S),
// run through globe-demo: each run ends, with its one line and exit status.
#include <gtest/gtest.h>
#include <ctype.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fwemu/elf_image.h"
#include "tests/support/child_process.h"

namespace {

std::string fixture(const std::string& name) { return std::string(FWEMU_FIXTURES) + "/" + name; }

// `line` is a pattern: {fault} stands for the address of the image's
// hostile_fault symbol and the name the line gives it, {hex} for any 32-bit
// hex number (with the symbol after it, if the line names one); "" for no
// line.
struct Case {
    const char* image;
    std::vector<std::string> args;
    int status;
    const char* line;
};

const Case CASES[] = {
    {"wfi_spin", {"--pass-budget", "2000000"}, 1, "no pass ended within 2000000 cycles at PC {hex}"},
    {"wfi_spin", {}, 1, "no pass ended within 96000000 cycles at PC {hex}"},
    {"wfi_tick", {}, 0, ""},
    {"cdp2", {}, 1, "coprocessor instruction: HardFault at PC {fault}"},
    {"mcrr", {}, 1, "coprocessor instruction: HardFault at PC {fault}"},
    // Unaligned accesses fault always, as on the chip; --check-alignment is still accepted.
    {"gpio_unaligned", {}, 1, "unaligned 32-bit access: HardFault at PC {fault}, address 0xa0000001"},
    {"gpio_unaligned", {"--check-alignment"}, 1, "unaligned 32-bit access: HardFault at PC {fault}, address 0xa0000001"},
    {"ram_unaligned", {"--check-alignment"}, 1, "unaligned 32-bit access: HardFault at PC {fault}, address {hex}"},
    {"frame_below_ram", {}, 1,
     "stack overflow: the exception frame falls outside RAM: HardFault at PC {fault}, address 0xfffffff0"},
    {"frame_above_ram", {}, 1,
     "stack overflow: the exception frame falls outside RAM: HardFault at PC {fault}, address 0x40000000"},
    {"sdiv", {}, 1, "undefined instruction: HardFault at PC {fault}"},
    {"movw", {}, 1, "undefined instruction: HardFault at PC {fault}"},
    {"ldr_w", {}, 1, "undefined instruction: HardFault at PC {fault}"},
    {"cbz", {}, 1, "undefined instruction: HardFault at PC {fault}"},
    {"bx_even", {}, 1, "branch to ARM state: HardFault at PC {fault}"},
    {"pintsel", {"--press", "reset@3-4,flash@6,a@7"}, 0, ""},
    {"reset_at_boot", {}, 1, "no pass ended within 8 system resets at PC {hex}"},
};

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
        s.replace(at, from.size(), to);
    return s;
}

// `text` is `pattern` with each {hex} standing for "0x" and 8 hex digits.
bool matches(const std::string& text, const std::string& pattern) {
    const std::string HEX = "{hex}";
    size_t t = 0, p = 0;
    for (;;) {
        const size_t next = pattern.find(HEX, p);
        const size_t literal = (next == std::string::npos ? pattern.size() : next) - p;
        if (text.compare(t, literal, pattern, p, literal) != 0)
            return false;
        t += literal;
        if (next == std::string::npos)
            return t == text.size();
        if (text.compare(t, 2, "0x") != 0 || text.size() < t + 10)
            return false;
        for (size_t i = t + 2; i < t + 10; ++i)
            if (!isxdigit(static_cast<unsigned char>(text[i])) || isupper(static_cast<unsigned char>(text[i])))
                return false;
        t += 10;
        if (text.compare(t, 2, " (") == 0) {
            // The symbol's name, which may hold parentheses itself.
            int depth = 0;
            size_t u = t + 1;
            for (; u < text.size(); ++u) {
                depth += text[u] == '(' ? 1 : text[u] == ')' ? -1 : 0;
                if (depth == 0)
                    break;
            }
            if (u < text.size())
                t = u + 1;
        }
        p = next + HEX.size();
    }
}

TEST(FwemuHostileImages, EveryRunEndsWithItsLineAndStatus) {
    for (const Case& c : CASES) {
        const std::string image = fixture(std::string("hostile_") + c.image + ".elf");
        if (access(image.c_str(), R_OK) != 0)
            GTEST_SKIP() << image << " was not built (no ARM cross compiler)";
        std::string what = c.image;
        for (const auto& a : c.args)
            what += " " + a;
        std::string pattern;
        if (*c.line) {
            std::string error;
            const auto elf = fwemu::ElfImage::load(image, error);
            ASSERT_TRUE(elf) << error;
            pattern = std::string("globe-demo: firmware fault: ") + c.line + "\n";
            if (const fwemu::Symbol* s = elf->symbol("hostile_fault")) {
                char pc[16];
                snprintf(pc, sizeof pc, "0x%08x", s->address);
                pattern = replaceAll(pattern, "{fault}", std::string(pc) + " (hostile_fault+0x0)");
            }
        }
        const std::string dump = ::testing::TempDir() + "hostile.dump";
        // Generous: a bound so that a run that never ends fails, not a speed check.
        std::vector<std::string> args = {"60", GLOBE_DEMO_PATH, "--headless", "--firmware", image, "--frames", "8",
                                         "--dump", dump};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProgramResult r = runProgram("/usr/bin/timeout", args);
        ASSERT_NE(r.status, 124) << what << ": the run did not end within 60 s";
        EXPECT_EQ(r.status, c.status) << what << ": " << r.err;
        EXPECT_TRUE(matches(r.err, pattern)) << what << ": '" << r.err << "', not '" << pattern << "'";
        unlink(dump.c_str());
    }
}

}  // namespace
