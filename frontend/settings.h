// The settings both front ends take, one table for both: the desktop's
// options of the same names (--frames N) and the page's address (frames=N).
// Each row names the setting, says which machine it is for, checks and keeps
// its value and gives its help line; the desktop's option table takes these
// rows into its own, the page walks them for its address. A setting both
// front ends take is one row here.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "frontend/press_script.h"

namespace frontend {

// The values, as given (each front end hands them to its machines).
struct Settings {
    uint64_t frames = 0;       // 0: not given
    int32_t startFrame = 0;
    int64_t clockStepMs = -1;  // < 0: not given (the host's clock)
    uint64_t passBudget = 0;   // 0: not given (the emulator's default)
    PressScript press;
};

// The most cycles a pass budget may be (the emulator's bound, which the
// desktop checks it against).
constexpr uint64_t MAX_PASS_BUDGET = uint64_t{1} << 48;

struct SettingRow {
    enum class Mode {
        Any,
        Native,    // for the native build only
        Firmware,  // for the firmware only
    };
    const char* name;      // "frames": the page's name, and the desktop's option without its "--"
    Mode mode;
    const char* typeName;  // the value's name in --help
    const char* help;
    // Checks the value and keeps it: empty when it is good, else the reason
    // ("'0' is not a pass count from 1"), which the front end puts after the
    // setting's name.
    std::string (*set)(Settings& settings, const std::string& value);
    // The line outside its mode, a format with the setting's name and the
    // way the front end asks for the firmware ("--firmware",
    // "machine=firmware"), in that order; null for a setting of any mode.
    const char* refusal;
};

// Every setting both front ends take, in the order the page lists them.
const std::vector<SettingRow>& settingRows();
// The row of that name; null when there is none.
const SettingRow* findSetting(const std::string& name);
// The row's refusal with its names filled in.
std::string refusalOf(const SettingRow& row, const std::string& name, const std::string& firmware);

}  // namespace frontend
