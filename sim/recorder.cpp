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

#include "sim/panel_image.h"
#include "sim/stop_signal.h"

extern char** environ;

namespace sim {
namespace {

const std::vector<VideoType>& videoTypes() {
    static const std::vector<VideoType> types = {
        {".mp4", "mp4", 1000, false,
         {"-c:v", "libx264", "-preset", "fast", "-crf", "14", "-pix_fmt", "yuv420p", "-movflags", "+faststart"}},
        {".webm", "webm", 1000, false,
         {"-c:v", "libvpx-vp9", "-crf", "20", "-b:v", "0", "-pix_fmt", "yuv420p", "-deadline", "realtime", "-cpu-used", "8", "-row-mt", "1"}},
        // GIF counts time in 1/100 s, and viewers stretch delays under
        // 2/100 s, so at most 50 frames/s; between, ffmpeg rounds each frame's
        // time, so the delays alternate (30/s: 3, 4, 3, ...) around the rate.
        // One palette for the whole recording, made before it starts: a
        // palette made from the frames would need them all in memory.
        {".gif", "gif", 50, true, {"-loop", "0"}},
        {".apng", "apng", 1000, false, {"-c:v", "apng", "-pix_fmt", "rgb24", "-plays", "0"}},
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

bool writeAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR && stopSignal() == 0)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Waits for the child; a stop signal (or any other error) ends the wait
// early with -1, leaving the child to the caller.
int waitFor(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR || stopSignal() != 0)
            return -1;
    return status;
}

void killAndReap(pid_t pid) {
    kill(pid, SIGKILL);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Starts ffmpeg with `argv`, its standard input, output and descriptor 3 the
// given ones (-1: /dev/null for 0 and 1, nothing for 3), its standard error
// `log` (or /dev/null). Returns the pid, or -1 with errno's reason in `error`.
pid_t spawnFfmpeg(const std::vector<std::string>& cmd, int in, int out, int fd3, int log, std::string& error) {
    std::vector<char*> argv;
    for (const std::string& a : cmd)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0)
        posix_spawn_file_actions_adddup2(&actions, in, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out >= 0)
        posix_spawn_file_actions_adddup2(&actions, out, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (fd3 >= 0)
        posix_spawn_file_actions_adddup2(&actions, fd3, 3);
    if (log >= 0)
        posix_spawn_file_actions_adddup2(&actions, log, 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        error = std::string("cannot start ffmpeg: ") + strerror(spawned);
        return -1;
    }
    return pid;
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

std::vector<std::string> ffmpegCommand(const VideoType& type, int rate, const std::string& output) {
    const std::string size = std::to_string(Panel::WIDTH) + "x" + std::to_string(Panel::HEIGHT);
    std::vector<std::string> cmd = {"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-f", "rawvideo",
                                    "-pixel_format", "rgb24", "-video_size", size, "-framerate", std::to_string(rate),
                                    "-i", "pipe:0"};
    const std::string retime = rate > type.maxRate ? "fps=" + std::to_string(type.maxRate) : "null";
    if (type.palette) {
        cmd.insert(cmd.end(), {"-f", "rawvideo", "-pixel_format", "rgb24", "-video_size", "16x16", "-i", "pipe:3",
                               "-filter_complex",
                               "[0:v]" + retime + "[v];[v][1:v]paletteuse=dither=none:diff_mode=rectangle"});
    } else if (rate > type.maxRate) {
        cmd.insert(cmd.end(), {"-vf", retime});
    }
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

std::string findOnPath(const std::string& program) {
    const char* env = getenv("PATH");
    const std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos)
            end = path.size();
        // An empty entry means the current directory.
        const std::string dir = end > start ? path.substr(start, end - start) : std::string(".");
        const std::string candidate = dir + "/" + program;
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return {};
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

bool Recorder::start(const std::string& path, int rate, std::string& error) {
    abandon();
    if (!videoTypeFor(path)) {
        error = "cannot record to '" + path + "': unknown video type (use " + videoExtensions() + ")";
        return false;
    }
    auto own = std::make_unique<OutputFile>(path, error);
    if (!own->ok())
        return false;
    if (!start(*own, rate, error))
        return false;
    own_ = std::move(own);
    return true;
}

bool Recorder::start(OutputFile& output, int rate, std::string& error) {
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
    rate_ = rate;
    frames_ = 0;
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
    const int rate = rate_;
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
    const int capped = rate > 0 ? rate : 60;
    const bool direct = output.direct();
    if (direct)
        fflush(output.stream());
    const std::vector<std::string> cmd = ffmpegCommand(*type, capped, direct ? std::string() : output.temporary());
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
    return true;
}

bool Recorder::addFrame(const Panel& panel, std::string& error) {
    if (!active())
        return true;
    rgb_ = panelRgb888(panel);
    if (pid_ < 0) {
        const std::vector<uint8_t> palette = recordingPalette(rgb_, error);
        if (palette.empty() || !launch(palette, error)) {
            error = "recording to '" + path_ + "' failed: " + error;
            abandon();
            return false;
        }
    }
    if (!writeAll(pipe_, rgb_.data(), rgb_.size())) {
        const std::string reason = stopSignal() ? std::string() : ffmpegComplaint();
        abandon();
        error = "recording to '" + path_ + "' failed: ffmpeg stopped" + (reason.empty() ? "" : ": " + reason);
        return false;
    }
    ++frames_;
    return true;
}

bool Recorder::finish(std::string& error) {
    if (!active())
        return true;
    if (pid_ < 0) {
        // A palette format's ffmpeg starts at the first frame: none came.
        error = "recording to '" + path_ + "' has no frames; nothing written";
        abandon();
        return false;
    }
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
    } else if (frames_ == 0) {
        problem = "recording to '" + path_ + "' has no frames; nothing written";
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
