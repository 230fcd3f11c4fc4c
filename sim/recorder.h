// Records what the panel shows, one frame per pass, as a video or an
// animation: raw RGB frames are piped to ffmpeg, which writes them to the
// output's temporary file (or straight into a device, FIFO or standard
// output); the file is put in place when ffmpeg has finished it, so a failed
// recording leaves nothing behind. It plays at the rate the passes ran.
#pragma once

#include <sys/types.h>

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "panel/panel.h"
#include "sim/output_file.h"

namespace sim {

struct VideoType {
    const char* extension;  // with the dot, lowercase
    const char* muxer;
    int maxRate;  // frames per second the format can show (GIF: 50)
    bool palette;  // GIF: 256 colours, from the palette made once for the recording
    std::vector<const char*> codec;
};

// The type a file name's extension selects (any case), or nullptr.
const VideoType* videoTypeFor(const std::string& path);

// The extensions known, for messages: ".mp4, .webm, .gif or .apng".
std::string videoExtensions();

// ffmpeg's command line, program name first: raw 220x176 rgb24 frames at
// `rate` per second on standard input, written to the file `output` (taken
// as a plain file whatever its characters), or to standard output when
// `output` is empty. Past the format's top rate, frames are dropped evenly
// so that the recording keeps the run's time. A palette format reads its
// palette, 256 rgb24 colours, from descriptor 3.
std::vector<std::string> ffmpegCommand(const VideoType& type, int rate, const std::string& output);

// The 256-colour palette for a GIF recording, 768 bytes of rgb24: most of it
// ffmpeg's choice for `frame` (the recording's first frame, 220x176 rgb24;
// any other size gives an even spread of the colour cube), the rest fixed
// colours (black, white, the cube's corners and greys) for the text, whose
// colour changes every pass. Empty with one line in `error` if ffmpeg cannot
// make it.
std::vector<uint8_t> recordingPalette(const std::vector<uint8_t>& frame, std::string& error);

// Where `program` is found on PATH, or empty.
std::string findOnPath(const std::string& program);

// Whether a recording to `path` can be made: a known extension and ffmpeg on
// PATH. Otherwise false, with one line in `error`.
bool canRecord(const std::string& path, std::string& error);

class Recorder {
public:
    Recorder() = default;
    ~Recorder();  // an unfinished recording is abandoned: ffmpeg stopped, nothing left
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Starts ffmpeg writing `rate` frames per second to `output`, which the
    // caller puts in place when the run's outputs are complete. The type is
    // the one the output's name selects. False with one line in `error`.
    // A GIF's ffmpeg starts at the first frame, its palette made from that
    // frame and fixed for the whole recording (so ffmpeg holds no frames).
    bool start(OutputFile& output, int rate, std::string& error);
    // The same to a file of the recorder's own, put in place by finish().
    bool start(const std::string& path, int rate, std::string& error);
    bool active() const { return type_ != nullptr; }
    const std::string& path() const { return path_; }
    uint64_t frames() const { return frames_; }

    // Sends the panel as the next frame.
    bool addFrame(const Panel& panel, std::string& error);

    // Ends the input and waits for ffmpeg (and puts a file of its own in
    // place).
    bool finish(std::string& error);

    // Stops ffmpeg and drops the recording.
    void abandon();

private:
    bool launch(const std::vector<uint8_t>& palette, std::string& error);
    std::string ffmpegComplaint();

    std::string path_;
    std::unique_ptr<OutputFile> own_;
    OutputFile* output_ = nullptr;
    const VideoType* type_ = nullptr;  // while a recording is under way
    int rate_ = 0;
    pid_t pid_ = -1;
    int pipe_ = -1;
    int log_ = -1;  // ffmpeg's standard error, for the reason of a failure
    uint64_t frames_ = 0;
    std::vector<uint8_t> rgb_;
};

}  // namespace sim
