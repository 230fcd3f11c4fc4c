// The Matroska stream the recorder pipes to ffmpeg, written by hand (EBML):
// a header for frames of raw rgb24 pixels, then each frame's header before
// its pixels, timed in microseconds.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace sim {

// The stream's header, for frames of `width` x `height` rgb24 pixels timed
// in microseconds, and what goes before each frame's pixels, for a frame
// shown from `us` on.
std::vector<uint8_t> matroskaHeader(int width, int height);
std::vector<uint8_t> matroskaFrameHeader(int64_t us, size_t pixelBytes);

}  // namespace sim
