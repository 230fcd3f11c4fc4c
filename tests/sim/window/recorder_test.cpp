// Recording the panel through ffmpeg: the types, the command, and a whole
// recording made in-process (with the real ffmpeg, or a stand-in that fails).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include "sim/panel_image.h"
#include "sim/recorder.h"
#include "tests/sim/window/window_support.h"

namespace {

TEST(VideoType, ChosenByTheExtension) {
    struct Case {
        const char* path;
        const char* muxer;  // nullptr: not a type we write
    };
    const Case cases[] = {
        {"out.mp4", "mp4"},      {"a/b/OUT.MP4", "mp4"},    {"x.webm", "webm"},     {"x.gif", "gif"},
        {"x.apng", "apng"},      {"x.GiF", "gif"},          {"x.avi", nullptr},     {"x.png", nullptr},
        {"mp4", nullptr},        {"dir.mp4/clip", nullptr}, {"x.mp4.tmp", nullptr}, {".gif", "gif"},
        {"x.", nullptr},         {"", nullptr},
    };
    for (const Case& c : cases) {
        const sim::VideoType* t = sim::videoTypeFor(c.path);
        if (!c.muxer) {
            EXPECT_EQ(t, nullptr) << c.path;
            continue;
        }
        ASSERT_NE(t, nullptr) << c.path;
        EXPECT_STREQ(t->muxer, c.muxer) << c.path;
    }
    EXPECT_EQ(sim::videoExtensions(), ".mp4, .webm, .gif or .apng");
}

TEST(VideoType, FfmpegReadsTimedFramesAndKeepsTheirColours) {
    struct Case {
        const char* type;
        const char* output;
        std::vector<const char*> has;     // pieces of the command line, in any order
        std::vector<const char*> hasNot;
        const char* last;
    };
    const Case cases[] = {
        // The output is a temporary name, so the format cannot come from it;
        // "file:" keeps any name a plain file. The frames' own times pass
        // through to the file.
        {".gif", "/tmp/.x.gif.abc",
         {"-f matroska -i pipe:0 ", "-i pipe:3 ", "paletteuse", "-fps_mode passthrough ", "-final_delay 2 ",
          "-f gif -y file:/tmp/.x.gif.abc "},
         {"fps=", "yuv"}, "file:/tmp/.x.gif.abc"},
        {".gif", "a:b.gif", {"-f gif -y file:a:b.gif "}, {}, "file:a:b.gif"},
        // No chroma subsampling; lossless where the codec has it.
        {".mp4", "-x.mp4", {"-pix_fmt yuv444p ", "-fps_mode passthrough ", "-f mp4 -y file:-x.mp4 "},
         {"pipe:3", "palette", "yuv420p"}, "file:-x.mp4"},
        {".webm", "x.webm", {"-lossless 1 ", "-pix_fmt gbrp ", "-fps_mode passthrough "}, {"yuv420p"}, "file:x.webm"},
        {".apng", "", {"-pix_fmt rgb24 ", "-f apng -y pipe:1 "}, {"pipe:3"}, "pipe:1"},
    };
    for (const Case& c : cases) {
        const auto cmd = sim::ffmpegCommand(*sim::videoTypeFor(std::string("x") + c.type), c.output);
        std::string line;
        for (const auto& a : cmd)
            line += a + " ";
        EXPECT_EQ(cmd.front(), "ffmpeg") << line;
        for (const char* piece : c.has)
            EXPECT_NE(line.find(piece), std::string::npos) << piece << " in " << line;
        for (const char* piece : c.hasNot)
            EXPECT_EQ(line.find(piece), std::string::npos) << piece << " in " << line;
        EXPECT_EQ(cmd.back(), c.last) << line;
    }
}

class RecorderTest : public ::testing::Test {
protected:
    void SetUp() override {
        tmp = makeTempDir("globe-rec");
        const char* p = getenv("PATH");
        savedPath = p ? p : "";
    }
    void TearDown() override {
        setenv("PATH", savedPath.c_str(), 1);
        removeTree(tmp);
    }
    // PATH holding only `dir`.
    void pathIs(const std::string& dir) { setenv("PATH", dir.c_str(), 1); }
    std::string tmp;
    std::string savedPath;
};

TEST_F(RecorderTest, CanRecordNeedsAKnownTypeAndFfmpeg) {
    std::string error;
    EXPECT_FALSE(sim::canRecord(tmp + "/x.avi", error));
    EXPECT_NE(error.find("x.avi"), std::string::npos) << error;
    EXPECT_NE(error.find(".mp4, .webm, .gif or .apng"), std::string::npos) << error;

    pathIs(tmp);  // no ffmpeg there
    error.clear();
    EXPECT_FALSE(sim::canRecord(tmp + "/x.mp4", error));
    EXPECT_NE(error.find("ffmpeg"), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << "one line";

    // A file named ffmpeg that cannot be run is not an ffmpeg.
    writeFile(tmp + "/ffmpeg", "not a program\n", 0644);
    EXPECT_EQ(sim::findOnPath("ffmpeg"), "");
    chmod((tmp + "/ffmpeg").c_str(), 0755);
    EXPECT_EQ(sim::findOnPath("ffmpeg"), tmp + "/ffmpeg");
}

// A panel whose every pixel differs from frame to frame and from its
// neighbours, in every channel.
void paint(Panel& panel, int i) {
    panel.select(0x22);
    for (int p = 0; p < Panel::PIXELS; ++p)
        panel.data(static_cast<uint16_t>(p * (2 * i + 1) + i * 7919));
}

bool haveFfmpeg() { return !sim::findOnPath("ffmpeg").empty() && !sim::findOnPath("ffprobe").empty(); }

TEST_F(RecorderTest, LosslessRecordingsDecodeToThePanelsAtTheirScale) {
    if (!haveFfmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    // Lossless WebM and APNG: every decoded pixel is the panel's, each panel
    // pixel a 2 x 2 block; the last panel once more at the end, so that it
    // lasts until the recording ends.
    for (const char* name : {"clip.apng", "clip.webm"}) {
        Panel panel;
        sim::Recorder rec;
        std::string error;
        ASSERT_TRUE(rec.start(tmp + "/" + name, 2, error)) << error;
        EXPECT_EQ(filesIn(tmp).size(), 1u) << "ffmpeg writes a temporary file first";
        EXPECT_FALSE(fileExists(tmp + "/" + name));
        std::vector<std::string> expected;
        for (int i = 0; i < 6; ++i) {
            paint(panel, i);
            const std::vector<uint8_t> rgb = sim::panelRgb888(panel, 2);
            expected.emplace_back(rgb.begin(), rgb.end());
            ASSERT_TRUE(rec.addFrame(panel, int64_t{i} * 20000000, error)) << error;
        }
        expected.push_back(expected.back());
        EXPECT_EQ(rec.frames(), 6u);
        ASSERT_TRUE(rec.finish(6 * 20000000, error)) << error;
        EXPECT_FALSE(rec.active());
        EXPECT_EQ(filesIn(tmp), std::vector<std::string>{name});
        const VideoInfo info = probeVideo(tmp + "/" + name);
        EXPECT_EQ(info.width, 440) << name;
        EXPECT_EQ(info.height, 352) << name;
        const std::vector<std::string> frames = decodeFrames(tmp + "/" + name, 440, 352);
        ASSERT_EQ(frames.size(), expected.size()) << name;
        for (size_t i = 0; i < frames.size(); ++i)
            EXPECT_TRUE(frames[i] == expected[i]) << name << ": frame " << i << " is not the panel";
        EXPECT_NEAR(info.seconds, 0.12, 0.0005) << name;
        unlink((tmp + "/" + name).c_str());
    }
}

TEST_F(RecorderTest, EachFrameLastsAsLongAsItsPassWasShown) {
    if (!haveFfmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    // Passes shown at 0, 40 and 80 ms, then one that took 320 ms, then two
    // more, the run ending at 480 ms: the frames start where their passes
    // did and the recording plays for 480 ms, in every container. (GIF
    // counts in hundredths; the others to the millisecond, the last pass
    // repeated a millisecond before the end.)
    const int64_t ms = 1000000;
    const std::vector<int64_t> shown = {0, 40, 80, 400, 440};
    const struct {
        const char* name;
        std::vector<double> starts;
    } cases[] = {
        {"t.mp4", {0, 0.04, 0.08, 0.40, 0.44, 0.479}},
        {"t.webm", {0, 0.04, 0.08, 0.40, 0.44, 0.479}},
        {"t.apng", {0, 0.04, 0.08, 0.40, 0.44, 0.479}},
        {"t.gif", {0, 0.04, 0.08, 0.40, 0.44, 0.46}},
    };
    for (const auto& c : cases) {
        Panel panel;
        sim::Recorder rec;
        std::string error;
        ASSERT_TRUE(rec.start(tmp + "/" + c.name, 1, error)) << error;
        // Any clock: the recording starts at its first frame.
        const int64_t origin = 5000 * ms;
        for (size_t i = 0; i < shown.size(); ++i) {
            paint(panel, static_cast<int>(i));
            ASSERT_TRUE(rec.addFrame(panel, origin + shown[i] * ms, error)) << error;
        }
        ASSERT_TRUE(rec.finish(origin + 480 * ms, error)) << error;
        const std::vector<double> starts = frameTimes(tmp + "/" + c.name);
        ASSERT_EQ(starts.size(), c.starts.size()) << c.name;
        for (size_t i = 0; i < starts.size(); ++i)
            EXPECT_NEAR(starts[i], c.starts[i], 0.0005) << c.name << ": frame " << i;
        EXPECT_NEAR(probeVideo(tmp + "/" + c.name).seconds, 0.48, 0.0005) << c.name;
    }
}

TEST_F(RecorderTest, PassesUnderAMillisecondAreEveryOneAFrame) {
    if (!haveFfmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    // Passes as a fast host shows them with no limit: twelve 250 us apart,
    // two of them within the same microsecond, then two paced ones at 20
    // and 40 ms, the run ending at 60 ms. Every pass is a frame of its own,
    // in order, and each frame decodes to its pass; the last is repeated at
    // the end. MP4 keeps each at its time (the one that came with the one
    // before a microsecond after it); WebM and APNG, whose steps are a
    // millisecond and 1/10000 s, show the fast ones a step apart at the
    // least, and the paced ones are back at their times. The recording
    // plays as long as the run.
    const int64_t us = 1000, ms = 1000 * us;
    std::vector<int64_t> shown;
    for (int i = 0; i < 12; ++i)
        shown.push_back(i * 250 * us);
    shown.insert(shown.begin() + 6, shown[5] + 300);  // 0.3 us after the one before
    shown.push_back(20 * ms);
    shown.push_back(40 * ms);
    const int64_t end = 60 * ms;
    const struct {
        const char* name;
        double step;  // seconds
        bool lossless;
    } cases[] = {{"fast.mp4", 1e-6, false}, {"fast.webm", 1e-3, true}, {"fast.apng", 1e-4, true}};
    for (const auto& c : cases) {
        Panel panel;
        sim::Recorder rec;
        std::string error;
        ASSERT_TRUE(rec.start(tmp + "/" + c.name, 1, error)) << error;
        std::vector<std::string> expected;
        for (size_t i = 0; i < shown.size(); ++i) {
            paint(panel, static_cast<int>(i));
            const std::vector<uint8_t> rgb = sim::panelRgb888(panel);
            expected.emplace_back(rgb.begin(), rgb.end());
            ASSERT_TRUE(rec.addFrame(panel, shown[i], error)) << error;
        }
        expected.push_back(expected.back());
        ASSERT_TRUE(rec.finish(end, error)) << error;
        EXPECT_EQ(rec.frames(), shown.size()) << c.name;
        EXPECT_EQ(rec.framesWritten(), shown.size() + 1) << c.name;
        const std::vector<double> starts = frameTimes(tmp + "/" + c.name);
        ASSERT_EQ(starts.size(), shown.size() + 1) << c.name << ": a pass left out";
        for (size_t i = 0; i < shown.size(); ++i) {
            const double at = shown[i] * 1e-9;
            EXPECT_GE(starts[i], at - c.step / 2 - 1e-6) << c.name << ": frame " << i;
            EXPECT_LE(starts[i], at + (i + 1) * c.step + 1e-6) << c.name << ": frame " << i;
            if (i > 0) {
                EXPECT_GE(starts[i] - starts[i - 1], c.step - 1e-6) << c.name << ": frame " << i;
            }
        }
        EXPECT_NEAR(starts[starts.size() - 3], 0.020, c.step) << c.name << ": back on time";
        if (c.lossless) {
            const std::vector<std::string> frames = decodeFrames(tmp + "/" + c.name, Panel::WIDTH, Panel::HEIGHT);
            ASSERT_EQ(frames.size(), expected.size()) << c.name;
            for (size_t i = 0; i < frames.size(); ++i)
                EXPECT_TRUE(frames[i] == expected[i]) << c.name << ": frame " << i << " is not its pass";
        }
        EXPECT_NEAR(probeVideo(tmp + "/" + c.name).seconds, 0.060, 0.0005) << c.name;
        unlink((tmp + "/" + c.name).c_str());
    }
}

TEST_F(RecorderTest, PassesCloserThanAGifFrameKeepTheTime) {
    if (!haveFfmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    // 60 passes a second for a second: GIF shows at most 50 frames a second
    // (delays under 2/100 s are stretched by viewers), so one pass in six is
    // left out, none is shown more than 1/50 s late, and the recording still
    // plays for a second, to 1/50 s.
    Panel panel;
    sim::Recorder rec;
    std::string error;
    ASSERT_TRUE(rec.start(tmp + "/sixty.gif", 1, error)) << error;
    for (int i = 0; i < 60; ++i) {
        paint(panel, i % 7);
        ASSERT_TRUE(rec.addFrame(panel, int64_t{i} * 1000000000 / 60, error)) << error;
    }
    ASSERT_TRUE(rec.finish(1000000000, error)) << error;
    EXPECT_EQ(rec.frames(), 60u);
    const std::vector<double> starts = frameTimes(tmp + "/sixty.gif");
    EXPECT_GE(starts.size(), 49u);
    EXPECT_LE(starts.size(), 51u);
    for (size_t i = 1; i < starts.size(); ++i)
        EXPECT_GE(starts[i] - starts[i - 1], 0.0199) << "frame " << i;
    EXPECT_NEAR(probeVideo(tmp + "/sixty.gif").seconds, 1.0, 0.0201);
}

TEST_F(RecorderTest, ARecordingWithoutFramesLeavesNothing) {
    if (!haveFfmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    // Started and stopped before any pass (Ctrl+V twice between two passes):
    // one line, and no file, for a type whose ffmpeg runs from the start and
    // for GIF, whose ffmpeg waits for the first frame.
    for (const char* name : {"none.mp4", "none.gif"}) {
        sim::Recorder rec;
        std::string error;
        ASSERT_TRUE(rec.start(tmp + "/" + name, 3, error)) << error;
        EXPECT_FALSE(rec.finish(1000000000, error));
        EXPECT_NE(error.find("has no frames; nothing written"), std::string::npos) << error;
        EXPECT_FALSE(rec.active());
        EXPECT_TRUE(filesIn(tmp).empty()) << name << ": left " << filesIn(tmp).front();
    }
}

TEST_F(RecorderTest, AFailingFfmpegLeavesNoFileAndSaysWhy) {
    // A stand-in ffmpeg that reads its input and then fails, as one does when
    // its encoder is missing.
    writeFile(tmp + "/ffmpeg", "#!/bin/sh\n/bin/cat >/dev/null\necho 'Unknown encoder libx264' >&2\nexit 1\n", 0755);
    pathIs(tmp);
    Panel panel;
    sim::Recorder rec;
    std::string error;
    ASSERT_TRUE(rec.start(tmp + "/clip.mp4", 1, error)) << error;
    ASSERT_TRUE(rec.addFrame(panel, 0, error)) << error;
    EXPECT_FALSE(rec.finish(16000000, error));
    EXPECT_NE(error.find("clip.mp4"), std::string::npos) << error;
    EXPECT_NE(error.find("Unknown encoder libx264"), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << "one line: " << error;
    EXPECT_EQ(filesIn(tmp), std::vector<std::string>{"ffmpeg"}) << "no recording, whole or partial";
}

TEST_F(RecorderTest, AnFfmpegThatDiesEarlyFailsTheNextFrame) {
    writeFile(tmp + "/ffmpeg", "#!/bin/sh\necho 'cannot open output' >&2\nexit 1\n", 0755);
    pathIs(tmp);
    Panel panel;
    sim::Recorder rec;
    std::string error;
    ASSERT_TRUE(rec.start(tmp + "/clip.webm", 1, error)) << error;
    bool failed = false;
    // The pipe holds some frames before a write finds the reader gone.
    for (int i = 0; i < 200 && !failed; ++i)
        failed = !rec.addFrame(panel, int64_t{i} * 16000000, error);
    ASSERT_TRUE(failed);
    EXPECT_NE(error.find("cannot open output"), std::string::npos) << error;
    EXPECT_FALSE(rec.active());
    EXPECT_EQ(filesIn(tmp), std::vector<std::string>{"ffmpeg"});
}

TEST_F(RecorderTest, AnUnwritablePlaceFailsAtTheStart) {
    sim::Recorder rec;
    std::string error;
    EXPECT_FALSE(rec.start(tmp + "/no-such-dir/clip.mp4", 1, error));
    EXPECT_NE(error.find("no-such-dir/clip.mp4"), std::string::npos) << error;
    EXPECT_FALSE(rec.start(tmp, 1, error)) << "a directory, and no known extension";
    ASSERT_EQ(mkdir((tmp + "/d.gif").c_str(), 0755), 0);
    EXPECT_FALSE(rec.start(tmp + "/d.gif", 1, error));
    EXPECT_NE(error.find("directory"), std::string::npos) << error;
    EXPECT_FALSE(rec.active());
}

}  // namespace
