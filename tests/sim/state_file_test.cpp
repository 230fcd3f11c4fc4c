// Saved states through the runner: a run saved and loaded part way gives
// the outputs of the run that never stopped, on both machines, at the
// passes where that is hardest; a bad state file is refused before anything
// runs; --record-input writes the script that plays the run again.
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>
#include <zlib.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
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
        // Continue chosen in pass 10, and Reset pressed again before it took
        // effect: the second press closes the menu, Continue still pending.
        {"with the menu closed over a pending Continue", {}, "reset@3,a@10,reset@11", 12, 15},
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

// Where each section's bytes begin in a state file, by tag.
std::map<std::string, size_t> sectionsOf(const std::string& file) {
    std::map<std::string, size_t> at;
    for (size_t i = BODY_AT; i + 8 <= file.size() - 4;) {
        uint32_t n = 0;
        for (int k = 0; k < 4; ++k)
            n |= uint32_t{static_cast<uint8_t>(file[i + 4 + k])} << (8 * k);
        at[file.substr(i, 4)] = i + 8;
        i += 8 + n;
    }
    return at;
}

uint64_t peek(const std::string& file, size_t at, int bytes) {
    uint64_t v = 0;
    for (int k = 0; k < bytes; ++k)
        v |= uint64_t{static_cast<uint8_t>(file[at + k])} << (8 * k);
    return v;
}

void poke(std::string& file, size_t at, uint64_t v, int bytes) {
    for (int k = 0; k < bytes; ++k)
        file[at + k] = static_cast<char>(v >> (8 * k));
}

// Places in the machines' sections (machines/engine_snapshot.cpp,
// fwemu/emulator_state.cpp write them in this order), for states with no
// menu message, no fault line and flash as the image has it.
namespace prog {
constexpr size_t PASSES = 9, CURRENT = 62, NEXT = 63, RESUMED = 88, MESSAGE_SIZE = 99, LINE_BUFFER = 131,
                 LINE_LENGTH = 139, IN_USE = 147;
}
namespace chip {
constexpr size_t PC = 8 + 15 * 4, FLASH_WRITTEN = 33392, CYCLES = 33393, INSTRUCTIONS = 33401, RESET_CYCLE = 33409,
                 DEADLINE = 33417, POLL = 33425, PASS_START = 33441, FAULT_LENGTH = 33455, SYSTICK = 33697,
                 SYSTICK_RELOAD = SYSTICK + 7, SYSTICK_ZERO = SYSTICK + 15;
constexpr uint64_t CYCLES_BOUND = uint64_t{1} << 62;
}

// A state file changed in place, its checksum made to match.
struct Craft {
    const char* what;
    std::string bytes;
    const char* line;  // the refusal names this
};

TEST_F(StateFiles, StatesNoRunCouldHaveSavedAreRefused) {
    ASSERT_EQ(demo({"--headless", "--frames", "3", "--save-state", path("native.state")}).status, 0);
    ASSERT_EQ(demo({"--headless", "--frames", "4", "--press", "reset@2", "--save-state", path("menu.state")}).status, 0);
    const std::string good = slurp(path("native.state")), menu = slurp(path("menu.state"));
    const size_t pass = sectionsOf(good).at("PASS"), prog = sectionsOf(good).at("PROG");
    ASSERT_EQ(sectionsOf(menu).at("PROG"), prog);
    ASSERT_EQ(peek(good, prog + prog::MESSAGE_SIZE, 4), 0u);
    ASSERT_EQ(peek(good, prog + prog::CURRENT, 1), 2u) << "the demo runs";
    ASSERT_EQ(peek(menu, prog + prog::CURRENT, 1), 1u) << "the menu is open";
    ASSERT_EQ(peek(menu, prog + prog::RESUMED, 1), 2u) << "over the demo";

    std::vector<Craft> cases;
    auto craft = [&](const char* what, const std::string& from, const char* line, auto change) {
        std::string bytes = from;
        change(bytes);
        fixChecksum(bytes);
        cases.push_back({what, bytes, line});
    };
    craft("an empty line buffer at the heap's end", good, "a line buffer that is not the program's one row",
          [&](std::string& b) {
              const uint64_t inUse = peek(b, prog + prog::IN_USE, 4);
              poke(b, prog + prog::LINE_BUFFER, inUse - 16, 8);
              poke(b, prog + prog::LINE_LENGTH, 0, 4);
          });
    craft("a line buffer of one pixel", good, "a line buffer that is not the program's one row",
          [&](std::string& b) { poke(b, prog + prog::LINE_LENGTH, 1, 4); });
    craft("no line buffer once the demo runs", good, "a line buffer that is not the program's one row",
          [&](std::string& b) { poke(b, prog + prog::LINE_BUFFER, UINT64_MAX, 8); });
    craft("no current state", good, "an engine loop with no state to run",
          [&](std::string& b) { poke(b, prog + prog::CURRENT, 0, 1); });
    craft("no next state", good, "an engine loop with no state to run",
          [&](std::string& b) { poke(b, prog + prog::NEXT, 0, 1); });
    craft("a state switch half done", good, "an engine loop with no state to run",
          [&](std::string& b) { poke(b, prog + prog::NEXT, 1, 1); });
    craft("the menu open over nothing", menu, "a menu with nothing to resume",
          [&](std::string& b) { poke(b, prog + prog::RESUMED, 0, 1); });
    craft("the menu open over itself", menu, "a menu with nothing to resume",
          [&](std::string& b) { poke(b, prog + prog::RESUMED, 1, 1); });
    craft("2^64 - 1 passes", good, "more passes than a run makes",
          [&](std::string& b) { poke(b, pass, UINT64_MAX, 8); });
    craft("more engine passes than the run's", good, "more passes since power-on than the run has made",
          [&](std::string& b) { poke(b, prog + prog::PASSES, 4, 4); });
    craft("a button the machine does not have", good, "a button the machine does not have",
          [&](std::string& b) { poke(b, pass + 8, 0x100, 8); });
    craft("host times that do not add up", good, "pass figures that do not hold together",
          [&](std::string& b) { poke(b, pass + 40, uint64_t{1} << 63, 8); });  // the last pass's, negative

    if (firmwareBuilt()) {
        ASSERT_EQ(demo({"--headless", "--firmware", FIRMWARE, "--frames", "3", "--save-state", path("fw.state")}).status, 0);
        const std::string fw = slurp(path("fw.state"));
        const size_t c = sectionsOf(fw).at("CHIP"), fwPass = sectionsOf(fw).at("PASS");
        ASSERT_EQ(fw.substr(c, 4), "FWE1");
        ASSERT_EQ(peek(fw, c + chip::FLASH_WRITTEN, 1), 0u);
        ASSERT_EQ(peek(fw, c + chip::FAULT_LENGTH, 4), 0u);
        ASSERT_EQ(peek(fw, c + chip::SYSTICK, 1), 1u) << "SysTick runs";
        ASSERT_EQ(peek(fw, c + chip::SYSTICK_RELOAD, 4), 4799999u) << "SysTick's reload (a tick each 100 ms)";
        const uint64_t cycles = peek(fw, c + chip::CYCLES, 8);
        craft("the firmware's PC with bit 0 set", fw, "a PC or stack pointer the core cannot hold",
              [&](std::string& b) { poke(b, c + chip::PC, peek(b, c + chip::PC, 4) | 1, 4); });
        craft("the firmware's cycles at the bound", fw, "cycle counts that do not hold together",
              [&](std::string& b) { poke(b, c + chip::CYCLES, chip::CYCLES_BOUND, 8); });
        craft("more instructions than cycles", fw, "cycle counts that do not hold together",
              [&](std::string& b) { poke(b, c + chip::INSTRUCTIONS, cycles + 1, 8); });
        craft("a SysTick zero past its counter's reach", fw, "a SysTick zero further off than its counter reaches",
              [&](std::string& b) { poke(b, c + chip::SYSTICK_ZERO, cycles + (uint64_t{1} << 25), 8); });
        craft("a firmware state of 2^64 - 1 passes", fw, "more passes than a run makes",
              [&](std::string& b) { poke(b, fwPass, UINT64_MAX, 8); });
    }

    for (const Craft& k : cases) {
        SCOPED_TRACE(k.what);
        writeFile(path("bad.state"), k.bytes);
        std::vector<std::string> args = {"--headless", "--stats", "--frames", "3", "--load-state", path("bad.state"),
                                         "--dump", path("out.bin")};
        if (k.bytes.compare(VERSION_AT + 4, 1, "\x02") == 0)
            args.insert(args.end(), {"--firmware", FIRMWARE});
        const ChildResult r = demo(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.out, "") << "nothing ran";
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find("not a sound state: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(k.line), std::string::npos) << r.err;
        EXPECT_FALSE(fileExists(path("out.bin"))) << "an output was written";
    }
}

// A firmware state near the cycle bound whose SysTick last reached 0 at the
// start: the catch-up over its ~10^14 periods is one step, and the run goes
// on and ends by SIGTERM. (The test waits for the first pass's line, then
// for the end; its bound only catches a hang.)
TEST_F(StateFiles, SysTickCatchUpNearTheCycleBoundEndsBySignal) {
    if (!firmwareBuilt())
        GTEST_SKIP() << FIRMWARE << " was not built (no ARM cross compiler)";
    ASSERT_EQ(demo({"--headless", "--firmware", FIRMWARE, "--frames", "3", "--save-state", path("fw.state")}).status, 0);
    std::string fw = slurp(path("fw.state"));
    const size_t c = sectionsOf(fw).at("CHIP");
    ASSERT_EQ(peek(fw, c + chip::SYSTICK_RELOAD, 4), 4799999u);
    const uint64_t shift = chip::CYCLES_BOUND - (uint64_t{1} << 36) - peek(fw, c + chip::CYCLES, 8);
    for (size_t field : {chip::CYCLES, chip::RESET_CYCLE, chip::DEADLINE, chip::POLL, chip::PASS_START})
        poke(fw, c + field, peek(fw, c + field, 8) + shift, 8);
    poke(fw, c + chip::SYSTICK_ZERO, 1, 8);
    fixChecksum(fw);
    writeFile(path("late.state"), fw);

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 2);
        execl(PROGRAM.c_str(), PROGRAM.c_str(), "--headless", "--stats", "--firmware", FIRMWARE.c_str(), "--frames",
              "1000000000", "--load-state", path("late.state").c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    // The first pass's line, or the end of output (the run ended).
    std::string seen;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (seen.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p = {out[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buf[256];
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0)
            break;
        seen.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(seen.rfind("pass 4: ", 0), 0u) << "no pass ran after the catch-up: " << seen;
    kill(pid, SIGTERM);
    int status = 0;
    pid_t ended = 0;
    for (deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         (ended = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline;)
        poll(nullptr, 0, 10);
    if (ended == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the run did not end by SIGTERM";
    } else {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
    }
    close(out[0]);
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
