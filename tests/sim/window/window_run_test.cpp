// The runner's window and recordings, end to end: the real executable, in a
// private X server, driven by scripted key events that go through the
// window's own event queue, its output compared with headless runs.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "tests/sim/window/window_support.h"

namespace {

const std::string PROGRAM = GLOBE_DEMO_PATH;
constexpr int W = 220, H = 176;
constexpr size_t DUMP_BYTES = W * H * 2;
constexpr size_t SCENE_BYTES = 170 * W * 2;  // rows 0..169: the picture, above the status band

bool haveProgram(const char* name) { return runChild({"sh", {"-c", std::string("command -v ") + name}, {}, ""}).status == 0; }

class Run : public ::testing::Test {
protected:
    void SetUp() override { tmp = makeTempDir("globe-window"); }
    void TearDown() override { removeTree(tmp); }

    ChildResult demo(const std::vector<std::string>& args, std::map<std::string, std::optional<std::string>> env = {}) {
        return runChild({PROGRAM, args, std::move(env), tmp});
    }
    // The panel after a headless run with these options (a deterministic clock).
    std::string headlessDump(std::vector<std::string> args) {
        args.insert(args.end(), {"--headless", "--clock-step", "16", "--dump", tmp + "/headless.bin"});
        const ChildResult r = demo(args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::string dump = slurp(tmp + "/headless.bin");
        unlink((tmp + "/headless.bin").c_str());
        return dump;
    }
    std::string tmp;
};

// Window runs: skipped where there is no Xvfb.
class Window : public Run {
protected:
    void SetUp() override {
        Run::SetUp();
        if (!xserver().ok())
            GTEST_SKIP() << xserver().why();
    }
    virtual XServer& xserver() { return XServer::bare(); }
    // A window run of `frames` passes with scripted input; the panel memory
    // ends in window.bin and a picture of the whole window in window.png.
    ChildResult window(uint64_t frames, const std::string& input, std::vector<std::string> args = {}) {
        // No frame limit unless asked: what is shown does not depend on time.
        if (std::find(args.begin(), args.end(), "--fps") == args.end())
            args.insert(args.end(), {"--fps", "0"});
        args.insert(args.end(), {"--frames", std::to_string(frames), "--clock-step", "16", "--dump",
                                 tmp + "/window.bin"});
        return demo(args, {{"DISPLAY", xserver().display()},
                           {"SDL_VIDEODRIVER", std::nullopt},
                           {"GLOBE_DEMO_WINDOW_INPUT", input},
                           {"GLOBE_DEMO_WINDOW_CAPTURE", tmp + "/window.png"}});
    }
    std::string windowDump() { return slurp(tmp + "/window.bin"); }

    // The panel drawn at `scale` with its top left at (x0, y0) of the
    // picture, every pixel a scale x scale block of the panel's colour (the
    // 565 bits compared: renderers widen them to 8 bits in their own ways).
    static ::testing::AssertionResult showsPanel(const Image& img, const std::string& dump, int scale, int x0,
                                                 int y0) {
        if (dump.size() != DUMP_BYTES)
            return ::testing::AssertionFailure() << "no panel dump";
        for (int y = 0; y < H * scale; ++y) {
            for (int x = 0; x < W * scale; ++x) {
                const int i = (y / scale) * W + x / scale;
                const unsigned p = static_cast<uint8_t>(dump[2 * i]) | static_cast<uint8_t>(dump[2 * i + 1]) << 8;
                const uint8_t* c = img.at(x0 + x, y0 + y);
                if ((c[0] >> 3) != (p >> 11) || (c[1] >> 2) != ((p >> 5) & 63) || (c[2] >> 3) != (p & 31))
                    return ::testing::AssertionFailure()
                           << "window pixel (" << x0 + x << ", " << y0 + y << ") is " << int(c[0]) << "," << int(c[1])
                           << "," << int(c[2]) << " but panel pixel (" << x / scale << ", " << y / scale << ") is "
                           << std::hex << p;
            }
        }
        return ::testing::AssertionSuccess();
    }
    static bool blackOutside(const Image& img, int x0, int y0, int w, int h) {
        for (int y = 0; y < img.height; ++y)
            for (int x = 0; x < img.width; ++x) {
                if (x >= x0 && x < x0 + w && y >= y0 && y < y0 + h)
                    continue;
                const uint8_t* c = img.at(x, y);
                if (c[0] || c[1] || c[2])
                    return false;
            }
        return true;
    }
    // Whether the panel shows the engine's menu: black above it, the
    // selected item in yellow.
    static bool showsMenu(const std::string& dump) {
        if (dump.size() != DUMP_BYTES)
            return false;
        for (size_t i = 0; i < 30 * W * 2; ++i)
            if (dump[i])
                return false;
        int yellow = 0;
        for (size_t i = 60 * W; i < 66 * W; ++i)
            yellow += static_cast<uint8_t>(dump[2 * i]) == 0xE0 && static_cast<uint8_t>(dump[2 * i + 1]) == 0xFF;
        return yellow > 0;
    }
};

TEST_F(Window, ShowsThePanelScaledThreeTimes) {
    const ChildResult r = window(30, "", {"--fps", "60"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const Image img = readPng(tmp + "/window.png");
    ASSERT_EQ(img.width, 660);
    ASSERT_EQ(img.height, 528);
    EXPECT_TRUE(showsPanel(img, windowDump(), 3, 0, 0));
    EXPECT_EQ(windowDump(), headlessDump({"--frames", "30"})) << "the window runs the same passes";
}

TEST_F(Window, ScaleOption) {
    // The window opens at --scale, or at the largest scale the 1280 x 1024
    // display holds (5x), with one line saying so.
    const struct {
        const char* scale;
        int shown;
        const char* line;  // on standard output, or nothing
    } cases[] = {{"2", 2, ""},
                 {"5", 5, ""},
                 {"6", 5, "globe-demo: --scale 6 does not fit the display's 1280 x 1024: the window opens at 5x\n"},
                 {"16", 5, "globe-demo: --scale 16 does not fit the display's 1280 x 1024: the window opens at 5x\n"}};
    for (const auto& c : cases) {
        const ChildResult r = window(3, "", {"--scale", c.scale});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.line) << c.scale;
        const Image img = readPng(tmp + "/window.png");
        ASSERT_EQ(img.width, W * c.shown) << c.scale;
        ASSERT_EQ(img.height, H * c.shown) << c.scale;
        EXPECT_TRUE(showsPanel(img, windowDump(), c.shown, 0, 0)) << c.scale;
    }
}

// The runner's window on the test's X server, found by its title, with the
// pid it announces; waits up to 20 s for it to be mapped.
struct DemoWindow {
    ::Window id = 0;
    pid_t pid = -1;
};

// The window titled globe-demo among `w` and its descendants (a window
// manager puts it inside a frame of its own).
DemoWindow searchTree(Display* x, ::Window w, Atom pidAtom) {
    DemoWindow found;
    char* name = nullptr;
    XWindowAttributes a;
    if (XFetchName(x, w, &name) && name && strncmp(name, "globe-demo", 10) == 0 && XGetWindowAttributes(x, w, &a) &&
        a.map_state == IsViewable) {
        found.id = w;
        Atom type;
        int format;
        unsigned long items, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(x, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) ==
                Success &&
            items == 1)
            found.pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
        if (data)
            XFree(data);
    }
    if (name)
        XFree(name);
    if (found.id)
        return found;
    ::Window root, parent, *kids = nullptr;
    unsigned n = 0;
    if (XQueryTree(x, w, &root, &parent, &kids, &n))
        for (unsigned i = 0; i < n && !found.id; ++i)
            found = searchTree(x, kids[i], pidAtom);
    if (kids)
        XFree(kids);
    return found;
}

DemoWindow findDemoWindow(Display* x) {
    // Windows come and go while the tree is read: their errors are no matter.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    const Atom pidAtom = XInternAtom(x, "_NET_WM_PID", False);
    for (int waited = 0; waited < 20000; waited += 20) {
        const DemoWindow found = searchTree(x, DefaultRootWindow(x), pidAtom);
        if (found.id)
            return found;
        usleep(20000);
    }
    return {};
}

// Asks the window to close, as a window manager's close button does.
void closeWindow(Display* x, ::Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(x, w, False, NoEventMask, &e);
    XFlush(x);
}

// The window's own pixels; empty unless it is `width` x `height` and wholly
// on the screen.
Image windowPicture(Display* x, ::Window w, int width, int height) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(x, w, &a) || a.width != width || a.height != height)
        return {};
    return takeImage(XGetImage(x, w, 0, 0, width, height, AllPlanes, ZPixmap));
}

TEST_F(Window, AStopSignalEndsTheRunWithNothingWritten) {
    const bool ffmpeg = haveProgram("ffmpeg");
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        std::vector<std::string> args = {"--fps", "30"};
        if (ffmpeg)
            args.insert(args.end(), {"--record", tmp + "/w.gif"});
        ChildResult r;
        std::thread run([&] { r = window(1000000, "", args); });
        Display* x = XOpenDisplay(xserver().display().c_str());
        ASSERT_NE(x, nullptr);
        const DemoWindow w = findDemoWindow(x);
        XCloseDisplay(x);
        if (w.pid <= 0) {
            ADD_FAILURE() << strsignal(sig) << ": no window";
            run.join();
            continue;
        }
        usleep(300000);
        kill(w.pid, sig);
        run.join();
        EXPECT_EQ(r.status, 128 + sig) << strsignal(sig) << ": " << r.err;
        EXPECT_NE(r.err.find("stopped by"), std::string::npos) << r.err;
        EXPECT_TRUE(filesIn(tmp).empty()) << strsignal(sig) << ": left " << filesIn(tmp).front();
    }
}

// Under a window manager, which is what grants fullscreen.
class ManagedWindow : public Window {
protected:
    XServer& xserver() override { return XServer::managed(); }
};

TEST_F(ManagedWindow, FullscreenIsLetterboxedAtAWholeMultiple) {
    // The whole 1280 x 1024 screen: 5x is the largest whole multiple that
    // fits, centred with black bars round it.
    // The window manager grants fullscreen in its own time: the runs go on
    // for a second at 30 passes/s before the picture is taken.
    for (const char* how : {"--fullscreen", "F11"}) {
        const bool option = how[0] == '-';
        const ChildResult r =
            option ? window(30, "", {"--fullscreen", "--fps", "30"}) : window(30, "f11@1", {"--fps", "30"});
        ASSERT_EQ(r.status, 0) << how << ": " << r.err;
        const Image img = readPng(tmp + "/window.png");
        ASSERT_EQ(img.width, XServer::WIDTH) << how;
        ASSERT_EQ(img.height, XServer::HEIGHT) << how;
        EXPECT_TRUE(showsPanel(img, windowDump(), 5, 90, 72)) << how;
        EXPECT_TRUE(blackOutside(img, 90, 72, 1100, 880)) << how;
    }
}

// On both servers: a bare one applies another client's resize as asked,
// whatever the size hints say, and the runner asks for its largest size back;
// a window manager holds the window to the hints itself.
class ResizedWindow : public Window, public ::testing::WithParamInterface<bool> {
protected:
    XServer& xserver() override { return GetParam() ? XServer::managed() : XServer::bare(); }
};

TEST_P(ResizedWindow, AHugeResizeStopsAtTheLargestSize) {
    // Another program makes the window far larger than it may be, while it
    // draws pass after pass: a picture of that size takes gigabytes, and the
    // X library aborts a program that sends one. Each time the window ends at
    // 8192 a side at most and the run goes on; made small again, it shows the
    // panel at its new size. The passes stop at a pause after pass 60, so the
    // window then shows pass 60's panel until it is closed.
    const std::string expected = headlessDump({"--frames", "60"});
    ChildResult r;
    std::thread run([&] { r = window(1000000, "ctrl+p@60", {"--fps", "30"}); });
    Display* x = XOpenDisplay(xserver().display().c_str());
    ASSERT_NE(x, nullptr);
    const DemoWindow w = findDemoWindow(x);
    if (!w.id) {
        ADD_FAILURE() << "no window";
        XCloseDisplay(x);
        run.join();
        return;
    }
    const struct {
        int w, h;  // asked for
        int grantedW, grantedH;
    } cases[] = {
        {32767, 32767, 8192, 8192},
        {32767, 600, 8192, 600},
        {700, 32767, 700, 8192},
        {20000, 9000, 8192, 8192},
    };
    bool gone = false;  // the runner ended, its window with it
    for (const auto& c : cases) {
        XResizeWindow(x, w.id, c.w, c.h);
        XSync(x, False);
        // The size the server reports once the runner, or the window
        // manager, has had its say: at first it may be the one asked for.
        XWindowAttributes a{};
        for (int waited = 0; waited < 20000; waited += 20) {
            gone = !XGetWindowAttributes(x, w.id, &a);
            if (gone || (a.width == c.grantedW && a.height == c.grantedH))
                break;
            usleep(20000);
        }
        if (gone) {
            ADD_FAILURE() << c.w << " x " << c.h << ": the window is gone";
            break;
        }
        EXPECT_EQ(a.width, c.grantedW) << c.w << " x " << c.h;
        EXPECT_EQ(a.height, c.grantedH) << c.w << " x " << c.h;
    }
    if (!gone) {
        // 900 x 720: the panel at 4x, centred, at the screen's top left so
        // that all of it can be read back.
        XMoveResizeWindow(x, w.id, 0, 0, 900, 720);
        XSync(x, False);
        Image img;
        ::testing::AssertionResult shown = ::testing::AssertionFailure() << "never 900 x 720 on the screen";
        XWindowAttributes a{};
        for (int waited = 0; waited < 20000 && !shown && XGetWindowAttributes(x, w.id, &a); waited += 50) {
            img = windowPicture(x, w.id, 900, 720);
            if (!img.rgb.empty())
                shown = showsPanel(img, expected, 4, 10, 8);
            if (!shown)
                usleep(50000);
        }
        EXPECT_TRUE(shown);
        EXPECT_TRUE(!img.rgb.empty() && blackOutside(img, 10, 8, 880, 704)) << "black round the panel";
        closeWindow(x, w.id);
    }
    run.join();
    XCloseDisplay(x);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(windowDump() == expected) << "the panel after pass 60";
}

INSTANTIATE_TEST_SUITE_P(BareAndManaged, ResizedWindow, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "managed" : "bare"; });

TEST_F(Window, TitleSaysWhatTheBandsNumberIs) {
    // The title, read from another client while the run goes on: the rate
    // once measured, or the pause, then the meaning of the status band's
    // number for the machine that runs. With GLOBE_README_PICTURES naming a
    // folder, the runs go under a window manager and the cases with a picture
    // write the window there as the screen shows it, frame and title
    // included (the README's pictures).
    const std::string firmware = FIRMWARE_ELF_PATH;
    const struct {
        std::vector<std::string> args;
        const char* input;
        const char* state;    // the title says this first ...
        const char* band;     // ... and ends in this
        const char* picture;  // nullptr: none
    } cases[] = {
        // From frame 2015 on, the band's text is bright enough to read.
        {{"--start-frame", "2015"}, "", " passes/s", " - band: host ms", "window.png"},
        {{}, "escape@30,ctrl+p@60", " - paused, Ctrl+N steps", " - band: host ms", "window-menu.png"},
        {{"--clock-step", "16"}, "", " passes/s", " - band: step ms", nullptr},
        {{"--clock-step", "16"}, "backspace@20-100000", " - rewinding", " - band: step ms", nullptr},
        {{"--firmware", firmware, "--start-frame", "2015"}, "", "x real time - ", " - band: device ms",
         "window-firmware.png"},
    };
    const char* pictures = getenv("GLOBE_README_PICTURES");
    XServer& server = pictures ? XServer::managed() : xserver();
    ASSERT_TRUE(server.ok()) << server.why();
    for (const auto& c : cases) {
        if (!c.args.empty() && c.args[0] == "--firmware" && !fileExists(firmware))
            continue;  // the firmware is not built
        const std::vector<std::string>& args = c.args;  // at the default scale, room for the whole title
        WindowGrab grab(server.display());
        ASSERT_TRUE(grab.ok());
        Background demo({PROGRAM, args,
                         {{"DISPLAY", server.display()},
                          {"SDL_VIDEODRIVER", std::nullopt},
                          {"GLOBE_DEMO_WINDOW_INPUT", c.input}},
                         ""});
        const std::string title = grab.waitForTitle(c.state, 30000);
        ASSERT_FALSE(title.empty()) << "no window titled ..." << c.state << (demo.ended() ? " (it ended)" : "")
                                    << ": " << demo.err();
        EXPECT_EQ(title.rfind("globe-demo - ", 0), 0u) << title;
        const std::string band = c.band;
        EXPECT_TRUE(title.size() > band.size() && title.compare(title.size() - band.size(), band.size(), band) == 0)
            << title;
        if (pictures && c.picture) {
            usleep(300000);  // the frame drawn with the title in place
            const Image img = grab.picture();
            ASSERT_GT(img.width, 660) << "the window with its frame";
            ASSERT_TRUE(writePng(std::string(pictures) + "/" + c.picture, img));
        }
    }
}

TEST_F(Window, ResetKeysOpenTheMenu) {
    // Esc, Enter and a controller's Start all open the menu; Alt+Enter is
    // fullscreen instead, and letters without Ctrl do nothing.
    const struct {
        const char* input;
        bool menu;
    } cases[] = {
        {"escape@10", true},        {"return@10", true}, {"pad:start@10", true},
        {"alt+return@10", false},   {"r@10", false},     {"escape@10,escape@13", false},  // a second Reset closes it
    };
    for (const auto& c : cases) {
        const ChildResult r = window(15, c.input);
        ASSERT_EQ(r.status, 0) << c.input << ": " << r.err;
        EXPECT_EQ(showsMenu(windowDump()), c.menu) << c.input;
    }
}

TEST_F(Window, ContinueResumesWhereTheFrameStopped) {
    // Frames 0..9, the menu from pass 10, X (A) on "Continue" in pass 20,
    // the demo again from pass 21: pass 39 draws frame 10 + 18 = 28.
    const ChildResult r = window(40, "escape@10,x@20");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string frame28 = headlessDump({"--frames", "1", "--start-frame", "28"});
    EXPECT_EQ(windowDump().substr(0, SCENE_BYTES), frame28.substr(0, SCENE_BYTES));
    // Choosing with the controller, moving with the D-pad first.
    const ChildResult pad = window(40, "pad:start@10,pad:dpdown@12,pad:dpup@14,pad:a@20");
    ASSERT_EQ(pad.status, 0) << pad.err;
    EXPECT_EQ(windowDump().substr(0, SCENE_BYTES), frame28.substr(0, SCENE_BYTES));
}

TEST_F(Window, CtrlRRestartsFromFrameZero) {
    // Counting from 1000, so a restart shows as a drop to a small frame.
    const struct {
        const char* input;
        int frame;  // drawn by pass 39
    } cases[] = {
        {"ctrl+r@30", 9},             // restarted in pass 30, which draws frame 0
        {"escape@10,ctrl+r@15", 24},  // from inside the menu too
        {"z@30", 1039},               // B clears the screen, the frame goes on
    };
    for (const auto& c : cases) {
        const ChildResult r = window(40, c.input, {"--start-frame", "1000"});
        ASSERT_EQ(r.status, 0) << c.input << ": " << r.err;
        const std::string expected = headlessDump({"--frames", "1", "--start-frame", std::to_string(c.frame)});
        EXPECT_EQ(windowDump().substr(0, SCENE_BYTES), expected.substr(0, SCENE_BYTES)) << c.input;
    }
}

TEST_F(Window, StatsAndProfileAsHeadless) {
    // The firmware's figures are the emulated chip's, so a window run of the
    // same passes prints the same --stats lines and writes the same profile.
    const std::string image = std::string(FWEMU_FIXTURES) + "/timer.elf";
    if (!fileExists(image))
        GTEST_SKIP() << image << " was not built (no ARM cross compiler)";
    const std::vector<std::string> args = {"--firmware", image, "--frames", "4", "--press", "reset@2", "--stats"};
    std::vector<std::string> headless = args, shown = args;
    headless.insert(headless.end(), {"--headless", "--profile", tmp + "/headless.txt"});
    shown.insert(shown.end(), {"--fps", "0", "--profile", tmp + "/window.txt"});
    const ChildResult h = demo(headless);
    ASSERT_EQ(h.status, 0) << h.err;
    const ChildResult w = demo(shown, {{"DISPLAY", xserver().display()}, {"SDL_VIDEODRIVER", std::nullopt}});
    ASSERT_EQ(w.status, 0) << w.err;
    EXPECT_NE(h.out.find("pass 4: "), std::string::npos) << h.out;
    EXPECT_NE(h.out.find("stack: "), std::string::npos) << h.out;
    EXPECT_EQ(w.out, h.out);
    const std::string profile = slurp(tmp + "/headless.txt");
    EXPECT_NE(profile.find("cycles per function over passes 2-4 (3 passes; pass 1, the start-up, left out)"),
              std::string::npos)
        << profile;
    EXPECT_EQ(slurp(tmp + "/window.txt"), profile);
}

TEST_F(Window, CtrlQQuitsBeforeTheNextPass) {
    // Ctrl+Q, met before pass 5, ends the run there: five passes, exit 0,
    // the outputs written. Q alone is no key of the runner's.
    const ChildResult r = window(1000, "q@2,ctrl+q@5");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(windowDump(), headlessDump({"--frames", "5"}));
}

// Going back in the window, against headless runs of the same passes: a
// rewind ends on the panel of the pass it went back to and carries on from
// there; a quick-load shows the saved panel; a session captured with
// --record-input plays again headless. On the native build, the firmware's
// ELF, and its raw image, whose passes are slices of device time.
enum class Machine { Native, Firmware, FlashImage };

class WindowTimeTravel : public Window, public ::testing::WithParamInterface<Machine> {
protected:
    bool firmware() const { return GetParam() != Machine::Native; }
    std::string image() const {
        const std::string elf = FIRMWARE_ELF_PATH;
        return GetParam() == Machine::FlashImage ? elf.substr(0, elf.size() - 4) + ".bin" : elf;
    }
    void SetUp() override {
        Window::SetUp();
        if (!IsSkipped() && firmware() && !fileExists(image()))
            GTEST_SKIP() << image() << " was not built (no ARM cross compiler)";
    }
    // The machine's options: the firmware, or the native build's stepped clock.
    std::vector<std::string> machine() const {
        return firmware() ? std::vector<std::string>{"--firmware", image()}
                          : std::vector<std::string>{"--clock-step", "16"};
    }
    ChildResult shown(uint64_t frames, const std::string& input, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = machine();
        args.insert(args.end(), {"--fps", "0", "--frames", std::to_string(frames), "--dump", tmp + "/window.bin"});
        args.insert(args.end(), extra.begin(), extra.end());
        return demo(args, {{"DISPLAY", xserver().display()},
                           {"SDL_VIDEODRIVER", std::nullopt},
                           {"GLOBE_DEMO_WINDOW_INPUT", input}});
    }
    ChildResult headless(uint64_t frames, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = machine();
        args.insert(args.end(), {"--headless", "--frames", std::to_string(frames), "--dump", tmp + "/headless.bin"});
        args.insert(args.end(), extra.begin(), extra.end());
        return demo(args);
    }
    // Whether the two runs' panels are the same (compared whole: a diff of
    // two panels is too long to read).
    bool samePanels() { return slurp(tmp + "/window.bin") == slurp(tmp + "/headless.bin"); }
};

TEST_P(WindowTimeTravel, RewindEndsOnThatPassAndCarriesOnFromIt) {
    const struct {
        const char* what;
        uint64_t frames;
        const char* input;
        uint64_t headlessFrames;
    } cases[] = {
        // Backspace held from pass 30 for ten frames: ten passes back, shown,
        // and Ctrl+Q before another runs.
        {"ten passes back", 1000, "backspace@30-39,ctrl+q@40", 20},
        // Further back than the run began: it stays on the first state.
        {"back past the start", 1000, "backspace@5-20,ctrl+q@21", 0},
        // The passes after the rewind are run again, up to --frames.
        {"carried on", 40, "backspace@30-39", 40},
    };
    for (const auto& c : cases) {
        const ChildResult w = shown(c.frames, c.input);
        ASSERT_EQ(w.status, 0) << c.what << ": " << w.err;
        if (c.headlessFrames == 0) {
            // The panel before any pass: the one a new machine has.
            EXPECT_EQ(slurp(tmp + "/window.bin"), std::string(DUMP_BYTES, '\0')) << c.what;
            continue;
        }
        const ChildResult h = headless(c.headlessFrames);
        ASSERT_EQ(h.status, 0) << h.err;
        EXPECT_TRUE(samePanels()) << c.what;
    }
}

TEST_P(WindowTimeTravel, QuickLoadShowsTheSavedPanel) {
    // Saved after pass 10 in slot 1, A pressed after, loaded in the frame of
    // pass 20; slot 2 was never saved and says so.
    const ChildResult w = shown(1000, "shift+f1@10,x@12,f2@15,f1@20,ctrl+q@20");
    ASSERT_EQ(w.status, 0) << w.err;
    EXPECT_NE(w.out.find("slot 1: saved after pass 10"), std::string::npos) << w.out;
    EXPECT_NE(w.out.find("slot 2 is empty"), std::string::npos) << w.out;
    EXPECT_NE(w.out.find("slot 1: loaded, after pass 10"), std::string::npos) << w.out;
    ASSERT_EQ(headless(10).status, 0);
    EXPECT_TRUE(samePanels());
    // Loaded and run on: the passes after pass 10 again, up to --frames.
    ASSERT_EQ(shown(30, "shift+f4@10,x@12,f4@20,z@25").status, 0);
    ASSERT_EQ(headless(30, {"--press", "b@15"}).status, 0);
    EXPECT_TRUE(samePanels());
}

TEST_P(WindowTimeTravel, CapturedSessionPlaysAgainHeadless) {
    // Keys, the menu and a rewind that drops the passes it goes back over:
    // the captured list holds the passes as they finally ran.
    const std::string input = "x@5-8,escape@12,down@14,backspace@18-21,up@22,x@25,escape@28,right@31-33";
    const ChildResult w = shown(40, input, {"--record-input", tmp + "/input.txt", "--stats"});
    ASSERT_EQ(w.status, 0) << w.err;
    const std::string script = slurp(tmp + "/input.txt");
    EXPECT_EQ(script.find("down"), std::string::npos) << "Down was pressed in passes the rewind undid: " << script;
    ASSERT_GE(script.size(), 11u);
    EXPECT_EQ(script.substr(script.size() - 11), "\nframes 40\n") << "the passes as they finally ran: " << script;
    const ChildResult h = headless(40, {"--press", std::string(1, '@').append(tmp + "/input.txt"), "--stats"});
    ASSERT_EQ(h.status, 0) << h.err;
    EXPECT_TRUE(samePanels()) << script;
    if (firmware()) {
        // Every pass as it finally ran, by its --stats line (the emulated
        // figures): the window's last line of each pass is the headless one.
        std::map<unsigned long long, std::string> last;
        for (size_t at = 0; at < w.out.size();) {
            const size_t nl = w.out.find('\n', at);
            const std::string line = w.out.substr(at, nl - at);
            unsigned long long pass = 0;
            if (sscanf(line.c_str(), "pass %llu:", &pass) == 1)
                last[pass] = line;
            at = nl == std::string::npos ? w.out.size() : nl + 1;
        }
        std::string replayed;
        for (const auto& [pass, line] : last)
            replayed += line + "\n";
        EXPECT_EQ(h.out.substr(0, replayed.size()), replayed);
    }
}

INSTANTIATE_TEST_SUITE_P(Machines, WindowTimeTravel,
                         ::testing::Values(Machine::Native, Machine::Firmware, Machine::FlashImage),
                         [](const auto& info) {
                             return info.param == Machine::Native     ? "Native"
                                    : info.param == Machine::Firmware ? "Firmware"
                                                                      : "FlashImageBySlices";
                         });

TEST_F(Window, HaltedForGdbTheWindowStillAnswers) {
    // With --gdb the firmware waits, halted, for a client; the window's keys
    // still work meanwhile: Ctrl+Q quits with no pass run.
    const std::string image = std::string(FWEMU_FIXTURES) + "/timer.elf";
    if (!fileExists(image))
        GTEST_SKIP() << image << " was not built (no ARM cross compiler)";
    const ChildResult r = demo({"--firmware", image, "--gdb", "0", "--frames", "5", "--stats"},
                               {{"DISPLAY", xserver().display()},
                                {"SDL_VIDEODRIVER", std::nullopt},
                                {"GLOBE_DEMO_WINDOW_INPUT", "ctrl+q@0"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("waiting for GDB on 127.0.0.1:"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("pass 1:"), std::string::npos) << r.out;
}

TEST_F(Window, UntilGdbConnectsTheTitleAndThePanelSayWhereItWaits) {
    // Before a client comes, the firmware has drawn nothing: the title and
    // the panel's place say "waiting for GDB on 127.0.0.1:PORT"; once one
    // has connected, the title says the firmware is halted by it.
    const std::string image = std::string(FWEMU_FIXTURES) + "/timer.elf";
    if (!fileExists(image))
        GTEST_SKIP() << image << " was not built (no ARM cross compiler)";
    WindowGrab grab(xserver().display());
    ASSERT_TRUE(grab.ok());
    Background run({PROGRAM, {"--firmware", image, "--gdb", "0"},
                    {{"DISPLAY", xserver().display()}, {"SDL_VIDEODRIVER", std::nullopt}}, ""});
    const std::string title = grab.waitForTitle("waiting for GDB on 127.0.0.1:", 30000);
    ASSERT_FALSE(title.empty()) << run.err();
    // The port the runner picked, from its line on standard error.
    const std::string said = run.err();
    const size_t at = said.find("waiting for GDB on 127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << said;
    const int port = atoi(said.c_str() + at + strlen("waiting for GDB on 127.0.0.1:"));
    ASSERT_GT(port, 0) << said;
    EXPECT_EQ(title, "globe-demo - waiting for GDB on 127.0.0.1:" + std::to_string(port) + " - band: device ms");
    // The notice in white, where the panel is black until the firmware
    // draws: looked for until it shows (the window may draw it a while after
    // the title on a busy host).
    int white = 0, width = 0;
    for (int waited = 0; waited < 30000 && white <= 2000; waited += 50) {
        const Image img = grab.picture();
        width = img.width;
        white = 0;
        for (int y = 0; y < img.height; ++y)
            for (int x = 0; x < img.width; ++x)
                white += img.at(x, y)[0] > 240 && img.at(x, y)[1] > 240 && img.at(x, y)[2] > 240;
        if (white <= 2000)
            usleep(50000);
    }
    ASSERT_GE(width, 660);
    EXPECT_GT(white, 2000) << "the text, 2 x 2 blocks of the font at 3x";

    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string halted = grab.waitForTitle("halted by GDB", 30000);
    EXPECT_EQ(halted, "globe-demo - halted by GDB - band: device ms") << run.err();
    close(sock);
}

TEST_F(Window, FirmwareKeepsTheDevicesTime) {
    // By default a firmware run shows the device's own speed: the passes
    // after the first few take as long in real time as they do on the device
    // (their --stats cycles), in the scene, whose passes take 15 ms, and in
    // the engine's menu (Reset held in pass 3), whose take 369 cycles, so
    // that many of them run for each frame the window shows. Two runs of
    // different lengths, so that the start and the boot cancel out; 2 to 3 s
    // of device time between them, and 10 % of it (0.2 s or more) allowed
    // for a busy host.
    const std::string image = FIRMWARE_ELF_PATH;
    if (!fileExists(image))
        GTEST_SKIP() << image << " was not built (no ARM cross compiler)";
    const struct {
        const char* name;
        std::vector<std::string> args;
        uint64_t before, after;
    } cases[] = {{"the scene", {}, 20, 153}, {"the menu", {"--press", "reset@3"}, 20, 330000}};
    for (const auto& c : cases) {
        auto timed = [&](uint64_t frames, std::vector<std::string> extra, ChildResult& r) {
            std::vector<std::string> args = {"--firmware", image, "--frames", std::to_string(frames), "--stats"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            args.insert(args.end(), extra.begin(), extra.end());
            const auto t0 = std::chrono::steady_clock::now();
            r = demo(args, {{"DISPLAY", xserver().display()}, {"SDL_VIDEODRIVER", std::nullopt}});
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        };
        ChildResult unpaced, shortRun, longRun;
        const double fast = timed(c.after, {"--headless"}, unpaced);
        ASSERT_EQ(unpaced.status, 0) << c.name << ": " << unpaced.err;
        // The device time of passes before+1 .. after, from their --stats lines.
        double deviceSeconds = 0;
        // (strtoull, not sscanf: sscanf measures the whole rest of the text
        // each time, and the menu's passes are hundreds of thousands of lines.)
        for (size_t at = 0; (at = unpaced.out.find("\npass ", at)) != std::string::npos; ++at) {
            char* end = nullptr;
            const unsigned long long pass = strtoull(unpaced.out.c_str() + at + 6, &end, 10);
            if (*end == ':' && pass > c.before)
                deviceSeconds += strtoull(end + 1, nullptr, 10) / 48e6;
        }
        ASSERT_GT(deviceSeconds, 1.5) << c.name << ": " << unpaced.out.substr(0, 2000);
        // A host busy with other work may not keep up with the device at all:
        // then there is nothing to see. The window is checked where the
        // emulator alone runs at twice the device's speed or more.
        if (2 * fast > deviceSeconds) {
            std::cout << c.name << ": the emulator ran " << c.after << " passes in " << fast
                      << " s here, not twice as fast as the device: not checked\n";
            continue;
        }
        const double shortSeconds = timed(c.before, {}, shortRun);
        const double longSeconds = timed(c.after, {}, longRun);
        ASSERT_EQ(shortRun.status, 0) << c.name << ": " << shortRun.err;
        ASSERT_EQ(longRun.status, 0) << c.name << ": " << longRun.err;
        EXPECT_TRUE(longRun.out == unpaced.out) << c.name << ": not the same passes, only spaced out";
        const double shown = longSeconds - shortSeconds;
        EXPECT_NEAR(shown / deviceSeconds, 1.0, 0.1)
            << c.name << ": " << c.after - c.before << " passes of " << deviceSeconds << " s on the device took "
            << shown << " s";
    }
}

TEST_F(Window, PauseAndSingleSteps) {
    // Paused from pass 5; Ctrl+N twice runs passes 5 and 6; Ctrl+P resumes.
    // Nothing is lost or run twice: the end is as without the pause.
    const ChildResult r = window(12, "ctrl+p@5,ctrl+n@5,ctrl+n@6,ctrl+p@7");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(windowDump(), headlessDump({"--frames", "12"}));
}

TEST_F(Window, F12WritesAScreenshotOfThePanelAtTheWindowsScale) {
    // At the default 3x and at --scale 2: the same picture as a headless
    // --screenshot at that scale, taken before pass 5 (the panel after
    // passes 0..4), in the directory the runner was started in.
    const struct {
        std::vector<std::string> args;
        const char* scale;
        int width;
    } cases[] = {{{}, "3", 660}, {{"--scale", "2"}, "2", 440}};
    for (const auto& c : cases) {
        const ChildResult r = window(8, "f12@5", c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string shot;
        for (const auto& name : filesIn(tmp))
            if (name.rfind("globe-demo-", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".png")
                shot = name;
        ASSERT_NE(shot, "") << "no screenshot in the current directory";
        EXPECT_NE(r.out.find(tmp + "/" + shot), std::string::npos) << "says where: " << r.out;
        EXPECT_EQ(readPng(tmp + "/" + shot).width, c.width) << c.scale;
        const ChildResult h = demo({"--headless", "--frames", "5", "--clock-step", "16", "--scale", c.scale,
                                    "--screenshot", tmp + "/headless.png"});
        ASSERT_EQ(h.status, 0) << h.err;
        EXPECT_EQ(slurp(tmp + "/" + shot), slurp(tmp + "/headless.png")) << c.scale;
        unlink((tmp + "/" + shot).c_str());
        unlink((tmp + "/headless.png").c_str());
    }
}

TEST_F(Window, CtrlVRecordsThePassesBetweenItsPresses) {
    if (!haveProgram("ffmpeg") || !haveProgram("ffprobe"))
        GTEST_SKIP() << "ffmpeg is not installed";
    const ChildResult r = window(12, "ctrl+v@2,ctrl+v@7");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> videos;
    for (const auto& name : filesIn(tmp))
        if (name.find(".mp4") != std::string::npos)
            videos.push_back(name);
    ASSERT_EQ(videos.size(), 1u) << "one finished file, no temporary left";
    EXPECT_EQ(videos[0].rfind("globe-demo-", 0), 0u) << videos[0];
    EXPECT_NE(r.out.find("recorded 6 frames (5 passes) to " + tmp + "/" + videos[0]), std::string::npos) << r.out;
    const VideoInfo v = probeVideo(tmp + "/" + videos[0]);
    EXPECT_EQ(v.codec, "h264");
    EXPECT_EQ(v.pixelFormat, "yuv444p");
    EXPECT_EQ(v.width, 3 * W) << "the window's scale";
    EXPECT_EQ(v.height, 3 * H);
    EXPECT_EQ(v.frames, 6) << "passes 2 to 6, the last once more where the recording stopped";
}

TEST_F(Window, RecordingsAreTimedByThePassesShown) {
    if (!haveProgram("ffmpeg") || !haveProgram("ffprobe"))
        GTEST_SKIP() << "ffmpeg is not installed";
    // 20 passes at 10 a second, Tab held (no limit) from pass 5 to 14: the
    // frames of the paced passes last about 100 ms, those of the unlimited
    // ones as little as they took, and the recording plays as long as the
    // passes took (a rate stamped on it would make it two seconds). At 1x, in
    // H.264, whose encoder keeps up: one that does not (APNG at 3x, some 10
    // frames a second here) makes every pass wait for it, and its frames
    // that long.
    const auto t0 = std::chrono::steady_clock::now();
    const ChildResult r = window(20, "tab@5-14", {"--fps", "10", "--scale", "1", "--record", tmp + "/w.mp4"});
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<double> starts = frameTimes(tmp + "/w.mp4");
    // The last pass once more at the end, unless the run ended within a
    // millisecond of its start.
    ASSERT_GE(starts.size(), 20u);
    ASSERT_LE(starts.size(), 21u);
    std::string lengths;
    for (size_t i = 0; i + 1 < starts.size(); ++i)
        lengths += std::to_string(static_cast<int>((starts[i + 1] - starts[i]) * 1000)) + " ";
    // Medians, so that a pass held up by a busy host does not decide it.
    auto median = [&](std::vector<int> passes) {
        std::vector<double> d;
        for (int i : passes)
            d.push_back(starts[i + 1] - starts[i]);
        std::sort(d.begin(), d.end());
        return d[d.size() / 2];
    };
    const double paced = median({1, 2, 3, 16, 17, 18}), unlimited = median({6, 7, 8, 9, 10, 11, 12, 13});
    EXPECT_GT(paced, 0.080) << "frames (ms): " << lengths;
    EXPECT_LT(paced, 0.200) << "frames (ms): " << lengths;
    EXPECT_LT(unlimited, paced / 2) << "frames (ms): " << lengths;
    const double seconds = probeVideo(tmp + "/w.mp4").seconds;
    EXPECT_GT(seconds, 0.7) << lengths;
    EXPECT_LT(seconds, 1.8) << lengths;
    EXPECT_LT(seconds, wall) << "no longer than the whole run";
}

TEST_F(Run, NoDisplayIsOneClearLine) {
    const ChildResult r = demo({"--frames", "3", "--dump", tmp + "/x.bin"},
                               {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"SDL_VIDEODRIVER", std::nullopt}});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("globe-demo: cannot open a window: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("; use --headless\n"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(filesIn(tmp).empty()) << "nothing written";
}

TEST_F(Run, HeadlessRecordingsDecodeToEveryPass) {
    if (!haveProgram("ffmpeg") || !haveProgram("ffprobe"))
        GTEST_SKIP() << "ffmpeg is not installed";
    // The native build without --clock-step: 60 passes a second, as the
    // window runs by default, so 7 passes play for 7/60 s; the last one is
    // repeated at the end so that it lasts its time. GIF shows at most 50
    // frames a second: every pass, each at most 1/50 s late.
    const struct {
        const char* name;
        const char* codec;
        int frames;
        double within;  // seconds
    } cases[] = {{"a.mp4", "h264", 8, 0.0015},  {"a.webm", "vp9", 8, 0.0015}, {"a.gif", "gif", 7, 0.025},
                 {"a.apng", "apng", 8, 0.0015}, {"A.MP4", "h264", 8, 0.0015}, {"b:c.gif", "gif", 7, 0.025}};
    for (const auto& c : cases) {
        const ChildResult r = demo({"--headless", "--frames", "7", "--record", tmp + "/" + c.name});
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(filesIn(tmp), std::vector<std::string>{c.name}) << "no temporary file left";
        const VideoInfo v = probeVideo(tmp + "/" + c.name);
        EXPECT_EQ(v.codec, c.codec) << c.name;
        EXPECT_EQ(v.width, W) << c.name;
        EXPECT_EQ(v.height, H) << c.name;
        EXPECT_EQ(v.frames, c.frames) << c.name;
        EXPECT_NEAR(v.seconds, 7.0 / 60, c.within) << c.name;
        unlink((tmp + "/" + c.name).c_str());
    }
}

// The picture of a panel dump scaled by `scale`, nearest neighbour, as
// rgb24 with the channels widened by bit replication.
std::string scaledRgb(const std::string& dump, int scale) {
    std::string out(static_cast<size_t>(W) * H * scale * scale * 3, '\0');
    for (int y = 0; y < H * scale; ++y)
        for (int x = 0; x < W * scale; ++x) {
            const int i = (y / scale) * W + x / scale;
            const unsigned p = static_cast<uint8_t>(dump[2 * i]) | static_cast<uint8_t>(dump[2 * i + 1]) << 8;
            const unsigned r = p >> 11, g = (p >> 5) & 63, b = p & 31;
            char* c = &out[(static_cast<size_t>(y) * W * scale + x) * 3];
            c[0] = static_cast<char>((r << 3) | (r >> 2));
            c[1] = static_cast<char>((g << 2) | (g >> 4));
            c[2] = static_cast<char>((b << 3) | (b >> 2));
        }
    return out;
}

TEST_F(Run, ScreenshotAtAScaleIsTheOneAtOneTimesScaledUp) {
    // --scale N, headless too: N times the size, every pixel of the 1x
    // screenshot an N x N block of its colour.
    const std::vector<std::string> run = {"--headless", "--frames", "3", "--start-frame", "2015", "--clock-step", "16"};
    auto args = run;
    args.insert(args.end(), {"--screenshot", tmp + "/one.png", "--dump", tmp + "/one.bin"});
    ASSERT_EQ(demo(args).status, 0);
    const Image one = readPng(tmp + "/one.png");
    ASSERT_EQ(one.width, W) << "1x unless --scale says otherwise";
    EXPECT_EQ(std::string(one.rgb.begin(), one.rgb.end()), scaledRgb(slurp(tmp + "/one.bin"), 1));
    for (int scale : {2, 3, 16}) {
        args = run;
        args.insert(args.end(), {"--scale", std::to_string(scale), "--screenshot", tmp + "/n.png"});
        const ChildResult r = demo(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const Image img = readPng(tmp + "/n.png");
        ASSERT_EQ(img.width, W * scale);
        ASSERT_EQ(img.height, H * scale);
        bool same = true;
        for (int y = 0; y < img.height && same; ++y)
            for (int x = 0; x < img.width && same; ++x)
                same = memcmp(img.at(x, y), one.at(x / scale, y / scale), 3) == 0;
        EXPECT_TRUE(same) << scale << "x is not the 1x screenshot scaled";
    }
}

TEST_F(Run, RecordingsAtAScaleKeepThePanelsColours) {
    if (!haveProgram("ffmpeg") || !haveProgram("ffprobe"))
        GTEST_SKIP() << "ffmpeg is not installed";
    // Six passes from frame 2015, where the status band's coloured text is
    // bright, recorded at 3x: decoded, lossless WebM and APNG are the panels
    // pixel for pixel (the last one once more at the end); H.264 4:4:4 is
    // within a few levels on average and keeps the text's colour, which
    // 4:2:0 smears; GIF at 3x is GIF at 1x scaled, its palette the same.
    const std::vector<std::string> run = {"--headless", "--start-frame", "2015", "--clock-step", "16"};
    std::vector<std::string> panels;
    for (int n = 1; n <= 6; ++n) {
        auto args = run;
        args.insert(args.end(), {"--frames", std::to_string(n), "--dump", tmp + "/p.bin"});
        ASSERT_EQ(demo(args).status, 0);
        panels.push_back(scaledRgb(slurp(tmp + "/p.bin"), 3));
    }
    panels.push_back(panels.back());
    unlink((tmp + "/p.bin").c_str());
    auto record = [&](const std::string& name, int scale) {
        auto args = run;
        args.insert(args.end(), {"--frames", "6", "--scale", std::to_string(scale), "--record", tmp + "/" + name});
        const ChildResult r = demo(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return decodeFrames(tmp + "/" + name, W * scale, H * scale);
    };
    for (const char* name : {"x.webm", "x.apng"}) {
        const std::vector<std::string> frames = record(name, 3);
        ASSERT_EQ(frames.size(), panels.size()) << name;
        for (size_t i = 0; i < frames.size(); ++i)
            EXPECT_TRUE(frames[i] == panels[i]) << name << ": frame " << i << " is not the panel";
    }
    EXPECT_EQ(probeVideo(tmp + "/x.webm").pixelFormat, "gbrp");

    const std::vector<std::string> mp4 = record("x.mp4", 3);
    EXPECT_EQ(probeVideo(tmp + "/x.mp4").pixelFormat, "yuv444p");
    ASSERT_EQ(mp4.size(), panels.size());
    for (size_t i = 0; i < mp4.size(); ++i) {
        double sum = 0;
        int bandWorst = 0;
        for (size_t k = 0; k < mp4[i].size(); ++k) {
            const int d = abs(static_cast<uint8_t>(mp4[i][k]) - static_cast<uint8_t>(panels[i][k]));
            sum += d;
            if (k / 3 / (W * 3) >= 170 * 3)  // the status band's rows
                bandWorst = std::max(bandWorst, d);
        }
        EXPECT_LT(sum / mp4[i].size(), 2.0) << "frame " << i;
        EXPECT_LT(bandWorst, 48) << "frame " << i << ": the status text's colour";
    }

    const std::vector<std::string> gif1 = record("one.gif", 1), gif3 = record("three.gif", 3);
    ASSERT_EQ(gif1.size(), gif3.size());
    ASSERT_FALSE(gif1.empty());
    for (size_t i = 0; i < gif1.size(); ++i) {
        bool same = true;
        for (int y = 0; y < H * 3 && same; ++y)
            for (int x = 0; x < W * 3 && same; ++x)
                same = memcmp(&gif3[i][(static_cast<size_t>(y) * W * 3 + x) * 3],
                              &gif1[i][(static_cast<size_t>(y / 3) * W + x / 3) * 3], 3) == 0;
        EXPECT_TRUE(same) << "GIF frame " << i << " at 3x is not the 1x one scaled";
    }
}

TEST_F(Run, HeadlessRecordingsPlayForTheMachinesTime) {
    if (!haveProgram("ffmpeg") || !haveProgram("ffprobe"))
        GTEST_SKIP() << "ffmpeg is not installed";
    // Headless, each frame lasts as long as its pass did on the machine's
    // clock: --clock-step's milliseconds, or the device's time for the
    // firmware, whose first pass (the boot) takes 16 times the others. The
    // recording plays for the run's time, added up from --stats.
    struct Case {
        std::vector<std::string> args;
        double seconds;  // < 0: from the --stats lines
    };
    std::vector<Case> cases = {{{"--clock-step", "40"}, 0.4}, {{"--clock-step", "5"}, 0.05}};
    const std::string firmware = FIRMWARE_ELF_PATH;
    if (fileExists(firmware))
        cases.push_back({{"--firmware", firmware, "--stats"}, -1});
    for (const Case& c : cases) {
        for (const char* name : {"t.webm", "t.gif"}) {
            std::vector<std::string> args = {"--headless", "--frames", "10", "--record", tmp + "/" + name};
            args.insert(args.end(), c.args.begin(), c.args.end());
            const ChildResult r = demo(args);
            ASSERT_EQ(r.status, 0) << r.err;
            double seconds = c.seconds;
            if (seconds < 0) {
                seconds = 0;
                double first = 0;
                for (size_t at = 0; (at = r.out.find("pass ", at)) != std::string::npos; ++at) {
                    unsigned long long pass = 0, cycles = 0;
                    double ms = 0;
                    if (sscanf(r.out.c_str() + at, "pass %llu: %llu cycles, %lf ms", &pass, &cycles, &ms) == 3) {
                        seconds += ms / 1000;
                        if (pass == 1)
                            first = ms / 1000;
                    }
                }
                EXPECT_GT(first, 0.2) << "the boot is a slow pass: " << r.out;
            }
            // GIF: to two of its shortest frames, the last pass shown whatever
            // its length.
            const bool gif = std::string(name) == "t.gif";
            if (!gif) {
                EXPECT_EQ(frameTimes(tmp + "/" + name).size(), 11u) << name << " " << c.args[0];
            }
            EXPECT_NEAR(probeVideo(tmp + "/" + name).seconds, seconds, gif ? 0.0401 : 0.0015)
                << name << " " << c.args[0];
        }
    }
}

TEST_F(Run, RecordingThatCannotBeMadeStopsBeforeAnythingRuns) {
    const std::string empty = tmp + "/empty-path";
    mkdir(empty.c_str(), 0755);
    const struct {
        std::vector<std::string> args;
        bool noFfmpeg;
        const char* mentions;
    } cases[] = {
        {{"--headless", "--record", "OUT/x.avi", "--dump", "OUT/d.bin"}, false, "unknown video type"},
        {{"--headless", "--record", "OUT/x", "--dump", "OUT/d.bin"}, false, "unknown video type"},
        {{"--headless", "--record", "OUT/x.mp4", "--dump", "OUT/d.bin"}, true, "ffmpeg"},
        {{"--record", "OUT/x.gif"}, true, "ffmpeg"},  // the window too, before it opens
        {{"--headless", "--record", "OUT/no-dir/x.mp4", "--dump", "OUT/d.bin"}, false, "no-dir/x.mp4"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args;
        for (const auto& a : c.args)
            args.push_back(a.rfind("OUT/", 0) == 0 ? tmp + a.substr(3) : a);
        std::map<std::string, std::optional<std::string>> env;
        if (c.noFfmpeg)
            env["PATH"] = empty;
        const ChildResult r = demo(args, env);
        EXPECT_EQ(r.status, 2) << args[2];
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(c.mentions), std::string::npos) << r.err;
        EXPECT_EQ(filesIn(tmp), std::vector<std::string>{"empty-path"}) << args[2] << ": left a file";
    }
}

}  // namespace
