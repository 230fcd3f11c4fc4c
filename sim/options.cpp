#include "options.h"

#include <CLI/CLI.hpp>

#include "sim/decimal.h"

#include <limits>

namespace sim {
namespace {

template <class T>
CLI::Validator numberIn(T lo, T hi, const std::string& what) {
    return CLI::Validator(
        [lo, hi, what](std::string& s) -> std::string {
            T v;
            if (!decimal(s, lo, hi, v))
                return "'" + printable(s) + "' is not " + what;
            return {};
        },
        "", "");
}

template <class T>
T numberOf(const std::string& s) {
    T v{};
    decimal(s, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), v);
    return v;
}

const char* KEYS_TEXT =
    "\nWindow keys:\n"
    "  arrows          direction buttons (the pause menu)\n"
    "  X / Z           A / B\n"
    "  Esc, Enter      Reset: the engine's pause menu\n"
    "  Ctrl+R          Flash: restart the device\n"
    "  F12             PNG screenshot of the panel, to a timestamped file here\n"
    "  Ctrl+P          pause; Ctrl+N one pass while paused\n"
    "  Tab (held)      no frame limit\n"
    "  F11, Alt+Enter  fullscreen\n"
    "  Ctrl+V          start or stop recording, to a timestamped file here\n"
    "  Ctrl+Q          quit (or close the window)\n"
    "Game controller: A / B, Start = Reset (the menu), D-pad = direction buttons.\n"
    "\nExit status: 0 done, 1 the firmware faulted, 2 bad usage or input or an output failed (no output\n"
    "file then), 128 + N ended by signal N (SIGHUP 129, SIGINT 130, SIGTERM 143; no output file).\n";

// Options that make no sense together, or only in one mode: when `option` is
// given and `given` says the rest of the command line rules it out, `why` is
// the error line.
struct Conflict {
    const char* option;
    bool (*given)(const Options& o);
    const char* why;
};

bool native(const Options& o) { return o.firmware.empty(); }
bool firmware(const Options& o) { return !o.firmware.empty(); }
bool headless(const Options& o) { return o.headless; }
bool noItrace(const Options& o) { return o.itrace.empty(); }

// Every option that belongs to one mode is here (--stats means something in
// each: the emulated figures, or the native build's host time).
const Conflict CONFLICTS[] = {
    {"--clock-step", firmware,
     "--clock-step is for the native build; with --firmware the clock is the emulated cycle count"},
    {"--profile", native, "--profile counts the firmware's cycles: it needs --firmware"},
    {"--pass-budget", native, "--pass-budget bounds the firmware's passes in cycles: it needs --firmware"},
    {"--check-alignment", native, "--check-alignment checks the firmware's loads and stores: it needs --firmware"},
    {"--gdb", native, "--gdb debugs the firmware on the emulated chip: it needs --firmware"},
    {"--itrace", native, "--itrace traces the firmware's instructions: it needs --firmware"},
    {"--itrace-passes", noItrace, "--itrace-passes says which passes --itrace traces: it needs --itrace"},
    {"--scale", headless, "--scale sizes the window: there is none with --headless"},
    {"--fullscreen", headless, "--fullscreen is for the window: there is none with --headless"},
    {"--fps", headless, "--fps paces the window: with --headless passes run as fast as they can"},
};

// The groups --help lists the options in.
constexpr const char* RUN = "Running";
constexpr const char* OUTPUTS = "Outputs (FILE: a file, a device, a FIFO, or - for standard output)";
constexpr const char* NATIVE = "Native build only (refused with --firmware)";
constexpr const char* FIRMWARE = "Firmware only (refused without --firmware)";
constexpr const char* WINDOW = "Window only (refused with --headless)";

// "A-B" or "N": passes from 1, A <= B.
bool passRange(const std::string& s, uint64_t& first, uint64_t& last) {
    const size_t dash = s.find('-');
    const std::string a = s.substr(0, dash), b = dash == std::string::npos ? a : s.substr(dash + 1);
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    return decimal(a, uint64_t{1}, max, first) && decimal(b, uint64_t{1}, max, last) && first <= last;
}

}  // namespace

ParseOutcome parseOptions(int argc, const char* const* argv, Options& o, std::string& message) {
    CLI::App app{"globe-demo: the rotating Earth demo on an emulated 220 x 176 LCD panel", "globe-demo"};
    app.footer(KEYS_TEXT);
    app.get_formatter()->column_width(34);

    std::string frames, startFrame, clockStep, press, scale, fps, passBudget, itracePasses;
    app.add_flag("--headless", o.headless, "Run without a window, then write the outputs and exit (1 pass unless --frames)")
        ->group(RUN);
    app.add_option("--frames", frames, "Run N passes of the engine loop (with a window: then quit)")
        ->type_name("N")
        ->check(numberIn<uint64_t>(1, std::numeric_limits<uint64_t>::max(), "a pass count from 1"))
        ->group(RUN);
    app.add_option("--start-frame", startFrame, "Start the frame counter at F instead of 0")
        ->type_name("F")
        ->check(numberIn<int32_t>(INT32_MIN, INT32_MAX, "a signed 32-bit number"))
        ->group(RUN);
    app.add_option("--press", press, "Scripted buttons by pass, e.g. A@10,B@12-20,reset@30,flash@40")
        ->type_name("LIST")
        ->group(RUN);
    app.add_option("--clock-step", clockStep, "Deterministic clock: starts at 0, advances MS ms per pass")
        ->type_name("MS")
        ->check(numberIn<int64_t>(0, INT64_MAX, "a number of milliseconds from 0"))
        ->group(NATIVE);
    app.add_option("--dump", o.dump, "Write the panel memory at the end (220x176 RGB565 LE)")
        ->type_name("FILE")
        ->group(OUTPUTS);
    app.add_option("--screenshot", o.screenshot, "Write the panel at the end as an RGB888 PNG")
        ->type_name("FILE.png")
        ->group(OUTPUTS);
    app.add_option("--trace", o.trace, "Write every bus write of the last pass (the faulting one), one line each")
        ->type_name("FILE")
        ->group(OUTPUTS);
    app.add_option("--serial", o.serial, "Write the serial port's bytes here (default: standard error)")
        ->type_name("FILE")
        ->group(OUTPUTS);
    app.add_option("--record", o.record,
                   "Record the passes as .mp4, .webm, .gif or .apng (needs ffmpeg), to play at the rate they ran: "
                   "--fps, or 60 a second")
        ->type_name("FILE")
        ->group(OUTPUTS);
    app.add_option("--firmware", o.firmware, "Run this firmware image on the emulated CPU instead of the native build")
        ->type_name("ELF")
        ->group(RUN);
    app.add_flag("--stats", o.stats,
                 "A line per pass, then a summary: emulated cycles, bus writes, instructions, stack and heap "
                 "(--firmware); the host's time and bus writes (native)")
        ->group(RUN);
    app.add_option("--profile", o.profile, "Write a cycle profile of the firmware by function")
        ->type_name("FILE")
        ->group(FIRMWARE);
    app.add_option("--pass-budget", passBudget,
                   "Stop the firmware when a pass takes more cycles than this (default 96000000, 2 s at 48 MHz)")
        ->type_name("CYCLES")
        ->check(numberIn<uint64_t>(1, std::numeric_limits<uint64_t>::max(), "a cycle count from 1"))
        ->group(FIRMWARE);
    app.add_flag("--check-alignment", o.checkAlignment,
                 "Fault on the firmware's unaligned loads and stores, as the chip does (always on; kept for old scripts)")
        ->group(FIRMWARE);
    app.add_option("--scale", scale, "Window scale factor (default 3)")
        ->type_name("N")
        ->check(numberIn<int32_t>(1, 16, "a scale from 1 to 16"))
        ->group(WINDOW);
    app.add_flag("--fullscreen", o.fullscreen, "Open the window fullscreen")->group(WINDOW);
    app.add_option("--fps", fps, "Limit the window to N passes per second; 0 for no limit (default 60; --firmware: the device's own time)")
        ->type_name("N")
        ->check(numberIn<int32_t>(0, 1000, "a rate from 0 to 1000"))
        ->group(WINDOW);

    app.add_option("--gdb", o.gdb, "Serve GDB's remote protocol on [HOST:]PORT (127.0.0.1 unless a host is given), "
                               "the firmware halted at its reset vector")
        ->type_name("[HOST:]PORT")
        ->check(CLI::Validator(
            [](std::string& s) -> std::string {
                // The port, after the last ':' (the host is looked up when the run starts).
                const std::string port = s.substr(s.rfind(':') == std::string::npos ? 0 : s.rfind(':') + 1);
                uint32_t n;
                return decimal(port, uint32_t{0}, uint32_t{65535}, n) && port[0] != '-'
                           ? ""
                           : "'" + printable(s) + "' is not [HOST:]PORT with a port from 0 to 65535";
            },
            "", ""))
        ->group(FIRMWARE);
    app.add_option("--itrace", o.itrace, "Write every instruction of the last pass: cycle, PC, symbol, disassembly")
        ->type_name("FILE")
        ->group(FIRMWARE);
    app.add_option("--itrace-passes", itracePasses, "The passes --itrace writes (from 1), instead of the last")
        ->type_name("A-B")
        ->check(CLI::Validator(
            [](std::string& s) -> std::string {
                uint64_t a, b;
                return passRange(s, a, b) ? "" : "'" + printable(s) + "' is not a pass range A-B from 1";
            },
            "", ""))
        ->group(FIRMWARE);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        message = app.help();
        return ParseOutcome::ExitOk;
    } catch (const CLI::ParseError& e) {
        message = printable(e.what());
        return ParseOutcome::ExitError;
    }

    if (!frames.empty())
        o.frames = numberOf<uint64_t>(frames);
    if (!startFrame.empty())
        o.startFrame = numberOf<int32_t>(startFrame);
    if (!clockStep.empty())
        o.clockStepMs = numberOf<int64_t>(clockStep);
    if (!scale.empty())
        o.scale = numberOf<int32_t>(scale);
    if (!fps.empty()) {
        o.fps = numberOf<int32_t>(fps);
        o.fpsGiven = true;
    }
    if (!passBudget.empty())
        o.passBudget = numberOf<uint64_t>(passBudget);
    if (!itracePasses.empty())
        passRange(itracePasses, o.itraceFirst, o.itraceLast);
    if (app.count("--press")) {
        std::string error;
        auto script = PressScript::parse(press, error);
        if (!script) {
            message = "--press: " + error;
            return ParseOutcome::ExitError;
        }
        o.press = *script;
    }
    if (o.headless && o.frames == 0)
        o.frames = 1;
    for (const char* name : {"--dump", "--screenshot", "--trace", "--serial", "--record", "--profile", "--firmware",
                             "--itrace"}) {
        if (app.count(name) && app.get_option(name)->as<std::string>().empty()) {
            message = std::string(name) + ": the file name is empty";
            return ParseOutcome::ExitError;
        }
    }
    for (const Conflict& c : CONFLICTS) {
        if (app.count(c.option) && c.given(o)) {
            message = c.why;
            return ParseOutcome::ExitError;
        }
    }
    return ParseOutcome::Run;
}

}  // namespace sim
