// What a run leaves behind in the places its outputs name: devices, FIFOs,
// standard output, symbolic links, existing files, names the run refuses, a
// write that fails part way, and runs ended by a signal. After each case:
// which files exist, their contents and modes, and that no temporary is left.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"

namespace {

// Both paths come from macros given at build time. PROGRAM is what launch() executes and also what
// the pipe test starts.
const std::string PROGRAM = GLOBE_DEMO_PATH;
const std::string FIXTURES = FWEMU_FIXTURES;
// 77440 bytes, the size a finished dump must have. A write that stopped part way therefore shows
// up as a wrong size, not merely as a file that exists.
constexpr size_t DUMP_BYTES = 220 * 176 * 2;
// This must match the prefix the runner gives its temporaries. launch() waits for such a name
// before it sends a signal, and the test looks for the same prefix among what is left. With a
// wrong prefix the signal cases would hang until the timeout and the check for leftovers would
// find nothing to report.
constexpr const char* TEMPORARY_PREFIX = ".globe-demo-";

// Names that start with a dot are listed too, which matters because the runner's temporaries do. A
// directory that cannot be opened gives the same empty list as an empty one.
std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// Goes one level deep, which is enough for the files, links and FIFOs the cases make. unlink takes
// away a link itself, not what it points to, and rmdir succeeds only once the directory is empty.
void removeAll(const std::string& dir) {
    for (const std::string& n : namesIn(dir))
        unlink((dir + "/" + n).c_str());
    rmdir(dir.c_str());
}

// The ASSERT macros return from the function they stand in, so this helper has to return void. A
// failure here is recorded, but does not by itself stop the caller.
void writeFile(const std::string& path, const std::string& text, mode_t mode) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    // The mode passed to open is cut down by the umask and is ignored for a file that exists;
    // chmod sets the exact bits the case asks for.
    chmod(path.c_str(), mode);
}

bool haveFfmpeg() { return system("command -v ffmpeg >/dev/null 2>&1") == 0; }

// The processes whose command line mentions `text` (an ffmpeg left behind).
std::vector<pid_t> processesMentioning(const std::string& text) {
    std::vector<pid_t> found;
    for (const std::string& name : namesIn("/proc")) {
        // Under /proc the directories named by digits alone are the processes; entries such as
        // "self" or "meminfo" are passed over.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // The arguments in cmdline are separated by NUL bytes, so `text` has to lie within one
        // argument to be found. The test's own process is left out of the result.
        std::string cmd = slurp("/proc/" + name + "/cmdline");
        if (cmd.find(text) != std::string::npos && atoi(name.c_str()) != getpid())
            found.push_back(atoi(name.c_str()));
    }
    return found;
}

// How a case starts the runner.
struct Launch {
    // An argument that starts with '@' names a file in the case's directory. The test puts the
    // real path in before it calls launch(), which passes arguments on as they are.
    std::vector<std::string> args;
    // Decides the permissions of files the run creates: the cases expect 0644 under 022 and 0640
    // under 027.
    mode_t umask = 022;
    // The limit holds for each file by itself, not for their sum. With 100000, a dump of 77440
    // bytes still fits, so a later and larger output can be the one that fails.
    rlim_t fileSizeLimit = RLIM_INFINITY;  // a write past it fails (EFBIG)
    std::string stdoutPath = {};           // empty: /dev/null
    int signal = 0;                        // sent once the run is under way
    // SIGXFSZ as a shell's ulimit -f leaves it (a write past the limit
    // raises it) rather than ignored.
    bool fileSizeSignal = false;
};

// The default status of -1 is what a hung run returns, since launch() then leaves before it fills
// in the fields.
struct Outcome {
    int status = -1;  // exit status, 128 + a signal that ended it, -1 hung
    std::string err;
    // Counted from the start of the run when no signal was sent, so it means something only for
    // cases that ask for one.
    double secondsAfterSignal = 0;
};

// Runs the runner and, when asked, sends it a signal once its temporaries
// exist in `dir` and a few passes have run. A run still going after a
// minute is killed and reported as hung.
Outcome launch(const Launch& l, const std::string& dir) {
    // Kept beside the case's directory and not in it, so that listing the directory shows only
    // what the case and the run put there.
    const std::string errPath = dir + ".err";
    const pid_t pid = fork();
    if (pid == 0) {
        // From here to execv the code runs in the child, so the umask, the size limit and the
        // signal setting do not touch the test process.
        umask(l.umask);
        struct rlimit lim = {l.fileSizeLimit, l.fileSizeLimit};
        setrlimit(RLIMIT_FSIZE, &lim);
        // Both settings survive execv. Ignored, a write past the limit fails with EFBIG; with the
        // default action the signal ends the process unless the runner deals with it.
        signal(SIGXFSZ, l.fileSizeSignal ? SIG_DFL : SIG_IGN);
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(l.stdoutPath.empty() ? "/dev/null" : l.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                             0644);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> argv = {const_cast<char*>(PROGRAM.c_str())};
        for (const std::string& a : l.args)
            argv.push_back(const_cast<char*>(a.c_str()));
        // execv finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        execv(PROGRAM.c_str(), argv.data());
        // Reached only if execv failed. _exit skips the exit handlers and stdio buffers copied
        // from the test process, and 127 is a status no case expects.
        _exit(127);
    }
    Outcome o;
    using clock = std::chrono::steady_clock;
    const auto started = clock::now();
    auto signalled = started;
    bool sent = false;
    int wstatus = 0;
    for (;;) {
        // WNOHANG makes this return 0 while the run goes on, so the loop can also watch the clock
        // and the directory between looks.
        const pid_t w = waitpid(pid, &wstatus, WNOHANG);
        if (w == pid)
            break;
        // The killed child is still waited for, so it does not stay behind as a zombie, and its
        // error file is removed here because the normal path below is not reached.
        if (clock::now() - started > std::chrono::seconds(60)) {
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            unlink(errPath.c_str());
            return o;
        }
        if (l.signal && !sent) {
            bool underWay = false;
            // rfind with position 0 can match only at the start of the name, so this asks whether
            // the name begins with the prefix.
            for (const std::string& n : namesIn(dir))
                underWay |= n.rfind(TEMPORARY_PREFIX, 0) == 0;
            // Both conditions are needed: a temporary shows that the run has opened its outputs,
            // and the 300 ms leave time for some passes. `sent` keeps the signal from being sent
            // twice.
            if (underWay && clock::now() - started > std::chrono::milliseconds(300)) {
                kill(pid, l.signal);
                signalled = clock::now();
                sent = true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The shell's convention: an exit with 2 gives 2, and an end by SIGTERM (15) gives 143. A run
    // that exits with 143 of its own accord reads the same here.
    o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    o.secondsAfterSignal = std::chrono::duration<double>(clock::now() - signalled).count();
    o.err = slurp(errPath);
    unlink(errPath.c_str());
    return o;
}

// What one name in the case's directory holds afterwards.
struct Expect {
    std::string name;
    // Regular checks the type and, if given, the size; Content also compares the bytes, which is
    // how a case shows that an old file was left alone.
    enum Kind { Absent, Regular, Symlink, Fifo, Content } kind;
    size_t size = 0;       // Regular: its size (0: any)
    mode_t mode = 0;       // Regular, Content: its permission bits (0: not checked)
    std::string text = {};  // Symlink: where it points; Content: the bytes it holds
};

// The cases fill these fields by position, so a new field belongs at the end with a default; put
// in the middle, it would shift the values of the existing entries.
struct Case {
    const char* what;
    std::function<void(const std::string& dir)> before;
    Launch launch;
    int status;
    const char* mentions;  // in the error line; nullptr: nothing on standard error
    std::vector<Expect> after;
    // Runs after the expectations in `after` and before the directory is removed.
    std::function<void(const std::string& dir)> check = {};
    bool needsFixture = false;  // the test image spin.elf / cycles.elf
    bool needsFfmpeg = false;
    const char* fifoReader = nullptr;  // a FIFO in the directory, read while the run writes
    size_t fifoBytes = 0;
};

// 255 bytes is the usual limit for one file name on Linux. A temporary named by putting a prefix
// before the full name would be too long, so this case passes only if the temporary's name is made
// another way.
const std::string LONG_NAME(255, 'n');

std::vector<Case> outputCases() {
    const auto nothing = [](const std::string&) {};
    // Far more passes than a run can make before the timeout, so that the signal is what ends it.
    const std::string forever = "1000000000";
    const std::string fixture = FIXTURES + "/cycles.elf";
    std::vector<Case> cases = {
        {"a new file gets the umask's permissions",
         nothing,
         {{"--headless", "--dump", "@d.bin"}, 027},
         0,
         nullptr,
         {{"d.bin", Expect::Regular, DUMP_BYTES, 0640}}},
        {"an existing 0600 file keeps its permissions",
         [](const std::string& d) { writeFile(d + "/d.bin", "old", 0600); },
         {{"--headless", "--dump", "@d.bin"}},
         0,
         nullptr,
         {{"d.bin", Expect::Regular, DUMP_BYTES, 0600}}},
        {"a symbolic link is followed and its target replaced",
         [](const std::string& d) {
             writeFile(d + "/target", "old", 0640);
             // The link text is relative and is resolved from the link's own directory.
             // expectAfter() compares this same text with what readlink gives afterwards.
             symlink("target", (d + "/link").c_str());
         },
         {{"--headless", "--dump", "@link"}},
         0,
         nullptr,
         {{"link", Expect::Symlink, 0, 0, "target"}, {"target", Expect::Regular, DUMP_BYTES, 0640}}},
        {"a dangling link makes its target",
         [](const std::string& d) { symlink("made.bin", (d + "/link").c_str()); },
         {{"--headless", "--dump", "@link"}},
         0,
         nullptr,
         {{"link", Expect::Symlink, 0, 0, "made.bin"}, {"made.bin", Expect::Regular, DUMP_BYTES, 0644}}},
        {"a character device is written in place",
         nothing,
         {{"--headless", "--frames", "2", "--dump", "/dev/null", "--trace", "/dev/null", "--screenshot", "@s.png"}},
         0,
         nullptr,
         {{"s.png", Expect::Regular, 0, 0644}},
         [](const std::string&) {
             // Had the run put a finished temporary in place of the name, a regular file would now
             // stand here. Major 1, minor 3 is the null device on Linux.
             struct stat st;
             ASSERT_EQ(stat("/dev/null", &st), 0);
             EXPECT_TRUE(S_ISCHR(st.st_mode)) << "/dev/null is still a device";
             EXPECT_EQ(st.st_rdev, makedev(1, 3));
         }},
        {"a FIFO is written to its reader and stays a FIFO",
         [](const std::string& d) { mkfifo((d + "/fifo").c_str(), 0600); },
         {{"--headless", "--dump", "@fifo"}},
         0,
         nullptr,
         {{"fifo", Expect::Fifo}},
         {},
         false,
         false,
         "fifo",
         DUMP_BYTES},
        {"- is standard output",
         nothing,
         {{"--headless", "--dump", "-"}, 022, RLIM_INFINITY, "@stdout"},
         0,
         nullptr,
         {{"stdout", Expect::Regular, DUMP_BYTES, 0}}},
        {"- is refused beside --stats, which prints there",
         nothing,
         {{"--headless", "--stats", "--dump", "-"}, 022, RLIM_INFINITY, "@stdout"},
         2,
         "--stats",
         {{"stdout", Expect::Content, 0, 0, ""}}},
        {"two outputs naming one file are refused",
         nothing,
         {{"--headless", "--dump", "@a", "--trace", "@a"}},
         2,
         "--dump and --trace name the same file",
         {{"a", Expect::Absent}}},
        {"two names of one new file are refused",
         nothing,
         {{"--headless", "--dump", "@x", "--serial", "@./x"}},
         2,
         "same file",
         {{"x", Expect::Absent}}},
        {"an existing file and a link to it are refused",
         [](const std::string& d) {
             // Two different names lead to one file here. That "old" is still there afterwards
             // shows the refusal came before the file was opened for truncation.
             writeFile(d + "/a", "old", 0644);
             symlink("a", (d + "/to-a").c_str());
         },
         {{"--headless", "--screenshot", "@a", "--dump", "@to-a"}},
         2,
         "same file",
         {{"a", Expect::Content, 0, 0644, "old"}}},
        {"the firmware image as an output is refused",
         [fixture](const std::string& d) { writeFile(d + "/fw.elf", slurp(fixture), 0644); },
         {{"--headless", "--firmware", "@fw.elf", "--dump", "@fw.elf"}},
         2,
         "is the input file",
         {{"fw.elf", Expect::Content, 0, 0644, slurp(fixture)}},
         {},
         true},
        {"the firmware image through a link as an output is refused",
         [fixture](const std::string& d) {
             // The case works on a copy, so a run that wrongly wrote to its input would not spoil
             // the fixture for the others.
             writeFile(d + "/fw.elf", slurp(fixture), 0644);
             symlink("fw.elf", (d + "/out").c_str());
         },
         {{"--headless", "--firmware", "@fw.elf", "--trace", "@out"}},
         2,
         "is the input file",
         {{"fw.elf", Expect::Content, 0, 0644, slurp(fixture)}, {"out", Expect::Symlink, 0, 0, "fw.elf"}},
         {},
         true},
        {"the third output failing leaves the other two as they were",
         [](const std::string& d) { writeFile(d + "/d.bin", "old", 0600); },
         {{"--headless", "--dump", "@d.bin", "--screenshot", "@s.png", "--trace", "@t.txt"}, 022, 100000},
         2,
         "t.txt",
         {{"d.bin", Expect::Content, 0, 0600, "old"}, {"s.png", Expect::Absent}, {"t.txt", Expect::Absent}}},
        {"a name of 255 bytes",
         nothing,
         {{"--headless", "--dump", "@" + LONG_NAME}},
         0,
         nullptr,
         {{LONG_NAME, Expect::Regular, DUMP_BYTES, 0644}}},
        {"a name's control bytes are escaped in the error line",
         nothing,
         {{"--headless", "--dump", "@no\nsuch\x1b[31m/x.bin"}},
         2,
         "no\\x0asuch\\x1b[31m/x.bin",
         {}},
    };
    // Under ulimit -f below an output's size: as a full disk, whichever
    // output meets the limit, the run's other outputs left as they were.
    const struct {
        const char* what;
        std::vector<std::string> args;
        // Used twice: as the name that must be absent afterwards and as the text the error line
        // must mention.
        const char* output;
        bool firmware;
    } limited[] = {
        {"--dump past ulimit -f", {"--headless", "--dump", "@out"}, "out", false},
        {"--save-state past ulimit -f", {"--headless", "--frames", "2", "--save-state", "@out"}, "out", false},
        {"--itrace past ulimit -f",
         {"--headless", "--firmware", fixture, "--frames", "3", "--itrace", "@out", "--itrace-passes", "1-3"},
         "out",
         true},
    };
    for (const auto& l : limited) {
        std::vector<std::string> args = l.args;
        // The second output gives the run something else to lose: serial.txt holds "old"
        // beforehand and must still hold it, with mode 0600, after the first output failed.
        args.insert(args.end(), {"--serial", "@serial.txt"});
        // 1024 bytes is below the size of each limited output. The last value leaves SIGXFSZ at
        // its default action, so a run ended by that signal would report 128 plus its number
        // instead of the expected 2.
        cases.push_back({l.what,
                         [](const std::string& d) { writeFile(d + "/serial.txt", "old", 0600); },
                         {args, 022, 1024, "", 0, true},
                         2,
                         l.output,
                         {{l.output, Expect::Absent}, {"serial.txt", Expect::Content, 0, 0600, "old"}},
                         {},
                         l.firmware});
    }
    // The expected statuses are 130 for SIGINT, 143 for SIGTERM and 129 for SIGHUP.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        std::vector<std::string> args = {"--headless", "--frames", forever, "--dump", "@d.bin", "--serial", "@s.txt"};
        std::vector<Expect> after = {{"d.bin", Expect::Content, 0, 0600, "old"}, {"s.txt", Expect::Absent}};
        // SIGHUP goes without a recording, so at least one signal case runs on a machine that has
        // neither ffmpeg nor the test images.
        const bool ffmpeg = sig != SIGHUP;
        if (ffmpeg) {
            args.insert(args.end(), {"--record", "@r.gif"});
            after.push_back({"r.gif", Expect::Absent});
        }
        cases.push_back({strsignal(sig),
                         [](const std::string& d) { writeFile(d + "/d.bin", "old", 0600); },
                         {args, 022, RLIM_INFINITY, "", sig},
                         128 + sig,
                         "stopped by",
                         after,
                         {},
                         false,
                         ffmpeg});
    }
    // The firmware: between passes, and inside a pass that never ends.
    cases.push_back({"SIGTERM between firmware passes",
                     nothing,
                     {{"--headless", "--firmware", fixture, "--frames", forever, "--trace", "@t.txt"}, 022,
                      RLIM_INFINITY, "", SIGTERM},
                     128 + SIGTERM,
                     "stopped by",
                     {{"t.txt", Expect::Absent}},
                     {},
                     true});
    // One frame is enough because the pass does not end. The signal must be noticed from within
    // the pass; a check between passes would not be reached, and the run would be reported as
    // hung.
    cases.push_back({"SIGINT inside a firmware pass that never ends",
                     nothing,
                     {{"--headless", "--firmware", FIXTURES + "/spin.elf", "--frames", "1", "--dump", "@d.bin",
                       // A budget no run reaches before the signal, however fast the host.
                       "--pass-budget", "100000000000000"},
                      022,
                      RLIM_INFINITY, "", SIGINT},
                     128 + SIGINT,
                     "stopped by",
                     {{"d.bin", Expect::Absent}},
                     {},
                     true});
    return cases;
}

// A failed ASSERT leaves this function alone, so the test still goes on to the case's other
// expectations.
void expectAfter(const std::string& dir, const Expect& e, const std::string& what) {
    const std::string path = dir + "/" + e.name;
    // Cut to 40 characters so that the 255-byte name does not flood the message.
    const std::string label = what + ": " + e.name.substr(0, 40);
    struct stat st;
    // lstat looks at the name itself. With stat a link would be taken for its target, and a
    // dangling link would pass as absent.
    const bool there = lstat(path.c_str(), &st) == 0;
    switch (e.kind) {
    case Expect::Absent:
        EXPECT_FALSE(there) << label << " should not exist";
        return;
    case Expect::Symlink: {
        ASSERT_TRUE(there && S_ISLNK(st.st_mode)) << label << " is no longer a link";
        // readlink writes no terminating NUL. The zeroed buffer, with its last byte kept out of
        // the call, supplies it.
        char buf[256] = {};
        ASSERT_GT(readlink(path.c_str(), buf, sizeof buf - 1), 0);
        EXPECT_EQ(std::string(buf), e.text) << label;
        return;
    }
    case Expect::Fifo:
        EXPECT_TRUE(there && S_ISFIFO(st.st_mode)) << label << " is no longer a FIFO";
        return;
    case Expect::Regular:
    case Expect::Content:
        ASSERT_TRUE(there && S_ISREG(st.st_mode)) << label << " is not a regular file";
        if (e.kind == Expect::Content) {
            EXPECT_EQ(slurp(path), e.text) << label;
        } else if (e.size) {
            EXPECT_EQ(static_cast<size_t>(st.st_size), e.size) << label;
        }
        if (e.mode) {
            // The mask drops the file type and keeps set-user-ID, set-group-ID and sticky along
            // with the permissions: 0100640 becomes 0640, and an unexpected special bit fails the
            // comparison.
            EXPECT_EQ(st.st_mode & 07777, e.mode) << label;
        }
        return;
    }
}

// Each case gets a fresh directory and goes through the same steps: prepare, fill in the paths,
// run, check the status and error line, check the files, look for leftovers, clean up.
TEST(Outputs, EachKindOfTargetAndEveryWayARunEnds) {
    // spin.elf stands for both test images here, so the two must be built together.
    const bool fixtures = access((FIXTURES + "/spin.elf").c_str(), R_OK) == 0;
    const bool ffmpeg = haveFfmpeg();
    for (const Case& c : outputCases()) {
        // Skips the one case and prints why; GTEST_SKIP would leave the whole test and the cases
        // after it.
        if ((c.needsFixture && !fixtures) || (c.needsFfmpeg && !ffmpeg)) {
            printf("skipped (%s missing): %s\n", c.needsFixture ? "test images" : "ffmpeg", c.what);
            continue;
        }
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array, made
        // anew for each case.
        char templ[] = "/tmp/globe-outputs.XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        const std::string dir = templ;
        c.before(dir);
        // Worked on as a copy, because the case is const and the paths depend on this round's
        // directory.
        Launch l = c.launch;
        // "@d.bin" becomes the directory, a slash and "d.bin"; options, numbers, "-" and
        // "/dev/null" pass through unchanged.
        for (std::string& a : l.args)
            if (a[0] == '@')
                a = dir + "/" + a.substr(1);
        if (!l.stdoutPath.empty() && l.stdoutPath[0] == '@')
            l.stdoutPath = dir + "/" + l.stdoutPath.substr(1);
        // Written by the reader thread and looked at after the join, so it needs no lock.
        size_t fifoRead = 0;
        std::thread reader;
        // Opening a FIFO for reading blocks until a writer opens it, and a blocking open for
        // writing waits for a reader. launch() does not return until the run is over, so the
        // reading has to happen in a thread started before it.
        if (c.fifoReader)
            reader = std::thread([&] {
                const int fd = open((dir + "/" + c.fifoReader).c_str(), O_RDONLY);
                char buf[65536];
                // read returns 0 once the last writer has closed the FIFO, which ends the loop; an
                // error ends it too.
                for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;)
                    fifoRead += static_cast<size_t>(n);
                if (fd >= 0)
                    close(fd);
            });
        const Outcome o = launch(l, dir);
        if (reader.joinable())
            reader.join();

        EXPECT_EQ(o.status, c.status) << c.what << ": " << o.err;
        if (c.mentions) {
            // One newline means one line, even in the case whose file name holds a newline: a name
            // printed raw would make it two.
            EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << c.what << ": " << o.err;
            EXPECT_EQ(o.err.rfind("globe-demo: ", 0), 0u) << c.what << ": " << o.err;
            EXPECT_NE(o.err.find(c.mentions), std::string::npos) << c.what << ": " << o.err;
            EXPECT_EQ(o.err.find('\x1b'), std::string::npos) << c.what << ": raw ESC reached the terminal";
        } else {
            // A run that succeeds must print nothing at all on standard error.
            EXPECT_EQ(o.err, "") << c.what;
        }
        if (c.launch.signal)
            printf("%s: ended %.3f s after the signal\n", c.what, o.secondsAfterSignal);
        if (c.fifoReader) {
            EXPECT_EQ(fifoRead, c.fifoBytes) << c.what;
        }
        for (const Expect& e : c.after)
            expectAfter(dir, e, c.what);
        for (const std::string& n : namesIn(dir))
            EXPECT_NE(n.rfind(TEMPORARY_PREFIX, 0), 0u) << c.what << ": temporary " << n << " left";
        // The directory's name is unique to this case, so a process that mentions it was started
        // for it. That finds an ffmpeg still writing to a path in there.
        EXPECT_TRUE(processesMentioning(dir).empty()) << c.what << ": a process (ffmpeg) was left running";
        if (c.check)
            c.check(dir);
        // Comes last, since the checks above still read the directory.
        removeAll(dir);
    }
}

}  // namespace

namespace {

// A reader that takes the first line of standard output and goes away, as
// `| head -1` does: the run, asked for passes it could never finish, sees the
// write fail and ends with one line and status 2. Native and firmware alike.
TEST(Outputs, StatsIntoAClosedPipeEndTheRun) {
    struct PipeCase {
        const char* what;
        std::vector<std::string> args;
        bool needsFixture;
    };
    const std::string forever = "1000000000";
    const PipeCase cases[] = {
        {"native", {"--headless", "--frames", forever, "--clock-step", "16", "--stats"}, false},
        {"firmware", {"--headless", "--frames", forever, "--stats", "--firmware", FIXTURES + "/cycles.elf"}, true},
    };
    const bool fixtures = access((FIXTURES + "/cycles.elf").c_str(), R_OK) == 0;
    for (const PipeCase& c : cases) {
        if (c.needsFixture && !fixtures) {
            printf("skipped (test images missing): %s\n", c.what);
            continue;
        }
        char templ[] = "/tmp/globe-pipe.XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        // The error file is the directory's one entry, so removing it at the end is enough for
        // rmdir to succeed.
        const std::string errPath = std::string(templ) + "/err";
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fds[1], 1);
            dup2(err, 2);
            // The child must give up its copy of the read end. Otherwise the runner would itself
            // count as a reader, and its writes would fill the pipe and block instead of failing
            // once the test has gone away.
            close(fds[0]);
            std::vector<char*> argv = {const_cast<char*>(PROGRAM.c_str())};
            for (const std::string& a : c.args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(PROGRAM.c_str(), argv.data());
            _exit(127);
        }
        // Without this the test would hold a write end itself, and the read below would wait
        // forever if the run ended without printing a line.
        close(fds[1]);
        std::string first;
        // Read byte by byte so that `first` stops exactly at the newline. End of file or an error
        // also ends the loop, and the check on "pass 1: " then reports what arrived.
        for (char ch; first.find('\n') == std::string::npos && read(fds[0], &ch, 1) == 1;)
            first += ch;
        // This closes the last read end. From now on a write by the run raises SIGPIPE or, if that
        // is ignored, fails with EPIPE.
        close(fds[0]);
        const auto closed = std::chrono::steady_clock::now();
        int wstatus = 0;
        bool ended = false;
        // 3000 looks 10 ms apart, about 30 s in all.
        for (int i = 0; i < 3000 && !ended; ++i) {
            ended = waitpid(pid, &wstatus, WNOHANG) == pid;
            if (!ended)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A run that had to be killed also fails the status check below, because WIFEXITED is
        // false for it.
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
        }
        const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - closed).count();
        EXPECT_TRUE(ended) << c.what << ": still running 30 s after its reader went";
        EXPECT_EQ(first.rfind("pass 1: ", 0), 0u) << c.what << ": " << first;
        const std::string err = slurp(errPath);
        // WIFEXITED matters here: a run simply ended by SIGPIPE would not count, as the run has to
        // see the failed write and exit with 2 itself.
        EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 2) << c.what << ": " << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.what << ": " << err;
        // The line must begin with this text; the reason that follows the last colon is left
        // unchecked.
        EXPECT_EQ(err.rfind("globe-demo: cannot write --stats to standard output: ", 0), 0u) << c.what << ": " << err;
        printf("%s: ended %.3f s after the reader went\n", c.what, after);
        unlink(errPath.c_str());
        rmdir(templ);
    }
}

}  // namespace
