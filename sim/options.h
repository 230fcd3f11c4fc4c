// The runner's command line, shared by the headless runs and the window.
//
// Every option is one row of the table in options.cpp: its name, the mode it
// belongs to, its kind, its help line and where its value goes. The CLI11
// calls, the --help groups, the refusals outside an option's mode, the
// check for empty file names and the list of outputs all come from the
// table. The machines' settings are kept in their own configurations, which
// the table writes into and the runner hands over as they are.
//
// A setting the browser page takes too is a row of frontend/settings.h,
// which the table takes in by its name (shared() in options.cpp).
//
// Adding an option to the firmware emulator takes three edits: the field in
// fwemu::EmulatorConfig (fwemu/emulator.h), a row in the table that stores the
// value in `firmware.emulation`, and its line in the README's option table.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "machines/firmware_machine.h"
#include "machines/native_machine.h"
#include "frontend/press_script.h"
#include "frontend/settings.h"
#include "sim/run_outputs.h"

namespace sim {

class SemihostingConsole;
struct Scenario;

struct Options {
    bool headless = false;
    uint64_t frames = 0;  // 0: not given (the window then runs until closed)
    frontend::PressScript press;
    bool stats = false;
    int scale = 0;  // 0: not given (3 with a window, 1 headless, once parsed)
    bool fullscreen = false;
    int fps = 60;
    bool rewind = true;     // the window keeps a history for Backspace
    bool fpsGiven = false;  // --fps was given (else firmware runs keep the device's own time)
    std::string gdb;        // [HOST:]PORT
    // The outputs, by the options that name them (empty: not asked for).
    std::string dump, screenshot, trace, serial, record, profile, itrace, coverage, saveState, recordInput,
        semihostingOut, vcd;
    // --semihosting: the host's side the run writes through (made by main).
    bool semihosting = false;
    SemihostingConsole* semihostingConsole = nullptr;
    bool profileFormatGiven = false, profilePassesGiven = false;
    // A state to start from (--load-state), and the file --press @FILE read.
    std::string loadState, pressFile;
    // --scenario: its file and what it says; --junit: the report on it.
    std::string scenarioFile, junit;
    std::shared_ptr<const Scenario> scenario;
    // The pass count a --press @FILE ends with (its last line "frames N", as
    // --record-input writes it), taken when --frames is not given; 0: none.
    uint64_t pressFrames = 0;
    // What the machines are made with: the firmware's image (empty: the
    // native build) and the emulator's settings, or the native build's.
    machines::FirmwareConfig firmware;
    machines::NativeConfig native;
    // The settings the page takes too (frontend/settings.h), as given; the
    // parse hands them to the fields above.
    frontend::Settings settings;

    bool runsFirmware() const { return !firmware.image.empty(); }
};

enum class ParseOutcome { Run, ExitOk, ExitError };

// Fills `options`; on --help or an error, `message` holds what to print
// (the help text on standard output, or one error line for standard error).
ParseOutcome parseOptions(int argc, const char* const* argv, Options& options, std::string& message);

// Every output option with the path it names, in the table's order (empty
// paths for those not given).
std::vector<OutputRequest> outputsOf(const Options& options);

// The files the run reads, which no output may name (those given).
std::vector<std::string> inputsOf(const Options& options);

}  // namespace sim
