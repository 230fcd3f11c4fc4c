// Signed Q23.8 fixed point: one 32-bit two's-complement word, value = raw / 256.
//
// Every operation is defined to the last raw unit because the pixels depend on
// it. Wrapping arithmetic is done on uint32_t, since signed overflow is
// undefined in C++; right shifts of negative values are arithmetic (C++20).
#pragma once

#include <stdint.h>

class SFixed {
public:
    constexpr SFixed() : raw_(0) {}
    // From an integer: n * 256, wrapping (8388608 becomes raw -2^31).
    constexpr SFixed(int32_t n) : raw_(static_cast<int32_t>(static_cast<uint32_t>(n) << 8)) {}

    static constexpr SFixed fromRaw(int32_t raw) {
        SFixed f;
        f.raw_ = raw;
        return f;
    }

    constexpr int32_t raw() const { return raw_; }
    // The floor of the value (towards minus infinity, not towards zero).
    constexpr int32_t toInt() const { return raw_ >> 8; }

    friend constexpr SFixed operator+(SFixed a, SFixed b) { return fromRaw(wrap(static_cast<uint32_t>(a.raw_) + static_cast<uint32_t>(b.raw_))); }
    friend constexpr SFixed operator-(SFixed a, SFixed b) { return fromRaw(wrap(static_cast<uint32_t>(a.raw_) - static_cast<uint32_t>(b.raw_))); }
    friend constexpr SFixed operator-(SFixed a) { return fromRaw(wrap(0u - static_cast<uint32_t>(a.raw_))); }

    // Full 64-bit product shifted right with sign fill (floor); low 32 bits kept.
    friend constexpr SFixed operator*(SFixed a, SFixed b) {
        return fromRaw(static_cast<int32_t>(static_cast<uint64_t>((static_cast<int64_t>(a.raw_) * b.raw_) >> 8)));
    }
    // An integer operand scales the raw value directly, with no rounding.
    friend constexpr SFixed operator*(SFixed a, int32_t n) { return fromRaw(wrap(static_cast<uint32_t>(a.raw_) * static_cast<uint32_t>(n))); }
    friend constexpr SFixed operator*(int32_t n, SFixed a) { return a * n; }

    // raw(a) * 256 over raw(b) in 64 bits, truncated towards zero. A zero
    // divisor gives the low 32 bits of INT64_MAX (positive a) or INT64_MIN
    // (otherwise): -1 or 0, never a trap.
    friend constexpr SFixed operator/(SFixed a, SFixed b) {
        const int64_t num = static_cast<int64_t>(a.raw_) * 256;
        int64_t q;
        if (b.raw_ == 0)
            q = num > 0 ? INT64_MAX : INT64_MIN;
        else
            q = num / b.raw_;
        return fromRaw(static_cast<int32_t>(static_cast<uint64_t>(q)));
    }

    SFixed& operator+=(SFixed b) { return *this = *this + b; }
    SFixed& operator-=(SFixed b) { return *this = *this - b; }

    friend constexpr bool operator==(SFixed a, SFixed b) { return a.raw_ == b.raw_; }
    friend constexpr bool operator!=(SFixed a, SFixed b) { return a.raw_ != b.raw_; }
    friend constexpr bool operator<(SFixed a, SFixed b) { return a.raw_ < b.raw_; }
    friend constexpr bool operator<=(SFixed a, SFixed b) { return a.raw_ <= b.raw_; }
    friend constexpr bool operator>(SFixed a, SFixed b) { return a.raw_ > b.raw_; }
    friend constexpr bool operator>=(SFixed a, SFixed b) { return a.raw_ >= b.raw_; }

private:
    static constexpr int32_t wrap(uint32_t u) { return static_cast<int32_t>(u); }
    int32_t raw_;
};
