// The settings both front ends take come from one table: every row is an
// option of the desktop's command line and a setting of the page's address,
// and both read a value alike, to the same figure or the same reason.
#include <gtest/gtest.h>

#include <algorithm>

#include "frontend/settings.h"
#include "sim/options.h"
#include "web/page_settings.h"

namespace {

sim::ParseOutcome parse(const std::vector<std::string>& args, sim::Options& o, std::string& message) {
    std::vector<const char*> argv = {"globe-demo", "--headless"};
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    return sim::parseOptions(static_cast<int>(argv.size()), argv.data(), o, message);
}

// The page's reading of one setting (with machine=firmware for the
// firmware's): "" or its line.
std::string readOnPage(const std::string& name, const std::string& value, bool firmware, page::Address& out) {
    page::AddressReader r;
    std::string line = r.add(name, value);
    if (line.empty() && firmware)
        line = r.add("machine", "firmware");
    return line.empty() ? r.read(out) : line;
}

// A row added to the table is on the page's list, in the desktop's --help
// and taken by both with the same checks.
TEST(Settings, EveryRowIsAnOptionAndAPageSetting) {
    const std::vector<std::string> names = page::settingNames();
    sim::Options o;
    std::string help;
    ASSERT_EQ(parse({"--help"}, o, help), sim::ParseOutcome::ExitOk);
    for (const frontend::SettingRow& row : frontend::settingRows()) {
        EXPECT_NE(std::find(names.begin(), names.end(), row.name), names.end()) << row.name;
        EXPECT_NE(help.find(std::string("--") + row.name + " " + row.typeName), std::string::npos) << row.name;
        EXPECT_NE(help.find(row.help), std::string::npos) << row.name;
        // A value the row refuses is refused by both, for the same reason.
        frontend::Settings scratch;
        const std::string reason = row.set(scratch, "x");
        ASSERT_FALSE(reason.empty()) << row.name;
        const bool firmware = row.mode == frontend::SettingRow::Mode::Firmware;
        page::Address a;
        EXPECT_EQ(readOnPage(row.name, "x", firmware, a), std::string(row.name) + ": " + reason);
        std::vector<std::string> args = {std::string("--") + row.name, "x"};
        if (firmware)
            args.insert(args.end(), {"--firmware", "image.elf"});
        sim::Options cli;
        std::string message;
        EXPECT_EQ(parse(args, cli, message), sim::ParseOutcome::ExitError) << row.name;
        EXPECT_EQ(message, std::string("--") + row.name + ": " + reason);
    }
    // The page's own, and the order it names them in.
    EXPECT_EQ(names, (std::vector<std::string>{"clock-step", "start-frame", "frames", "press", "machine", "pass-budget"}));
}

TEST(Settings, BothFrontEndsKeepTheSameValues) {
    const struct {
        const char* name;
        const char* value;
        bool firmware;
    } cases[] = {{"frames", "12", false},
                 {"start-frame", "-7", false},
                 {"clock-step", "16", false},
                 {"press", "a@3,reset@5-6", false},
                 {"pass-budget", "4800000", true}};
    for (const auto& c : cases) {
        page::Address a;
        ASSERT_EQ(readOnPage(c.name, c.value, c.firmware, a), "") << c.name;
        std::vector<std::string> args = {std::string("--") + c.name, c.value};
        if (c.firmware)
            args.insert(args.end(), {"--firmware", "image.elf"});
        sim::Options o;
        std::string message;
        ASSERT_EQ(parse(args, o, message), sim::ParseOutcome::Run) << message;
        EXPECT_EQ(a.settings.frames, o.settings.frames) << c.name;
        EXPECT_EQ(a.settings.startFrame, o.settings.startFrame) << c.name;
        EXPECT_EQ(a.settings.clockStepMs, o.settings.clockStepMs) << c.name;
        EXPECT_EQ(a.settings.passBudget, o.settings.passBudget) << c.name;
        EXPECT_EQ(a.settings.press.held(5), o.settings.press.held(5)) << c.name;
        EXPECT_EQ(a.settings.press.held(3), o.settings.press.held(3)) << c.name;
    }
}

// A setting of the other machine is refused by both with the row's line.
TEST(Settings, TheOtherMachinesSettingIsRefusedAlike) {
    for (const frontend::SettingRow& row : frontend::settingRows()) {
        if (!row.refusal)
            continue;
        const bool firmware = row.mode == frontend::SettingRow::Mode::Native;  // the machine it is refused with
        page::Address a;
        const std::string value = row.mode == frontend::SettingRow::Mode::Native ? "16" : "1000";
        EXPECT_EQ(readOnPage(row.name, value, firmware, a), frontend::refusalOf(row, row.name, "machine=firmware"));
        std::vector<std::string> args = {std::string("--") + row.name, value};
        if (firmware)
            args.insert(args.end(), {"--firmware", "image.elf"});
        sim::Options o;
        std::string message;
        EXPECT_EQ(parse(args, o, message), sim::ParseOutcome::ExitError) << row.name;
        EXPECT_EQ(message, frontend::refusalOf(row, std::string("--") + row.name, "--firmware"));
    }
}

}  // namespace
