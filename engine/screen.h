// The screen size, in pixels.
#pragma once

#include <stdint.h>

constexpr int32_t LCDWIDTH = 220;
constexpr int32_t LCDHEIGHT = 176;
