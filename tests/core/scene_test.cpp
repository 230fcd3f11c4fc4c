// The rotating scene: its per-frame values, what each screen pixel samples,
// and the exact bus sequence it streams.
#include "tests/support/demo_fixture.h"
#include "tests/support/reference_scene.h"

namespace {

using SceneTest = DemoFixture;

// A picture pixel's value is its own address, so a screen pixel tells which one it sampled: (64,
// 64) is 16448.
uint16_t pictureValue(int column, int row) { return static_cast<uint16_t>(row * 256 + column); }

TEST(SceneSteps, PerFrameValues) {
    struct Case {
        int32_t frame, angle, scale, cosStep, sinStep;
    };
    // The steps are cosine and sine times scale, rounded down: at frame 0, 255 * 970 / 256 is
    // 966.2 and gives 966.
    const Case cases[] = {
        {0, 0, 970, 966, 0},
        {100, 1280, 145, 41, -139},
    };
    for (const auto& c : cases) {
        const auto s = reference::steps(c.frame);
        EXPECT_EQ(s.angle, c.angle) << c.frame;
        EXPECT_EQ(s.scale, c.scale) << c.frame;
        EXPECT_EQ(s.cosStep, c.cosStep) << c.frame;
        EXPECT_EQ(s.sinStep, c.sinStep) << c.frame;
    }
    EXPECT_EQ(reference::steps(63).scale, 512);
    for (int32_t f = 123; f <= 128; ++f)
        EXPECT_EQ(reference::steps(f).scale, 53) << f;
    // The one wrap: frame 2^23 converts to raw -2^31.
    EXPECT_EQ(reference::steps(8388607).angle, 107374169);
    // The angle is the frame's raw value over 20, truncated: 2147483392 / 20 gives 107374169 and,
    // after the wrap, -2147483648 / 20 gives -107374182.
    EXPECT_EQ(reference::steps(8388608).angle, -107374182);
    EXPECT_EQ(reference::steps(8388607).scale, 147);
    EXPECT_EQ(reference::steps(8388608).scale, 140);
}

TEST_F(SceneTest, CornersAndPivotShowTheWorkedPicturePixels) {
    struct Case {
        int32_t frame;
        int x, y, column, row;
    };
    // Picture coordinates wrap at 256. At frame 0 the 219 columns from the left corner to the
    // right advance 219 * 966 / 256 = 826 picture columns: 161 + 826 = 987, and 987 - 768 = 219.
    const Case cases[] = {
        {0, 0, 0, 161, 244},     {0, 219, 0, 219, 244},    {0, 0, 175, 161, 136}, {0, 219, 175, 219, 136},
        {0, 110, 88, 64, 64},    {100, 0, 0, 255, 110},    {100, 219, 0, 34, 247}, {100, 0, 175, 94, 138},
        {100, 219, 175, 129, 19}, {100, 110, 88, 64, 64},
    };
    for (const auto& c : cases) {
        demo->frame = c.frame;
        // (110, 88) is the middle of the 220 x 176 screen and the pivot, which shows picture pixel
        // (64, 64).
        demo->drawRotationScene(110, 88);
        EXPECT_EQ(host::panel.pixel(c.x, c.y), pictureValue(c.column, c.row))
            << "frame " << c.frame << " pixel (" << c.x << ", " << c.y << ")";
    }
}

TEST_F(SceneTest, EveryPixelMatchesTheClosedForm) {
    // Both sides of the wrap at 2^23, the ends of the range and negative frames are included
    // because the counter can reach them.
    for (int32_t frame : {0, 1, 63, 100, 125, 250, 8388607, 8388608, INT32_MAX, INT32_MIN, -1, -12345}) {
        demo->frame = frame;
        EXPECT_STREQ(demo->drawRotationScene(110, 88), "RGB16 Rotation");
        EXPECT_TRUE(rowsMatch(reference::scene(frame), 0, 175)) << "frame " << frame;
    }
}

TEST_F(SceneTest, PivotStaysAtTheCentreInEveryFrame) {
    for (int32_t frame = 0; frame < 260; frame += 7) {
        demo->frame = frame;
        demo->drawRotationScene(110, 88);
        ASSERT_EQ(host::panel.pixel(110, 88), pictureValue(64, 64)) << frame;
    }
}

TEST_F(SceneTest, StreamsEachRowWithItsAddressing) {
    std::vector<uint32_t> bus;
    host::panel.setRecorder(&bus);
    demo->frame = 100;
    demo->drawRotationScene(110, 88);
    host::panel.setRecorder(nullptr);
    // 176 rows of 229 words: 5 to address the row, 220 pixels and 4 to reset the address. The size
    // check also keeps the indexing below in bounds.
    ASSERT_EQ(bus.size(), 40304u);
    const auto expected = reference::scene(100);
    const uint32_t D = Panel::DATA_FLAG;
    for (int y = 0; y < 176; ++y) {
        const uint32_t* w = &bus[y * 229];
        const uint32_t head[] = {0x21, D | 0, 0x20, D | static_cast<uint32_t>(y), 0x22};
        for (int i = 0; i < 5; ++i)
            ASSERT_EQ(w[i], head[i]) << "row " << y << " write " << i;
        for (int x = 0; x < 220; ++x)
            ASSERT_EQ(w[5 + x], D | expected[y * 220 + x]) << "row " << y << " pixel " << x;
        // Register 0x20 comes last in each row, which leaves it selected at the end with both
        // cursors at 0.
        const uint32_t tail[] = {0x21, D | 0, 0x20, D | 0};
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(w[225 + i], tail[i]) << "row " << y << " tail " << i;
    }
    EXPECT_EQ(host::panel.cursorX(), 0);
    EXPECT_EQ(host::panel.cursorY(), 0);
    EXPECT_EQ(host::panel.selected(), 0x20);
}

TEST_F(SceneTest, WritesEveryRowEntryOfTheLineBuffer) {
    demo->frame = 0;
    demo->drawRotationScene(110, 88);
    // The last row computed is row 175: (219, 175) samples column 219, row 136.
    EXPECT_EQ(demo->lineBuffer->data()[219], pictureValue(219, 136));
    // Both ends of the buffer are checked, against the two bottom corners at frame 0.
    EXPECT_EQ(demo->lineBuffer->data()[0], pictureValue(161, 136));
    EXPECT_EQ(demo->lineBuffer->length(), 220);
}

}  // namespace
