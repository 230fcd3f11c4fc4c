// Which device buttons the host holds down, from keys and other sources that
// come and go between passes.
#pragma once

#include <stdint.h>

#include <utility>
#include <vector>

#include "machines/buttons.h"

namespace frontend {

// The device buttons the host holds down. A press and release that both fall
// between two passes still holds the button for the next pass, so a quick tap
// is never lost.
class HeldButtons {
public:
    // `source` names what holds the button (a key, a controller's button), so
    // two sources holding the same button release it only when both let go.
    void press(int64_t source, machines::ButtonSet button);
    void release(int64_t source);
    // Lets go of everything whose source lies in [first, last].
    void releaseRange(int64_t first, int64_t last);
    void releaseAll();
    // Held for the next pass only.
    void pulse(machines::ButtonSet button);

    // The buttons for the next pass; forgets the taps it includes.
    machines::ButtonSet takeForPass();
    // The same without forgetting anything: what the next pass would get.
    machines::ButtonSet pending() const { return held() | latched_; }

private:
    machines::ButtonSet held() const;

    std::vector<std::pair<int64_t, machines::ButtonSet>> held_;
    machines::ButtonSet latched_ = 0;
};

}  // namespace frontend
