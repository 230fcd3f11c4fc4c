// The emulator's profile written out for the tools people open: a text
// table (exclusive and inclusive costs, calls), valgrind's callgrind format
// (KCachegrind, callgrind_annotate), collapsed stacks (flame graphs), Chrome's
// trace events (a time line of the passes) and an lcov tracefile of the
// source lines run (genhtml).
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "fwemu/elf_image.h"
#include "fwemu/emulator.h"
#include "machines/firmware_machine.h"
#include "machines/source_lines.h"

namespace machines {

// What a report is made from.
struct ProfileSource {
    const fwemu::ElfImage& image;
    const fwemu::Profile& profile;
    const SourceLines& lines;
    std::string imagePath;
    // The passes the costs counted in: firstPass to lastPass of those run,
    // `passes` of them; `startupLeftOut` when pass 1 was left out by default.
    uint64_t firstPass = 0, lastPass = 0, passes = 0;
    bool startupLeftOut = false;
};

// The name of a profile's function: demangled, or the exception's or
// "(outside any function symbol)".
std::string profileFunctionName(const ProfileSource& source, uint32_t function);

// By the profile's function number: exclusive and inclusive costs (a
// recursion's inner calls counted once, in the outermost) and calls.
struct ProfileTotals {
    std::vector<fwemu::Profile::Costs> exclusive, inclusive;
    std::vector<uint64_t> calls;
};
ProfileTotals profileTotals(const fwemu::Profile& profile);

std::string profileText(const ProfileSource& source);
std::string profileCallgrind(const ProfileSource& source);
std::string profileCollapsed(const ProfileSource& source);
std::string coverageLcov(const ProfileSource& source);

// Chrome's trace-event JSON, written pass by pass as the run goes: a span
// for the pass, for each frame of the call stack within it (functions and
// exceptions) and a counter track of the bus writes. Times are in
// microseconds at 48 MHz; every event's args carry its cycles exactly.
class TraceWriter {
public:
    explicit TraceWriter(FILE* out) : out_(out) {}
    void begin();
    void pass(const ProfileSource& source, uint64_t number, uint64_t start, uint64_t end,
              const std::vector<fwemu::Profile::Span>& spans, const std::vector<fwemu::Profile::Sample>& samples);
    void end();

private:
    void event(const std::string& json);
    FILE* out_;
    bool first_ = true;
    std::vector<std::string> names_;  // JSON-quoted function names, made once
};

}  // namespace machines
