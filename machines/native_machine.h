// The demo's own code, built for the desktop, as a machine.
//
// The engine loop runs for ever, as on the device, so it runs on a thread of
// its own; after every pass it hands control to the runner and waits. The
// two never run at the same time, so passes are deterministic.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "machines/engine_snapshot.h"
#include "machines/machine.h"

class Game;
class State;

namespace machines {

struct NativeConfig {
    int32_t startFrame = 0;
    // < 0: the host's monotonic clock; otherwise a clock that starts at 0 and
    // advances this many ms after each pass.
    int64_t clockStepMs = -1;
};

class NativeMachine : public Machine {
public:
    explicit NativeMachine(const NativeConfig& config);
    ~NativeMachine() override;

    void setButtons(ButtonSet held) override;
    PassResult runPass() override;
    Panel& panel() override;
    int64_t clockNow() const override;
    Clock clock() const override { return config_.clockStepMs >= 0 ? Clock::Stepped : Clock::Host; }
    void holdClock(bool held) override;

    // The host's time for the pass (the demo's code and the hand-over to
    // its thread) and the bus writes it made.
    std::string passStats() override;
    // How many passes, their mean and longest host time, the bus writes.
    std::string finalStats() override;

    void saveState(std::vector<uint8_t>& out) override;
    bool loadState(const uint8_t* data, size_t size, std::string& error) override;
    const char* stateKind() const override { return "native"; }
    uint64_t passCount() const override { return passes_; }

private:
    enum class Order { None, Run, Restart, Quit };

    void threadMain();
    void handOver();  // the loop's end of pass: wait for the next order
    void powerOn();
    // The loop has been set up: a state waiting to be loaded is put in place
    // and the runner gets its turn before the first pass.
    void loopStarts(Game& game);

    NativeConfig config_;
    ButtonSet held_ = 0;
    ButtonSet previous_ = 0;

    std::mutex mutex_;
    std::condition_variable cv_;
    Order order_ = Order::None;
    bool passDone_ = false;
    std::thread thread_;

    // The running program's loop and its first state (null until it starts),
    // and a loaded state waiting for the program's start.
    Game* game_ = nullptr;
    State* main_ = nullptr;
    std::optional<EngineSnapshot::Parsed> pending_;

    uint64_t passes_ = 0;
    int64_t lastNs_ = 0, totalNs_ = 0, longestNs_ = 0;
    uint64_t lastWrites_ = 0, totalWrites_ = 0;
};

}  // namespace machines
