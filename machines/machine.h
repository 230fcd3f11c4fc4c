// What the simulator's front ends drive: the native build of the demo, or the
// firmware image on the emulated CPU. Both end in the same panel model.
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "machines/buttons.h"
#include "panel/panel.h"

namespace machines {

// The most passes a state file may say were run: past any real run (at a
// million passes a second, nine years), and far enough below 2^64 that no
// pass count a run goes on to reach wraps. A state beyond it is refused.
constexpr uint64_t MAX_STATE_PASSES = uint64_t{1} << 48;
// Every button the machines have.
constexpr ButtonSet ALL_BUTTONS = 0xFF;

// How a pass ended: normally, or with the machine stopped by a fault.
struct PassResult {
    bool ok = true;
    std::string fault;  // one line, when !ok
    // !ok because the firmware ended the run itself (a semihosting exit):
    // the process's exit status, and `fault` one line or empty.
    bool exited = false;
    int exitStatus = 0;
};

class Machine {
public:
    virtual ~Machine() = default;

    // The buttons held down during the following passes. A rising edge on
    // Reset opens the engine's menu before the next pass; one on Flash
    // restarts the device before it.
    virtual void setButtons(ButtonSet held) = 0;

    // One trip of the engine loop.
    virtual PassResult runPass() = 0;

    virtual Panel& panel() = 0;

    // The clock the demo reads, in milliseconds (for statistics and titles).
    virtual int64_t clockNow() const = 0;

    // What that clock counts, so the status band's frame time can be named.
    enum class Clock {
        Host,     // the host's time: the band shows the time between passes
        Stepped,  // a fixed step per pass (--clock-step)
        Device,   // the device's modelled time: the band shows its frame time
    };
    virtual Clock clock() const = 0;

    // Holds the clock still while the front end pauses the passes (a clock
    // that only the passes advance needs nothing).
    virtual void holdClock(bool held) { (void)held; }

    // For --stats: one line about the pass just run; empty when the machine
    // keeps no such figures.
    virtual std::string passStats() { return {}; }

    // After the last pass, for --stats: summary lines, each ending in a
    // newline; empty when the machine keeps no such figures.
    virtual std::string finalStats() { return {}; }

    // After the last pass: one line for standard error about the run as a
    // whole that did not stop it (a rule it broke under a check that only
    // warns), without its newline; empty when there is none.
    virtual std::string endOfRunWarning() { return {}; }

    // The emulated device's time since power-on in ns, for pacing the window
    // by it; < 0 when the machine has none (the native build).
    virtual int64_t deviceTimeNs() const { return -1; }

    // The emulated cycles the last pass took; < 0 when the machine counts
    // none (the native build).
    virtual int64_t lastPassCycles() const { return -1; }

    // The firmware's own end of the run: true with its exit status once it
    // has exited (through semihosting, on a machine that models it).
    virtual bool firmwareExit(int64_t& status) const {
        (void)status;
        return false;
    }
    // What the firmware wrote through semihosting; nullptr when the machine
    // models none.
    virtual const std::string* semihostingOutput() const { return nullptr; }

    // Saved states, taken and put back between passes: everything the
    // passes after depend on, as sections (state_sections.h). A machine
    // restored goes on with the passes, outputs and figures of the one
    // that never stopped. loadState checks the whole state first: false
    // with one line, and the machine as it was, when it is not one of this
    // machine's.
    virtual void saveState(std::vector<uint8_t>& out) = 0;
    virtual bool loadState(const uint8_t* data, size_t size, std::string& error) = 0;
    // What the states are of: "native" or "firmware".
    virtual const char* stateKind() const = 0;
    // For a firmware image, its loadable bytes: a state names their digest
    // and is loaded only into the image it was saved from. Empty for the
    // native build.
    virtual std::string_view stateImage() const { return {}; }
    // The passes run since the machine was made (a loaded state's count
    // included).
    virtual uint64_t passCount() const = 0;
};

}  // namespace machines
