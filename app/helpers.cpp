/*
 * Does arithmetic on raw Q23.8 words, turns hue, saturation and lightness into an RGB565 word, and
 * fills clamped index ranges of an array. The colour conversion folds its hue with mod, shapes the
 * ramp with abs and rounds each channel through level.
 */
#include "app/main_state.h"

// s is all ones for a negative x, so adding and xoring it negates; raw -2^31 stays unchanged.
SFixed Main::abs(SFixed x) {
    const uint32_t s = static_cast<uint32_t>(x.raw() >> 31);
    return SFixed::fromRaw(static_cast<int32_t>((static_cast<uint32_t>(x.raw()) + s) ^ s));
}

// toInt floors the quotient, so -90 mod 360 gives n = -1 and 270; a zero b returns a.
SFixed Main::mod(SFixed a, SFixed b) {
    const int32_t n = (a / b).toInt();
    return a - b * n;
}

SFixed Main::mid(SFixed a, SFixed b, SFixed c) {
    return SFixed::fromRaw(mid(a.raw(), b.raw(), c.raw()));
}

int32_t Main::mid(int32_t a, int32_t b, int32_t c) {
    const int32_t lo = a < b ? a : b;
    const int32_t hi = a < b ? b : a;
    const int32_t top = hi < c ? hi : c;
    return lo > top ? lo : top;
}

namespace {

// v * 255 + 0.5 converted to an integer: raw(v) * 255/256 to the nearest, halves up.
int32_t level(SFixed v) {
    // 1.0 is raw 256: 65408 >> 8 gives 255.
    return static_cast<int32_t>(static_cast<uint32_t>(v.raw()) * 255u + 128u) >> 8;
}

}  // namespace

// Hue is in degrees: raw 15360 is 60. Hue 120, s 1, l 0.5 give c 1, x 0, m 0, so green alone is
// 255 and the result is 0x07E0.
int32_t Main::hsl(SFixed h, SFixed s, SFixed l) {
    const SFixed one = SFixed::fromRaw(256);
    const SFixed hue = mod(h, SFixed::fromRaw(92160));
    const SFixed c = (one - abs(l * 2 - one)) * s;
    const SFixed x = c * (one - abs(mod(hue / SFixed::fromRaw(15360), SFixed::fromRaw(512)) - one));
    const SFixed m = l - c / SFixed::fromRaw(512);

    const int32_t cm = level(c + m);
    const int32_t xm = level(x + m);
    const int32_t mm = level(m);
    int32_t r, g, b;
    if (hue < SFixed::fromRaw(15360)) {
        r = cm, g = xm, b = mm;
    } else if (hue < SFixed::fromRaw(30720)) {
        r = xm, g = cm, b = mm;
    } else if (hue < SFixed::fromRaw(46080)) {
        r = mm, g = cm, b = xm;
    } else if (hue < SFixed::fromRaw(61440)) {
        r = mm, g = xm, b = cm;
    } else if (hue < SFixed::fromRaw(76800)) {
        r = xm, g = mm, b = cm;
    } else {
        r = cm, g = mm, b = xm;
    }
    return ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3);
}

void Main::dorun(IntArray* array, int32_t count, int32_t first, int32_t last, int32_t value) {
    if (first < 0)
        first = 0;
    if (last >= count)
        last = static_cast<int32_t>(static_cast<uint32_t>(count) - 1u);
    if (last < first)
        return;
    if (!array) {
        runtime::reportNullPointer();
        return;
    }
    // last is inclusive, and testing it before the increment keeps i from overflowing at
    // INT32_MAX.
    for (int32_t i = first;; ++i) {
        array->set(i, value);
        if (i == last)
            break;
    }
}
