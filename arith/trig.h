// Table cosine and sine of an SFixed angle in radians, results in raw -255..255.
#pragma once

#include <stdint.h>

#include "arith/sfixed.h"

// Quarter wave of the cosine scaled to 255: entry i is 255 * cos(i * pi / 510)
// to the nearest integer (entry 170, exactly 127.5, is 128).
extern const uint8_t cosTable[256];

SFixed cos(SFixed x);
// The cosine of x - raw 402 (the system's pi/2), the subtraction wrapping.
SFixed sin(SFixed x);
