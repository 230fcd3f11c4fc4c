// Helpers for the window and recording tests: a private X server, and
// reading back PNG files and videos.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

// A private X server for the tests that open a window, started on first use
// and stopped when the test program ends: a bare one, or one with a window
// manager (fullscreen needs one to grant it).
class XServer {
public:
    static XServer& bare() {
        static XServer server(false);
        return server;
    }
    static XServer& managed() {
        static XServer server(true);
        return server;
    }
    bool ok() const { return !display_.empty(); }
    const std::string& display() const { return display_; }
    const std::string& why() const { return why_; }

    // The screen is 1280 x 1024: room for the default window, and a known
    // size for fullscreen.
    static constexpr int WIDTH = 1280, HEIGHT = 1024;

private:
    explicit XServer(bool withManager) {
        int fds[2];
        if (pipe(fds) != 0) {
            why_ = "no pipe";
            return;
        }
        server_ = fork();
        if (server_ == 0) {
            close(fds[0]);
            quiet();
            const std::string fd = std::to_string(fds[1]);
            const std::string screen = std::to_string(WIDTH) + "x" + std::to_string(HEIGHT) + "x24";
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
                   "-noreset", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        // Xvfb writes its display number when it is ready for clients.
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        while (poll(&p, 1, 20000) > 0) {
            char c;
            if (read(fds[0], &c, 1) != 1 || c == '\n')
                break;
            number += c;
        }
        close(fds[0]);
        if (number.empty()) {
            why_ = "Xvfb did not start (is the xvfb package installed?)";
            stop();
            return;
        }
        const std::string display = ":" + number;
        if (withManager && !startManager(display)) {
            stop();
            return;
        }
        display_ = display;
    }
    ~XServer() { stop(); }

    static void quiet() {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
    }

    // Openbox, ready once it has announced itself on the root window.
    bool startManager(const std::string& display) {
        if (runChild({"sh", {"-c", "command -v openbox"}, {}, ""}).status != 0) {
            why_ = "openbox is not installed (the window manager the fullscreen test needs)";
            return false;
        }
        manager_ = fork();
        if (manager_ == 0) {
            quiet();
            setenv("DISPLAY", display.c_str(), 1);
            execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
            _exit(127);
        }
        Display* x = XOpenDisplay(display.c_str());
        if (!x) {
            why_ = "cannot connect to the test's X server";
            return false;
        }
        const Atom check = XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", False);
        bool ready = false;
        for (int waited = 0; waited < 20000 && !ready; waited += 20) {
            Atom type;
            int format;
            unsigned long items, after;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(x, DefaultRootWindow(x), check, 0, 1, False, AnyPropertyType, &type, &format,
                                   &items, &after, &data) == Success &&
                items > 0)
                ready = true;
            if (data)
                XFree(data);
            if (!ready)
                usleep(20000);
        }
        XCloseDisplay(x);
        if (!ready) {
            why_ = "openbox did not start";
            return false;
        }
        // Openbox announces itself before it has finished taking over the
        // screen; a window mapped in that moment can wait for ever for its
        // map (seen about one start in twenty under load). Give it time to
        // settle before the first window opens.
        usleep(500000);
        return true;
    }

    void stop() {
        for (pid_t* pid : {&manager_, &server_}) {
            if (*pid > 0) {
                kill(*pid, SIGTERM);
                waitpid(*pid, nullptr, 0);
                *pid = -1;
            }
        }
    }

    pid_t server_ = -1;
    pid_t manager_ = -1;
    std::string display_;
    std::string why_;
};

struct Image {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;  // RGB888, row after row
    const uint8_t* at(int x, int y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
};

// An 8-bit RGB PNG, as the runner writes them; empty on anything else.
inline Image readPng(const std::string& path) {
    Image img;
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str()))
        return img;
    png.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, rgb.data(), 0, nullptr))
        return img;
    img.width = static_cast<int>(png.width);
    img.height = static_cast<int>(png.height);
    img.rgb = std::move(rgb);
    return img;
}

struct VideoInfo {
    int width = 0, height = 0, frames = -1;
    std::string codec;
    double seconds = -1;  // how long it plays: its frames' durations added up
};

// What ffprobe finds in the first video stream, frames counted by decoding.
inline VideoInfo probeVideo(const std::string& path) {
    VideoInfo v;
    const ChildResult r = runChild({"ffprobe",
                                    {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                     "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", path},
                                    {},
                                    ""});
    if (r.status != 0)
        return v;
    char codec[32] = {0};
    if (sscanf(r.out.c_str(), "%31[^,],%d,%d,%d", codec, &v.width, &v.height, &v.frames) == 4)
        v.codec = codec;
    const ChildResult p = runChild({"ffprobe",
                                    {"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=duration_time",
                                     "-of", "csv=p=0", path},
                                    {},
                                    ""});
    if (p.status == 0) {
        v.seconds = 0;
        for (const char* at = p.out.c_str(); *at;) {
            char* end = nullptr;
            const double d = strtod(at, &end);
            if (end == at) {
                ++at;
                continue;
            }
            v.seconds += d;
            at = end;
        }
    }
    return v;
}
