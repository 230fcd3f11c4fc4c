// Records what the panel shows, one frame per pass, as a video or an
// animation: the frames, raw RGB at the recording's scale, each with the
// time it was shown, are piped to ffmpeg in a Matroska stream, and ffmpeg
// writes them to the output's temporary file (or straight into a device,
// FIFO or standard output); the file is put in place when ffmpeg has
// finished it, so a failed recording leaves nothing behind. Each frame lasts
// as long as its pass was shown, so the recording plays as long as the run
// took; the colours are kept (lossless, or H.264 without chroma
// subsampling). In three pieces: ffmpeg's process (ffmpeg_process.h), the
// Matroska stream (matroska.h) and the recorder itself, here.
#pragma once

#include <sys/types.h>

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "panel/panel.h"
#include "sim/ffmpeg_process.h"
#include "sim/matroska.h"
#include "sim/output_file.h"

namespace sim {

struct VideoType {
    const char* extension;  // with the dot, lowercase
    const char* muxer;
    // The format's step of time in microseconds, the shortest frame and the
    // last frame's length, in steps. GIF counts in 1/100 s, and viewers
    // stretch frames under 2/100 s, so a pass that comes sooner may be left
    // out; the others keep every pass, one that comes within a step of the
    // one before put a step after it.
    int tickUs;
    int minTicks;
    int lastTicks;
    bool everyPass;
    bool palette;  // GIF: 256 colours, from the palette made once for the recording
    std::vector<const char*> codec;
};

// The type a file name's extension selects (any case), or nullptr.
const VideoType* videoTypeFor(const std::string& path);

// The extensions known, for messages: ".mp4, .webm, .gif or .apng".
std::string videoExtensions();

// ffmpeg's command line, program name first: a Matroska stream of raw rgb24
// frames on standard input, each with its time, written with those times to
// the file `output` (taken as a plain file whatever its characters), or to
// standard output when `output` is empty. A palette format reads its
// palette, 256 rgb24 colours, from descriptor 3.
std::vector<std::string> ffmpegCommand(const VideoType& type, const std::string& output);

// The 256-colour palette for a GIF recording, 768 bytes of rgb24: most of it
// ffmpeg's choice for `frame` (the recording's first frame, 220x176 rgb24;
// any other size gives an even spread of the colour cube), the rest fixed
// colours (black, white, the cube's corners and greys) for the text, whose
// colour changes every pass. Empty with one line in `error` if ffmpeg cannot
// make it.
std::vector<uint8_t> recordingPalette(const std::vector<uint8_t>& frame, std::string& error);

// Whether a recording to `path` can be made: a known extension and ffmpeg on
// PATH. Otherwise false, with one line in `error`.
bool canRecord(const std::string& path, std::string& error);

class Recorder {
public:
    Recorder() = default;
    ~Recorder();  // an unfinished recording is abandoned: ffmpeg stopped, nothing left
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Starts ffmpeg writing frames `scale` times the panel's size to
    // `output`, which the caller puts in place when the run's outputs are
    // complete. The type is the one the output's name selects. False with
    // one line in `error`. A GIF's ffmpeg starts at the first frame, its
    // palette made from that frame and fixed for the whole recording (so
    // ffmpeg holds no frames).
    bool start(OutputFile& output, int scale, std::string& error);
    // The same to a file of the recorder's own, put in place by finish().
    bool start(const std::string& path, int scale, std::string& error);
    bool active() const { return type_ != nullptr; }
    const std::string& path() const { return path_; }
    int scale() const { return scale_; }
    // The passes recorded, and the frames the file holds: one more, the last
    // pass repeated at the end so that it shows for as long as it was shown
    // (GIF: fewer when passes came closer together than its shortest frame,
    // the later one kept, and the repeat only where there is room).
    uint64_t frames() const { return frames_; }
    uint64_t framesWritten() const { return written_; }

    // Sends the panel as the frame shown from `timeNs` (any clock in
    // nanoseconds, not going back) until the next one.
    bool addFrame(const Panel& panel, int64_t timeNs, std::string& error);

    // Ends the last frame at `endNs` on the same clock, ends the input and
    // waits for ffmpeg (and puts a file of its own in place).
    bool finish(int64_t endNs, std::string& error);

    // Stops ffmpeg and drops the recording.
    void abandon();

private:
    bool launch(const std::vector<uint8_t>& palette, std::string& error);
    bool send(int64_t tick, std::string& error);
    int64_t tickOf(int64_t timeNs) const;
    std::string ffmpegComplaint();

    std::string path_;
    std::unique_ptr<OutputFile> own_;
    OutputFile* output_ = nullptr;
    const VideoType* type_ = nullptr;  // while a recording is under way
    int scale_ = 1;
    pid_t pid_ = -1;
    int pipe_ = -1;
    int log_ = -1;  // ffmpeg's standard error, for the reason of a failure
    uint64_t frames_ = 0;
    uint64_t written_ = 0;
    int64_t origin_ = 0;    // the first frame's time
    int64_t lastTick_ = 0;  // the time of the frame written last, in the format's steps
    bool lastSent_ = false;  // the last pass's frame is in the stream
    std::vector<uint8_t> rgb_;  // the last pass's frame
};

}  // namespace sim
