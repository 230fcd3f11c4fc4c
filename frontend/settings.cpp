/*
 * Holds the shared settings table and the code that reads it. findSetting picks a row by name, the
 * row's set function checks a value and stores it in Settings, and refusalOf words the message for
 * a setting used outside its mode. Numeric rows go through number, differing in field, bounds and
 * wording, while the press row relies on PressScript::parse.
 */
#include "frontend/settings.h"

#include <limits>

#include "frontend/decimal.h"
#include "frontend/error_line.h"

namespace frontend {
namespace {

// A number within [lo, hi] kept in `field`, or the reason it is not one.
template <class T, T Settings::*field>
std::string number(Settings& s, const std::string& value, T lo, T hi, const char* what) {
    // Parsed into a local first, so a refused value leaves the field as it was.
    T v{};
    if (!decimal(value, lo, hi, v)) {
        std::string reason = "'";
        reason += printable(value);
        reason += "' is not ";
        reason += what;
        return reason;
    }
    s.*field = v;
    return {};
}

constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();

}  // namespace

const std::vector<SettingRow>& settingRows() {
    using Mode = SettingRow::Mode;
    // The lambdas capture nothing, which lets them convert to the plain function pointer in
    // SettingRow. The table is static and const, so pointers from findSetting stay valid.
    static const std::vector<SettingRow> rows = {
        {"clock-step", Mode::Native, "MS", "Deterministic clock: starts at 0, advances MS ms per pass",
         [](Settings& s, const std::string& v) {
             // The lower bound of 0 keeps negative values free to mean that no step was given.
             return number<int64_t, &Settings::clockStepMs>(s, v, 0, INT64_MAX, "a number of milliseconds from 0");
         },
         "%s is for the native build; with %s the clock is the emulated cycle count"},
        {"start-frame", Mode::Any, "F", "Start the frame counter at F instead of 0",
         [](Settings& s, const std::string& v) {
             return number<int32_t, &Settings::startFrame>(s, v, INT32_MIN, INT32_MAX, "a signed 32-bit number");
         },
         nullptr},
        {"frames", Mode::Any, "N", "Run N passes of the engine loop (with a window: then quit)",
         [](Settings& s, const std::string& v) {
             // Zero is refused because in Settings it stands for a count not given.
             return number<uint64_t, &Settings::frames>(s, v, 1, U64_MAX, "a pass count from 1");
         },
         nullptr},
        {"press", Mode::Any, "LIST",
         "Scripted buttons by pass, e.g. A@10,B@12-20,reset@30,flash@40; @FILE reads the list from FILE "
         "(a last line \"frames N\" gives --frames N)",
         [](Settings& s, const std::string& v) {
             std::string error;
             auto script = PressScript::parse(v, error);
             if (!script)
                 return error;
             // Replaces the whole script, so a later list does not add to an earlier one.
             s.press = *script;
             return std::string();
         },
         nullptr},
        {"pass-budget", Mode::Firmware, "CYCLES",
         "Stop the firmware when a pass takes more cycles than this (default 96000000, 2 s at 48 MHz; "
         "at most 281474976710656, 2^48)",
         [](Settings& s, const std::string& v) {
             return number<uint64_t, &Settings::passBudget>(s, v, 1, MAX_PASS_BUDGET,
                                                            "a cycle count from 1 to 281474976710656");
         },
         "%s bounds the firmware's passes in cycles: it needs %s"},
    };
    return rows;
}

const SettingRow* findSetting(const std::string& name) {
    for (const SettingRow& r : settingRows())
        if (name == r.name)
            return &r;
    return nullptr;
}

std::string refusalOf(const SettingRow& row, const std::string& name, const std::string& firmware) {
    std::string out;
    // The first two %s take the name and then the firmware wording; a further one would be copied
    // as it stands. A null refusal gives an empty string.
    const std::string* fill[] = {&name, &firmware};
    size_t next = 0;
    for (const char* c = row.refusal; c && *c; ++c) {
        if (c[0] == '%' && c[1] == 's' && next < 2) {
            out += *fill[next++];
            ++c;
        } else {
            out += *c;
        }
    }
    return out;
}

}  // namespace frontend
