// Records what the panel shows, one frame per pass, as a video or an
// animation: raw RGB frames are piped to ffmpeg, which writes them under a
// temporary name beside the target; the file is renamed into place when
// ffmpeg has finished it, so a failed recording leaves nothing behind.
#pragma once

#include <sys/types.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "panel/panel.h"

namespace sim {

struct VideoType {
    const char* extension;  // with the dot, lowercase
    const char* muxer;
    int maxRate;  // frames per second the format can show (GIF: 50)
    std::vector<const char*> codec;
};

// The type a file name's extension selects (any case), or nullptr.
const VideoType* videoTypeFor(const std::string& path);

// The extensions known, for messages: ".mp4, .webm, .gif or .apng".
std::string videoExtensions();

// ffmpeg's command line, program name first: raw 220x176 rgb24 frames at
// `rate` per second on standard input, written to `output`.
std::vector<std::string> ffmpegCommand(const VideoType& type, int rate, const std::string& output);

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

    // Starts ffmpeg writing to `path`, `rate` frames per second (capped to
    // what the format can show). False with one line in `error`.
    bool start(const std::string& path, int rate, std::string& error);
    bool active() const { return pid_ > 0; }
    const std::string& path() const { return path_; }
    uint64_t frames() const { return frames_; }

    // Sends the panel as the next frame.
    bool addFrame(const Panel& panel, std::string& error);

    // Ends the input, waits for ffmpeg and puts the file in place.
    bool finish(std::string& error);

private:
    void abandon();
    std::string ffmpegComplaint();

    std::string path_;
    std::string temp_;
    pid_t pid_ = -1;
    int pipe_ = -1;
    int log_ = -1;  // ffmpeg's standard error, for the reason of a failure
    uint64_t frames_ = 0;
    std::vector<uint8_t> rgb_;
};

}  // namespace sim
