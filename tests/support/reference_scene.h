// What the scene must show, worked out independently of the drawing loop:
// the closed form of the picture coordinates, in 64-bit arithmetic, for the
// test picture whose pixel (column c, row r) holds r * 256 + c.
#pragma once

#include <stdint.h>

#include <array>
#include <vector>

#include "arith/sfixed.h"
#include "arith/trig.h"

namespace reference {

struct Steps {
    int32_t angle, scale, cosStep, sinStep;
};

inline Steps steps(int32_t frame) {
    const SFixed angle = SFixed(frame) / SFixed::fromRaw(5120);
    const SFixed scale = SFixed::fromRaw(512) + cos(angle / SFixed::fromRaw(512)) * SFixed::fromRaw(460);
    return {angle.raw(), scale.raw(), (cos(angle) * scale).raw(), (sin(angle) * scale).raw()};
}

// Picture column and row sampled by screen pixel (x, y).
inline std::array<int, 2> sample(const Steps& s, int x, int y, int cx = 110, int cy = 88) {
    const int64_t u = 16512 + int64_t(x - cx) * s.cosStep - int64_t(y - cy) * s.sinStep;
    const int64_t v = 16512 + int64_t(x - cx) * s.sinStep + int64_t(y - cy) * s.cosStep;
    return {static_cast<int>((u >> 8) & 255), static_cast<int>((v >> 8) & 255)};
}

// The test picture's value at the sampled pixel, for every screen pixel.
inline std::vector<uint16_t> scene(int32_t frame) {
    const Steps s = steps(frame);
    std::vector<uint16_t> out(220 * 176);
    for (int y = 0; y < 176; ++y)
        for (int x = 0; x < 220; ++x) {
            const auto cr = sample(s, x, y);
            out[y * 220 + x] = static_cast<uint16_t>(cr[1] * 256 + cr[0]);
        }
    return out;
}

}  // namespace reference
