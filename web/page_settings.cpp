/*
 * Gathers the page address's settings one at a time and turns them into checked values once all
 * are in. add() refuses an unknown name at once but keeps the value unjudged, as a machine given
 * later can decide whether a setting is allowed. read() then looks for repeats, settles the
 * machine, refuses settings of the other machine and parses the values last, stopping at the first
 * complaint.
 */
#include "web/page_settings.h"

#include "frontend/error_line.h"

namespace page {

std::vector<std::string> settingNames() {
    std::vector<std::string> names;
    bool machine = false;
    for (const frontend::SettingRow& r : frontend::settingRows()) {
        // Goes just ahead of the first firmware-only row, or last when the table has none.
        if (!machine && r.mode == frontend::SettingRow::Mode::Firmware) {
            names.push_back("machine");
            machine = true;
        }
        names.push_back(r.name);
    }
    if (!machine)
        names.push_back("machine");
    return names;
}

std::string AddressReader::add(const std::string& name, const std::string& value) {
    const std::vector<std::string> names = settingNames();
    bool known = false;
    std::string list;
    for (const std::string& n : names) {
        known = known || n == name;
        list += (list.empty() ? "" : ", ") + n;
    }
    if (!known)
        return "unknown setting '" + frontend::printable(name) + "' (" + list + ")";
    // Repeats are kept too, for read() to count.
    given_.emplace_back(name, value);
    return {};
}

std::string AddressReader::read(Address& out) const {
    // Drops what an earlier read left; after a complaint it may be partly filled, so use it only
    // on "".
    out = {};
    // A setting given twice, in the words the desktop uses for a repeated
    // option.
    for (const std::string& n : settingNames()) {
        // With machine given twice: "machine: At Most 1 required but received 2".
        size_t times = 0;
        for (const auto& given : given_)
            times += given.first == n;
        if (times > 1)
            return n + ": At Most 1 required but received " + std::to_string(times);
    }
    // Needs its own pass before the mode check below, so that machine counts wherever it stands in
    // the address.
    for (const auto& [name, value] : given_) {
        if (name != "machine")
            continue;
        if (value != "firmware" && value != "native")
            return "machine: '" + frontend::printable(value) + "' is not native or firmware";
        out.firmware = value == "firmware";
    }
    for (const auto& [name, value] : given_) {
        const frontend::SettingRow* row = frontend::findSetting(name);
        if (!row)
            continue;
        const bool refused = (row->mode == frontend::SettingRow::Mode::Native && out.firmware) ||
                             (row->mode == frontend::SettingRow::Mode::Firmware && !out.firmware);
        if (refused)
            return frontend::refusalOf(*row, name, "machine=firmware");
    }
    // Values are set in table order, not address order: of two bad ones, the earlier row's is
    // reported.
    for (const frontend::SettingRow& row : frontend::settingRows())
        for (const auto& [name, value] : given_)
            if (name == row.name) {
                const std::string reason = row.set(out.settings, value);
                if (!reason.empty())
                    return name + ": " + reason;
            }
    return {};
}

}  // namespace page
