#include "panel/panel.h"

#include <string.h>

void Panel::powerOn() {
    memset(mem_, 0, sizeof mem_);
    x_ = y_ = 0;
    reg_ = 0;
    writes_ = 0;
}

void Panel::dataElsewhere(uint16_t w) {
    if (recorder_)
        recorder_->push_back(DATA_FLAG | w);
    ++writes_;
    store(w);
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

void Panel::dataRun(const int32_t* words, int32_t n) {
    if (recorder_ || reg_ != 0x22) {
        for (int32_t i = 0; i < n; ++i)
            data(static_cast<uint16_t>(words[i]));
        return;
    }
    writes_ += static_cast<uint64_t>(n);
    while (n > 0) {
        // Up to the end of the cursor's row, then the cursor rule.
        const int32_t span = n < WIDTH - x_ ? n : WIDTH - x_;
        uint16_t* dst = mem_ + y_ * WIDTH + x_;
        for (int32_t i = 0; i < span; ++i)
            dst[i] = static_cast<uint16_t>(words[i]);
        words += span;
        n -= span;
        x_ += span;
        if (x_ == WIDTH) {
            x_ = 0;
            if (++y_ == HEIGHT)
                y_ = 0;
        }
    }
}
