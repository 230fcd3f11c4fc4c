#include "recorder.h"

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

#include "panel_image.h"

extern char** environ;

namespace sim {
namespace {

const std::vector<VideoType>& videoTypes() {
    static const std::vector<VideoType> types = {
        {".mp4", "mp4", 1000,
         {"-c:v", "libx264", "-preset", "fast", "-crf", "14", "-pix_fmt", "yuv420p", "-movflags", "+faststart"}},
        {".webm", "webm", 1000,
         {"-c:v", "libvpx-vp9", "-crf", "20", "-b:v", "0", "-pix_fmt", "yuv420p", "-deadline", "realtime", "-cpu-used", "8", "-row-mt", "1"}},
        // A palette made for the whole animation; GIF counts time in 1/100 s,
        // and viewers stretch delays under 2/100 s, so at most 50 frames/s.
        {".gif", "gif", 50,
         {"-filter_complex", "split[a][b];[a]palettegen=stats_mode=full[p];[b][p]paletteuse=dither=sierra2_4a",
          "-loop", "0"}},
        {".apng", "apng", 1000, {"-c:v", "apng", "-pix_fmt", "rgb24", "-plays", "0"}},
    };
    return types;
}

std::string lowercase(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool writeAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

int waitFor(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return status;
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
    std::vector<std::string> cmd = {"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-f", "rawvideo",
                                    "-pixel_format", "rgb24", "-video_size",
                                    std::to_string(Panel::WIDTH) + "x" + std::to_string(Panel::HEIGHT),
                                    "-framerate", std::to_string(rate), "-i", "pipe:0"};
    cmd.insert(cmd.end(), type.codec.begin(), type.codec.end());
    cmd.insert(cmd.end(), {"-f", type.muxer, "-y", output});
    return cmd;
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
    const VideoType* type = videoTypeFor(path);
    if (!type) {
        error = "cannot record to '" + path + "': unknown video type (use " + videoExtensions() + ")";
        return false;
    }
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        error = "cannot write '" + path + "': it is a directory";
        return false;
    }
    // The temporary file beside the target, so the final rename stays on one
    // file system; ffmpeg is told the format, so the name's suffix is free.
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string templ = dir + "." + base + ".XXXXXX";
    const int fd = mkstemp(templ.data());
    if (fd < 0) {
        error = "cannot write '" + path + "': " + strerror(errno);
        return false;
    }
    fchmod(fd, 0644);
    close(fd);

    char logName[] = "/tmp/globe-demo-ffmpeg.XXXXXX";
    const int log = mkostemp(logName, O_CLOEXEC);
    if (log >= 0)
        unlink(logName);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error = std::string("cannot start ffmpeg: ") + strerror(errno);
        unlink(templ.c_str());
        if (log >= 0)
            close(log);
        return false;
    }

    const int capped = std::clamp(rate > 0 ? rate : 60, 1, type->maxRate);
    const std::vector<std::string> cmd = ffmpegCommand(*type, capped, templ);
    std::vector<char*> argv;
    for (const std::string& a : cmd)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (log >= 0)
        posix_spawn_file_actions_adddup2(&actions, log, 2);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[0]);
    if (spawned != 0) {
        error = std::string("cannot start ffmpeg: ") + strerror(spawned);
        close(fds[1]);
        unlink(templ.c_str());
        if (log >= 0)
            close(log);
        return false;
    }
    // A write to an ffmpeg that has gone must fail, not end the runner.
    signal(SIGPIPE, SIG_IGN);
    path_ = path;
    temp_ = templ;
    pid_ = pid;
    pipe_ = fds[1];
    log_ = log;
    frames_ = 0;
    return true;
}

bool Recorder::addFrame(const Panel& panel, std::string& error) {
    if (!active())
        return true;
    rgb_ = panelRgb888(panel);
    if (!writeAll(pipe_, rgb_.data(), rgb_.size())) {
        const std::string reason = ffmpegComplaint();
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
    close(pipe_);
    pipe_ = -1;
    const int status = waitFor(pid_);
    pid_ = -1;
    std::string problem;
    if (!(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        const std::string reason = ffmpegComplaint();
        problem = "recording to '" + path_ + "' failed" + (reason.empty() ? "" : ": " + reason);
    } else if (frames_ == 0) {
        problem = "recording to '" + path_ + "' has no frames; nothing written";
    } else if (rename(temp_.c_str(), path_.c_str()) != 0) {
        problem = "cannot write '" + path_ + "': " + strerror(errno);
    } else {
        temp_.clear();
    }
    abandon();
    if (problem.empty())
        return true;
    error = problem;
    return false;
}

void Recorder::abandon() {
    if (pipe_ >= 0) {
        close(pipe_);
        pipe_ = -1;
    }
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitFor(pid_);
        pid_ = -1;
    }
    if (!temp_.empty()) {
        unlink(temp_.c_str());
        temp_.clear();
    }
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
