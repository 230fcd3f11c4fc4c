// A scripted set of button presses by pass number, e.g. "A@10,B@12-20,reset@30".
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "machines/buttons.h"
#include "frontend/error_line.h"

namespace sim {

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

// A pass number: decimal digits only, within 64 bits.
std::optional<uint64_t> parsePassNumber(const std::string& s);

// The names the script accepts, in the order of the ButtonBit values.
const std::vector<std::string>& buttonNames();

}  // namespace sim
