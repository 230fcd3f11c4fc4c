#include "sim/recorder.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "sim/ffmpeg_process.h"
#include "sim/matroska.h"
#include "sim/panel_image.h"
#include "sim/stop_signal.h"

extern char** environ;

namespace sim {
namespace {

const std::vector<VideoType>& videoTypes() {
    // Every type keeps the frames' own times (-fps_mode passthrough), in the
    // format's own step: MP4 to the microsecond, WebM (whose muxer counts in
    // milliseconds) to the millisecond, APNG (whose delays are fractions of
    // 16-bit numbers) to 1/10000 s, GIF to 1/100 s. A last frame lasts
    // lastTicks, as the muxer is told or guesses from the output's nominal
    // rate of 1000 a second.
    static const std::vector<VideoType> types = {
        // 4:4:4: the status band's coloured text keeps its colours, which
        // 4:2:0 smears over two pixels. The matrix is stated, and the same
        // at every size (players guess 601 or 709 by the height otherwise).
        {".mp4", "mp4", 1, 1, 1000, true, false,
         {"-vf", "scale=out_color_matrix=bt709:out_range=tv", "-c:v", "libx264", "-preset", "veryfast", "-crf", "8",
          "-pix_fmt", "yuv444p", "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709",
          "-color_range", "tv", "-r", "1000", "-movflags", "+faststart"}},
        // Lossless VP9 of the RGB planes themselves: decoded, every pixel is
        // the panel's.
        {".webm", "webm", 1000, 1, 1, true, false,
         {"-c:v", "libvpx-vp9", "-lossless", "1", "-pix_fmt", "gbrp", "-deadline", "realtime", "-cpu-used", "8",
          "-row-mt", "1", "-r", "1000"}},
        // GIF counts time in 1/100 s, and viewers stretch delays under
        // 2/100 s: at most 50 frames a second. One palette for the whole
        // recording, made before it starts: a palette made from the frames
        // would need them all in memory.
        {".gif", "gif", 10000, 2, 2, false, true, {"-loop", "0", "-final_delay", "2"}},
        {".apng", "apng", 100, 1, 10, true, false, {"-c:v", "apng", "-pix_fmt", "rgb24", "-plays", "0", "-final_delay", "0.001"}},
    };
    return types;
}

constexpr int PALETTE_COLOURS = 256;
constexpr int FIXED_COLOURS = 16;  // at the palette's end, for the text

std::string lowercase(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::vector<uint8_t> evenPalette() {
    // 6 x 7 x 6 levels, then greys.
    std::vector<uint8_t> p;
    for (int r = 0; r < 6; ++r)
        for (int g = 0; g < 7; ++g)
            for (int b = 0; b < 6; ++b)
                p.insert(p.end(), {static_cast<uint8_t>(r * 51), static_cast<uint8_t>(g * 85 / 2),
                                   static_cast<uint8_t>(b * 51)});
    for (int i = 1; p.size() < PALETTE_COLOURS * 3; ++i)
        p.insert(p.end(), 3, static_cast<uint8_t>(i * 51));
    return p;
}

}  // namespace

const VideoType* videoTypeFor(const std::string& path) {
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return nullptr;
    const std::string ext = lowercase(path.substr(dot));
    for (const VideoType& t : videoTypes())
        if (ext == t.extension)
            return &t;
    return nullptr;
}

std::string videoExtensions() {
    std::string out;
    const auto& types = videoTypes();
    for (size_t i = 0; i < types.size(); ++i) {
        if (i > 0)
            out += i + 1 == types.size() ? " or " : ", ";
        out += types[i].extension;
    }
    return out;
}

std::vector<std::string> ffmpegCommand(const VideoType& type, const std::string& output) {
    std::vector<std::string> cmd = {"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error",
                                    "-f", "matroska", "-i", "pipe:0"};
    if (type.palette) {
        cmd.insert(cmd.end(), {"-f", "rawvideo", "-pixel_format", "rgb24", "-video_size", "16x16", "-i", "pipe:3",
                               "-filter_complex", "[0:v][1:v]paletteuse=dither=none:diff_mode=rectangle"});
    }
    cmd.insert(cmd.end(), {"-fps_mode", "passthrough", "-enc_time_base", "1:1000000"});
    cmd.insert(cmd.end(), type.codec.begin(), type.codec.end());
    // "file:" keeps a name such as "a:b.gif" from being read as a protocol.
    cmd.insert(cmd.end(), {"-f", type.muxer, "-y", output.empty() ? "pipe:1" : "file:" + output});
    return cmd;
}

std::vector<uint8_t> recordingPalette(const std::vector<uint8_t>& rgb, std::string& error) {
    std::vector<uint8_t> palette;
    if (rgb.size() != static_cast<size_t>(Panel::WIDTH) * Panel::HEIGHT * 3) {
        palette = evenPalette();
    } else {
        // ffmpeg's palette for the frame, read back as 16 x 16 rgb24.
        const std::vector<std::string> cmd = {
            "ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-f", "rawvideo", "-pixel_format", "rgb24",
            "-video_size", std::to_string(Panel::WIDTH) + "x" + std::to_string(Panel::HEIGHT), "-i", "pipe:0", "-vf",
            "palettegen=max_colors=" + std::to_string(PALETTE_COLOURS - FIXED_COLOURS) + ":reserve_transparent=0",
            "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"};
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0)
            return error = std::string("cannot start ffmpeg: ") + strerror(errno), palette;
        if (pipe2(out, O_CLOEXEC) != 0) {
            error = std::string("cannot start ffmpeg: ") + strerror(errno);
            close(in[0]);
            close(in[1]);
            return palette;
        }
        const pid_t pid = spawnFfmpeg(cmd, in[0], out[1], -1, -1, error);
        close(in[0]);
        close(out[1]);
        bool good = pid > 0 && writeAll(in[1], rgb.data(), rgb.size());
        close(in[1]);
        uint8_t buf[4096];
        for (ssize_t n; good && (n = read(out[0], buf, sizeof buf)) != 0;) {
            if (n < 0) {
                good = errno == EINTR && stopSignal() == 0;
                continue;
            }
            palette.insert(palette.end(), buf, buf + n);
        }
        close(out[0]);
        if (pid > 0) {
            const int status = good ? waitFor(pid) : -1;
            if (status < 0)
                killAndReap(pid);
            good = good && status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        if (!good || palette.size() != PALETTE_COLOURS * 3) {
            if (error.empty())
                error = "ffmpeg could not make the recording's palette";
            return {};
        }
    }
    // The fixed colours: the cube's eight corners, its middle and greys.
    static const uint8_t fixed[FIXED_COLOURS][3] = {
        {0, 0, 0},       {255, 255, 255}, {255, 0, 0},     {0, 255, 0},     {0, 0, 255},     {255, 255, 0},
        {0, 255, 255},   {255, 0, 255},   {128, 128, 128}, {64, 64, 64},    {192, 192, 192}, {128, 0, 0},
        {0, 128, 0},     {0, 0, 128},     {255, 128, 0},   {128, 0, 255}};
    for (int i = 0; i < FIXED_COLOURS; ++i)
        for (int k = 0; k < 3; ++k)
            palette[(PALETTE_COLOURS - FIXED_COLOURS + i) * 3 + k] = fixed[i][k];
    return palette;
}


bool canRecord(const std::string& path, std::string& error) {
    if (!videoTypeFor(path)) {
        error = "--record '" + path + "': unknown video type (use " + videoExtensions() + ")";
        return false;
    }
    if (findOnPath("ffmpeg").empty()) {
        error = "--record needs ffmpeg, which is not on PATH (install the ffmpeg package)";
        return false;
    }
    return true;
}

Recorder::~Recorder() { abandon(); }

bool Recorder::start(const std::string& path, int scale, std::string& error) {
    abandon();
    if (!videoTypeFor(path)) {
        error = "cannot record to '" + path + "': unknown video type (use " + videoExtensions() + ")";
        return false;
    }
    auto own = std::make_unique<OutputFile>(path, error);
    if (!own->ok())
        return false;
    if (!start(*own, scale, error))
        return false;
    own_ = std::move(own);
    return true;
}

bool Recorder::start(OutputFile& output, int scale, std::string& error) {
    abandon();
    const std::string& path = output.path();
    const VideoType* type = videoTypeFor(path);
    if (!type) {
        error = "cannot record to '" + path + "': unknown video type (use " + videoExtensions() + ")";
        return false;
    }
    path_ = path;
    output_ = &output;
    type_ = type;
    scale_ = std::max(scale, 1);
    frames_ = written_ = 0;
    // A palette format starts ffmpeg at the first frame, with the palette
    // made from that frame.
    if (type->palette)
        return true;
    if (!launch({}, error)) {
        abandon();
        return false;
    }
    return true;
}

bool Recorder::launch(const std::vector<uint8_t>& palette, std::string& error) {
    const VideoType* type = type_;
    OutputFile& output = *output_;
    char logName[] = "/tmp/globe-demo-ffmpeg.XXXXXX";
    const int log = mkostemp(logName, O_CLOEXEC);
    if (log >= 0)
        unlink(logName);
    int frames[2] = {-1, -1}, colours[2] = {-1, -1};
    const auto closeAll = [&] {
        for (int fd : {frames[0], frames[1], colours[0], colours[1], log})
            if (fd >= 0)
                close(fd);
    };
    if (pipe2(frames, O_CLOEXEC) != 0 || (type->palette && pipe2(colours, O_CLOEXEC) != 0)) {
        error = std::string("cannot start ffmpeg: ") + strerror(errno);
        closeAll();
        return false;
    }
    // 768 bytes: the pipe holds them all before ffmpeg reads them.
    if (type->palette && !writeAll(colours[1], palette.data(), palette.size())) {
        error = std::string("cannot start ffmpeg: ") + strerror(errno);
        closeAll();
        return false;
    }
    if (colours[1] >= 0) {
        close(colours[1]);
        colours[1] = -1;
    }

    // A file is written under the output's temporary name (ffmpeg is told
    // the format, so the name's suffix does not matter); a device, FIFO or
    // standard output is ffmpeg's own standard output.
    const bool direct = output.direct();
    if (direct)
        fflush(output.stream());
    const std::vector<std::string> cmd = ffmpegCommand(*type, direct ? std::string() : output.temporary());
    const pid_t pid = spawnFfmpeg(cmd, frames[0], direct ? output.fd() : -1, colours[0], log, error);
    close(frames[0]);
    frames[0] = -1;
    if (colours[0] >= 0) {
        close(colours[0]);
        colours[0] = -1;
    }
    if (pid < 0) {
        closeAll();
        return false;
    }
    // A write to an ffmpeg that has gone must fail, not end the runner.
    signal(SIGPIPE, SIG_IGN);
    pid_ = pid;
    pipe_ = frames[1];
    log_ = log;
    // A larger pipe holds the first frames while ffmpeg starts, so the first
    // passes do not wait for it (where the system allows; else as it is).
    fcntl(pipe_, F_SETPIPE_SZ, 1 << 20);
    return true;
}

int64_t Recorder::tickOf(int64_t timeNs) const {
    const int64_t tickNs = int64_t{type_->tickUs} * 1000;
    const int64_t t = std::max<int64_t>(timeNs - origin_, 0);
    return (t + tickNs / 2) / tickNs;
}

// Writes the last pass's frame at `tick`.
bool Recorder::send(int64_t tick, std::string& error) {
    // The stream's header goes with the first frame, so that an ffmpeg that
    // has gone already is found where the frames are.
    std::vector<uint8_t> head;
    if (written_ == 0)
        head = matroskaHeader(Panel::WIDTH * scale_, Panel::HEIGHT * scale_);
    const std::vector<uint8_t> frame = matroskaFrameHeader(tick * type_->tickUs, rgb_.size());
    head.insert(head.end(), frame.begin(), frame.end());
    if (!writeAll(pipe_, head.data(), head.size()) || !writeAll(pipe_, rgb_.data(), rgb_.size())) {
        const std::string reason = stopSignal() ? std::string() : ffmpegComplaint();
        abandon();
        error = "recording to '" + path_ + "' failed: ffmpeg stopped" + (reason.empty() ? "" : ": " + reason);
        return false;
    }
    lastTick_ = tick;
    lastSent_ = true;
    ++written_;
    return true;
}

bool Recorder::addFrame(const Panel& panel, int64_t timeNs, std::string& error) {
    if (!active())
        return true;
    if (frames_ == 0)
        origin_ = timeNs;
    rgb_ = panelRgb888(panel, scale_);
    if (pid_ < 0) {
        const std::vector<uint8_t> palette = recordingPalette(panelRgb888(panel), error);
        if (palette.empty() || !launch(palette, error)) {
            error = "recording to '" + path_ + "' failed: " + error;
            abandon();
            return false;
        }
    }
    ++frames_;
    // The frame goes at its time in the format's steps, or as soon after the
    // one before as the format allows. A format that keeps every pass sends
    // it whatever the lateness: a run of passes shorter than the format's
    // step (WebM's millisecond, Tab held on a fast host) is shown a step a
    // pass, and the frames after it are back at their times as soon as the
    // passes are longer again (MP4's step is a microsecond, which no pass
    // shown takes). GIF sends it
    // if that is less than its shortest frame late (at 60 passes a second:
    // 50 frames a second, one pass in six left out); otherwise it waits: the
    // next one takes its place, or the end shows it.
    lastSent_ = false;
    int64_t tick = tickOf(timeNs);
    if (written_ > 0) {
        tick = std::max(tick, lastTick_ + type_->minTicks);
        const int64_t tickNs = int64_t{type_->tickUs} * 1000;
        if (!type_->everyPass && tick * tickNs - (timeNs - origin_) >= type_->minTicks * tickNs)
            return true;
    }
    return send(tick, error);
}

bool Recorder::finish(int64_t endNs, std::string& error) {
    if (!active())
        return true;
    if (frames_ == 0) {
        // ffmpeg has had nothing, not even the stream's header (a palette
        // format's has not started).
        error = "recording to '" + path_ + "' has no frames; nothing written";
        abandon();
        return false;
    }
    // The last frame written lasts the format's last length: the last pass
    // goes in once more so that it ends at the end. A format that keeps
    // every pass always has the repeat, as soon after the last pass as it
    // allows when the end came sooner than the last length (the recording
    // then a fraction of a millisecond longer than the run). GIF has it when
    // there is room; a last pass that waited goes in whatever the room: the
    // recording ends on what the run showed last, a little late.
    int64_t closing = tickOf(endNs) - type_->lastTicks;
    if (!lastSent_ || type_->everyPass)
        closing = std::max(closing, lastTick_ + type_->minTicks);
    if (written_ > 0 && closing >= lastTick_ + type_->minTicks && !send(closing, error))
        return false;
    close(pipe_);
    pipe_ = -1;
    const int status = waitFor(pid_);
    if (status < 0) {
        abandon();
        error = "recording to '" + path_ + "' was stopped";
        return false;
    }
    pid_ = -1;
    std::string problem;
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        const std::string reason = ffmpegComplaint();
        problem = "recording to '" + path_ + "' failed" + (reason.empty() ? "" : ": " + reason);
    } else if (own_ && !own_->install(problem)) {
        // problem holds the reason
    }
    abandon();
    if (problem.empty())
        return true;
    error = problem;
    return false;
}

// Stops ffmpeg, and removes a file of the recorder's own that was not put in
// place (an output of the run's is removed with the run's outputs).
void Recorder::abandon() {
    if (pipe_ >= 0) {
        close(pipe_);
        pipe_ = -1;
    }
    if (pid_ > 0) {
        killAndReap(pid_);
        pid_ = -1;
    }
    own_.reset();
    output_ = nullptr;
    type_ = nullptr;
    if (log_ >= 0) {
        close(log_);
        log_ = -1;
    }
}

// The last line ffmpeg wrote to its standard error.
std::string Recorder::ffmpegComplaint() {
    if (log_ < 0)
        return {};
    std::string text;
    char buf[4096];
    if (lseek(log_, 0, SEEK_SET) == 0)
        for (ssize_t n; (n = read(log_, buf, sizeof buf)) > 0;)
            text.append(buf, static_cast<size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    const size_t nl = text.find_last_of("\r\n");
    return nl == std::string::npos ? text : text.substr(nl + 1);
}

}  // namespace sim
