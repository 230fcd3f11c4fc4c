// The desktop window: shows the panel after every pass, scaled by a whole
// number, feeds the keys and game controllers to the machine's buttons, paces
// the passes and records or photographs what the panel shows.
#include "sim/window.h"

#include <SDL.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "sim/input_map.h"
#include "sim/output_file.h"
#include "frontend/pacer.h"
#include "sim/panel_image.h"
#include "sim/recorder.h"
#include "frontend/rewind_history.h"
#include "sim/run.h"
#include "frontend/window_layout.h"
#include "sim/window_script.h"
#include "sim/window_title.h"
#include "frontend/error_line.h"
#include "sim/stop_signal.h"
#include "platform/host/notice.h"

namespace sim {
namespace {

// Test hooks: scripted input (see window_script.h), and a PNG of the whole
// window as drawn for the last pass of a --frames run.
constexpr const char* KEYS_ENV = "GLOBE_DEMO_WINDOW_INPUT";
constexpr const char* CAPTURE_ENV = "GLOBE_DEMO_WINDOW_CAPTURE";

// The window's largest size, told to the window manager, and asked for again
// when the window is reported larger all the same (a bare X server lets any
// client resize it past its size hints). Nothing is drawn while it is larger:
// a picture of 32767 x 32767 is 4 GiB.
constexpr int MAX_SIDE = 8192;

// A displayed frame's time: under the device's pacing, passes shorter than
// it are shown once a frame, the last of them.
constexpr int64_t FRAME_NS = 1000000000 / 60;
// How often the window's events are read while passes run in a burst.
constexpr int64_t EVENTS_NS = 1000000;

int64_t nowNs() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

// Sleeps until `t` (steady clock, ns), or until a stop signal comes.
void sleepUntil(int64_t t) {
    using namespace std::chrono;
    constexpr int64_t slice = 50 * 1000 * 1000;
    for (int64_t now = nowNs(); now < t && !stopSignal(); now = nowNs())
        std::this_thread::sleep_for(nanoseconds(std::min(t - now, slice)));
}

// "globe-demo-20250102-130405-678.png", local time, in the current directory.
std::string timestampedName(const std::string& extension) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const time_t secs = system_clock::to_time_t(now);
    const int ms = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    struct tm tm;
    localtime_r(&secs, &tm);
    char buf[64];
    snprintf(buf, sizeof buf, "globe-demo-%04d%02d%02d-%02d%02d%02d-%03d", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return buf + extension;
}

std::string whereIs(const std::string& name) {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd))
        return name;
    return std::string(cwd) + "/" + name;
}

// Starts SDL's video on a real display. Unless SDL_VIDEODRIVER says
// otherwise, the drivers that draw nowhere (offscreen, dummy) are left out:
// with no display the runner says so instead of running unseen.
bool openVideo(std::string& error) {
    SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
    // SIGINT and SIGTERM stop the run as they do without a window (see
    // stop_signal.h), not as a request to close it.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (!getenv("SDL_VIDEODRIVER")) {
        std::string list;
        for (int i = 0; i < SDL_GetNumVideoDrivers(); ++i) {
            const std::string name = SDL_GetVideoDriver(i);
            if (name == "offscreen" || name == "dummy" || name == "evdev")
                continue;
            // Without a runtime directory Wayland cannot be there, and its
            // library says so on standard error.
            if (name == "wayland" && !getenv("XDG_RUNTIME_DIR"))
                continue;
            list += (list.empty() ? "" : ",") + name;
        }
        SDL_SetHint(SDL_HINT_VIDEODRIVER, list.c_str());
    }
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) == 0)
        return true;
    error = SDL_GetError();
    if (!getenv("DISPLAY") && !getenv("WAYLAND_DISPLAY"))
        error += " (DISPLAY is not set)";
    else if (const char* d = getenv("DISPLAY"))
        error += std::string(" (no X display at DISPLAY=") + d + ")";
    return false;
}

class WindowSession {
public:
    WindowSession(const Options& options, machines::Machine& machine)
        : o_(options),
          machine_(machine),
          run_(options, machine),
          pacer_(options.fps),
          devicePacing_(machine.deviceTimeNs() >= 0 && !options.fpsGiven) {
        // Recordings are timed by what the window shows: the host's time.
        run_.setClock(nowNs);
    }
    ~WindowSession();
    int run();
    void setDebugger(GdbServer* gdb) {
        gdb_ = gdb;
        run_.setDebugger(gdb);
    }
    void setInstruments(machines::FirmwareInstruments* instruments) { run_.setInstruments(instruments); }

private:
    bool open();
    bool fail(const std::string& what) {
        frontend::printLine(what);
        return false;
    }
    bool injectScripted();
    // Under the device's pacing: whether the pass the pacer holds back to
    // `due` may run at once, as it is shown no sooner than the next frame;
    // otherwise the last pass is shown (and kept for the rewind) first.
    bool runsInThisFrame(int64_t due, int64_t now);
    void showNow(bool capture);
    void handle(const SDL_Event& e);
    void keyDown(const SDL_KeyboardEvent& k);
    bool runOnePass();
    bool passOutcome(Run::Pass outcome);
    void present(bool capture);
    void updateTitle();
    void screenshot();
    void toggleRecording();
    void stopRecording();
    void toggleFullscreen();
    void clampSize();
    // The whole multiple the panel is shown at now (1 to 16), for F12 and
    // Ctrl+V.
    int shownScale();
    bool waitingForGdb() const { return gdb_ && gdb_->waitingForClient() && !stopped_; }
    // A pass has ended well: shown and measured; true when it is the last
    // one the run asks for.
    bool showPass();
    // Rewind and the quick-save slots.
    void rewindStep();
    void stopRewinding();
    void restartPacing();
    void quickSave(int slot);
    void quickLoad(int slot);
    void restored();

    const Options& o_;
    machines::Machine& machine_;
    SDL_Window* window_ = nullptr;
    SDL_Renderer* renderer_ = nullptr;
    SDL_Texture* texture_ = nullptr;
    Uint32 textureFormat_ = 0;  // the texture's pixels: the panel's RGB565, or the window's own
    std::map<SDL_JoystickID, SDL_GameController*> pads_;

    Run run_;
    bool recording_ = false;
    GdbServer* gdb_ = nullptr;
    std::unique_ptr<OutputFile> capture_;
    std::vector<ScriptedInput> script_;
    uint64_t injectedFor_ = UINT64_MAX;
    // The window's steps, a pass or a step back each: the scripted input's
    // clock, which a rewind does not turn back.
    uint64_t ticks_ = 0;

    frontend::RewindHistory history_;
    std::vector<uint8_t> state_;  // scratch for the history's states
    bool rewinding_ = false;
    std::vector<uint8_t> slots_[4];
    uint64_t slotPass_[4] = {};

    frontend::HeldButtons held_;
    frontend::Pacer pacer_;
    frontend::DevicePacer devicePacer_;
    const bool devicePacing_;
    frontend::RateMeter meter_;
    // The emulated time's speed against real time, over the meter's last
    // measure: where it began, and the figure in hundredths.
    int64_t speedHost_ = -1, speedDevice_ = -1, speedPercent_ = -1;
    void measureSpeed() {
        const int64_t host = nowNs(), device = machine_.deviceTimeNs();
        if (device < 0)
            return;
        if (speedHost_ >= 0 && host > speedHost_)
            speedPercent_ = (device - speedDevice_) * 100 / (host - speedHost_);
        speedHost_ = host;
        speedDevice_ = device;
    }
    int steps_ = 0;
    int64_t lastShown_ = INT64_MIN / 2;  // when a pass was last shown (host ns)
    int64_t lastEvents_ = INT64_MIN / 2;  // when the events were last read
    bool unshown_ = false;  // a pass has run since the last was shown
    bool paused_ = false;
    bool rateKnown_ = false;  // the meter has measured since the start or the last pause
    bool turbo_ = false;
    bool quit_ = false;
    bool stopped_ = false;  // the machine faulted
    bool redraw_ = true;
    bool noticeShown_ = false;  // the panel's place shows the wait for GDB
    int status_ = 0;  // 2 when the window's own capture failed
    std::string title_;
};

WindowSession::~WindowSession() {
    for (auto& [id, pad] : pads_)
        SDL_GameControllerClose(pad);
    if (texture_)
        SDL_DestroyTexture(texture_);
    if (renderer_)
        SDL_DestroyRenderer(renderer_);
    if (window_)
        SDL_DestroyWindow(window_);
    SDL_Quit();
}

bool WindowSession::open() {
    std::string error;
    if (!run_.start())
        return false;
    if (const char* keys = getenv(KEYS_ENV)) {
        auto script = parseWindowScript(keys, error);
        if (!script)
            return fail(std::string(KEYS_ENV) + ": " + error);
        script_ = *script;
    }
    if (const char* path = getenv(CAPTURE_ENV)) {
        capture_ = std::make_unique<OutputFile>(path, error);
        if (!capture_->ok())
            return fail(error);
    }

    if (!openVideo(error))
        return fail("cannot open a window: " + error + "; use --headless");
    // Controllers are a bonus: without them the keyboard still works.
    SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER);

    // Shown once its size limits are set: setting them, SDL's X11 back end
    // also sets the window's size again, which on a shown window would undo
    // a resize another client had made meanwhile.
    const Uint32 flags = SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_HIDDEN;
    // The window opens no larger than the display's usable area: at the
    // largest whole scale up to --scale that fits (1 at the least), with a
    // line saying so.
    int scale = o_.scale;
    SDL_Rect usable{};
    if (SDL_GetDisplayUsableBounds(0, &usable) == 0 && usable.w > 0 && usable.h > 0) {
        const int fits = std::max(1, std::min(usable.w / Panel::WIDTH, usable.h / Panel::HEIGHT));
        if (scale > fits) {
            frontend::printLine("--scale " + std::to_string(scale) + " does not fit the display's " + std::to_string(usable.w) +
                          " x " + std::to_string(usable.h) + ": the window opens at " + std::to_string(fits) + "x",
                      stdout);
            scale = fits;
        }
    }
    window_ = SDL_CreateWindow("globe-demo", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, Panel::WIDTH * scale,
                               Panel::HEIGHT * scale, flags);
    if (!window_)
        return fail(std::string("cannot open a window: ") + SDL_GetError() + "; use --headless");
    SDL_SetWindowMinimumSize(window_, Panel::WIDTH, Panel::HEIGHT);
    SDL_SetWindowMaximumSize(window_, MAX_SIDE, MAX_SIDE);
    SDL_ShowWindow(window_);
    // Fullscreen is asked for once the window is mapped, as F11 does: created
    // fullscreen, SDL's X11 back end can wait for ever for the map under a
    // window manager (seen with openbox, about one start in eight).
    if (o_.fullscreen)
        SDL_SetWindowFullscreen(window_, SDL_WINDOW_FULLSCREEN_DESKTOP);

    // The runner paces itself; waiting for the display's refresh as well
    // would tie the passes to it and make Tab's unlimited running impossible.
    SDL_SetHint(SDL_HINT_RENDER_VSYNC, "0");
    // On X11 a GL drawable is as large as the X server says the window is
    // when the frame is drawn, and another client can resize the window at
    // any moment, between present()'s size check and the swap too. At 32767
    // x 32767 a software GL's swap hands the X library a 4 GiB image, too
    // long for libxcb's write, which fails an assertion and aborts the
    // program. SDL's software renderer draws into the window's surface
    // instead, made at the size SDL knows, which changes only as this thread
    // reads the resize events: nothing is drawn at a size present() has not
    // checked. Under Xvfb it is as fast as the software GL was, on one core
    // instead of all. The surface must then be SDL's own memory, not a
    // texture of a GL renderer SDL would make for it.
    const char* driver = SDL_GetCurrentVideoDriver();
    if (driver && std::string(driver) == "x11")
        SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    else
        renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_ACCELERATED);
    if (!renderer_)
        renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_SOFTWARE);
    if (!renderer_)
        return fail(std::string("cannot draw in the window: ") + SDL_GetError());
    // The software renderer scales quickly only from a texture in the
    // surface's own format (at 3x a pass took 4 ms converting as it scaled,
    // under 1 ms so): the panel's pixels are converted once, at its size.
    SDL_RendererInfo info{};
    textureFormat_ = SDL_PIXELFORMAT_RGB565;
    if (SDL_GetRendererInfo(renderer_, &info) == 0 && (info.flags & SDL_RENDERER_SOFTWARE) &&
        SDL_GetWindowPixelFormat(window_) != SDL_PIXELFORMAT_UNKNOWN)
        textureFormat_ = SDL_GetWindowPixelFormat(window_);
    texture_ =
        SDL_CreateTexture(renderer_, textureFormat_, SDL_TEXTUREACCESS_STREAMING, Panel::WIDTH, Panel::HEIGHT);
    if (!texture_)
        return fail(std::string("cannot draw in the window: ") + SDL_GetError());
    SDL_SetTextureScaleMode(texture_, SDL_ScaleModeNearest);

    updateTitle();
    // The first state: a rewind can go back to where the run began.
    if (o_.rewind && !run_.debuggerInControl()) {
        run_.saveState(state_);
        history_.push(state_);
    }
    return true;
}

int WindowSession::run() {
    if (!open())
        return 2;
    while (!quit_ && !stopSignal()) {
        // Firmware runs keep the device's time unless --fps says otherwise;
        // Tab runs without a limit; a debugger's client runs at its will.
        const bool limited = !turbo_ && (devicePacing_ || pacer_.rate() > 0) && !run_.debuggerInControl();
        bool waited = !limited;
        if (limited && !stopped_ && (!paused_ || steps_ > 0)) {
            if (devicePacing_) {
                // Passes shorter than a frame (the engine's menu: a few
                // hundred cycles) run at once until the next would be shown
                // in a later frame; then the last is shown and the window
                // waits for the device's time. A wait, a picture and the
                // events for each of them would cost many times the pass.
                const int64_t now = nowNs();
                const int64_t due = devicePacer_.nextStart(now, machine_.deviceTimeNs());
                if (!runsInThisFrame(due, now)) {
                    sleepUntil(due);
                    waited = true;
                }
            } else {
                sleepUntil(pacer_.nextStart(nowNs()));
                waited = true;
            }
        }

        // The events are read before each pass, or every millisecond in a
        // burst (a scripted key is read before its pass).
        const bool injected = injectScripted();
        if (waited || injected || !unshown_ || paused_ || stopped_ || nowNs() - lastEvents_ >= EVENTS_NS) {
            lastEvents_ = nowNs();
            for (SDL_Event e; SDL_PollEvent(&e);)
                handle(e);
        }
        if (quit_ || stopSignal())
            break;

        if (rewinding_ && !run_.debuggerInControl()) {
            // One pass back per frame, at the window's rate (60 a second
            // when the device's time paces the passes).
            if (!turbo_)
                sleepUntil(pacer_.nextStart(nowNs()));
            rewindStep();
            continue;
        }
        if (run_.debuggerInControl() && !stopped_) {
            // The debugger's client says when the firmware runs; the window
            // is redrawn and its events handled in between.
            const Run::Advance a = run_.advance(run_.passBegun() ? 0 : held_.takeForPass(), 15 * 1000000LL);
            if (a.killed)
                break;
            if (!a.passEnded) {
                if (redraw_ || noticeShown_ != waitingForGdb())
                    present(false);
                updateTitle();
                continue;
            }
            if (!passOutcome(a.outcome)) {
                if (o_.frames)
                    break;
                continue;
            }
            if (showPass())
                break;
            continue;
        }
        if (stopped_ || (paused_ && steps_ == 0)) {
            // The last pass of a burst is shown too.
            if (redraw_ || unshown_) {
                unshown_ = false;
                present(false);
            }
            SDL_WaitEventTimeout(nullptr, 50);
            continue;
        }
        if (paused_) {
            // One pass while paused: the clock runs for it alone.
            --steps_;
            machine_.holdClock(false);
        }
        const bool ran = runOnePass();
        if (paused_)
            machine_.holdClock(true);
        if (!ran) {
            if (o_.frames)
                break;
            continue;
        }
        if (showPass())
            break;
    }

    // A recording started with Ctrl+V ends here and says where it went;
    // --record's is the run's.
    if (run_.recorder().active() && (o_.record.empty() || run_.recorder().path() != o_.record) && !stopSignal())
        stopRecording();
    const int status = run_.finish();
    return status_ ? status_ : status;
}

bool WindowSession::injectScripted() {
    const uint64_t pass = ticks_;
    if (script_.empty() || injectedFor_ == pass)
        return false;
    injectedFor_ = pass;
    bool any = false;
    for (const ScriptedInput& in : script_) {
        const bool down = in.first == pass;
        if (!down && in.last + 1 != pass)
            continue;
        SDL_Event e{};
        if (in.pad) {
            e.type = down ? SDL_CONTROLLERBUTTONDOWN : SDL_CONTROLLERBUTTONUP;
            e.cbutton.which = -1;
            e.cbutton.button = static_cast<Uint8>(in.code);
            e.cbutton.state = down ? SDL_PRESSED : SDL_RELEASED;
        } else {
            e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
            e.key.windowID = SDL_GetWindowID(window_);
            e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
            e.key.keysym.sym = in.code;
            e.key.keysym.scancode = SDL_GetScancodeFromKey(in.code);
            e.key.keysym.mod = in.mods;
        }
        SDL_PushEvent(&e);
        any = true;
    }
    return any;
}

void WindowSession::handle(const SDL_Event& e) {
    switch (e.type) {
    case SDL_QUIT:
        quit_ = true;
        break;
    case SDL_KEYDOWN:
        keyDown(e.key);
        break;
    case SDL_KEYUP:
        held_.release(keySource(e.key.keysym.sym));
        if (e.key.keysym.sym == SDLK_BACKSPACE && rewinding_)
            stopRewinding();
        if (e.key.keysym.sym == SDLK_TAB && turbo_) {
            turbo_ = false;
            pacer_.resync();
            devicePacer_.resync();
        }
        break;
    case SDL_CONTROLLERDEVICEADDED:
        if (SDL_GameController* pad = SDL_GameControllerOpen(e.cdevice.which))
            pads_[SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(pad))] = pad;
        break;
    case SDL_CONTROLLERDEVICEREMOVED:
        if (auto it = pads_.find(e.cdevice.which); it != pads_.end()) {
            SDL_GameControllerClose(it->second);
            pads_.erase(it);
        }
        held_.releaseRange(padSource(e.cdevice.which, 0), padSource(e.cdevice.which, 255));
        break;
    case SDL_CONTROLLERBUTTONDOWN:
        held_.press(padSource(e.cbutton.which, e.cbutton.button),
                    padButton(static_cast<SDL_GameControllerButton>(e.cbutton.button)));
        break;
    case SDL_CONTROLLERBUTTONUP:
        held_.release(padSource(e.cbutton.which, e.cbutton.button));
        break;
    case SDL_WINDOWEVENT:
        if (e.window.event == SDL_WINDOWEVENT_FOCUS_LOST) {
            // Key releases while away never arrive: let go of everything.
            held_.releaseAll();
            if (rewinding_)
                stopRewinding();
            turbo_ = false;
            pacer_.resync();
            devicePacer_.resync();
        }
        if (e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED || e.window.event == SDL_WINDOWEVENT_RESIZED)
            clampSize();
        redraw_ = true;
        break;
    default:
        break;
    }
}

void WindowSession::keyDown(const SDL_KeyboardEvent& k) {
    const KeyBinding* b = bindingFor(k.keysym.sym, k.keysym.mod);
    if (!b)
        return;
    if (k.repeat && b->action != Action::Step)
        return;
    switch (b->action) {
    case Action::None:
        break;
    case Action::Button:
        held_.press(keySource(k.keysym.sym), b->button);
        break;
    case Action::Flash:
        held_.pulse(machines::BTN_FLASH);
        break;
    case Action::Screenshot:
        screenshot();
        break;
    case Action::Pause:
        paused_ = !paused_;
        steps_ = 0;
        // The demo's clock stands still while paused, so the pass after shows
        // a frame time of its own, not the pause.
        machine_.holdClock(paused_);
        restartPacing();
        break;
    case Action::Quit:
        quit_ = true;
        break;
    case Action::Step:
        if (paused_)
            ++steps_;
        break;
    case Action::Turbo:
        turbo_ = true;
        break;
    case Action::Record:
        toggleRecording();
        break;
    case Action::Fullscreen:
        toggleFullscreen();
        break;
    case Action::QuickSave:
        quickSave(static_cast<int>(b->button));
        break;
    case Action::QuickLoad:
        quickLoad(static_cast<int>(b->button));
        break;
    case Action::Rewind:
        if (run_.debuggerInControl()) {
            frontend::printLine("no rewind while GDB's client is in control", stdout);
            break;
        }
        rewinding_ = true;
        updateTitle();
        break;
    }
}

// One pass back: the state before the one shown, put in place and shown.
// At the oldest state kept the panel stays on it until Backspace is let go.
void WindowSession::rewindStep() {
    ++ticks_;
    if (history_.stepBack(state_)) {
        std::string error;
        if (!run_.restoreState(state_, error)) {
            frontend::printLine("cannot rewind: " + error);
            history_.clear();
            stopRewinding();
            return;
        }
        restored();
    }
    present(false);
}

void WindowSession::stopRewinding() {
    rewinding_ = false;
    restartPacing();
}

// The passes go on from now, after a pause or a rewind: paced from here, the
// rate measured afresh.
void WindowSession::restartPacing() {
    pacer_.resync();
    devicePacer_.resync();
    meter_.restart();
    speedHost_ = -1;
    rateKnown_ = false;
    updateTitle();
}

// After a state was put back: a machine stopped by a fault may run again,
// the pacing starts anew from its time.
void WindowSession::restored() {
    stopped_ = false;
    redraw_ = true;
    devicePacer_.resync();
}

void WindowSession::quickSave(int slot) {
    if (run_.debuggerInControl()) {
        frontend::printLine("no saved states while GDB's client is in control", stdout);
        return;
    }
    run_.saveState(slots_[slot - 1]);
    slotPass_[slot - 1] = run_.passes();
    frontend::printLine("slot " + std::to_string(slot) + ": saved after pass " + std::to_string(run_.passes()), stdout);
}

void WindowSession::quickLoad(int slot) {
    if (run_.debuggerInControl()) {
        frontend::printLine("no saved states while GDB's client is in control", stdout);
        return;
    }
    if (slots_[slot - 1].empty()) {
        frontend::printLine("slot " + std::to_string(slot) + " is empty (Shift+F" + std::to_string(slot) + " saves)", stdout);
        return;
    }
    std::string error;
    if (!run_.restoreState(slots_[slot - 1], error)) {
        frontend::printLine("cannot load slot " + std::to_string(slot) + ": " + error);
        return;
    }
    // The history goes on from the loaded state: Backspace goes back no
    // further than it, as the passes before it are not this run's any more.
    history_.clear();
    if (o_.rewind)
        history_.push(slots_[slot - 1]);
    restored();
    frontend::printLine("slot " + std::to_string(slot) + ": loaded, after pass " + std::to_string(slotPass_[slot - 1]), stdout);
    present(false);
    updateTitle();
}

bool WindowSession::runOnePass() { return passOutcome(run_.pass(held_.takeForPass())); }

bool WindowSession::passOutcome(Run::Pass outcome) {
    ++ticks_;
    const bool recording = recording_;
    recording_ = run_.recorder().active();
    if (outcome == Run::Pass::Faulted)
        stopped_ = true;
    if (outcome == Run::Pass::Stopped || outcome == Run::Pass::WriteFailed || outcome == Run::Pass::Exited)
        quit_ = true;
    if (outcome != Run::Pass::Ran || run_.recorder().active() != recording)
        updateTitle();
    return outcome == Run::Pass::Ran || outcome == Run::Pass::OutputFailed;
}

void WindowSession::clampSize() {
    if (SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN)
        return;
    int w = 0, h = 0;
    SDL_GetWindowSize(window_, &w, &h);
    if (w > MAX_SIDE || h > MAX_SIDE)
        SDL_SetWindowSize(window_, std::min(w, MAX_SIDE), std::min(h, MAX_SIDE));
}

bool WindowSession::showPass() {
    const bool last = o_.frames && run_.passesThisRun() >= o_.frames;
    // Under the device's pacing a pass is shown when the window is about to
    // wait for the device's time (see runsInThisFrame), or when it has not
    // shown one for a frame (a host slower than the device); otherwise it is
    // shown at once.
    const bool batched = devicePacing_ && !turbo_ && !paused_ && !rewinding_ && !run_.debuggerInControl();
    const int64_t now = nowNs();
    if (!batched || last || now - lastShown_ >= FRAME_NS)
        showNow(last && capture_);
    else
        unshown_ = true;
    if (meter_.pass(now)) {
        rateKnown_ = true;
        measureSpeed();
        updateTitle();
    }
    return last;
}

bool WindowSession::runsInThisFrame(int64_t due, int64_t now) {
    if (due <= now)
        return true;
    if (unshown_ && due <= lastShown_ + FRAME_NS)
        return true;
    if (unshown_)
        showNow(false);
    return false;
}

// Shows the last pass, and keeps its state for the rewind: each pass shown
// is one step back.
void WindowSession::showNow(bool capture) {
    unshown_ = false;
    lastShown_ = nowNs();
    if (o_.rewind && !run_.debuggerInControl()) {
        run_.saveState(state_);
        history_.push(state_);
    }
    present(capture);
}

void WindowSession::present(bool capture) {
    // Not drawn while too large, nor while there is nothing to draw in: the
    // next pass draws at the size the window is given back. The window's
    // size is asked first, as asking the software renderer for its output
    // makes the window's surface at that size.
    int w = 0, h = 0;
    SDL_GetWindowSizeInPixels(window_, &w, &h);
    if (w > MAX_SIDE || h > MAX_SIDE)
        return;
    if (SDL_GetRendererOutputSize(renderer_, &w, &h) != 0 || w > MAX_SIDE || h > MAX_SIDE || w <= 0 || h <= 0)
        return;
    redraw_ = false;
    const uint16_t* pixels = machine_.panel().pixels();
    // Until GDB's first client comes the firmware has drawn nothing: the
    // panel's place says what the run waits for.
    std::vector<uint16_t> notice;
    if (waitingForGdb()) {
        // Glyphs 6 pixels wide at most: doubled while the address fits.
        const int zoom = gdb_->address().size() * 12 <= Panel::WIDTH ? 2 : 1;
        notice = host::noticePicture({"waiting for GDB on", gdb_->address()}, zoom, 0xFFFF);
        pixels = notice.data();
    }
    noticeShown_ = !notice.empty();
    if (textureFormat_ == SDL_PIXELFORMAT_RGB565) {
        SDL_UpdateTexture(texture_, nullptr, pixels, Panel::WIDTH * 2);
    } else {
        void* to = nullptr;
        int pitch = 0;
        if (SDL_LockTexture(texture_, nullptr, &to, &pitch) == 0) {
            SDL_ConvertPixels(Panel::WIDTH, Panel::HEIGHT, SDL_PIXELFORMAT_RGB565, pixels, Panel::WIDTH * 2,
                              textureFormat_, to, pitch);
            SDL_UnlockTexture(texture_);
        }
    }
    // The whole output, as it is now: a size change (fullscreen above all)
    // can reach the window before the renderer has heard of it.
    SDL_RenderSetViewport(renderer_, nullptr);
    const frontend::PanelRect p = frontend::panelPlacement(w, h);
    const SDL_Rect dst{p.x, p.y, p.w, p.h};
    SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
    SDL_RenderClear(renderer_);
    SDL_RenderCopy(renderer_, texture_, nullptr, &dst);
    if (capture) {
        std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
        std::string error;
        if (SDL_RenderReadPixels(renderer_, nullptr, SDL_PIXELFORMAT_RGB24, rgb.data(), w * 3) != 0) {
            fail(std::string("cannot read the window back: ") + SDL_GetError());
            status_ = 2;
        } else if (!capture_->commit(encodePng(rgb.data(), w, h), error)) {
            fail(error);
            status_ = 2;
        }
    }
    SDL_RenderPresent(renderer_);
}

void WindowSession::updateTitle() {
    TitleState state;
    state.rate = rateKnown_ ? meter_.perSecond() : -1;
    state.paused = paused_;
    state.rewinding = rewinding_;
    state.stopped = stopped_;
    state.pacing = turbo_ ? TitleState::Pacing::Unlimited
                   : devicePacing_ ? TitleState::Pacing::Device
                   : pacer_.rate() > 0 ? TitleState::Pacing::Rate
                                       : TitleState::Pacing::Unlimited;
    state.rateLimit = pacer_.rate();
    state.speedPercent = rateKnown_ ? speedPercent_ : -1;
    if (run_.debuggerInControl()) {
        // The client runs the firmware at its will: no pacing.
        state.debugger = waitingForGdb()        ? TitleState::Debugger::Waiting
                         : gdb_->targetHalted() ? TitleState::Debugger::Halted
                                                : TitleState::Debugger::Running;
        state.pacing = TitleState::Pacing::None;
        state.gdbAddress = gdb_->address();
    }
    state.recording = run_.recorder().active();
    state.clock = machine_.clock();
    const std::string t = windowTitle(state);
    if (t != title_) {
        title_ = t;
        SDL_SetWindowTitle(window_, t.c_str());
    }
}

int WindowSession::shownScale() {
    int w = 0, h = 0;
    if (SDL_GetRendererOutputSize(renderer_, &w, &h) != 0)
        return o_.scale;
    return std::min(std::max(frontend::panelPlacement(w, h).scale, 1), 16);
}

void WindowSession::screenshot() {
    const std::string name = timestampedName(".png");
    std::string error;
    OutputFile file(name, error);
    const int scale = shownScale();
    const std::vector<uint8_t> png =
        encodePng(panelRgb888(machine_.panel(), scale).data(), Panel::WIDTH * scale, Panel::HEIGHT * scale);
    if (!file.ok() || png.empty() || !file.commit(png, error)) {
        fail(png.empty() ? "cannot encode the screenshot" : error);
        return;
    }
    frontend::printLine("screenshot written to " + whereIs(name), stdout);
}

void WindowSession::toggleRecording() {
    std::string error;
    if (run_.recorder().active()) {
        stopRecording();
        return;
    }
    // A new recording in the type --record asked for, else MP4.
    std::string extension = ".mp4";
    if (const VideoType* t = o_.record.empty() ? nullptr : videoTypeFor(o_.record))
        extension = t->extension;
    const std::string name = timestampedName(extension);
    if (!canRecord(name, error) || !run_.recorder().start(name, shownScale(), error)) {
        fail(error);
        return;
    }
    frontend::printLine("recording to " + whereIs(name), stdout);
    updateTitle();
}

void WindowSession::stopRecording() {
    std::string error;
    const uint64_t passes = run_.recorder().frames();
    const std::string path = run_.recorder().path();
    if (!run_.recorder().finish(nowNs(), error)) {
        fail(error);
    } else {
        // The frames the file holds, and the passes they show.
        frontend::printLine("recorded " + std::to_string(run_.recorder().framesWritten()) + " frames (" +
                      std::to_string(passes) + " passes) to " + whereIs(path),
                  stdout);
    }
    updateTitle();
}

void WindowSession::toggleFullscreen() {
    const bool full = SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN;
    SDL_SetWindowFullscreen(window_, full ? 0 : SDL_WINDOW_FULLSCREEN_DESKTOP);
    redraw_ = true;
}

}  // namespace

int runWindow(const Options& options, machines::Machine& machine, GdbServer* gdb,
              machines::FirmwareInstruments* instruments) {
    WindowSession session(options, machine);
    session.setDebugger(gdb);
    session.setInstruments(instruments);
    return session.run();
}

}  // namespace sim
