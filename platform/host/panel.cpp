#include "panel.h"

#include <string.h>

void Panel::powerOn() {
    memset(mem_, 0, sizeof mem_);
    x_ = y_ = 0;
    reg_ = 0;
    writes_ = 0;
}

void Panel::pulses(uint16_t w, uint32_t n) {
    if (recorder_)
        recorder_->insert(recorder_->end(), n, DATA_FLAG | w);
    writes_ += n;
    if (reg_ != 0x22) {
        if (n)
            store(w);
        return;
    }
    // Every whole screen's worth of pulses paints each pixel once and brings
    // the cursor back to where it began.
    if (n >= static_cast<uint32_t>(PIXELS)) {
        for (uint16_t& p : mem_)
            p = w;
        n %= PIXELS;
    }
    for (uint32_t i = 0; i < n; ++i)
        store(w);
}
