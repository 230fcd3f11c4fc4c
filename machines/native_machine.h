// The demo's own code, built for the desktop, as a machine.
//
// The engine loop runs for ever, as on the device, so it runs on a thread of
// its own; after every pass it hands control to the runner and waits. The
// two never run at the same time, so passes are deterministic.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "machines/machine.h"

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

private:
    enum class Order { None, Run, Restart, Quit };

    void threadMain();
    void handOver();  // the loop's end of pass: wait for the next order
    void powerOn();

    NativeConfig config_;
    ButtonSet held_ = 0;
    ButtonSet previous_ = 0;

    std::mutex mutex_;
    std::condition_variable cv_;
    Order order_ = Order::None;
    bool passDone_ = false;
    std::thread thread_;

    uint64_t passes_ = 0;
    int64_t lastNs_ = 0, totalNs_ = 0, longestNs_ = 0;
    uint64_t lastWrites_ = 0, totalWrites_ = 0;
};

}  // namespace machines
