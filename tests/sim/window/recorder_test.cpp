// Recording the panel through ffmpeg: the types, the command, and a whole
// recording made in-process (with the real ffmpeg, or a stand-in that fails).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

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

TEST(VideoType, FfmpegReadsRawPanelFramesAndNamesTheFormat) {
    struct Case {
        const char* type;
        int rate;
        const char* output;
        std::vector<const char*> has;     // pieces of the command line, in any order
        std::vector<const char*> hasNot;
        const char* last;
    };
    const Case cases[] = {
        // The output is a temporary name, so the format cannot come from it;
        // "file:" keeps any name a plain file.
        {".gif", 50, "/tmp/.x.gif.abc",
         {"-f rawvideo -pixel_format rgb24 -video_size 220x176 -framerate 50 -i pipe:0 ", "-f gif -y file:/tmp/.x.gif.abc "},
         {"fps="}, "file:/tmp/.x.gif.abc"},
        {".gif", 60, "a:b.gif", {"-framerate 60 ", "[0:v]fps=50[v]", "-i pipe:3 ", "paletteuse"}, {}, "file:a:b.gif"},
        {".gif", 30, "c.gif", {"-framerate 30 ", "[0:v]null[v]"}, {"fps="}, "file:c.gif"},
        {".mp4", 60, "-x.mp4", {"-framerate 60 ", "-f mp4 -y file:-x.mp4 "}, {"fps=", "pipe:3", "palette"}, "file:-x.mp4"},
        {".apng", 1200, "", {"-vf fps=1000 ", "-f apng -y pipe:1 "}, {"pipe:3"}, "pipe:1"},
    };
    for (const Case& c : cases) {
        const auto cmd = sim::ffmpegCommand(*sim::videoTypeFor(std::string("x") + c.type), c.rate, c.output);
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

TEST_F(RecorderTest, ARecordingHoldsEveryFrameAndNothingElseIsLeft) {
    if (sim::findOnPath("ffmpeg").empty() || sim::findOnPath("ffprobe").empty())
        GTEST_SKIP() << "ffmpeg is not installed";
    Panel panel;
    sim::Recorder rec;
    std::string error;
    ASSERT_TRUE(rec.start(tmp + "/clip.apng", 60, error)) << error;
    EXPECT_EQ(filesIn(tmp).size(), 1u) << "ffmpeg writes a temporary file first";
    EXPECT_FALSE(fileExists(tmp + "/clip.apng"));
    for (int i = 0; i < 9; ++i) {
        panel.select(0x22);
        for (int p = 0; p < Panel::PIXELS; ++p)
            panel.data(static_cast<uint16_t>(p * (i + 1)));
        ASSERT_TRUE(rec.addFrame(panel, error)) << error;
    }
    EXPECT_EQ(rec.frames(), 9u);
    ASSERT_TRUE(rec.finish(error)) << error;
    EXPECT_FALSE(rec.active());
    EXPECT_EQ(filesIn(tmp), std::vector<std::string>{"clip.apng"});
    const VideoInfo info = probeVideo(tmp + "/clip.apng");
    EXPECT_EQ(info.width, 220);
    EXPECT_EQ(info.height, 176);
    EXPECT_EQ(info.frames, 9);
}

TEST_F(RecorderTest, AFailingFfmpegLeavesNoFileAndSaysWhy) {
    // A stand-in ffmpeg that reads its input and then fails, as one does when
    // its encoder is missing.
    writeFile(tmp + "/ffmpeg", "#!/bin/sh\n/bin/cat >/dev/null\necho 'Unknown encoder libx264' >&2\nexit 1\n", 0755);
    pathIs(tmp);
    Panel panel;
    sim::Recorder rec;
    std::string error;
    ASSERT_TRUE(rec.start(tmp + "/clip.mp4", 60, error)) << error;
    ASSERT_TRUE(rec.addFrame(panel, error)) << error;
    EXPECT_FALSE(rec.finish(error));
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
    ASSERT_TRUE(rec.start(tmp + "/clip.webm", 60, error)) << error;
    bool failed = false;
    // The pipe holds some frames before a write finds the reader gone.
    for (int i = 0; i < 200 && !failed; ++i)
        failed = !rec.addFrame(panel, error);
    ASSERT_TRUE(failed);
    EXPECT_NE(error.find("cannot open output"), std::string::npos) << error;
    EXPECT_FALSE(rec.active());
    EXPECT_EQ(filesIn(tmp), std::vector<std::string>{"ffmpeg"});
}

TEST_F(RecorderTest, AnUnwritablePlaceFailsAtTheStart) {
    sim::Recorder rec;
    std::string error;
    EXPECT_FALSE(rec.start(tmp + "/no-such-dir/clip.mp4", 60, error));
    EXPECT_NE(error.find("no-such-dir/clip.mp4"), std::string::npos) << error;
    EXPECT_FALSE(rec.start(tmp, 60, error)) << "a directory, and no known extension";
    ASSERT_EQ(mkdir((tmp + "/d.gif").c_str(), 0755), 0);
    EXPECT_FALSE(rec.start(tmp + "/d.gif", 60, error));
    EXPECT_NE(error.find("directory"), std::string::npos) << error;
    EXPECT_FALSE(rec.active());
}

}  // namespace
