/*
 * Turns the command line into one Options value for the run, or into a help text or an error line.
 * A single table describes each option: its help, its check, where its value goes and in which
 * mode it makes sense; the settings shared with the page get their rows from the settings' own
 * table. CLI11 splits the arguments and runs the checks, and only then are the values stored, in
 * table order. After that the defaults that hang on other options are filled in, and conflicts and
 * options outside their mode are refused. The same table later yields the list of output files, so
 * a new option is mostly a new row.
 */
#include "sim/options.h"

#include <CLI/CLI.hpp>

#include <functional>
#include <limits>

#include "frontend/decimal.h"
#include "frontend/rewind_history.h"
#include "frontend/settings.h"
#include "sim/input_file.h"
#include "sim/input_map.h"
#include "sim/scenario.h"

namespace sim {
namespace {

// A value's check: empty when it is good, else the reason (CLI11 puts the
// option's name before it).
using Check = std::function<std::string(const std::string&)>;

// Makes a check for a whole number from lo to hi, where `what` ends the error line: with 1, 16 and
// "a scale from 1 to 16", the text 17 gives "'17' is not a scale from 1 to 16".
template <class T>
Check numberIn(T lo, T hi, const std::string& what) {
    // The bounds and the text are captured by value, because the check lives on in the option
    // table long after this call has returned. The number read is dropped here; the row's store
    // reads it again.
    return [lo, hi, what](const std::string& s) -> std::string {
        T v;
        if (!frontend::decimal(s, lo, hi, v))
            return "'" + frontend::printable(s) + "' is not " + what;
        return {};
    };
}

// Reads a number its row's check has already passed, so it takes the whole range of T and ignores
// whether the read worked. Use it only in the store of a row whose check is a numberIn of the same
// T.
template <class T>
T numberOf(const std::string& s) {
    T v{};
    frontend::decimal(s, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), v);
    return v;
}

// --help's footer: the window's keys (from their table), the controller's
// buttons and the exit status.
std::string keysText() {
    // The controller's line is joined straight on to the keys' text, so keysHelp() has to end with
    // a line end for the layout to hold.
    return "\nWindow keys:\n" + keysHelp() +
           "Game controller: A / B, Start = Reset (the menu), D-pad = direction buttons.\n"
           "\nExit status: 0 done, 1 the firmware faulted (or a --scenario expectation failed), 2 bad usage or input or\n"
           "an output failed (no output file then), 128 + N ended by signal N (SIGHUP 129, SIGINT 130, SIGTERM 143; no\n"
           "output file).\n";
}

// The mode an option belongs to; given outside it, the option is refused
// with its row's line. (--stats means something in each mode: the emulated
// figures, or the native build's host time.)
enum class Mode {
    Any,
    Native,    // refused with --firmware
    Firmware,  // refused without --firmware
    Window,    // refused with --headless
    // This and the two modes below hang on another option's file name rather than on the machine;
    // refused() tests that name for being empty.
    Itrace,    // refused without --itrace
    Profile,   // refused without --profile
    Vcd,       // refused without --vcd
};

// parseOptions() registers a Flag without a value and refuses an empty name for Input and Output,
// and outputsOf() gathers the Output rows. Number and Text are handled alike.
enum class Kind {
    Flag,    // no value
    Number,  // a value the row's check reads
    Text,    // a value the row's store reads
    Input,   // a file the run reads
    Output,  // a file the run writes (see RunOutputs)
};

// The groups --help lists the options in.
constexpr const char* RUN = "Running";
constexpr const char* OUTPUTS = "Outputs (FILE: a file, a device, a FIFO, or - for standard output)";
constexpr const char* NATIVE = "Native build only (refused with --firmware)";
constexpr const char* FIRMWARE = "Firmware only (refused without --firmware)";
constexpr const char* WINDOW = "Window only (refused with --headless)";

// One option. The check runs while CLI11 parses; once the whole command line is accepted, keep,
// store and parse run in that order, each only if set. The strings are bare pointers, so they must
// live as long as the table.
struct OptionRow {
    const char* name;
    Mode mode;
    Kind kind;
    const char* typeName;  // the value's name in --help (nullptr for a flag)
    const char* help;
    Check check;  // the value's check (nullptr: any value)
    // Where the value goes: the string it is kept in, and what else it sets.
    std::string Options::*keep = nullptr;
    // For a flag the string passed in is empty, as no value is bound to it.
    std::function<void(Options&, const std::string&)> store = nullptr;
    // Left null, the option is let through in each mode, whatever its mode field says, so a row
    // with a mode other than Any needs this line too.
    const char* refusal = nullptr;  // the error line outside its mode
    // A value read only once the check has passed, which may still be bad:
    // false with the error line.
    bool (*parse)(Options&, const std::string&, std::string& error) = nullptr;
};

// The mode decides before the kind: --profile writes a file but is listed with the firmware's
// options, while --dump, which has Mode::Any, is listed with the outputs. Options that hang on
// --itrace, --profile or --vcd go with the firmware's, since those three need --firmware
// themselves.
const char* groupOf(const OptionRow& r) {
    switch (r.mode) {
    case Mode::Native:
        return NATIVE;
    case Mode::Firmware:
    case Mode::Itrace:
    case Mode::Profile:
    case Mode::Vcd:
        return FIRMWARE;
    case Mode::Window:
        return WINDOW;
    case Mode::Any:
        break;
    }
    return r.kind == Kind::Output ? OUTPUTS : RUN;
}

// Reads the finished options, not the command line, so it gives the right answer only after every
// row's value has been stored, whatever order the options were typed in.
bool refused(Mode mode, const Options& o) {
    switch (mode) {
    case Mode::Any:
        return false;
    case Mode::Native:
        return o.runsFirmware();
    case Mode::Firmware:
        return !o.runsFirmware();
    case Mode::Window:
        return o.headless;
    case Mode::Itrace:
        return o.itrace.empty();
    case Mode::Profile:
        return o.profile.empty();
    case Mode::Vcd:
        return o.vcd.empty();
    }
    // Reached by no listed mode; it gives the function a value on every path.
    return false;
}

// "A-B" or "N": passes from 1, A <= B.
bool passRange(const std::string& s, uint64_t& first, uint64_t& last) {
    // Without a dash both ends are the same text, so "7" gives 7 to 7; "2-5" gives 2 to 5, and
    // "5-2" fails the last test. first and last may have been written even when the result is
    // false, so the checks pass throwaway variables.
    const size_t dash = s.find('-');
    const std::string a = s.substr(0, dash), b = dash == std::string::npos ? a : s.substr(dash + 1);
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    return frontend::decimal(a, uint64_t{1}, max, first) && frontend::decimal(b, uint64_t{1}, max, last) && first <= last;
}

// --press @FILE: the script in a file, whitespace (line ends among it)
// ignored; an empty file presses nothing. A last line "frames N" (as
// --record-input ends its file) is the run's pass count, unless --frames
// gives one.
bool pressFromFile(Options& o, const std::string& path, std::string& error) {
    // The file is taken apart from its end: first the optional pass count on the last line that
    // isn't blank, then what is left as the list of presses.
    std::vector<uint8_t> bytes;
    std::string why;
    if (!readInputFile(path, 1u << 24, bytes, why)) {
        error = "--press @" + path + ": " + why;
        return false;
    }
    std::string all(bytes.begin(), bytes.end());
    // The last character that isn't whitespace, so blank lines after "frames N" don't hide it. It
    // is npos for an empty or blank file, which then skips the search for a count.
    size_t end = all.find_last_not_of(" \t\r\n");
    const size_t start = end == std::string::npos ? 0 : all.find_last_of("\n", end) + 1;  // npos + 1 is 0
    // 0 stands for no count in the file; parseOptions() then falls back to its own default.
    o.pressFrames = 0;
    // Only the first six characters are compared, so a last line that begins with "frames" is
    // taken as a count or refused, and is not read as a press.
    if (end != std::string::npos && all.compare(start, 6, "frames") == 0) {
        // What follows the word, up to the last character that isn't whitespace. For a file
        // holding just "frames 120", start is 0 and end is 9, so the length is 9 + 1 - 0 - 6 = 4
        // and count is " 120".
        const std::string count = all.substr(start + 6, end + 1 - start - 6);
        const size_t digits = count.find_first_not_of(" \t");
        uint64_t n = 0;
        // digits is 0 when nothing separates the word from what follows, as in "frames120", and
        // npos when nothing follows it. Both are refused, as is a count of 0.
        if (digits == 0 || digits == std::string::npos ||
            !frontend::decimal(count.substr(digits), uint64_t{1}, std::numeric_limits<uint64_t>::max(), n)) {
            error = "--press @" + path + ": '" + all.substr(start, end + 1 - start) +
                    "': the last line's pass count is not a number from 1";
            return false;
        }
        o.pressFrames = n;
        // Takes the count's line and the blanks after it away, so that only presses reach the
        // parser. When that was the sole line, the script ends up empty but the count is kept.
        all.erase(start);
    }
    // Whitespace is dropped everywhere, not only at line ends, so a list may be broken over lines
    // at any point, even inside an entry.
    std::string text;
    for (char c : all)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            text += c;
    // Kept for inputsOf(), and set before the empty case returns, so that a file with no presses
    // still counts as one the run reads.
    o.pressFile = path;
    if (text.empty()) {
        o.settings.press = frontend::PressScript{};
        return true;
    }
    auto script = frontend::PressScript::parse(text, error);
    if (!script) {
        // The parser writes its reason into error; the option and the file name are put before it
        // here, because CLI11 adds a name only to what a check reports.
        error = "--press @" + path + ": " + error;
        return false;
    }
    o.settings.press = *script;
    return true;
}

// The port, after the last ':' (the host is looked up when the run starts).
std::string checkGdbAddress(const std::string& s) {
    // With no colon the whole text is the port, so "3333" and "localhost:3333" both give "3333".
    // Searching from the right keeps colons inside the host out of the port.
    const std::string port = s.substr(s.rfind(':') == std::string::npos ? 0 : s.rfind(':') + 1);
    uint32_t n;
    // The minus sign is tested by itself, so "-0" is refused whatever the number reader makes of
    // it. The test comes after the read, and port 0 is accepted.
    return frontend::decimal(port, uint32_t{0}, uint32_t{65535}, n) && port[0] != '-'
               ? ""
               : "'" + frontend::printable(s) + "' is not [HOST:]PORT with a port from 0 to 65535";
}

constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();

// Used twice for --profile-format, as its check and as its store. The match is exact, case
// included, and out is left untouched when no name fits.
bool profileFormat(const std::string& s, machines::ProfileFormat& out) {
    static const std::pair<const char*, machines::ProfileFormat> NAMES[] = {
        {"text", machines::ProfileFormat::Text},
        {"callgrind", machines::ProfileFormat::Callgrind},
        {"collapsed", machines::ProfileFormat::Collapsed},
        {"trace", machines::ProfileFormat::Trace}};
    for (const auto& [name, format] : NAMES)
        if (s == name) {
            out = format;
            return true;
        }
    return false;
}

// The format a profile's file name asks for: callgrind.out.*, *.folded,
// *.json, else text.
machines::ProfileFormat formatOfName(const std::string& path) {
    // Only the part after the last slash counts, so a directory named callgrind.out does not
    // decide the format.
    const std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    auto endsWith = [&](const char* tail) {
        const std::string t = tail;
        // The name must be longer than the ending: "run.json" matches ".json", but a file called
        // just ".json" does not and is written as text.
        return base.size() > t.size() && base.compare(base.size() - t.size(), t.size(), t) == 0;
    };
    // rfind from position 0 tests for a prefix. It comes before the endings, so
    // "callgrind.out.json" is Callgrind and not Trace.
    if (base.rfind("callgrind.out", 0) == 0)
        return machines::ProfileFormat::Callgrind;
    if (endsWith(".folded"))
        return machines::ProfileFormat::Collapsed;
    if (endsWith(".json"))
        return machines::ProfileFormat::Trace;
    return machines::ProfileFormat::Text;
}

// The row of a setting the page takes too (frontend/settings.h): its name
// with "--", its help, its check and where its value goes (Options::settings)
// are the shared row's. `parse` stands in for the value's check and store.
OptionRow shared(const char* name, Kind kind = Kind::Number,
                 bool (*parse)(Options&, const std::string&, std::string&) = nullptr) {
    // The result is used without a test, so name must be one of the settings' names, written
    // without the dashes.
    const frontend::SettingRow* row = frontend::findSetting(name);
    // The rows hold bare pointers to their names, so the joined strings are built once and kept
    // for the whole run. The vector is never changed afterwards, which keeps each c_str() valid;
    // the refusals below are kept in the same way.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> all;
        for (const frontend::SettingRow& r : frontend::settingRows())
            all.push_back(std::string("--") + r.name);
        return all;
    }();
    static const std::vector<std::string> refusals = [] {
        std::vector<std::string> all;
        for (const frontend::SettingRow& r : frontend::settingRows())
            all.push_back(frontend::refusalOf(r, std::string("--") + r.name, "--firmware"));
        return all;
    }();
    // The row's place in the settings' table, which is also its place in names and refusals, as
    // both are filled in that table's order. This needs findSetting() to return a pointer into
    // that same table.
    const size_t i = static_cast<size_t>(row - frontend::settingRows().data());
    OptionRow r{names[i].c_str(),
                row->mode == frontend::SettingRow::Mode::Native     ? Mode::Native
                : row->mode == frontend::SettingRow::Mode::Firmware ? Mode::Firmware
                                                          : Mode::Any,
                kind, row->typeName, row->help, nullptr};
    // With its own parse a row gets neither check nor store, so the parse function must report a
    // bad value itself, with the option's name in the error.
    if (parse) {
        r.parse = parse;
    } else {
        r.check = [row](const std::string& s) {
            // Setting the value is the only way to test it, so it is tried on a throwaway
            // Settings. The run's options stay as they are until the whole command line has been
            // accepted.
            frontend::Settings scratch;
            return row->set(scratch, s);
        };
        // The same call on the real settings; its error text is dropped, since the check has
        // already passed this value.
        r.store = [row](Options& o, const std::string& v) { row->set(o.settings, v); };
    }
    if (row->refusal)
        r.refusal = refusals[i].c_str();
    return r;
}

// The shared pass budget's bound is the emulator's.
static_assert(frontend::MAX_PASS_BUDGET == fwemu::MAX_PASS_BUDGET, "the settings' bound on the pass budget is the emulator's");

// Every option, in the order --help lists them.
const std::vector<OptionRow>& optionTable() {
    // Built on the first call and kept, so references to its rows stay valid. Fields a row doesn't
    // need are nullptr up to the last one it sets. Every Output row must set keep, because
    // outputsOf() reads the path through it without a test.
    static const std::vector<OptionRow> rows = {
        {"--headless", Mode::Any, Kind::Flag, nullptr,
         "Run without a window, then write the outputs and exit (1 pass unless --frames)", nullptr, nullptr,
         [](Options& o, const std::string&) { o.headless = true; }},
        shared("frames"),
        shared("start-frame"),
        // --press @FILE reads the list from a file; a list itself is the
        // shared setting's.
        shared("press", Kind::Text,
               [](Options& o, const std::string& v, std::string& error) {
                   // A leading @ means a file: "@keys.txt" opens keys.txt, and anything else, the
                   // empty string included, is read as the list itself.
                   if (!v.empty() && v[0] == '@')
                       return pressFromFile(o, v.substr(1), error);
                   error = frontend::findSetting("press")->set(o.settings, v);
                   if (!error.empty()) {
                       // This runs after CLI11's parsing, so the option's name has to be put
                       // before the reason here.
                       error = "--press: " + error;
                       return false;
                   }
                   return true;
               }),
        {"--scenario", Mode::Any, Kind::Input, "FILE.toml",
         "Run the steps of a scenario file (buttons by pass) and check its expectations (serial text, panel "
         "pictures, cycles, no fault); exit 1 when one fails (needs --headless; sets the passes and buttons)",
         nullptr, &Options::scenarioFile, nullptr, nullptr,
         [](Options& o, const std::string& v, std::string& error) {
             // Loaded into an object of its own and handed over only on success, so o.scenario is
             // set exactly when a scenario was read; parseOptions() tests it to choose the
             // scenario's passes and buttons.
             auto scenario = std::make_shared<Scenario>();
             if (!loadScenario(v, *scenario, error))
                 return false;
             o.scenario = std::move(scenario);
             return true;
         }},
        shared("clock-step"),
        {"--dump", Mode::Any, Kind::Output, "FILE", "Write the panel memory at the end (220x176 RGB565 LE)", nullptr,
         &Options::dump},
        {"--screenshot", Mode::Any, Kind::Output, "FILE.png",
         "Write the panel at the end as an RGB888 PNG, --scale times its size", nullptr,
         &Options::screenshot},
        {"--trace", Mode::Any, Kind::Output, "FILE",
         "Write every bus write of the last pass (the faulting one), one line each", nullptr, &Options::trace},
        {"--serial", Mode::Any, Kind::Output, "FILE", "Write the serial port's bytes here (default: standard error)",
         nullptr, &Options::serial},
        {"--record", Mode::Any, Kind::Output, "FILE",
         "Record the passes (needs ffmpeg), each frame as long as its pass was shown (headless: the device's "
         "time, --clock-step or 1/60 s): .mp4 H.264 4:4:4, .webm VP9 lossless, .gif, .apng lossless",
         nullptr, &Options::record},
        {"--junit", Mode::Any, Kind::Output, "FILE.xml",
         "Write --scenario's outcome as a JUnit XML report, one test case per expectation (a panel mismatch's "
         "actual and difference pictures beside it: FILE-N-actual.png, FILE-N-diff.png)",
         nullptr, &Options::junit},
        {"--save-state", Mode::Any, Kind::Output, "FILE",
         "Write the machine's whole state at the end (the window's: at exit), for --load-state", nullptr,
         &Options::saveState},
        {"--record-input", Mode::Any, Kind::Output, "FILE",
         "Write every pass's buttons (keys and --press) as a --press list and the pass count (a last line "
         "\"frames N\"), for --press @FILE", nullptr,
         &Options::recordInput},
        {"--load-state", Mode::Any, Kind::Input, "FILE",
         "Start from a state --save-state wrote (then --frames N more passes; pass numbers go on from it)", nullptr,
         &Options::loadState},
        {"--firmware", Mode::Any, Kind::Input, "IMAGE",
         "Run this firmware image (an ELF file, or a raw flash image such as a .bin) on the emulated CPU instead "
         "of the native build",
         nullptr, nullptr, [](Options& o, const std::string& v) { o.firmware.image = v; }},
        {"--pass-symbol", Mode::Firmware, Kind::Text, "NAME",
         "The function whose entries mark the passes (default: the demo's Game::pass when the image has it); "
         "none: passes are slices of device time (--slice-ms)",
         [](const std::string& s) -> std::string {
             return s.empty() ? "the function's name is empty (none: slices of device time)" : "";
         },
         nullptr, [](Options& o, const std::string& v) { o.firmware.passes.symbol = v; },
         "--pass-symbol says what marks the firmware's passes: it needs --firmware"},
        {"--slice-ms", Mode::Firmware, Kind::Text, "MS",
         "Where no function marks the passes, a pass is this much device time, in whole cycles (default "
         "1000/60, 800000 cycles at 48 MHz)",
         [](const std::string& s) -> std::string {
             // The cycles worked out here are dropped; the call is made for its error text, and
             // the store works them out again into the options.
             uint64_t cycles;
             return machines::sliceCyclesOf(frontend::printable(s), cycles);
         },
         nullptr,
         [](Options& o, const std::string& v) { machines::sliceCyclesOf(v, o.firmware.passes.sliceCycles); },
         "--slice-ms sets the firmware's slices of device time: it needs --firmware"},
        {"--stats", Mode::Any, Kind::Flag, nullptr,
         "A line per pass, then a summary: the passes' emulated cycles, bus writes and instructions, the "
         "stack, the heap and the LCD bus's narrowest timings (--firmware); the host's time and bus writes (native)",
         nullptr, nullptr, [](Options& o, const std::string&) { o.stats = true; }},
        {"--profile", Mode::Firmware, Kind::Output, "FILE",
         "Write the firmware's profile: cycles, instructions, flash reads and bus writes by function, call and "
         "source line (format: --profile-format, else from the name: callgrind.out.*, *.folded, *.json, text)",
         nullptr, &Options::profile, [](Options& o, const std::string&) { o.firmware.emulation.profile = true; },
         "--profile counts the firmware's cycles: it needs --firmware"},
        {"--profile-format", Mode::Profile, Kind::Text, "FORMAT",
         "The profile's format: text (a table), callgrind (KCachegrind), collapsed (flame graphs) or trace "
         "(Chrome's trace events)",
         [](const std::string& s) -> std::string {
             machines::ProfileFormat f;
             return profileFormat(s, f) ? "" : "'" + frontend::printable(s) + "' is not text, callgrind, collapsed or trace";
         },
         nullptr,
         [](Options& o, const std::string& v) {
             profileFormat(v, o.firmware.profileFormat);
             // Keeps parseOptions() from choosing the format by the file's name, so "--profile
             // a.json --profile-format text" gives text.
             o.profileFormatGiven = true;
         },
         "--profile-format says how --profile is written: it needs --profile"},
        {"--profile-passes", Mode::Profile, Kind::Text, "A-B",
         "The passes --profile counts (from 1; default: all but the start-up pass 1 when more than one runs)",
         [](const std::string& s) -> std::string {
             uint64_t a, b;
             return passRange(s, a, b) ? "" : "'" + frontend::printable(s) + "' is not a pass range A-B from 1";
         },
         nullptr,
         [](Options& o, const std::string& v) {
             passRange(v, o.firmware.profileFirst, o.firmware.profileLast);
             // Remembered separately, since parseOptions() would otherwise put its default range
             // over the one given here.
             o.profilePassesGiven = true;
         },
         "--profile-passes says which passes --profile counts: it needs --profile"},
        {"--coverage", Mode::Firmware, Kind::Output, "FILE.info",
         "Write an lcov tracefile of the firmware's source lines and branches run over all passes", nullptr,
         &Options::coverage,
         [](Options& o, const std::string&) {
             // Coverage switches the profile's counting on as well, but leaves o.profile empty.
             // That is why later tests look at the file name and not at this flag:
             // --profile-format with --coverage alone is still refused.
             o.firmware.emulation.profile = true;
             o.firmware.coverage = true;
         },
         "--coverage follows the firmware's source lines: it needs --firmware"},
        shared("pass-budget"),
        {"--bus-check", Mode::Firmware, Kind::Text, "LEVEL",
         "The LCD bus's strobe rule (WR's widths, as the image was built for): strict stops the run at a write "
         "that breaks it (default), warn lets it go on and counts them (--stats, and a line at the end), off "
         "checks nothing",
         [](const std::string& s) -> std::string {
             return s == "strict" || s == "warn" || s == "off" ? "" : "'" + frontend::printable(s) + "' is not strict, warn or off";
         },
         nullptr,
         [](Options& o, const std::string& v) {
             // Whatever is neither warn nor off becomes Strict; the check above has let only the
             // three words through.
             o.firmware.busCheck = v == "warn"  ? fwemu::BusCheck::Warn
                                   : v == "off" ? fwemu::BusCheck::Off
                                                : fwemu::BusCheck::Strict;
         },
         "--bus-check sets how the firmware's LCD bus is checked: it needs --firmware"},
        {"--on-fault", Mode::Firmware, Kind::Text, "stop|handler",
         "What a fault the chip takes as a HardFault does: stop the run with its line (stop, the default) or "
         "enter the firmware's HardFault handler as the chip does (handler; a fault in that handler locks the "
         "core up, which ends the run)",
         [](const std::string& s) -> std::string {
             return s == "stop" || s == "handler" ? "" : "'" + frontend::printable(s) + "' is not stop or handler";
         },
         nullptr,
         [](Options& o, const std::string& v) { o.firmware.emulation.faultsTakeHandler = v == "handler"; },
         "--on-fault says how the firmware's faults are taken: it needs --firmware"},
        {"--check-alignment", Mode::Firmware, Kind::Flag, nullptr,
         "Fault on the firmware's unaligned loads and stores, as the chip does (always on; kept for old scripts)",
         nullptr, nullptr, nullptr, "--check-alignment checks the firmware's loads and stores: it needs --firmware"},
        {"--scale", Mode::Any, Kind::Number, "N",
         "Scale by N (nearest neighbour): the window, --screenshot and --record (default 3 with a window, "
         "1 headless; F12 and Ctrl+V take the window's)",
         numberIn<int32_t>(1, 16, "a scale from 1 to 16"), nullptr,
         [](Options& o, const std::string& v) { o.scale = numberOf<int32_t>(v); }},
        {"--fullscreen", Mode::Window, Kind::Flag, nullptr, "Open the window fullscreen", nullptr, nullptr,
         [](Options& o, const std::string&) { o.fullscreen = true; },
         "--fullscreen is for the window: there is none with --headless"},
        {"--fps", Mode::Window, Kind::Number, "N",
         "Limit the window to N passes per second; 0 for no limit (default 60; --firmware: the device's own time)",
         numberIn<int32_t>(0, 1000, "a rate from 0 to 1000"), nullptr,
         [](Options& o, const std::string& v) {
             o.fps = numberOf<int32_t>(v);
             // A rate of 0 is a real choice, no limit, so whether the option was given has to be
             // kept beside the number.
             o.fpsGiven = true;
         },
         "--fps paces the window: with --headless passes run as fast as they can"},
        {"--no-rewind", Mode::Window, Kind::Flag, nullptr,
         "Keep no history for Backspace's rewind (which saves the state after every pass)", nullptr, nullptr,
         [](Options& o, const std::string&) { o.rewind = false; },
         "--no-rewind is for the window: there is none with --headless"},
        {"--gdb", Mode::Firmware, Kind::Text, "[HOST:]PORT",
         "Serve GDB's remote protocol on [HOST:]PORT (127.0.0.1 unless a host is given), "
         "the firmware halted at its reset vector (or where --load-state left it)",
         checkGdbAddress, &Options::gdb, nullptr, "--gdb debugs the firmware on the emulated chip: it needs --firmware"},
        {"--itrace", Mode::Firmware, Kind::Output, "FILE",
         "Write every instruction of the last pass as it runs: cycle, PC, symbol, disassembly (tab-separated)",
         nullptr, &Options::itrace,
         [](Options& o, const std::string&) { o.firmware.itrace = true; },
         "--itrace traces the firmware's instructions: it needs --firmware"},
        {"--semihosting", Mode::Firmware, Kind::Flag, nullptr,
         "Carry out the firmware's semihosting calls (BKPT 0xAB): its console on standard input and output, "
         "its exit as the exit status; no host file is opened for it",
         nullptr, nullptr, [](Options& o, const std::string&) { o.semihosting = true; },
         "--semihosting serves the firmware's semihosting calls: it needs --firmware"},
        {"--semihosting-out", Mode::Firmware, Kind::Output, "FILE",
         "Write the firmware's semihosting standard output here instead of standard output", nullptr,
         &Options::semihostingOut, nullptr, "--semihosting-out takes the firmware's semihosting output: it needs --firmware"},
        {"--itrace-passes", Mode::Itrace, Kind::Text, "A-B", "The passes --itrace writes (from 1), instead of the last",
         [](const std::string& s) -> std::string {
             uint64_t a, b;
             return passRange(s, a, b) ? "" : "'" + frontend::printable(s) + "' is not a pass range A-B from 1";
         },
         nullptr,
         [](Options& o, const std::string& v) { passRange(v, o.firmware.itraceFirst, o.firmware.itraceLast); },
         "--itrace-passes says which passes --itrace traces: it needs --itrace"},
        {"--vcd", Mode::Firmware, Kind::Output, "FILE.vcd",
         "Write the LCD bus (CD, WR, D0-D15) and the serial TX line of the last pass as a Value Change Dump in "
         "the chip's cycles (GTKWave, PulseView, sigrok)",
         nullptr, &Options::vcd, [](Options& o, const std::string&) { o.firmware.vcd = true; },
         "--vcd dumps the emulated chip's bus lines: it needs --firmware"},
        {"--vcd-passes", Mode::Vcd, Kind::Text, "A-B", "The passes --vcd dumps (from 1), instead of the last",
         [](const std::string& s) -> std::string {
             uint64_t a, b;
             return passRange(s, a, b) ? "" : "'" + frontend::printable(s) + "' is not a pass range A-B from 1";
         },
         nullptr, [](Options& o, const std::string& v) { passRange(v, o.firmware.vcdFirst, o.firmware.vcdLast); },
         "--vcd-passes says which passes --vcd dumps: it needs --vcd"},
        {"--vcd-no-vector", Mode::Vcd, Kind::Flag, nullptr,
         "Leave the 16-bit data vector out of --vcd, keeping D0-D15 (sigrok before 0.6 reads one-bit wires only)",
         nullptr, nullptr, [](Options& o, const std::string&) { o.firmware.vcdVector = false; },
         "--vcd-no-vector says how --vcd is written: it needs --vcd"},
    };
    return rows;
}

}  // namespace

// Fills o and returns Run, or sets message and returns ExitOk for the help or ExitError for a bad
// command line. After an error o may be half filled and shouldn't be used.
ParseOutcome parseOptions(int argc, const char* const* argv, Options& o, std::string& message) {
    CLI::App app{"globe-demo: the rotating Earth demo on an emulated 220 x 176 LCD panel", "globe-demo"};
    app.footer(keysText());
    app.get_formatter()->column_width(34);

    const std::vector<OptionRow>& rows = optionTable();
    // One string per row at the same index, sized before the loop because CLI11 keeps a reference
    // to each; growing the vector later would leave those references dangling.
    std::vector<std::string> values(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const OptionRow& r = rows[i];
        // A flag has no string bound to it, so its entry in values stays empty.
        CLI::Option* opt = r.kind == Kind::Flag ? app.add_flag(r.name, r.help) : app.add_option(r.name, values[i], r.help);
        if (r.typeName)
            opt->type_name(r.typeName);
        // CLI11 takes an empty result as good and anything else as the error, which is just what a
        // Check returns. The check is copied into the validator.
        if (r.check)
            opt->check(CLI::Validator([check = r.check](std::string& s) { return check(s); }, "", ""));
        opt->group(groupOf(r));
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        message = app.help();
        return ParseOutcome::ExitOk;
    } catch (const CLI::ParseError& e) {
        message = frontend::printable(e.what());
        return ParseOutcome::ExitError;
    }

    // Values are stored in table order, not in the order typed, so when several are bad the first
    // in the table is reported. An option that wasn't given is skipped and keeps the default in
    // Options.
    for (size_t i = 0; i < rows.size(); ++i) {
        const OptionRow& r = rows[i];
        if (!app.count(r.name))
            continue;
        if (r.keep)
            o.*r.keep = values[i];
        if (r.store)
            r.store(o, values[i]);
        if (r.parse && !r.parse(o, values[i], message))
            return ParseOutcome::ExitError;
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        const OptionRow& r = rows[i];
        // An empty path is how Options says that a file option was not given, so an empty name
        // from the command line would be silently ignored if it got past here.
        if ((r.kind == Kind::Input || r.kind == Kind::Output) && app.count(r.name) && values[i].empty()) {
            message = std::string(r.name) + ": the file name is empty";
            return ParseOutcome::ExitError;
        }
    }
    // The settings the page takes too, to the machines.
    o.frames = o.settings.frames;
    o.press = o.settings.press;
    // Both machines get the start frame, whichever of them will run.
    o.native.startFrame = o.firmware.startFrame = o.settings.startFrame;
    o.native.clockStepMs = o.settings.clockStepMs;
    // A budget of 0 means none was set, and the emulator's own default stays.
    if (o.settings.passBudget)
        o.firmware.emulation.passBudget = o.settings.passBudget;
    // A scenario says how many passes run and which buttons they hold.
    if (o.scenario) {
        // The first clash that applies is the one reported. The scenario brings its own passes and
        // buttons, which replace those copied above, so options that set the same things are
        // refused rather than silently overridden.
        const char* clash = !o.headless ? "--scenario runs without a window: it needs --headless"
                            : app.count("--frames") ? "--scenario says how many passes run: --frames is not given with it"
                            : app.count("--press") ? "--scenario's steps press the buttons: --press is not given with it"
                            : !o.loadState.empty() ? "--scenario runs from power-on: --load-state is not given with it"
                                                   : nullptr;
        if (clash) {
            message = clash;
            return ParseOutcome::ExitError;
        }
        o.frames = o.scenario->passes;
        o.press = o.scenario->press;
    } else if (app.count("--junit")) {
        message = "--junit reports the checks of a scenario: it needs --scenario";
        return ParseOutcome::ExitError;
    }
    // The pass count is settled in order: --frames or the scenario, then the press file's last
    // line, then 1 when headless. In a window it may stay 0, which the code below takes as an end
    // not known yet. The default ranges need this number, so they have to come after it.
    if (o.frames == 0)
        o.frames = o.pressFrames;
    if (o.headless && o.frames == 0)
        o.frames = 1;
    if (o.scale == 0)
        o.scale = o.headless ? 1 : 3;
    // --itrace without --itrace-passes: the last pass of --frames; in a
    // window without --frames, whose last pass is not known before it ends,
    // every pass (the trace is written as it runs).
    if (o.firmware.itraceFirst == 0) {
        // With --frames 10 this gives pass 10 alone; headless without a count gives pass 1; a
        // window without one gives pass 1 to the largest number. It is filled in even without
        // --itrace.
        o.firmware.itraceFirst = o.frames ? o.frames : 1;
        o.firmware.itraceLast = o.frames ? o.frames : U64_MAX;
    }
    // --vcd without --vcd-passes: as --itrace.
    if (o.firmware.vcdFirst == 0) {
        o.firmware.vcdFirst = o.frames ? o.frames : 1;
        o.firmware.vcdLast = o.frames ? o.frames : U64_MAX;
    }
    if (!o.profile.empty() && !o.profileFormatGiven)
        o.firmware.profileFormat = formatOfName(o.profile);
    // --profile without --profile-passes: every pass but the start-up, when
    // more than one runs.
    if (!o.profile.empty() && !o.profilePassesGiven) {
        // With 10 passes this counts 2 to 10; with a single pass it counts that one, as nothing
        // else would be left. When the count is unknown, it starts at 2 and has no end.
        o.firmware.profileFirst = o.frames == 1 ? 1 : 2;
        o.firmware.profileLast = o.frames ? o.frames : U64_MAX;
        o.firmware.profileStartupLeftOut = o.frames != 1;
    }
    // Only ranges the user gave are tested, as the defaults above are built from the pass count.
    // Testing the end is enough: passRange() has made sure that the first pass isn't after the
    // last.
    const struct {
        bool given;
        const char* name;
        uint64_t last;
    } ranges[] = {{!o.itrace.empty() && app.count("--itrace-passes"), "--itrace-passes", o.firmware.itraceLast},
                  {o.profilePassesGiven && !o.profile.empty(), "--profile-passes", o.firmware.profileLast},
                  {!o.vcd.empty() && app.count("--vcd-passes"), "--vcd-passes", o.firmware.vcdLast}};
    for (const auto& r : ranges) {
        // With --frames 10, "--itrace-passes 8-12" is refused because 12 is more than 10. When the
        // count is 0 the end isn't known, so any range is let through.
        if (r.given && o.frames && r.last > o.frames) {
            message = std::string(r.name) + " " + std::to_string(r.last) + " lies past the last pass of --frames " +
                      std::to_string(o.frames) + ": nothing would be written for it";
            return ParseOutcome::ExitError;
        }
    }
    // Tested by hand because no Mode stands for --semihosting; the row's own refusal covers a
    // missing --firmware.
    if (!o.semihostingOut.empty() && !o.semihosting) {
        message = "--semihosting-out takes the firmware's semihosting output: it needs --semihosting";
        return ParseOutcome::ExitError;
    }
    // Runs last of the checks, as refused() needs the stored values. The first row in table order
    // wins: --itrace and --itrace-passes without --firmware report --itrace's line.
    for (const OptionRow& r : rows) {
        if (r.refusal && app.count(r.name) && refused(r.mode, o)) {
            message = r.refusal;
            return ParseOutcome::ExitError;
        }
    }
    return ParseOutcome::Run;
}

// Gives one request for each Output row in table order, those not given included, whose path is
// then empty.
std::vector<OutputRequest> outputsOf(const Options& o) {
    std::vector<OutputRequest> out;
    for (const OptionRow& r : optionTable())
        if (r.kind == Kind::Output)
            out.push_back({r.name, o.*r.keep});
    return out;
}

// Lists the files the run reads, leaving out those not given. The paths are named by hand because
// the table can't supply them all: --firmware keeps its path through a store, and a press file
// comes from a Text option.
std::vector<std::string> inputsOf(const Options& o) {
    std::vector<std::string> in;
    for (const std::string* path : {&o.firmware.image, &o.loadState, &o.pressFile, &o.scenarioFile})
        if (!path->empty())
            in.push_back(*path);
    return in;
}

}  // namespace sim
