#include "arith/trig.h"

// Kept as data rather than computed, so no floating-point rounding at build
// time can move an entry.
const uint8_t cosTable[256] = {
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 254, 254, 254, 254, 254,
    254, 254, 253, 253, 253, 253, 253, 252, 252, 252, 252, 251, 251, 251, 251, 250,
    250, 250, 249, 249, 249, 248, 248, 248, 247, 247, 247, 246, 246, 245, 245, 244,
    244, 243, 243, 243, 242, 242, 241, 241, 240, 239, 239, 238, 238, 237, 237, 236,
    235, 235, 234, 234, 233, 232, 232, 231, 230, 230, 229, 228, 228, 227, 226, 225,
    225, 224, 223, 222, 222, 221, 220, 219, 218, 218, 217, 216, 215, 214, 213, 213,
    212, 211, 210, 209, 208, 207, 206, 205, 204, 203, 203, 202, 201, 200, 199, 198,
    197, 196, 195, 194, 193, 192, 191, 190, 188, 187, 186, 185, 184, 183, 182, 181,
    180, 179, 178, 176, 175, 174, 173, 172, 171, 169, 168, 167, 166, 165, 164, 162,
    161, 160, 159, 157, 156, 155, 154, 152, 151, 150, 149, 147, 146, 145, 143, 142,
    141, 140, 138, 137, 136, 134, 133, 132, 130, 129, 128, 126, 125, 123, 122, 121,
    119, 118, 116, 115, 114, 112, 111, 109, 108, 107, 105, 104, 102, 101,  99,  98,
     96,  95,  94,  92,  91,  89,  88,  86,  85,  83,  82,  80,  79,  77,  76,  74,
     73,  71,  70,  68,  67,  65,  64,  62,  61,  59,  58,  56,  55,  53,  51,  50,
     48,  47,  45,  44,  42,  41,  39,  38,  36,  34,  33,  31,  30,  28,  27,  25,
     24,  22,  20,  19,  17,  16,  14,  13,  11,   9,   8,   6,   5,   3,   2,   0,
};

SFixed cos(SFixed x) {
    int32_t y = x.raw();
    if (y < 0)
        y = static_cast<int32_t>(static_cast<uint32_t>(y) - 1u);
    // 326/512 index units per raw unit; the 32-bit product may wrap, which
    // moves the index by a multiple of 2^23 and leaves its low ten bits alone.
    const int32_t i = static_cast<int32_t>(static_cast<uint32_t>(y) * 326u) >> 9;
    const uint32_t p = static_cast<uint32_t>(i) & 255u;
    switch ((static_cast<uint32_t>(i) >> 8) & 3u) {
    case 0: return SFixed::fromRaw(cosTable[p]);
    case 1: return SFixed::fromRaw(-cosTable[255 - p]);
    case 2: return SFixed::fromRaw(-cosTable[p]);
    default: return SFixed::fromRaw(cosTable[255 - p]);
    }
}

SFixed sin(SFixed x) { return cos(x - SFixed::fromRaw(402)); }
