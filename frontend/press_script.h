// A scripted set of button presses by pass number, e.g. "A@10,B@12-20,reset@30".
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "machines/buttons.h"
#include "frontend/error_line.h"

namespace frontend {

struct Press {
    machines::ButtonSet button = 0;
    uint64_t first = 0;
    uint64_t last = 0;  // inclusive
};

class PressScript {
public:
    // Parses the list; on failure returns nothing and sets `error` to one line.
    static std::optional<PressScript> parse(const std::string& text, std::string& error);

    // The buttons held during pass `pass` (counted from 0).
    machines::ButtonSet held(uint64_t pass) const;

    const std::vector<Press>& presses() const { return presses_; }

private:
    std::vector<Press> presses_;
};

// The buttons of a run's passes as they are run, kept as the passes where
// they change (memory grows with the changes, not the passes), and written
// back as a list that holds them again.
class PressLog {
public:
    // The buttons of pass `pass`, the next after those recorded (a gap
    // before it counts as nothing held).
    void record(uint64_t pass, machines::ButtonSet held);
    // Forgets pass `pass` and those after it (they are run again).
    void truncate(uint64_t pass);
    // The list: each button's consecutive passes merged into one range, the
    // presses in the order they begin (a pass's in the order of the names);
    // empty when nothing was held.
    std::string script() const;

private:
    struct Change {
        uint64_t pass;
        machines::ButtonSet held;
    };
    std::vector<Change> changes_;
    uint64_t end_ = 0;  // one past the last pass recorded
};

// A pass number: decimal digits only, within 64 bits.
std::optional<uint64_t> parsePassNumber(const std::string& s);

// The names the script accepts, in the order of the ButtonBit values.
const std::vector<std::string>& buttonNames();

}  // namespace frontend
