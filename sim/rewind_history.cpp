/*
 * Keeps a run's recent states for stepping back: the newest whole, each older one as a zlib-packed
 * XOR against the state that followed it. push() turns the state it replaces into such a
 * difference and drops the oldest past the limits; stepBack() undoes the last difference with
 * newest_. As each difference needs its successor, states come back newest first, and a failed
 * pack or unpack drops every difference.
 */
#include "sim/rewind_history.h"

#include <string.h>
#include <zlib.h>

#include <algorithm>

namespace sim {
namespace {

// a XOR b into out, over a's size (b counted as zeros past its end).
void xorInto(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, std::vector<uint8_t>& out) {
    out.resize(a.size());
    const size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i)
        out[i] = a[i] ^ b[i];
    if (a.size() > common)
        memcpy(out.data() + common, a.data() + common, a.size() - common);
}

}  // namespace

void RewindHistory::push(const std::vector<uint8_t>& state) {
    if (!newest_.empty()) {
        xorInto(newest_, state, scratch_);
        Difference d;
        d.size = newest_.size();
        uLongf packedSize = compressBound(scratch_.size());
        d.packed.resize(packedSize);
        // The fastest level: most of a pass's difference is zeros.
        if (compress2(d.packed.data(), &packedSize, scratch_.data(), scratch_.size(), 1) == Z_OK) {
            d.packed.resize(packedSize);
            d.packed.shrink_to_fit();
            bytes_ += d.packed.size();
            older_.push_back(std::move(d));
        } else {
            clear();  // no way back past this pass
        }
    }
    newest_ = state;
    // The + 1 counts newest_, which stays even when it alone exceeds a limit: a maxStates_ of 3
    // leaves two differences.
    while (!older_.empty() && (older_.size() + 1 > maxStates_ || bytes() > maxBytes_)) {
        bytes_ -= older_.front().packed.size();
        older_.pop_front();
    }
}

bool RewindHistory::stepBack(std::vector<uint8_t>& out) {
    if (older_.empty())
        return false;
    const Difference& d = older_.back();
    scratch_.resize(d.size);
    uLongf size = d.size;
    if (uncompress(scratch_.data(), &size, d.packed.data(), d.packed.size()) != Z_OK || size != d.size) {
        clear();
        return false;
    }
    const size_t common = std::min(d.size, newest_.size());
    for (size_t i = 0; i < common; ++i)
        scratch_[i] ^= newest_[i];
    newest_.swap(scratch_);
    // Before pop_back(), which destroys the difference that d refers to.
    bytes_ -= d.packed.size();
    older_.pop_back();
    out = newest_;
    return true;
}

void RewindHistory::clear() {
    newest_.clear();
    older_.clear();
    bytes_ = 0;
}

}  // namespace sim
