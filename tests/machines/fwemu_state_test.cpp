// The emulator's snapshots on the device firmware (which runs code copied
// to RAM, so the decoded RAM code must follow a restore): a restored chip,
// the same one or a fresh one, goes on with the cycles, instructions, panel
// and serial bytes of the run that never stopped, from a pass's end and from
// the middle of one; a damaged snapshot changes nothing.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "fwemu/chip.h"
#include "fwemu/chip_map.h"
#include "fwemu/elf_image.h"
#include "fwemu/emulator.h"
#include "machines/firmware_machine.h"
#include "panel/panel.h"
#include "panel/state_stream.h"

namespace {

using namespace fwemu;

const std::string FIRMWARE = FWEMU_FIRMWARE;

#define NEED_FIRMWARE()                    \
    if (access(FIRMWARE.c_str(), R_OK) != 0) \
    GTEST_SKIP() << FIRMWARE << " was not built (no ARM cross compiler)"

struct Board {
    Panel panel;
    std::string serial;
    Chip chip{panel, [this](uint8_t b) { serial += static_cast<char>(b); }};
    std::unique_ptr<ElfImage> image;
    std::unique_ptr<Emulator> emulator;

    explicit Board(int32_t startFrame = 0) {
        std::string error;
        image = ElfImage::load(FIRMWARE, error);
        EXPECT_TRUE(image) << error;
        EmulatorConfig config;
        machines::FirmwareConfig firmware;
        firmware.startFrame = startFrame;
        EXPECT_TRUE(machines::emulationFor(*image, firmware, config, error)) << error;
        emulator = Emulator::create(*image, chip, config, error);
        EXPECT_TRUE(emulator) << error;
    }

    void pass() {
        std::string fault;
        ASSERT_TRUE(emulator->runPass(fault)) << fault;
    }

    std::vector<uint8_t> save() const {
        std::vector<uint8_t> out;
        emulator->saveState(out);
        return out;
    }
    std::vector<uint8_t> savePanel() const {
        std::vector<uint8_t> out;
        StateWriter w(out);
        panel.saveState(w);
        return out;
    }
    void load(const std::vector<uint8_t>& state, const std::vector<uint8_t>& panelState) {
        std::string error;
        ASSERT_TRUE(emulator->loadState(state.data(), state.size(), error)) << error;
        StateReader r(panelState.data(), panelState.size());
        panel.loadState(r);
        ASSERT_TRUE(r.ok()) << r.error();
    }
};

// What a pass leaves: counts, the picture's checksum, the serial bytes.
struct PassView {
    uint64_t cycles, instructions, panelWrites;
    uLong picture;
    std::string serial;
    bool operator==(const PassView& o) const {
        return cycles == o.cycles && instructions == o.instructions && panelWrites == o.panelWrites &&
               picture == o.picture && serial == o.serial;
    }
};

std::vector<PassView> run(Board& b, int passes) {
    std::vector<PassView> views;
    for (int i = 0; i < passes; ++i) {
        b.serial.clear();
        b.pass();
        const uLong picture =
            crc32(0, reinterpret_cast<const Bytef*>(b.panel.pixels()), Panel::PIXELS * sizeof(uint16_t));
        views.push_back({b.emulator->cycles(), b.emulator->instructions(), b.panel.writes(), picture, b.serial});
    }
    return views;
}

TEST(EmulatorState, RestoredChipGoesOnAsTheRunThatNeverStopped) {
    NEED_FIRMWARE();
    // After the start-up pass, a few passes in, and a frame just before the
    // frame counter's 2^23 boundary.
    const struct {
        int32_t startFrame;
        int savedAfter;
    } cases[] = {{0, 1}, {0, 4}, {(1 << 23) - 2, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE("start frame " + std::to_string(c.startFrame) + ", saved after pass " +
                     std::to_string(c.savedAfter));
        Board straight(c.startFrame);
        for (int i = 0; i < c.savedAfter; ++i)
            straight.pass();
        const std::vector<uint8_t> state = straight.save(), panelState = straight.savePanel();
        EXPECT_LT(state.size(), 36000u) << "a snapshot stays about the size of RAM";
        const std::vector<PassView> expected = run(straight, 4);

        Board fresh(c.startFrame);
        fresh.load(state, panelState);
        EXPECT_EQ(run(fresh, 4), expected) << "a fresh chip";

        // The same chip back in time: the RAM code it decoded since is dropped.
        straight.load(state, panelState);
        EXPECT_EQ(run(straight, 4), expected) << "the chip that ran on";
        EXPECT_EQ(straight.save(), fresh.save()) << "both end in the same state";
    }
}

TEST(EmulatorState, RestoredInsideAPassGoesOnToTheSameEnd) {
    NEED_FIRMWARE();
    Board b;
    b.pass();
    b.pass();
    std::string fault;
    // A slice ends part way into the pass, as a debugger's run does.
    ASSERT_EQ(b.emulator->debugRun(false, true, 123457, fault).kind, Emulator::StopKind::SliceEnded) << fault;
    ASSERT_TRUE(b.emulator->inPass());
    const std::vector<uint8_t> state = b.save(), panelState = b.savePanel();
    const uint32_t pc = b.emulator->coreRegister(15);
    const std::vector<PassView> expected = run(b, 2);

    Board fresh;
    fresh.load(state, panelState);
    EXPECT_TRUE(fresh.emulator->inPass());
    EXPECT_EQ(fresh.emulator->coreRegister(15), pc);
    EXPECT_EQ(run(fresh, 2), expected);
}

TEST(EmulatorState, RestoreUndoesCodeWrittenIntoRamSince) {
    NEED_FIRMWARE();
    Board b;
    b.pass();
    const std::vector<uint8_t> state = b.save(), panelState = b.savePanel();
    const std::vector<PassView> expected = run(b, 2);
    // The code the start-up copied to RAM overwritten with UDF and run: the
    // pass faults on it, its decodings those of UDF.
    const uint32_t from = chip::RAM_BASE, to = b.image->ramCodeEnd();
    ASSERT_GT(to, from) << "the firmware runs code from RAM";
    const std::vector<uint8_t> udf((to - from + 1) & ~1u, 0xDE);
    ASSERT_TRUE(b.emulator->debugWrite(from, udf.data(), static_cast<uint32_t>(udf.size())));
    std::string fault;
    ASSERT_FALSE(b.emulator->runPass(fault)) << "the patched code runs every pass";
    b.load(state, panelState);
    EXPECT_EQ(run(b, 2), expected) << "the RAM code restored runs as restored";
}

TEST(EmulatorState, DamagedSnapshotIsRefusedAndChangesNothing) {
    NEED_FIRMWARE();
    Board b;
    b.pass();
    std::vector<uint8_t> good = b.save();
    b.pass();
    const std::vector<uint8_t> before = b.save();

    std::vector<uint8_t> longer = good;
    longer.push_back(0);
    std::vector<uint8_t> otherLayout = good;
    otherLayout[4] ^= 0xFF;
    std::vector<uint8_t> badFlag = good;
    badFlag[8 + 25 * 4] = 7;  // eventRegister_, after the tag, layout and 25 core words
    // IPSR (core word 23) wider than its six bits. (A reserved number such
    // as 5 in IPSR is a state a run reaches, by a return to a frame the
    // firmware wrote; priorities are read only for the active set's
    // exceptions, which are checked.)
    std::vector<uint8_t> wideIpsr = good;
    wideIpsr[8 + 23 * 4] = 0x40;
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"empty", {}},
        {"truncated", std::vector<uint8_t>(good.begin(), good.end() - 1)},
        {"one byte too many", longer},
        {"another layout", otherLayout},
        {"a flag of 7", badFlag},
        {"an IPSR wider than six bits", wideIpsr},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(b.emulator->loadState(c.bytes.data(), c.bytes.size(), error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
        EXPECT_EQ(error.find('\n'), std::string::npos) << c.what;
        EXPECT_EQ(b.save(), before) << c.what << " changed the chip";
    }
}

}  // namespace
