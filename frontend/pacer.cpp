/*
 * Computes start times for passes from the caller's clock, by fixed rate or emulated time, and
 * measures the rate reached.
 */
#include "frontend/pacer.h"

namespace frontend {

int64_t Pacer::nextStart(int64_t now) {
    if (rate_ == 0)
        return now;
    if (!synced_) {
        synced_ = true;
        base_ = now;
        count_ = 0;
        return now;
    }
    // Keep the numbers small: move the base on by whole seconds.
    if (count_ >= rate_) {
        base_ += NS_PER_SECOND;
        count_ -= rate_;
    }
    // Slots are computed from the base, not from the last start, so rounding never builds up: at
    // 60 a second they fall at 16666666, then 33333333 ns.
    const int64_t due = slot(count_ + 1);
    if (now <= due) {
        ++count_;
        return due;
    }
    // Less than a period late: the slot still counts as used, so the next due time stays on the
    // old grid.
    if (now - due < slot(1) - base_) {
        ++count_;
        return now;
    }
    base_ = now;
    count_ = 0;
    return now;
}

int64_t DevicePacer::nextStart(int64_t now, int64_t deviceNs) {
    const int64_t due = hostBase_ + (deviceNs - deviceBase_);
    if (synced_ && now <= due)
        return due;
    if (synced_ && now - due < NS_PER_SECOND / 10)
        return now;
    synced_ = true;
    hostBase_ = now;
    deviceBase_ = deviceNs;
    return now;
}

bool RateMeter::pass(int64_t now) {
    if (!started_) {
        started_ = true;
        start_ = now;
        count_ = 0;
        return false;
    }
    ++count_;
    const int64_t span = now - start_;
    if (span < NS_PER_SECOND)
        return false;
    rate_ = (count_ * NS_PER_SECOND + span / 2) / span;
    start_ = now;
    count_ = 0;
    return true;
}

}  // namespace frontend
