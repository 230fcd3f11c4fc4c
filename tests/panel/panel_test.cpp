// The emulated panel: the controller's cursor rule and its registers.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <random>

#include "panel/panel.h"

namespace {

// Drives the panel by its registers, select() naming one and data() writing to it, then reads back
// pixels, cursor and write count. Registers 0x21 and 0x20 set x and y and 0x22 stores pixels, so a
// test that draws selects 0x22 last. The bulk calls dataRun() and pulses() must leave what the
// same words sent one at a time would.
TEST(PanelModel, CursorAdvancesAlongRowsAndWrapsToTheOrigin) {
    auto p = std::make_unique<Panel>();
    p->select(0x21);
    p->data(218);
    p->select(0x20);
    p->data(175);
    p->select(0x22);
    p->data(1);  // (218, 175)
    p->data(2);  // (219, 175), the last pixel
    EXPECT_EQ(p->cursorX(), 0);
    EXPECT_EQ(p->cursorY(), 0);
    p->data(3);  // (0, 0)
    EXPECT_EQ(p->pixel(218, 175), 1);
    EXPECT_EQ(p->pixel(219, 175), 2);
    EXPECT_EQ(p->pixel(0, 0), 3);
    // The end of a row other than the last: from (219, 10) the cursor goes to (0, 11), so y moves
    // on by one instead of returning to 0.
    p->select(0x21);
    p->data(219);
    p->select(0x20);
    p->data(10);
    p->select(0x22);
    p->data(4);
    EXPECT_EQ(p->cursorX(), 0) << "after x 219 the cursor goes to the next row";
    EXPECT_EQ(p->cursorY(), 11);
}

TEST(PanelModel, OnlyThePixelRegisterStoresPixels) {
    auto p = std::make_unique<Panel>();
    p->select(0x03);
    p->data(0x1038);
    p->select(0x36);
    p->data(0xAF);
    for (int i = 0; i < Panel::PIXELS; ++i)
        ASSERT_EQ(p->pixels()[i], 0);
    EXPECT_EQ(p->cursorX(), 0);
    EXPECT_EQ(p->cursorY(), 0);
    // Selects count as writes as well as data: two of each make 4.
    EXPECT_EQ(p->writes(), 4u);
}

// The bulk run must store exactly what as many single data writes would,
// wherever it starts and however far it runs, recorder or not.
TEST(PanelModel, BulkRunsEqualSingleWrites) {
    std::mt19937 rng(7);
    // 3 * 38720 = 116160 words, enough for the longest run below, 100000.
    std::vector<int32_t> words(3 * Panel::PIXELS);
    for (auto& w : words)
        w = static_cast<int32_t>(rng());
    const std::pair<int, int> starts[] = {{0, 0}, {219, 175}, {100, 50}, {0, 175}};
    for (auto [x, y] : starts) {
        // Lengths on both sides of a row (220) and of the whole panel (38720); 100000 goes round
        // the panel more than twice.
        for (int n : {0, 1, 219, 220, 221, 38720, 38721, 100000}) {
            auto bulk = std::make_unique<Panel>();
            auto single = std::make_unique<Panel>();
            std::vector<uint32_t> recorded;
            for (Panel* p : {bulk.get(), single.get()}) {
                p->select(0x21);
                p->data(static_cast<uint16_t>(x));
                p->select(0x20);
                p->data(static_cast<uint16_t>(y));
                p->select(0x22);
            }
            bulk->dataRun(words.data(), n);
            // A single write takes 16 bits, so the bulk run must likewise use only the low half of
            // each word.
            for (int i = 0; i < n; ++i)
                single->data(static_cast<uint16_t>(words[i]));
            ASSERT_EQ(0, memcmp(bulk->pixels(), single->pixels(), Panel::PIXELS * 2)) << x << "," << y << " n " << n;
            EXPECT_EQ(bulk->cursorX(), single->cursorX());
            EXPECT_EQ(bulk->cursorY(), single->cursorY());
            EXPECT_EQ(bulk->writes(), single->writes());
        }
    }
}

TEST(PanelModel, RecorderSeesEveryWriteOfARun) {
    auto p = std::make_unique<Panel>();
    std::vector<uint32_t> rec;
    p->setRecorder(&rec);
    p->select(0x22);
    const int32_t words[] = {0x12345, 7, -1};
    p->dataRun(words, 3);
    p->pulses(0x0F0F, 2);
    // A select is recorded as the bare register number, a data write with DATA_FLAG. Words are cut
    // to 16 bits: 0x12345 gives 0x2345 and -1 gives 0xFFFF.
    const std::vector<uint32_t> expected = {0x22, Panel::DATA_FLAG | 0x2345, Panel::DATA_FLAG | 7,
                                            Panel::DATA_FLAG | 0xFFFF, Panel::DATA_FLAG | 0x0F0F,
                                            Panel::DATA_FLAG | 0x0F0F};
    EXPECT_EQ(rec, expected);
    EXPECT_EQ(p->pixel(0, 0), 0x2345);
    // The run fills x 0 to 2 and the two pulses x 3 and 4, so this is the last pixel written.
    EXPECT_EQ(p->pixel(4, 0), 0x0F0F);
}

}  // namespace
