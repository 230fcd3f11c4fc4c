// --on-fault through globe-demo: a fault stops the run with its line (stop,
// the default), or the firmware's HardFault handler takes it as the chip
// does (handler): tests/fixtures/on_fault.S's handler reports through the
// USART and returns to a safe place, its lockup variant faults in the
// handler itself. Faults of the model stop the run either way.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fwemu/elf_image.h"
#include "tests/support/child_process.h"

namespace {

std::string fixture(const std::string& name) { return std::string(FWEMU_FIXTURES) + "/" + name; }

std::string hexAddress(const std::string& image, const char* symbol) {
    std::string error;
    const auto elf = fwemu::ElfImage::load(image, error);
    EXPECT_TRUE(elf) << error;
    const fwemu::Symbol* s = elf ? elf->symbol(symbol) : nullptr;
    EXPECT_TRUE(s) << symbol;
    char buf[16];
    snprintf(buf, sizeof buf, "0x%08x", s ? s->address : 0);
    return buf;
}

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Case {
    const char* image;
    std::vector<std::string> args;
    int status;
    // The line on standard error ({pc} the address of `symbol`), and what
    // the firmware sent through the USART.
    const char* line;
    const char* symbol;
    const char* serial;
};

const Case CASES[] = {
    {"on_fault", {}, 1, "firmware fault: undefined instruction: HardFault at PC {pc} (Game::pass()+0x10)",
     "on_fault_here", ""},
    {"on_fault", {"--on-fault", "stop"}, 1,
     "firmware fault: undefined instruction: HardFault at PC {pc} (Game::pass()+0x10)", "on_fault_here", ""},
    {"on_fault", {"--on-fault", "handler"}, 0, "", nullptr, "HardFault\nHardFault\nHardFault\n"},
    {"on_fault_lockup", {"--on-fault", "handler"}, 1, "core locked up at PC {pc} (hard_fault+0x0)", "on_fault_lockup",
     ""},
    // A register the model does not have is the model's limit, not a fault
    // the chip takes: the run stops.
    {"faults", {"--on-fault", "handler", "--press", "b@1"}, 1,
     "firmware fault: read: no model for this peripheral register at PC {pc} (fault_unmodelled_read+0x0), "
     "address 0x400483f4",
     "fault_unmodelled_read", ""},
};

TEST(FwemuOnFault, TheRunStopsOrTheHandlerRuns) {
    for (const Case& c : CASES) {
        const std::string image = fixture(std::string(c.image) + ".elf");
        if (access(image.c_str(), R_OK) != 0)
            GTEST_SKIP() << image << " was not built (no ARM cross compiler)";
        std::string what = c.image;
        for (const auto& a : c.args)
            what += " " + a;
        const std::string serial = ::testing::TempDir() + "on_fault.serial";
        std::vector<std::string> args = {"60", GLOBE_DEMO_PATH, "--headless", "--firmware", image, "--frames", "3",
                                         "--serial", serial};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProgramResult r = runProgram("/usr/bin/timeout", args);
        ASSERT_NE(r.status, 124) << what << ": the run did not end within 60 s";
        EXPECT_EQ(r.status, c.status) << what << ": " << r.err;
        std::string line = c.line;
        if (!line.empty()) {
            line = "globe-demo: " + line + "\n";
            if (c.symbol)
                line.replace(line.find("{pc}"), 4, hexAddress(image, c.symbol));
        }
        EXPECT_EQ(r.err, line) << what;
        EXPECT_EQ(contents(serial), c.serial) << what;
        unlink(serial.c_str());
    }
}

}  // namespace
