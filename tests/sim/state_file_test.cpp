// Saved states through the runner: a run saved and loaded part way gives
// the outputs of the run that never stopped, on both machines, at the
// passes where that is hardest; a bad state file is refused before anything
// runs; --record-input writes the script that plays the run again.
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>
#include <zlib.h>

#include <regex>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

const std::string PROGRAM = GLOBE_DEMO_PATH;
const std::string FIRMWARE = FIRMWARE_ELF_PATH;
const std::string TIMER = std::string(FWEMU_FIXTURES) + "/timer.elf";

bool firmwareBuilt() { return fileExists(FIRMWARE); }

// --press's value that reads the list from `file`.
__attribute__((noinline)) std::string pressFile(const std::string& file) {
    std::string v(1, '@');
    v.append(file);
    return v;
}

class StateFiles : public ::testing::Test {
protected:
    void SetUp() override { tmp = makeTempDir("globe-state"); }
    void TearDown() override { removeTree(tmp); }
    ChildResult demo(std::vector<std::string> args) { return runChild({PROGRAM, std::move(args), {}, tmp}); }
    std::string path(const std::string& name) const { return tmp + "/" + name; }
    std::string tmp;
};

// What a run leaves: its panel, the last pass's bus writes, the serial
// bytes and the --stats lines.
struct Outputs {
    std::string dump, trace, serial;
    std::vector<std::string> stats;
};

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(text.substr(at, nl - at));
    return lines;
}

// The native build's --stats lines tell the host's time, which no two runs
// share: it is left out of the comparison.
std::string withoutHostTime(const std::string& line) {
    static const std::regex hostTime("[0-9]+\\.[0-9]+ ms");
    return std::regex_replace(line, hostTime, "T ms");
}

class RoundTrip : public StateFiles, public ::testing::WithParamInterface<bool> {
protected:
    bool firmware() const { return GetParam(); }
    void SetUp() override {
        StateFiles::SetUp();
        if (firmware() && !firmwareBuilt())
            GTEST_SKIP() << FIRMWARE << " was not built (no ARM cross compiler)";
    }
    // A headless run; `extra` holds --frames, --press and the state options.
    Outputs run(const std::string& tag, std::vector<std::string> extra) {
        std::vector<std::string> args = {"--headless", "--stats", "--dump", path(tag + ".bin"), "--trace",
                                         path(tag + ".trace"), "--serial", path(tag + ".serial")};
        if (firmware())
            args.insert(args.end(), {"--firmware", FIRMWARE});
        else
            args.insert(args.end(), {"--clock-step", "16"});
        args.insert(args.end(), extra.begin(), extra.end());
        const ChildResult r = demo(args);
        EXPECT_EQ(r.status, 0) << r.err;
        Outputs o{slurp(path(tag + ".bin")), slurp(path(tag + ".trace")), slurp(path(tag + ".serial")), {}};
        for (const std::string& line : linesOf(r.out))
            o.stats.push_back(firmware() ? line : withoutHostTime(line));
        return o;
    }
};

TEST_P(RoundTrip, SavedLoadedAndRunOnAsTheStraightRun) {
    const struct {
        const char* where;
        std::vector<std::string> start;  // options of all three runs
        const char* press;
        int savedAfter, total;
    } cases[] = {
        // A held across the save: its press was seen before (the latch
        // goes with the state), so the frame is not reset again.
        {"after the first pass", {}, "a@0-3", 1, 5},
        // Reset opened the menu in pass 3, Down chose its second item; Down
        // to Volume and A on it come after the state is saved.
        {"in the menu", {}, "reset@3,down@5,down@7,a@9,left@10", 6, 12},
        {"just after a Flash reset", {}, "flash@4", 5, 9},
        // Frames 8388604 to 8388611: the angle's jump at 2^23 is after the save.
        {"across frame 2^23", {"--start-frame", "8388604"}, "b@1", 2, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        auto with = [&](std::vector<std::string> more) {
            std::vector<std::string> args = c.start;
            args.insert(args.end(), {"--press", c.press});
            args.insert(args.end(), more.begin(), more.end());
            return args;
        };
        const Outputs straight = run("straight", with({"--frames", std::to_string(c.total)}));
        const Outputs first =
            run("first", with({"--frames", std::to_string(c.savedAfter), "--save-state", path("saved.state")}));
        const Outputs second =
            run("second", with({"--frames", std::to_string(c.total - c.savedAfter), "--load-state", path("saved.state")}));
        ASSERT_EQ(straight.dump.size(), 77440u);
        // (Compared as a whole: a diff of two panels is too long to read.)
        EXPECT_TRUE(second.dump == straight.dump) << "the panels differ";
        EXPECT_TRUE(second.trace == straight.trace) << "the last passes' bus writes differ";
        EXPECT_EQ(first.serial + second.serial, straight.serial);
        // The loaded run's lines are the straight run's from the saved pass
        // on: the pass lines, numbered on, and the summary.
        ASSERT_EQ(straight.stats.size(), first.stats.size() + c.total - c.savedAfter);
        const std::vector<std::string> rest(straight.stats.begin() + c.savedAfter, straight.stats.end());
        EXPECT_EQ(second.stats, rest);
    }
}

INSTANTIATE_TEST_SUITE_P(Machines, RoundTrip, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Firmware" : "Native"; });

// The file's layout (sim/state_file.h): its checksum over all but its last
// four bytes.
void fixChecksum(std::string& file) {
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(file.data()), static_cast<uInt>(file.size() - 4));
    for (int i = 0; i < 4; ++i)
        file[file.size() - 4 + i] = static_cast<char>(crc >> (8 * i));
}

constexpr size_t VERSION_AT = 8, LENGTH_AT = 8 + 4 + 1 + 32, BODY_AT = LENGTH_AT + 8;

TEST_F(StateFiles, BadFilesAreRefusedWithOneLineAndNothingRuns) {
    ASSERT_EQ(demo({"--headless", "--frames", "3", "--save-state", path("native.state")}).status, 0);
    const std::string good = slurp(path("native.state"));
    ASSERT_GT(good.size(), BODY_AT + 4);

    std::string flipped = good;
    flipped[BODY_AT + 100] ^= 0x10;
    std::string version = good;
    version[VERSION_AT] = 2;
    fixChecksum(version);
    std::string huge = good;
    huge[LENGTH_AT + 7] = 0x10;  // 2^60 bytes
    std::string section = good;  // the first section's length past the end, the checksum made to match
    section[BODY_AT + 7] = 0x7F;
    fixChecksum(section);
    std::string unknownMachine = good;
    unknownMachine[VERSION_AT + 4] = 9;
    fixChecksum(unknownMachine);
    mkdir(path("a-directory").c_str(), 0755);

    struct Case {
        const char* what;
        std::string bytes;  // written to bad.state, unless `file` is given
        const char* line;   // the error line holds this
        std::vector<std::string> machine = {};
        std::string file = "";
    };
    std::vector<Case> cases = {
        {"empty", "", "not a globe-demo state file"},
        {"another kind of file", "P6\n220 176\n255\n", "not a globe-demo state file"},
        {"truncated", good.substr(0, good.size() - 10), "cut short"},
        {"only the header", good.substr(0, 20), "cut short"},
        {"a bit flipped", flipped, "checksum does not match"},
        {"a newer version", version, "format version 2, but this program reads version 1"},
        {"a huge length", huge, "cut short: the state claims 1152921504606"},
        {"a section's length past the end", section, "not a sound state: section PASS claims"},
        {"an unknown machine", unknownMachine, "a state of an unknown machine (9)"},
        {"a directory", "", "it is a directory", {}, path("a-directory")},
        {"a missing file", "", "No such file or directory", {}, path("missing.state")},
    };
    if (firmwareBuilt()) {
        cases.push_back({"the native build's state in a firmware run", good,
                         "a state of the native build, but this run is of a firmware image", {"--firmware", FIRMWARE}});
        if (fileExists(TIMER)) {
            ASSERT_EQ(demo({"--headless", "--firmware", TIMER, "--save-state", path("timer.state")}).status, 0);
            cases.push_back({"another image's state", slurp(path("timer.state")),
                             "saved from another firmware image", {"--firmware", FIRMWARE}});
        }
        ASSERT_EQ(demo({"--headless", "--firmware", FIRMWARE, "--save-state", path("fw.state")}).status, 0);
        cases.push_back({"a firmware state in a native run", slurp(path("fw.state")),
                         "a state of a firmware image, but this run is of the native build"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = c.file.empty() ? path("bad.state") : c.file;
        if (c.file.empty())
            writeFile(file, c.bytes);
        std::vector<std::string> args = {"--headless", "--stats", "--load-state", file, "--dump", path("out.bin")};
        args.insert(args.end(), c.machine.begin(), c.machine.end());
        const ChildResult r = demo(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "") << "nothing ran";
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find("--load-state '" + file + "': "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
        EXPECT_FALSE(fileExists(path("out.bin"))) << "an output was written";
    }
}

TEST_F(StateFiles, StateFileIsWrittenLikeEveryOtherOutput) {
    // An output that cannot be written, or two outputs naming one file,
    // refuse the run before it starts.
    const ChildResult r = demo({"--headless", "--save-state", path("no-such-dir/x.state")});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("cannot write '" + path("no-such-dir/x.state") + "'"), std::string::npos) << r.err;
    const ChildResult same = demo({"--headless", "--save-state", path("x"), "--dump", path("x")});
    EXPECT_EQ(same.status, 2);
    EXPECT_NE(same.err.find("name the same file"), std::string::npos) << same.err;
    // Loading from and saving to one file: refused, as any output that names an input.
    ASSERT_EQ(demo({"--headless", "--save-state", path("s.state")}).status, 0);
    const std::string before = slurp(path("s.state"));
    const ChildResult onto = demo({"--headless", "--load-state", path("s.state"), "--save-state", path("s.state")});
    EXPECT_EQ(onto.status, 2);
    EXPECT_NE(onto.err.find("is the input file"), std::string::npos) << onto.err;
    EXPECT_EQ(slurp(path("s.state")), before);
}

TEST_F(StateFiles, RecordedInputIsTheMergedScriptThatPlaysTheRunAgain) {
    // Adjacent and overlapping presses of one button merge; the list is in
    // the order the presses begin.
    const ChildResult r = demo({"--headless", "--frames", "20", "--clock-step", "16", "--press",
                                "B@9,a@3-5,A@6,reset@12,up@13-14,b@10-11,down@16", "--record-input", path("in.txt"),
                                "--dump", path("straight.bin")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(path("in.txt")), "a@3-6,b@9-11,reset@12,up@13-14,down@16\nframes 20\n");
    // The file alone gives the pass count; --frames, where given, wins.
    const ChildResult again = demo({"--headless", "--clock-step", "16", "--press", pressFile(path("in.txt")),
                                    "--dump", path("again.bin"), "--stats"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(slurp(path("again.bin")) == slurp(path("straight.bin"))) << "the panels differ";
    EXPECT_EQ(std::count(again.out.begin(), again.out.end(), '\n'), 20 + 1) << "20 passes and the summary";
    const ChildResult fewer =
        demo({"--headless", "--clock-step", "16", "--press", pressFile(path("in.txt")), "--frames", "4", "--stats"});
    ASSERT_EQ(fewer.status, 0) << fewer.err;
    EXPECT_EQ(std::count(fewer.out.begin(), fewer.out.end(), '\n'), 4 + 1) << fewer.out;

    // Nothing pressed: an empty list, which plays as nothing pressed.
    ASSERT_EQ(demo({"--headless", "--frames", "3", "--record-input", path("none.txt")}).status, 0);
    EXPECT_EQ(slurp(path("none.txt")), "frames 3\n");
    EXPECT_EQ(demo({"--headless", "--press", pressFile(path("none.txt"))}).status, 0);

    // A loaded run records its passes by their numbers from the state on.
    ASSERT_EQ(demo({"--headless", "--frames", "4", "--save-state", path("s.state")}).status, 0);
    ASSERT_EQ(demo({"--headless", "--frames", "4", "--load-state", path("s.state"), "--press", "a@2,a@5-6",
                    "--record-input", path("later.txt")})
                  .status,
              0);
    EXPECT_EQ(slurp(path("later.txt")), "a@5-6\nframes 4\n");

    const struct {
        const char* file;
        const char* content;  // nullptr: no such file
        const char* line;
    } bad[] = {
        {"missing.txt", nullptr, "--press @"},
        {"bad.txt", "a@3,zz@4\n", "unknown button 'zz'"},
        {"backwards.txt", "a@5-3", "the range runs backwards"},
        {"count.txt", "a@5\nframes 0\n", "'frames 0': the last line's pass count is not a number from 1"},
        {"count2.txt", "a@5\nframes\n", "'frames': the last line's pass count is not a number from 1"},
        {"count3.txt", "frames 99999999999999999999", "the last line's pass count is not a number from 1"},
    };
    for (const auto& b : bad) {
        if (b.content)
            writeFile(path(b.file), b.content);
        const ChildResult e = demo({"--headless", "--press", pressFile(path(b.file)), "--dump", path("out.bin")});
        EXPECT_EQ(e.status, 2) << b.file;
        EXPECT_NE(e.err.find(b.line), std::string::npos) << e.err;
        EXPECT_FALSE(fileExists(path("out.bin")));
    }
}

}  // namespace
