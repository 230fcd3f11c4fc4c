// The page's address: the settings both front ends take (frontend/settings.h)
// under their own names, and the page's own `machine` (native, or firmware:
// --firmware with the image built into the page). Portable, so that the
// desktop's tests read the same list the page shows.
#pragma once

#include <string>
#include <vector>

#include "frontend/settings.h"

namespace page {

// The names the page takes, in the order it lists them: the shared settings,
// `machine` before the firmware's own.
std::vector<std::string> settingNames();

struct Address {
    frontend::Settings settings;
    bool firmware = false;  // machine=firmware
};

// The address's settings one by one, then checked together.
class AddressReader {
public:
    // One setting as the address gives it: "" or, for a name the page does
    // not take, the line that says which it takes.
    std::string add(const std::string& name, const std::string& value);
    // Every setting given: "" with `out` filled, or one line that says what
    // is wrong (a setting given twice first, then the machine, then a
    // setting of the other machine, then the values in the table's order).
    std::string read(Address& out) const;

private:
    std::vector<std::pair<std::string, std::string>> given_;
};

}  // namespace page
