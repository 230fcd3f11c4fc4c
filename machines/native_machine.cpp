/*
 * Runs the demo's main function on a second thread, in lockstep with the front end's. runPass()
 * and loadState() post an order under the mutex and sleep until passDone_ is set; the demo's
 * thread, parked in handOver(), takes the order and either goes on with the next pass or unwinds
 * to threadMain(), which restarts the program or ends the thread. Because the threads take turns,
 * the front end can touch the panel, pins and figures between passes without holding the lock.
 */
#include "machines/native_machine.h"

#include <stdio.h>

#include <algorithm>
#include <chrono>

#include "app/entry.h"
#include "machines/state_sections.h"
#include "panel/state_stream.h"
#include "platform/host/host_platform.h"
#include "engine/clock.h"
#include "engine/game.h"

namespace machines {
namespace {

// Thrown from the end-of-pass hook to unwind the engine loop (a restart of the
// device, or the machine going away). The demo's code never sees it.
struct Unwind {};

}  // namespace

// The thread is made last, when the clock and both hooks are ready. It then waits for a first
// order, so the demo's start-up runs inside the first runPass() and counts in that pass's time and
// writes.
NativeMachine::NativeMachine(const NativeConfig& config) : config_(config) {
    host::releasePins();
    host::panel.powerOn();
    // A step of 0 still selects the stepped clock; a negative one selects the host's.
    if (config_.clockStepMs >= 0)
        host::useSteppedClock(config_.clockStepMs);
    else
        host::useMonotonicClock();
    host::startFrame = config_.startFrame;
    host::setEndOfPassHandler([this] { handOver(); });
    host::setLoopStartHandler([this](Game& game) { loopStarts(game); });
    powerOn();
    thread_ = std::thread([this] { threadMain(); });
}

NativeMachine::~NativeMachine() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        order_ = Order::Quit;
    }
    cv_.notify_all();
    thread_.join();
    // The hooks capture this machine and the demo's thread calls them, so they are cleared after
    // the join.
    host::setEndOfPassHandler(nullptr);
    host::setLoopStartHandler(nullptr);
}

// What the device's reset does to the program's static state.
void NativeMachine::powerOn() {
    powerOnStatics();
    host::restartClock();
}

void NativeMachine::threadMain() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [this] { return order_ != Order::None; });
            if (order_ == Order::Quit)
                return;
            // By now the old loop's stack has unwound, so the statics are not reset under a
            // running program.
            if (order_ == Order::Restart)
                powerOn();
            // Cleared before the demo runs: handOver() waits for anything but None, and a leftover
            // order would start another pass unasked.
            order_ = Order::None;
        }
        try {
            demoMain();
        } catch (const Unwind&) {
        }
    }
}

void NativeMachine::handOver() {
    std::unique_lock<std::mutex> lock(mutex_);
    passDone_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return order_ != Order::None; });
    // Run alone is cleared here; Restart and Quit stay in order_ for threadMain() to find after
    // the unwinding.
    if (order_ == Order::Run) {
        order_ = Order::None;
        return;
    }
    // Restart or quit: leave the loop; threadMain acts on the order.
    throw Unwind{};
}

void NativeMachine::loopStarts(Game& game) {
    game_ = &game;
    main_ = game.getState();
    if (!pending_)
        return;
    if (main_)
        EngineSnapshot::apply(*pending_, game, *main_);
    // Dropped before parking, because handOver() may throw on the next order and a later restart
    // would then apply the old state again.
    pending_.reset();
    // Parks before the first pass, so loading a state runs none.
    handOver();
}

void NativeMachine::saveState(std::vector<uint8_t>& out) {
    std::vector<uint8_t> body;
    StateWriter w(body);
    // loadState() reads the figures back by position, so the order here and in the next loop is
    // part of the format.
    for (uint64_t v : {passes_, uint64_t{held_}, uint64_t{previous_}, lastWrites_, totalWrites_})
        w.put(v);
    for (int64_t v : {lastNs_, totalNs_, longestNs_})
        w.put(v);
    addSection(out, "PASS", body);
    body.clear();
    EngineSnapshot::save(w, main_ ? game_ : nullptr, main_);
    addSection(out, "PROG", body);
    body.clear();
    host::panel.saveState(w);
    addSection(out, "PANL", body);
}

bool NativeMachine::loadState(const uint8_t* data, size_t size, std::string& error) {
    std::vector<Section> sections;
    if (!splitSections(data, size, sections, error))
        return false;
    // Each lookup is made only if the one before succeeded, so a null `panel` covers all three and
    // `error` tells of the first section missing.
    const Section *pass = findSection(sections, "PASS", error), *prog = pass ? findSection(sections, "PROG", error) : nullptr,
                  *panel = prog ? findSection(sections, "PANL", error) : nullptr;
    if (!panel)
        return false;
    // Everything read and checked before anything changes.
    StateReader pr(pass->data, pass->size);
    uint64_t counts[5];
    int64_t times[3];
    for (uint64_t& v : counts)
        pr.get(v);
    for (int64_t& v : times)
        pr.get(v);
    if (pr.ok() && pr.left())
        pr.fail("bytes past its end");
    // Counts a run reaches: none past what it can add to without wrapping,
    // the last pass's figures within the totals.
    constexpr uint64_t TOTAL_MAX = uint64_t{1} << 62;
    // For example, a last pass of 5 ns, a longest of 9 and a total of 7 are refused, since the
    // longest exceeds the total.
    if (counts[0] > MAX_STATE_PASSES)
        pr.fail("more passes than a run makes");
    else if ((counts[1] | counts[2]) & ~uint64_t{ALL_BUTTONS})
        pr.fail("a button the machine does not have");
    else if (counts[3] > counts[4] || counts[4] >= TOTAL_MAX || times[0] < 0 || times[0] > times[2] ||
             times[2] > times[1] || times[1] >= static_cast<int64_t>(TOTAL_MAX) ||
             (counts[0] == 0 && (counts[4] != 0 || times[1] != 0)))
        pr.fail("pass figures that do not hold together");
    EngineSnapshot::Parsed program;
    StateReader gr(prog->data, prog->size);
    EngineSnapshot::parse(gr, program);
    if (gr.ok() && gr.left())
        gr.fail("bytes past its end");
    else if (gr.ok() && program.passes > counts[0])
        gr.fail("more passes since power-on than the run has made");
    // A throwaway panel takes the trial load, leaving the live one untouched if the section is
    // bad.
    auto scratch = std::make_unique<Panel>();
    StateReader panelReader(panel->data, panel->size);
    scratch->loadState(panelReader);
    if (panelReader.ok() && panelReader.left())
        panelReader.fail("bytes past its end");
    for (const auto& [r, tag] : {std::pair<StateReader*, const char*>{&pr, "PASS"}, {&gr, "PROG"}, {&panelReader, "PANL"}}) {
        if (!r->ok()) {
            error = std::string("section ") + tag + ": " + r->error();
            return false;
        }
    }

    // The program started afresh, the state put in place as its loop begins.
    pending_ = program;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        passDone_ = false;
        order_ = Order::Restart;
        cv_.notify_all();
        cv_.wait(lock, [this] { return passDone_; });
    }
    // Loaded once the restarted program has parked, so that it replaces whatever start-up drew.
    // The first reader is used up, hence a new one.
    StateReader panelAgain(panel->data, panel->size);
    host::panel.loadState(panelAgain);
    passes_ = counts[0];
    held_ = static_cast<ButtonSet>(counts[1]);
    previous_ = static_cast<ButtonSet>(counts[2]);
    lastWrites_ = counts[3];
    totalWrites_ = counts[4];
    lastNs_ = times[0];
    totalNs_ = times[1];
    longestNs_ = times[2];
    return true;
}

void NativeMachine::setButtons(ButtonSet held) { held_ = held; }

PassResult NativeMachine::runPass() {
    // Held 0b11 after 0b01 gives 0b10: a button kept down acts once.
    const ButtonSet rising = held_ & ~previous_;
    previous_ = held_;
    for (const ButtonPin& b : BUTTON_PINS)
        host::setPin(b.pin, held_ & b.button);

    Order order = Order::Run;
    // Flash wins when both buttons rise together. The restart and the new program's first pass
    // count as one pass, and passes_ goes on counting.
    if (rising & BTN_FLASH) {
        // The restarted program starts counting from 0, as at power-on.
        host::startFrame = 0;
        order = Order::Restart;
    } else if (rising & BTN_RESET) {
        Game::requestMenu();
    }
    const uint64_t writesBefore = host::panel.writes();
    const auto started = std::chrono::steady_clock::now();
    {
        std::unique_lock<std::mutex> lock(mutex_);
        passDone_ = false;
        order_ = order;
        cv_.notify_all();
        cv_.wait(lock, [this] { return passDone_; });
    }
    lastNs_ = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
    lastWrites_ = host::panel.writes() - writesBefore;
    ++passes_;
    totalNs_ += lastNs_;
    longestNs_ = std::max(longestNs_, lastNs_);
    totalWrites_ += lastWrites_;
    host::advanceClock();
    return {};
}

namespace {

// "12.345" ms from ns.
std::string ms(int64_t ns) {
    char buf[32];
    // Cut, not rounded: 12345678 ns gives 12 and 12345 % 1000 = 345.
    snprintf(buf, sizeof buf, "%lld.%03lld", static_cast<long long>(ns / 1000000),
             static_cast<long long>(ns / 1000 % 1000));
    return buf;
}

}  // namespace

std::string NativeMachine::passStats() {
    return "pass " + std::to_string(passes_) + ": " + ms(lastNs_) + " ms of host time, " +
           std::to_string(lastWrites_) + " bus writes";
}

std::string NativeMachine::finalStats() {
    // Also keeps the average below from dividing by zero.
    if (passes_ == 0)
        return "passes: none\n";
    return "passes: " + std::to_string(passes_) + ", " + ms(totalNs_ / static_cast<int64_t>(passes_)) +
           " ms of host time each on average, " + ms(longestNs_) + " ms the longest, " +
           std::to_string(totalWrites_) + " bus writes\n";
}

Panel& NativeMachine::panel() { return host::panel; }

int64_t NativeMachine::clockNow() const { return clockMillis(); }

void NativeMachine::holdClock(bool held) { host::holdClock(held); }

}  // namespace machines
