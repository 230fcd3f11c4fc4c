// The runner's command line: parseOptions in-process over the table of bad
// inputs, the help groups and where each value goes; end to end, the runs
// that prove the wiring (what a run writes, and that a refusal is one line,
// status 2 and no file).
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>

#include "sim/options.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

// Only the end-to-end tests use this path. The in-process ones go through parse() and start no
// process, so a fault seen just here lies between parsing and running.
const std::string PROGRAM = GLOBE_DEMO_PATH;

// parseOptions over `args` (the program's name put first).
sim::ParseOutcome parse(const std::vector<std::string>& args, sim::Options& o, std::string& message) {
    // argv holds bare pointers into the strings of `args`, so `args` has to outlive the call. A
    // temporary list at the call site does, since it lives to the end of the full expression.
    std::vector<const char*> argv = {"globe-demo"};
    // The reference matters: a copy of each string would die with its iteration and leave its
    // c_str() pointer dangling in argv.
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    return sim::parseOptions(static_cast<int>(argv.size()), argv.data(), o, message);
}

// parseOptions prints nothing for --help; it hands the text back through `message` with ExitOk.
// The check is an EXPECT because ASSERT macros return without a value and so can't be used in a
// function that returns a string.
std::string helpText() {
    sim::Options o;
    std::string message;
    EXPECT_EQ(parse({"--help"}, o, message), sim::ParseOutcome::ExitOk);
    return message;
}

// Each test gets its own temporary directory, as googletest builds a new fixture object per test.
// That lets tests state exactly which files the directory holds afterwards.
class Cli : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no run writes to paths built
    // from a directory that could not be made.
    void SetUp() override { ASSERT_TRUE(dir.ok()); }
    std::vector<std::string> filesInTmp() { return filesIn(tmp); }
    // `dir` has to stay declared before `tmp`: members are initialised in declaration order, and
    // `tmp` takes its value from dir.path().
    TempDir dir{"globe-cli"};
    const std::string tmp = dir.path();
};

TEST_F(Cli, HeadlessRunWritesDumpScreenshotAndTrace) {
    const auto r = runProgram(PROGRAM, {"--headless", "--frames", "2", "--clock-step", "16", "--dump", tmp + "/p.bin",
                                        "--screenshot", tmp + "/p.png", "--trace", tmp + "/t.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    // 77,440 bytes is 176 runs of 440, the unit in which StartFrameShowsThatFrame compares dumps.
    EXPECT_EQ(slurp(tmp + "/p.bin").size(), 77440u);
    const std::string png = slurp(tmp + "/p.png");
    // Fatal, so that the substr below has bytes to read. A PNG file opens with an eight-byte
    // signature, whose first byte is not text and whose next three spell PNG.
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    // Each trace line checked below is seven characters with its newline, as in "C 0021\n", so the
    // 35 characters compared are exactly the first five lines.
    const std::string trace = slurp(tmp + "/t.txt");
    // The last pass's scene: 40,304 writes, first row's addressing first.
    EXPECT_EQ(trace.substr(0, 35), "C 0021\nD 0000\nC 0020\nD 0000\nC 0022\n");
    // Newlines are counted, one to each trace line. The bound is strict: the trace has to hold
    // more than the scene's 40,304 writes.
    size_t lines = 0;
    for (char c : trace)
        lines += c == '\n';
    EXPECT_GT(lines, 40304u);
    EXPECT_EQ(filesInTmp().size(), 3u) << "no temporary files are left behind";
}

TEST_F(Cli, SerialFileAppearsWhenTheRunEnds) {
    const auto r = runProgram(PROGRAM, {"--headless", "--frames", "2", "--serial", tmp + "/serial.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The listing proves that the file exists under its final name and alone; the next check is
    // then about its contents, which are empty.
    EXPECT_EQ(filesInTmp(), std::vector<std::string>{"serial.txt"});
    EXPECT_EQ(slurp(tmp + "/serial.txt"), "") << "the demo's frame cycle reports nothing";
}

TEST_F(Cli, SameOptionsGiveTheSameDump) {
    // Both presses fall inside the 30 frames, one on a single frame and one over a range, so input
    // is part of what has to repeat. The button letters are given in either case.
    const std::vector<std::string> args = {"--headless", "--frames", "30", "--clock-step", "5", "--press", "a@10,B@12-14"};
    // The two runs differ in nothing but the path of the dump, so a difference between the files
    // can only come from the run itself.
    auto a = args, b = args;
    a.insert(a.end(), {"--dump", tmp + "/a.bin"});
    b.insert(b.end(), {"--dump", tmp + "/b.bin"});
    ASSERT_EQ(runProgram(PROGRAM, a).status, 0);
    ASSERT_EQ(runProgram(PROGRAM, b).status, 0);
    EXPECT_EQ(slurp(tmp + "/a.bin"), slurp(tmp + "/b.bin"));
}

TEST_F(Cli, StartFrameShowsThatFrame) {
    // Frame 125 reached by running matches frame 125 reached by starting there.
    ASSERT_EQ(runProgram(PROGRAM, {"--headless", "--frames", "126", "--clock-step", "0", "--dump", tmp + "/run.bin"}).status, 0);
    // Frames count from 0: 126 frames from the start are 0 to 125, and one frame from
    // --start-frame 125 is 125 again. The clock step is 0 in both runs, so the differing number of
    // passes does not move the clock.
    ASSERT_EQ(runProgram(PROGRAM, {"--headless", "--frames", "1", "--start-frame", "125", "--clock-step", "0", "--dump",
                                   tmp + "/start.bin"})
                  .status,
              0);
    const std::string run = slurp(tmp + "/run.bin"), start = slurp(tmp + "/start.bin");
    ASSERT_EQ(run.size(), 77440u);
    // Compares the first 170 runs of 440 bytes, 74,800 in all, and leaves the last 2,640 out.
    // `start` needs no size check of its own: a shorter dump would give a shorter substring and
    // fail the comparison.
    EXPECT_EQ(run.substr(0, 170 * 440), start.substr(0, 170 * 440));
}

TEST_F(Cli, HelpListsTheOptionsAndKeys) {
    // End to end once: --help goes to standard output, status 0.
    const auto r = runProgram(PROGRAM, {"--help"});
    EXPECT_EQ(r.status, 0);
    // The whole text must match what the parser returned, so the runner may add nothing around it.
    // That lets the other help test read helpText() without starting the program.
    EXPECT_EQ(r.out, helpText());
    for (const char* word : {"--headless", "--frames", "--press", "--clock-step", "--dump", "--screenshot", "--trace",
                             "--serial", "--start-frame", "Ctrl+R"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
}

// Each option that belongs to one mode is listed under that mode's heading,
// and the run refuses it in the other (see BadInputFailsWithOneLineAndNoFile).
TEST_F(Cli, HelpSaysWhichModeEachOptionBelongsTo) {
    // Wraps the text in a struct so that the checks below read r.out just as they would on the
    // result of a run.
    struct {
        std::string out;
    } r{helpText()};
    const struct {
        const char* option;
        const char* heading;
    } cases[] = {
        {"--clock-step", "Native build only"}, {"--profile", "Firmware only"},   {"--pass-budget", "Firmware only"},
        {"--check-alignment", "Firmware only"}, {"--scale", "Running"},           {"--fullscreen", "Window only"},
        {"--fps", "Window only"},               {"--stats", "Running"},           {"--dump", "Outputs"},
        {"--gdb", "Firmware only"},             {"--itrace", "Firmware only"},    {"--itrace-passes", "Firmware only"},
        {"--record", "Outputs"},                {"--firmware", "Running"},        {"--press", "Running"},
        {"--profile-format", "Firmware only"},  {"--profile-passes", "Firmware only"}, {"--coverage", "Firmware only"},
        {"--save-state", "Outputs"},            {"--record-input", "Outputs"},    {"--load-state", "Running"},
        {"--no-rewind", "Window only"},
    };
    for (const auto& c : cases) {
        // The two spaces before and the one after pick the option's own entry. The trailing space
        // also keeps --profile from matching --profile-format, and --itrace from matching
        // --itrace-passes.
        const size_t at = r.out.find("  " + std::string(c.option) + " ");
        ASSERT_NE(at, std::string::npos) << c.option;
        // The heading is the last line before the option that starts in column 0.
        size_t line = r.out.rfind("\n\n", at);
        // The heading is taken to be whatever follows the nearest blank line above the option. A
        // blank line inside a group would therefore make the text after it count as the heading.
        ASSERT_NE(line, std::string::npos) << c.option;
        while (r.out.compare(line + 2, 1, "\n") == 0)
            ++line;
        // Only the start of the heading line is compared, so a heading may go on after these
        // words. On failure the message prints the whole line that was found.
        EXPECT_EQ(r.out.compare(line + 2, strlen(c.heading), c.heading), 0)
            << c.option << " is under " << r.out.substr(line + 2, r.out.find('\n', line + 2) - line - 2);
    }
    // --stats means something natively too: the host's time and the bus
    // writes of each pass (as many as the trace of the last one holds).
    const auto stats =
        runProgram(PROGRAM, {"--headless", "--frames", "2", "--clock-step", "16", "--stats", "--trace", tmp + "/t.txt"});
    ASSERT_EQ(stats.status, 0) << stats.err;
    unsigned long long writes[2] = {}, total = 0;
    // Host times differ from run to run, so %*d.%*d reads and discards them. Discarded fields do
    // not count in sscanf's result, which leaves three: the writes of pass 1, of pass 2 and the
    // total.
    ASSERT_EQ(sscanf(stats.out.c_str(), "pass 1: %*d.%*d ms of host time, %llu bus writes\npass 2: %*d.%*d ms of host time, "
                                        "%llu bus writes\npasses: 2, %*d.%*d ms of host time each on average, %*d.%*d "
                                        "ms the longest, %llu bus writes\n",
                     &writes[0], &writes[1], &total),
              3)
        << stats.out;
    const std::string trace = slurp(tmp + "/t.txt");
    // The trace has one line for each bus write of the last pass alone, so its line count has to
    // equal the figure for pass 2, not the total.
    EXPECT_EQ(static_cast<unsigned long long>(std::count(trace.begin(), trace.end(), '\n')), writes[1]);
    EXPECT_EQ(total, writes[0] + writes[1]);
}

// A bad command line: one error line naming the problem. `atRun`: the
// options parse, and the run refuses them when it opens its files.
struct BadCase {
    // The argument "OUT" stands for an output file. The end-to-end test replaces it with a path in
    // its temporary directory; the in-process test passes it as it is.
    std::vector<std::string> args;
    const char* mentions;
    // False by default, so a row with two values is one that parseOptions itself must refuse.
    bool atRun = false;
};

const std::vector<BadCase>& badCases() {
    // Rows are also picked by position in BadInputFailsWithOneLineAndNoFile, so add new ones with
    // its indexes in mind. Many numbers sit one step outside a range: 2147483648 and -2147483649
    // miss a 32-bit int, 65536 is past the last port, 281474976710657 is one over the largest
    // budget. The last two rows carry a newline, which the message must show as \x0a to remain one
    // line.
    static const std::vector<BadCase> cases = {
        {{"--headless", "--frames", "0"}, "--frames"},
        {{"--headless", "--frames", "-3"}, "--frames"},
        {{"--headless", "--frames", "ten"}, "--frames"},
        {{"--headless", "--frames", "0x10"}, "--frames"},
        {{"--headless", "--frames"}, "--frames"},
        {{"--headless", "--start-frame", "2147483648"}, "--start-frame"},
        {{"--headless", "--start-frame", "-2147483649"}, "--start-frame"},
        {{"--headless", "--clock-step", "-1"}, "--clock-step"},
        {{"--headless", "--clock-step", "99999999999999999999"}, "--clock-step"},
        {{"--headless", "--dump", "OUT", "--firmware", "/nonexistent.elf", "--clock-step", "16"}, "--clock-step"},
        {{"--headless", "--profile", "OUT"}, "--firmware"},
        {{"--headless", "--pass-budget", "1000"}, "--firmware"},
        {{"--headless", "--check-alignment"}, "--firmware"},
        {{"--headless", "--gdb", "3333"}, "--firmware"},
        {{"--headless", "--firmware", "/nonexistent.elf", "--gdb", "abc"}, "--gdb"},
        {{"--headless", "--firmware", "/nonexistent.elf", "--gdb", "localhost:65536"}, "--gdb"},
        {{"--headless", "--firmware", "/nonexistent.elf", "--gdb", "localhost:"}, "--gdb"},
        {{"--headless", "--itrace", "OUT"}, "--firmware"},
        {{"--headless", "--itrace-passes", "2"}, "--itrace"},
        {{"--headless", "--firmware", "/nonexistent.elf", "--itrace", "OUT", "--itrace-passes", "3-1"}, "--itrace-passes"},
        {{"--headless", "--firmware", "/nonexistent.elf", "--itrace", "OUT", "--itrace-passes", "0-2"}, "--itrace-passes"},
        // A range past the passes run would write nothing for it.
        {{"--headless", "--firmware", "/nonexistent.elf", "--frames", "10", "--itrace", "OUT", "--itrace-passes", "50-60"},
         "--itrace-passes 60 lies past the last pass of --frames 10"},
        {{"--headless", "--firmware", "/nonexistent.elf", "--profile", "OUT", "--profile-passes", "2-3"},
         "--profile-passes 3 lies past the last pass of --frames 1"},
        {{"--headless", "--profile-passes", "2"}, "--profile"},
        {{"--headless", "--profile-format", "text"}, "--profile"},
        {{"--headless", "--firmware", "/nonexistent.elf", "--profile", "OUT", "--profile-format", "xml"},
         "--profile-format"},
        {{"--headless", "--coverage", "OUT"}, "--firmware"},
        {{"--headless", "--firmware", "/nonexistent.elf", "--pass-budget", "0"}, "--pass-budget"},
        {{"--headless", "--firmware", "/nonexistent.elf", "--pass-budget", "1e6"}, "--pass-budget"},
        // Past the largest budget, where a pass's deadline would wrap.
        {{"--headless", "--firmware", "/nonexistent.elf", "--pass-budget", "18446744073709551615"},
         "--pass-budget: '18446744073709551615' is not a cycle count from 1 to 281474976710656"},
        {{"--headless", "--firmware", "/nonexistent.elf", "--pass-budget", "281474976710657"},
         "is not a cycle count from 1 to 281474976710656"},
        {{"--headless", "--screenshot", "OUT", "--scale", "17"}, "--scale"},
        {{"--headless", "--screenshot", "OUT", "--scale", "0"}, "--scale"},
        {{"--headless", "--dump", "OUT", "--fullscreen"}, "--fullscreen"},
        {{"--headless", "--dump", "OUT", "--fps", "30"}, "--fps"},
        {{"--headless", "--dump", "OUT", "--no-rewind"}, "--no-rewind"},
        {{"--headless", "--load-state", ""}, "--load-state"},
        {{"--headless", "--press", "x@3"}, "unknown button"},
        {{"--headless", "--press", "a@"}, "a@"},
        {{"--headless", "--press", "a3"}, "a3"},
        {{"--headless", "--press", "a@5-2"}, "backwards"},
        {{"--headless", "--press", "a@1-5,A@4"}, "overlaps"},
        {{"--headless", "--press", "a@1,,b@2"}, "press"},
        {{"--headless", "--no-such-option"}, "--no-such-option"},
        // A repeated option (the page refuses a repeated setting with these words).
        {{"--headless", "--frames", "2", "--frames", "3"}, "--frames: At Most 1 required but received 2"},
        {{"--headless", "--press", "a@1", "--press", "b@2"}, "--press: At Most 1 required but received 2"},
        {{"--headless", "--dump", "/nonexistent-dir/x.bin"}, "/nonexistent-dir/x.bin", true},
        {{"--headless", "--dump", "OUT", "--screenshot", "/nonexistent-dir/x.png"}, "/nonexistent-dir/x.png", true},
        {{"--headless", "--trace", "/"}, "/", true},
        {{"--headless", "--serial", "OUT", "--firmware", "/nonexistent.elf"}, "/nonexistent.elf", true},
        {{"--headless", "--serial", "OUT", "--dump", "/nonexistent-dir/x.bin"}, "/nonexistent-dir/x.bin", true},
        {{"--headless", "--serial", "/nonexistent-dir/serial.txt"}, "/nonexistent-dir/serial.txt", true},
        {{"--headless", "--dump", ""}, "--dump"},
        {{"--headless", "--firmware", ""}, "--firmware"},
        {{"--headless", "--press", "a\n@1"}, "a\\x0a@1"},
        {{"--headless", "--frames", "1\n2"}, "1\\x0a2"},
    };
    return cases;
}

// Labels a failure with its command line. An empty argument shows up only as an extra space.
std::string shown(const std::vector<std::string>& args) {
    std::string s;
    for (const auto& a : args)
        s += a + " ";
    return s;
}

TEST(CliParse, BadInputGivesOneLineNamingIt) {
    for (const BadCase& c : badCases()) {
        // New for each row, so that no value set by one command line can affect the next.
        sim::Options o;
        std::string message;
        const sim::ParseOutcome outcome = parse(c.args, o, message);
        // These rows must parse cleanly. If parseOptions began to refuse one, this check would
        // fail, as the row would no longer exercise the refusal made when files are opened.
        if (c.atRun) {
            EXPECT_EQ(outcome, sim::ParseOutcome::Run) << shown(c.args) << ": " << message;
            continue;
        }
        EXPECT_EQ(outcome, sim::ParseOutcome::ExitError) << shown(c.args);
        // The message comes without a newline; the runner's error output has exactly one, as the
        // end-to-end test checks.
        EXPECT_EQ(message.find('\n'), std::string::npos) << shown(c.args) << ": " << message;
        EXPECT_NE(message.find(c.mentions), std::string::npos) << shown(c.args) << ": " << message;
    }
}

// Each value reaches the setting it is for: the machines' configurations are
// handed over as parseOptions leaves them.
TEST(CliParse, ValuesGoWhereTheyAreFor) {
    sim::Options o;
    std::string message;
    ASSERT_EQ(parse({"--headless", "--frames", "7", "--start-frame", "-5", "--firmware", "fw.elf", "--pass-budget", "1234",
                     "--profile", "p.txt", "--itrace", "i.txt", "--stats", "--serial", "s.txt", "--gdb", "host:99"},
                    o, message),
              sim::ParseOutcome::Run)
        << message;
    EXPECT_TRUE(o.headless);
    EXPECT_TRUE(o.stats);
    EXPECT_EQ(o.frames, 7u);
    EXPECT_EQ(o.firmware.image, "fw.elf");
    // One --start-frame value is stored in both machines' configurations, whichever of them the
    // run uses.
    EXPECT_EQ(o.firmware.startFrame, -5);
    EXPECT_EQ(o.native.startFrame, -5);
    EXPECT_EQ(o.firmware.emulation.passBudget, 1234u);
    EXPECT_TRUE(o.firmware.emulation.profile);
    EXPECT_TRUE(o.firmware.itrace);
    EXPECT_EQ(o.firmware.itraceFirst, 7u) << "--itrace alone: the last pass";
    EXPECT_EQ(o.firmware.itraceLast, 7u);
    EXPECT_EQ(o.gdb, "host:99");
    EXPECT_EQ(sim::inputsOf(o), std::vector<std::string>{"fw.elf"});
    // outputsOf lists every output in a fixed order, those not asked for with an empty path. A new
    // output option, or a change of order, has to be made in this list too.
    std::vector<std::string> outputs;
    for (const sim::OutputRequest& r : sim::outputsOf(o))
        outputs.push_back(r.option + "=" + r.path);
    EXPECT_EQ(outputs, (std::vector<std::string>{"--dump=", "--screenshot=", "--trace=", "--serial=s.txt", "--record=",
                                                 "--junit=", "--save-state=", "--record-input=", "--profile=p.txt", "--coverage=",
                                                 "--itrace=i.txt", "--semihosting-out=", "--vcd="}));
    EXPECT_EQ(o.firmware.profileFirst, 2u) << "--profile alone: every pass but the start-up";
    EXPECT_EQ(o.firmware.profileLast, 7u);
    EXPECT_TRUE(o.firmware.profileStartupLeftOut);
    EXPECT_EQ(o.firmware.profileFormat, machines::ProfileFormat::Text);

    // What marks the passes, and semihosting with its output.
    EXPECT_EQ(o.firmware.passes.symbol, "");
    // 800,000 cycles in a sixtieth of a second is 48,000,000 a second, the rate behind the
    // --slice-ms figures below.
    EXPECT_EQ(o.firmware.passes.sliceCycles, 800000u) << "a sixtieth of a second";
    EXPECT_FALSE(o.semihosting);
    {
        sim::Options p;
        ASSERT_EQ(parse({"--headless", "--firmware", "fw.bin", "--pass-symbol", "none", "--slice-ms", "1000/480",
                         "--semihosting", "--semihosting-out", "out.txt"},
                        p, message),
                  sim::ParseOutcome::Run)
            << message;
        EXPECT_EQ(p.firmware.passes.symbol, "none");
        // 1000/480 ms has no exact decimal form, yet gives a whole count: 48,000,000 / 480 =
        // 100,000 cycles.
        EXPECT_EQ(p.firmware.passes.sliceCycles, 100000u);
        EXPECT_TRUE(p.semihosting);
        EXPECT_EQ(p.semihostingOut, "out.txt");
        // The first three lack an option they depend on; the last two have a bad value. At 48,000
        // cycles a millisecond, 16.66666 ms would be 799,999.68 cycles, not a whole number. The
        // type is spelled out for each list because a range-for cannot deduce it from nested
        // braces.
        for (const std::vector<std::string>& bad :
             {std::vector<std::string>{"--headless", "--firmware", "fw.bin", "--semihosting-out", "out.txt"},
              std::vector<std::string>{"--headless", "--semihosting"},
              std::vector<std::string>{"--headless", "--slice-ms", "20"},
              std::vector<std::string>{"--headless", "--firmware", "fw.bin", "--slice-ms", "16.66666"},
              std::vector<std::string>{"--headless", "--firmware", "fw.bin", "--pass-symbol", ""}}) {
            sim::Options q;
            EXPECT_EQ(parse(bad, q, message), sim::ParseOutcome::ExitError) << bad.back();
            EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        }
    }

    // The profile's format from its name, unless given; its passes as given.
    const struct {
        std::vector<std::string> extra;
        machines::ProfileFormat format;
    } formats[] = {
        {{"--profile", "out/callgrind.out.63"}, machines::ProfileFormat::Callgrind},
        {{"--profile", "f.folded"}, machines::ProfileFormat::Collapsed},
        {{"--profile", "f.json"}, machines::ProfileFormat::Trace},
        {{"--profile", "callgrind.txt"}, machines::ProfileFormat::Text},
        {{"--profile", "f.json", "--profile-format", "callgrind"}, machines::ProfileFormat::Callgrind},
    };
    for (const auto& f : formats) {
        sim::Options p;
        // A single number is a range of one pass, here 3 to 3. It equals --frames, the highest
        // pass that is accepted, and passes named outright leave profileStartupLeftOut false.
        std::vector<std::string> args = {"--headless", "--firmware", "f", "--frames", "3", "--profile-passes", "3"};
        args.insert(args.end(), f.extra.begin(), f.extra.end());
        ASSERT_EQ(parse(args, p, message), sim::ParseOutcome::Run) << message;
        EXPECT_EQ(p.firmware.profileFormat, f.format) << f.extra[1];
        EXPECT_EQ(p.firmware.profileFirst, 3u);
        EXPECT_EQ(p.firmware.profileLast, 3u);
        EXPECT_FALSE(p.firmware.profileStartupLeftOut);
    }
    // Without --frames a headless run has one pass. Starting at pass 2, as the default does for
    // longer runs, would leave nothing to profile.
    sim::Options one;
    ASSERT_EQ(parse({"--headless", "--firmware", "f", "--profile", "p"}, one, message), sim::ParseOutcome::Run);
    EXPECT_EQ(one.firmware.profileFirst, 1u) << "one pass run: that pass is the profile";
    EXPECT_EQ(one.firmware.profileLast, 1u);

    sim::Options n;
    ASSERT_EQ(parse({"--clock-step", "16", "--scale", "2", "--fps", "0", "--fullscreen", "--press", "a@1"}, n, message),
              sim::ParseOutcome::Run)
        << message;
    EXPECT_FALSE(n.runsFirmware());
    EXPECT_EQ(n.native.clockStepMs, 16);
    EXPECT_EQ(n.scale, 2);
    EXPECT_EQ(n.fps, 0);
    // A frame rate of 0 is a valid value, so a separate flag tells it from an option that was left
    // out.
    EXPECT_TRUE(n.fpsGiven);
    EXPECT_TRUE(n.fullscreen);
    // 0 means no limit here, and it comes only from leaving the option out: the table of bad
    // inputs has --frames 0 refused.
    EXPECT_EQ(n.frames, 0u) << "a window without --frames runs until closed";
    EXPECT_FALSE(n.firmware.emulation.profile);
    EXPECT_EQ(n.firmware.emulation.passBudget, fwemu::DEFAULT_PASS_BUDGET);

    sim::Options r;
    // The range ends on the last pass run, 9 of 9, and is accepted; the table's 50-60 with
    // --frames 10 is the refused side of the same limit.
    ASSERT_EQ(parse({"--headless", "--firmware", "f", "--frames", "9", "--itrace", "i", "--itrace-passes", "3-9"}, r,
                    message),
              sim::ParseOutcome::Run)
        << message;
    EXPECT_EQ(r.firmware.itraceFirst, 3u);
    EXPECT_EQ(r.firmware.itraceLast, 9u);
    // --scale: the window's 3 and headless 1 unless given; headless too.
    const struct {
        std::vector<std::string> args;
        int scale;
    } scales[] = {{{}, 3}, {{"--headless"}, 1}, {{"--headless", "--scale", "3"}, 3}, {{"--scale", "16"}, 16}};
    for (const auto& c : scales) {
        sim::Options given;
        ASSERT_EQ(parse(c.args, given, message), sim::ParseOutcome::Run) << message;
        // The argument counts 0, 1, 3 and 2 all differ, so the number printed on failure
        // identifies the row.
        EXPECT_EQ(given.scale, c.scale) << c.args.size();
    }
}

// End to end: the refusals found when the run opens its files, and a few of
// parseOptions' to show its line reaches standard error.
TEST_F(Cli, BadInputFailsWithOneLineAndNoFile) {
    const std::string out = "OUT";
    const auto& all = badCases();
    // Indexes into badCases(): 10 is --profile and 26 is --coverage, both without --firmware. Each
    // names an output file, so they also show that a refusal by the parser creates none. A row
    // inserted before them shifts which cases run here.
    std::vector<BadCase> cases = {all.front(), all[10], all[26]};
    for (const BadCase& c : all)
        if (c.atRun)
            cases.push_back(c);
    for (const auto& c : cases) {
        std::vector<std::string> args;
        // Only an argument that is exactly "OUT" is replaced; the /nonexistent paths must reach
        // the program unchanged.
        for (const auto& a : c.args)
            args.push_back(a == out ? tmp + "/out.bin" : a);
        const auto r = runProgram(PROGRAM, args);
        EXPECT_EQ(r.status, 2) << shown(c.args);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << shown(c.args) << ": " << r.err;
        // rfind with position 0 can match only at the start, so this tests for the prefix without
        // searching the rest of the line.
        EXPECT_EQ(r.err.rfind("globe-demo: ", 0), 0u) << shown(c.args) << ": " << r.err;
        EXPECT_NE(r.err.find(c.mentions), std::string::npos) << shown(c.args) << ": " << r.err;
        // Some rows name a good output beside a bad path, such as --serial OUT with a dump that
        // can't be opened, so the refusal must leave nothing of the good one. The directory is
        // shared by all the cases, so a file left by one would fail the later ones too.
        EXPECT_TRUE(filesInTmp().empty()) << shown(c.args) << ": left a file behind";
    }
}

}  // namespace
