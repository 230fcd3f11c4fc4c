// The embedded Earth picture: that it is the committed file, laid out as
// land16.h says, and that it shows the globe the demo expects: centred, round,
// on a black margin, north up, night at the upper left, the sun's glint on the
// ocean right of the centre.
#include "assets/land16.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

#ifndef LAND16_FILE
#error "LAND16_FILE must name the committed assets/land16.rgb565"
#endif

namespace {

constexpr int N = 256;
constexpr int CENTRE_COL = 128;
constexpr int CENTRE_ROW = 127;

uint16_t pixel_at(const uint8_t* bytes, int col, int row) {
    const uint8_t* p = bytes + 512 * row + 2 * col;
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Red, green and blue on one 0..31 scale (green loses its lowest bit).
struct Rgb {
    int r, g, b;
};

Rgb channels(uint16_t v) {
    return {v >> 11, (v >> 5 & 63) >> 1, v & 31};
}

int distance_squared(int col, int row) {
    return (col - CENTRE_COL) * (col - CENTRE_COL) + (row - CENTRE_ROW) * (row - CENTRE_ROW);
}

std::vector<uint8_t> committed_file() {
    std::ifstream in(LAND16_FILE, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Land16Data, EmbeddedArrayIsTheCommittedFileByteForByte) {
    const std::vector<uint8_t> file = committed_file();
    ASSERT_EQ(file.size(), static_cast<size_t>(land16::BYTES)) << LAND16_FILE;
    const uint8_t* bin = land16::bin();
    for (int i = 0; i < land16::BYTES; ++i) {
        ASSERT_EQ(bin[i], file[i]) << "first difference at byte " << i;
    }
}

TEST(Land16Data, PixelsSitAtTheDocumentedOffsetsLittleEndian) {
    const std::vector<uint8_t> file = committed_file();
    ASSERT_EQ(file.size(), static_cast<size_t>(land16::BYTES));
    struct Case {
        int col, row, offset;
    };
    const Case cases[] = {
        {0, 0, 0},
        {255, 0, 510},
        {0, 1, 512},
        {128, 128, 65792},
        {200, 150, 77200},
        {255, 255, 131070},
    };
    for (const Case& c : cases) {
        const uint16_t expected = static_cast<uint16_t>(file[c.offset] | (file[c.offset + 1] << 8));
        EXPECT_EQ(pixel_at(land16::bin(), c.col, c.row), expected)
            << "pixel (" << c.col << "," << c.row << ") at byte " << c.offset;
    }
}

TEST(Land16Data, BinIsOneFixedWordAlignedArray) {
    const uint8_t* first = land16::bin();
    EXPECT_EQ(land16::bin(), first);
    // The device reads the picture in halfwords and words, which fault there
    // when misaligned.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 4, 0u);
}

class Land16Picture : public ::testing::Test {
protected:
    static uint16_t at(int col, int row) { return pixel_at(land16::bin(), col, row); }

    // Summed channels of the 5 x 5 block around (col, row).
    static Rgb block(int col, int row) {
        Rgb sum{0, 0, 0};
        for (int r = row - 2; r <= row + 2; ++r) {
            for (int c = col - 2; c <= col + 2; ++c) {
                const Rgb p = channels(at(c, r));
                sum.r += p.r;
                sum.g += p.g;
                sum.b += p.b;
            }
        }
        return sum;
    }
};

TEST_F(Land16Picture, BlackMarginOfThirteenToSixteenPixelsOnEverySide) {
    // The unlit rows and columns at each edge, counted to the first lit one.
    int top = 0, bottom = 0, left = 0, right = 0;
    auto rowLit = [](int row) {
        for (int col = 0; col < N; ++col)
            if (at(col, row) != 0)
                return true;
        return false;
    };
    auto colLit = [](int col) {
        for (int row = 0; row < N; ++row)
            if (at(col, row) != 0)
                return true;
        return false;
    };
    while (top < N && !rowLit(top))
        ++top;
    while (bottom < N && !rowLit(N - 1 - bottom))
        ++bottom;
    while (left < N && !colLit(left))
        ++left;
    while (right < N && !colLit(N - 1 - right))
        ++right;
    const struct {
        const char* side;
        int margin;
    } sides[] = {{"top", top}, {"bottom", bottom}, {"left", left}, {"right", right}};
    for (const auto& s : sides) {
        EXPECT_GE(s.margin, 13) << s.side;
        EXPECT_LE(s.margin, 16) << s.side;
    }
}

TEST_F(Land16Picture, DiscIsCentredWithRadiusAbout114) {
    int left = N, right = -1, top = N, bottom = -1;
    int black_inside = 0, inside = 0, off_disc = 0;
    for (int row = 0; row < N; ++row) {
        for (int col = 0; col < N; ++col) {
            const uint16_t v = at(col, row);
            if (v != 0) {
                left = std::min(left, col);
                right = std::max(right, col);
                top = std::min(top, row);
                bottom = std::max(bottom, row);
                if (distance_squared(col, row) > 116 * 116 && off_disc++ == 0) {
                    ADD_FAILURE() << "lit pixel (" << col << "," << row << ") off the disc";
                }
            }
            if (distance_squared(col, row) <= 110 * 110) {
                ++inside;
                black_inside += v == 0;
            }
        }
    }
    EXPECT_EQ(off_disc, 0) << "lit pixels farther than 116 from the centre";
    EXPECT_NEAR((left + right) / 2, CENTRE_COL, 2);
    EXPECT_NEAR((top + bottom) / 2, CENTRE_ROW, 2);
    EXPECT_NEAR((right - left) / 2, 114, 3);
    EXPECT_NEAR((bottom - top) / 2, 114, 3);
    // The night side is dim, not black: only a few of its darkest sea pixels
    // round to 0.
    EXPECT_LE(100 * black_inside, inside) << black_inside << " of " << inside << " black";
}

TEST_F(Land16Picture, LandAndSeaWhereTheyBelongWithNorthUp) {
    enum Kind { SEA, LAND };
    struct Case {
        const char* name;
        int col, row;
        Kind kind;
    };
    const Case cases[] = {
        {"Mediterranean", 128, 80, SEA},
        {"Sahara", 120, 104, LAND},
        {"Arabia", 176, 104, LAND},
        {"central Africa", 128, 128, LAND},
        {"Indian Ocean", 200, 150, SEA},
        {"Gulf of Guinea", 88, 160, SEA},
        {"southern Africa", 136, 184, LAND},
    };
    for (const Case& c : cases) {
        const Rgb s = block(c.col, c.row);
        if (c.kind == SEA) {
            EXPECT_GT(s.b, s.r) << c.name;
            EXPECT_GT(s.b, s.g) << c.name;
        } else {
            EXPECT_GT(s.r, s.b) << c.name;
            EXPECT_GT(s.g, s.b) << c.name;
        }
    }
}

TEST_F(Land16Picture, UpperLeftInNightLowerRightInDay) {
    // The outer part of each quadrant: nearer the centre the Sahara, lit,
    // reaches into the upper left.
    long upper_left = 0, lower_right = 0;
    int n_upper_left = 0, n_lower_right = 0;
    for (int row = 0; row < N; ++row) {
        for (int col = 0; col < N; ++col) {
            const int d = distance_squared(col, row);
            if (d < 60 * 60 || d > 108 * 108) continue;
            const Rgb p = channels(at(col, row));
            const int light = p.r + p.g + p.b;
            if (col < CENTRE_COL && row < CENTRE_ROW) {
                upper_left += light;
                ++n_upper_left;
            } else if (col >= CENTRE_COL && row >= CENTRE_ROW) {
                lower_right += light;
                ++n_lower_right;
            }
        }
    }
    ASSERT_GT(n_upper_left, 0);
    ASSERT_GT(n_lower_right, 0);
    // Mean light lower right at least twice that upper left.
    EXPECT_GE(lower_right * n_upper_left, 2 * upper_left * n_lower_right)
        << "upper left " << upper_left / n_upper_left << ", lower right "
        << lower_right / n_lower_right;
}

TEST_F(Land16Picture, SunGlintOnTheSeaRightOfCentre) {
    // The brightest 9 x 9 block of open sea is the sun's reflection.
    int best = -1, best_col = 0, best_row = 0;
    for (int row = 20; row < N - 20; row += 4) {
        for (int col = 20; col < N - 20; col += 4) {
            int light = 0;
            bool sea = true;
            for (int r = row - 4; r <= row + 4 && sea; ++r) {
                for (int c = col - 4; c <= col + 4; ++c) {
                    const Rgb p = channels(at(c, r));
                    sea = sea && p.b > p.r;
                    light += p.r + p.g + p.b;
                }
            }
            if (sea && light > best) {
                best = light;
                best_col = col;
                best_row = row;
            }
        }
    }
    ASSERT_GE(best, 0) << "no open sea";
    EXPECT_GE(best_col, 160);
    EXPECT_LE(best_col, 220);
    EXPECT_GE(best_row, 120);
    EXPECT_LE(best_row, 190);
}

}  // namespace
