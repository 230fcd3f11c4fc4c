// Scenario checks: a TOML file of steps by pass (buttons pressed, released,
// passes waited) and expectations about the run (the serial port's text, the
// panel against a picture, the cycles of the passes, no fault, the
// firmware's own exit), checked as the headless run goes and reported as a
// JUnit XML file (--junit).
//
//   name = "the demo"            # the report's suite name (default: the file's)
//   passes = 126                 # how many passes run, from 1
//
//   [[step]]                     # in order; each at the pass the steps reached
//   wait = 10                    # 10 passes on (or pass = N: at pass N)
//   press = "A"                  # held from here on (or a list of buttons)
//   [[step]]
//   wait = 5
//   release = "A"                # no longer held from here on
//
//   [[expect]]                   # one kind key each, and an optional name
//   serial = "chip-probe: .*"    # a PCRE2 pattern (multi-line: ^ and $ at line ends)
//   by = 2                       # matched by the end of pass 2 (default: by the run's end)
//   [[expect]]
//   panel = "frame0.png"         # a 220x176 PNG, relative to the scenario's folder
//   at = 1                       # after pass 1
//   region = [0, 0, 220, 169]    # x, y, width, height (default: the whole panel)
//   tolerance = 0                # per channel, 0-255 (default 0: equal)
//   [[expect]]
//   cycles = 740000              # no pass over this many cycles (firmware only)
//   passes = "2-126"             # of these passes (default: all)
//   [[expect]]
//   no_fault = true
//   [[expect]]
//   exit = 0                     # the firmware's own exit status
//   [[expect]]
//   semihosting = "PASS"         # the firmware's semihosting output, as serial
//
// The firmware's exit and semihosting output come from the machine
// (Machine::firmwareExit(), Machine::semihostingOutput()); a machine that has
// neither fails those expectations with a line saying so.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "frontend/press_script.h"
#include "machines/machine.h"

namespace sim {

class RunOutputs;

struct Expectation {
    enum class Kind { Serial, Semihosting, Panel, Cycles, NoFault, Exit };
    Kind kind = Kind::NoFault;
    std::string name;  // the test case's name
    int line = 0;      // where it is in the scenario file
    // Serial, Semihosting: the pattern, matched by the end of pass `by` (0:
    // by the run's end).
    std::string pattern;
    uint64_t by = 0;
    // Panel: the picture's RGB888 pixels (read when the scenario is), its
    // path as written and as found, the pass, the region, the tolerance.
    std::string picture, picturePath;
    std::vector<uint8_t> reference;
    uint64_t at = 0;
    int x = 0, y = 0, width = 0, height = 0;
    int tolerance = 0;
    // Cycles: the bound, over passes first to last (from 1).
    uint64_t maxCycles = 0, first = 1, last = UINT64_MAX;
    // Exit: the status.
    int64_t status = 0;
};

struct Scenario {
    std::string path;  // the file, as given
    std::string name;
    uint64_t passes = 0;
    frontend::PressScript press;  // the steps' buttons, by pass from 0 as --press counts
    std::vector<Expectation> expect;

    bool needsCycles() const;
};

// Reads and checks the whole file (and the pictures it names); false with
// one line "FILE:LINE: what is wrong" when anything in it is not right.
bool loadScenario(const std::string& path, Scenario& out, std::string& error);

// Checks a run against a scenario: told of every pass as it ends, then of
// the run's end, it holds each expectation's outcome.
class ScenarioCheck {
public:
    ScenarioCheck(const Scenario& scenario, machines::Machine& machine);
    ~ScenarioCheck();
    ScenarioCheck(const ScenarioCheck&) = delete;
    ScenarioCheck& operator=(const ScenarioCheck&) = delete;

    // Pass `pass` (from 1) has ended; `fault` is its fault line when the
    // machine stopped in it (empty otherwise).
    void passEnded(uint64_t pass, const std::string& fault);

    // The run is over: every expectation is decided. `report` is the JUnit
    // file's path (empty: none; "-": standard output), beside which the
    // pictures of a panel mismatch are named.
    void finish(const std::string& report);

    // The report and the pictures of the mismatches, handed to the run's
    // outputs (so that all of them, or none, are written); false with one
    // line.
    bool deliver(RunOutputs& outputs, std::string& error) const;

    bool passed() const;
    // The JUnit XML text (after finish()).
    std::string junit() const;
    // One line per failed expectation, for standard error.
    std::vector<std::string> failureLines() const;

private:
    struct State;
    const Scenario& s_;
    machines::Machine& machine_;
    std::unique_ptr<State> st_;
};

}  // namespace sim
