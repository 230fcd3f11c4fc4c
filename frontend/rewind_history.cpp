#include "frontend/rewind_history.h"

#include <string.h>

#include <algorithm>

namespace frontend {
namespace {

void putCount(std::vector<uint8_t>& out, size_t n) {
    while (n >= 0x80) {
        out.push_back(static_cast<uint8_t>(n | 0x80));
        n >>= 7;
    }
    out.push_back(static_cast<uint8_t>(n));
}

size_t getCount(const uint8_t*& p) {
    size_t n = 0;
    for (int shift = 0;; shift += 7) {
        const uint8_t b = *p++;
        n |= size_t{b & 0x7Fu} << shift;
        if (!(b & 0x80))
            return n;
    }
}

// Bytes from `from` to the first at which a and b differ (or `end`), a word
// at a time.
size_t sameUpTo(const uint8_t* a, const uint8_t* b, size_t from, size_t end) {
    size_t i = from;
    for (; i + 8 <= end; i += 8) {
        uint64_t x, y;
        memcpy(&x, a + i, 8);
        memcpy(&y, b + i, 8);
        if (x != y)
            break;
    }
    while (i < end && a[i] == b[i])
        ++i;
    return i;
}

// Bytes from `from` to the start of the next run of 8 equal bytes (or `end`).
size_t differentUpTo(const uint8_t* a, const uint8_t* b, size_t from, size_t end) {
    size_t i = from, same = 0;
    for (; i < end; ++i) {
        same = a[i] == b[i] ? same + 1 : 0;
        if (same == 8)
            return i + 1 - 8;
    }
    return end;
}

}  // namespace

// The older state as its difference from the newer one: runs of bytes the
// two share (a count) and runs where they differ (a count, then the older
// bytes); past the newer state's end the older bytes are kept as they are.
void RewindHistory::encode(const std::vector<uint8_t>& older, const std::vector<uint8_t>& newer,
                           std::vector<uint8_t>& out) {
    out.clear();
    const size_t common = std::min(older.size(), newer.size());
    for (size_t i = 0; i < common;) {
        const size_t firstDifferent = sameUpTo(older.data(), newer.data(), i, common);
        const size_t nextSame = differentUpTo(older.data(), newer.data(), firstDifferent, common);
        putCount(out, firstDifferent - i);
        putCount(out, nextSame - firstDifferent);
        // From pointers: one copy (the page's C++ library copies a range
        // given by iterators a byte at a time).
        out.insert(out.end(), older.data() + firstDifferent, older.data() + nextSame);
        i = nextSame;
    }
    out.insert(out.end(), older.data() + common, older.data() + older.size());
}

void RewindHistory::decode(const Difference& d, const std::vector<uint8_t>& newer, std::vector<uint8_t>& out) {
    out.resize(d.size);
    const size_t common = std::min(d.size, newer.size());
    const uint8_t* p = d.packed.data();
    for (size_t i = 0; i < common;) {
        const size_t same = getCount(p), differs = getCount(p);
        memcpy(out.data() + i, newer.data() + i, same);
        memcpy(out.data() + i + same, p, differs);
        p += differs;
        i += same + differs;
    }
    memcpy(out.data() + common, p, d.size - common);
}

void RewindHistory::keepNewestAgainst(const std::vector<uint8_t>& newer) {
    if (newest_.empty())
        return;
    Difference d;
    d.size = newest_.size();
    encode(newest_, newer, scratch_);
    d.packed.assign(scratch_.data(), scratch_.data() + scratch_.size());
    bytes_ += d.packed.size();
    older_.push_back(std::move(d));
}

void RewindHistory::dropOldest() {
    while (!older_.empty() && (older_.size() + 1 > maxStates_ || bytes() > maxBytes_)) {
        bytes_ -= older_.front().packed.size();
        older_.pop_front();
    }
}

void RewindHistory::push(const std::vector<uint8_t>& state) {
    keepNewestAgainst(state);
    newest_ = state;
    dropOldest();
}

void RewindHistory::take(std::vector<uint8_t>& state) {
    keepNewestAgainst(state);
    newest_.swap(state);
    dropOldest();
}

bool RewindHistory::stepBack(std::vector<uint8_t>& out) {
    if (older_.empty())
        return false;
    decode(older_.back(), newest_, scratch_);
    newest_.swap(scratch_);
    bytes_ -= older_.back().packed.size();
    older_.pop_back();
    out = newest_;
    return true;
}

void RewindHistory::clear() {
    newest_.clear();
    older_.clear();
    bytes_ = 0;
}

}  // namespace frontend
