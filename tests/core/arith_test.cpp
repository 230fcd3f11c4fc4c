// SFixed arithmetic and the table cosine, against worked values and against
// 64-bit reference arithmetic.
#include <gtest/gtest.h>

#include <random>

#include "arith/sfixed.h"
#include "arith/trig.h"

namespace {

// Takes the raw value, counted in 256ths, so R(256) is 1.0.
SFixed R(int32_t raw) { return SFixed::fromRaw(raw); }

struct BinaryCase {
    const char* what;
    char op;
    int32_t a, b, expected;
};

TEST(SFixed, OperationsRoundAndWrapAsStated) {
    // Products round down and quotients truncate towards zero: -255 * 460 / 256 is -458.2 and
    // gives -459, while -3 * 256 / 512 is -1.5 and gives -1, where a shift would give -2. Wider
    // results keep their low 32 bits.
    const BinaryCase cases[] = {
        {"product rounds down", '*', 255, 460, 458},
        {"negative product rounds towards minus infinity", '*', -255, 460, -459},
        {"scene rounding example", '*', -204, 460, -367},
        {"scene rounding example 2", '*', -244, 145, -139},
        {"quotient 5.0 / 20.0", '/', 1280, 5120, 64},
        {"-1.0 / 360.0 truncates to 0", '/', -256, 92160, 0},
        {"-2.0 / 360.0 truncates towards zero", '/', -512, 92160, -1},
        {"-3 / 2.0 is not a shift", '/', -3, 512, -1},
        {"positive over zero", '/', 5, 0, -1},
        {"negative over zero", '/', -5, 0, 0},
        {"zero over zero", '/', 0, 0, 0},
        {"sum wraps", '+', INT32_MAX, 1, INT32_MIN},
        {"difference wraps", '-', INT32_MIN, 1, INT32_MAX},
        {"product keeps the low 32 bits", '*', INT32_MIN, INT32_MIN, 0},
        {"quotient keeps the low 32 bits", '/', INT32_MIN, 1, 0},
    };
    for (const auto& c : cases) {
        SFixed r;
        switch (c.op) {
        case '*': r = R(c.a) * R(c.b); break;
        case '/': r = R(c.a) / R(c.b); break;
        case '+': r = R(c.a) + R(c.b); break;
        default: r = R(c.a) - R(c.b); break;
        }
        EXPECT_EQ(r.raw(), c.expected) << c.what;
    }
}

TEST(SFixed, ConversionsFloorAndWrap) {
    // toInt floors: raw -257 is just below -1.0 and gives -2, where truncation would give -1.
    const std::pair<int32_t, int32_t> toInt[] = {{-1, -1}, {-256, -1}, {-257, -2}, {511, 1}, {0, 0}, {256, 1}};
    for (auto [raw, n] : toInt)
        EXPECT_EQ(R(raw).toInt(), n) << raw;
    // 8388608 is 2^23, so its raw value would be 2^31, one past INT32_MAX, and wraps.
    EXPECT_EQ(SFixed(8388608).raw(), INT32_MIN);
    EXPECT_EQ(SFixed(-1).raw(), -256);
    EXPECT_EQ((-R(INT32_MIN)).raw(), INT32_MIN);
    EXPECT_EQ((R(3) * 7).raw(), 21);
    EXPECT_EQ((R(INT32_MAX) * 2).raw(), -2);
    EXPECT_TRUE(R(-1) < R(0));
    EXPECT_TRUE(R(5) >= R(5));
}

// Every operation against 64-bit reference arithmetic, over edge and random raws.
TEST(SFixed, MatchesSixtyFourBitReference) {
    std::mt19937 rng(12345);
    std::vector<int32_t> operands = {0, 1, -1, 2, -2, 255, 256, -256, 257, -257, 511, 512, INT32_MAX, INT32_MIN,
                                     INT32_MAX - 1, INT32_MIN + 1, 65536, -65536};
    std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX);
    std::uniform_int_distribution<int32_t> small(-70000, 70000);
    for (int i = 0; i < 2000; ++i)
        operands.push_back(i % 2 ? any(rng) : small(rng));
    // The detour through unsigned types reduces modulo 2^32, so 2^31 becomes INT32_MIN.
    auto low32 = [](int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); };
    size_t checked = 0;
    for (size_t i = 0; i < operands.size(); ++i) {
        // The right operand takes one entry in four: 2018 left times 505 right operands make
        // 1019090 pairs, just over the million checked at the end.
        for (size_t j = 0; j < operands.size(); j += 4) {
            const int64_t a = operands[i], b = operands[j];
            ASSERT_EQ((R(a) + R(b)).raw(), low32(a + b));
            ASSERT_EQ((R(a) - R(b)).raw(), low32(a - b));
            ASSERT_EQ((R(a) * R(b)).raw(), low32((a * b) >> 8)) << a << " * " << b;
            // The 64-bit quotient cannot overflow, even for INT32_MIN / -1. Division by zero
            // saturates first and is then cut: INT64_MAX leaves -1, INT64_MIN leaves 0, and a zero
            // dividend counts with the negative ones.
            int64_t q = b == 0 ? (a > 0 ? INT64_MAX : INT64_MIN) : (a * 256) / b;
            ASSERT_EQ((R(a) / R(b)).raw(), low32(q)) << a << " / " << b;
            ASSERT_EQ((R(a) * static_cast<int32_t>(b)).raw(), low32(a * b));
            ASSERT_EQ(R(a) < R(b), a < b);
            ++checked;
        }
        ASSERT_EQ(SFixed(operands[i]).raw(), low32(static_cast<int64_t>(operands[i]) * 256));
        // Floor division without a shift of a negative number: -257 gives -((257 + 255) / 256) =
        // -2. Widening comes before the negation because -INT32_MIN does not fit in 32 bits.
        ASSERT_EQ(R(operands[i]).toInt(), static_cast<int32_t>(operands[i] >= 0 ? operands[i] / 256
                                                                               : -((-static_cast<int64_t>(operands[i]) + 255) / 256)));
    }
    EXPECT_GE(checked, 1000000u) << "a million operand pairs per operation";
}

TEST(CosTable, HasTheStatedShape) {
    for (int i = 0; i <= 10; ++i)
        EXPECT_EQ(cosTable[i], 255) << i;
    EXPECT_EQ(cosTable[170], 128);
    EXPECT_EQ(cosTable[255], 0);
    for (int i = 0; i < 255; ++i)
        EXPECT_GE(cosTable[i], cosTable[i + 1]) << i;
}

TEST(Trig, WorkedValuesAndSeams) {
    struct Case {
        int32_t x, cosRaw, sinRaw;
    };
    // Angles are radians in 256ths, so 402 is close to a quarter turn and 1608 to a full one. The
    // peak is 255, not 256, and the sign of the angle matters: cos gives 224 at 128 but 223 at
    // -128.
    const Case cases[] = {
        {0, 255, 0},     {128, 224, 121},  {-128, 223, -123}, {256, 137, 214}, {-256, 137, -215}, {402, 0, 255},
        {404, -2, 255},  {804, -255, 0},   {1206, 0, -255},   {1608, 255, 0},  {-402, 0, -255},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cos(R(c.x)).raw(), c.cosRaw) << "cos " << c.x;
        EXPECT_EQ(sin(R(c.x)).raw(), c.sinRaw) << "sin " << c.x;
    }
    // Neighbouring angles where one quarter of the turn meets the next, then the two extreme raws.
    const std::pair<int32_t, int32_t> seams[] = {{402, 0},    {403, 0},         {804, -255},     {805, -255},
                                                 {1608, 255}, {1609, 255},      {INT32_MIN, 255}, {INT32_MAX, 255}};
    for (auto [x, c] : seams)
        EXPECT_EQ(cos(R(x)).raw(), c) << "cos " << x;
}

TEST(Trig, StaysWithinTheTableRange) {
    for (int64_t x = -5000; x <= 5000; ++x) {
        const int32_t c = cos(R(static_cast<int32_t>(x))).raw();
        ASSERT_GE(c, -255);
        ASSERT_LE(c, 255);
    }
}

}  // namespace
