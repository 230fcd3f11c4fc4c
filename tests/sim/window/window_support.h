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
#include <X11/Xutil.h>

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
    std::string codec, pixelFormat;
    double seconds = -1;  // how long it plays: to the end of its last frame
};

// The times the first video stream's frames start, in seconds.
inline std::vector<double> frameTimes(const std::string& path) {
    std::vector<double> times;
    const ChildResult r = runChild(
        {"ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time", "-of", "csv=p=0", path},
         {},
         ""});
    for (const char* at = r.out.c_str(); *at;) {
        char* end = nullptr;
        const double t = strtod(at, &end);
        if (end == at) {
            ++at;
            continue;
        }
        times.push_back(t);
        at = end;
    }
    std::sort(times.begin(), times.end());
    return times;
}

// What ffprobe finds in the first video stream, frames counted by decoding.
// The playing time is the container's duration where it keeps one, else
// (APNG) the frames' delays added up.
inline VideoInfo probeVideo(const std::string& path) {
    VideoInfo v;
    const ChildResult r = runChild({"ffprobe",
                                    {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                     "stream=codec_name,width,height,pix_fmt,nb_read_frames", "-of", "csv=p=0", path},
                                    {},
                                    ""});
    if (r.status != 0)
        return v;
    char codec[32] = {0}, format[32] = {0};
    if (sscanf(r.out.c_str(), "%31[^,],%d,%d,%31[^,],%d", codec, &v.width, &v.height, format, &v.frames) == 5) {
        v.codec = codec;
        v.pixelFormat = format;
    }
    const ChildResult f =
        runChild({"ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path}, {}, ""});
    char* end = nullptr;
    const double d = strtod(f.out.c_str(), &end);
    if (f.status == 0 && end != f.out.c_str()) {
        v.seconds = d;
        return v;
    }
    const ChildResult p = runChild({"ffprobe",
                                    {"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=duration_time",
                                     "-of", "csv=p=0", path},
                                    {},
                                    ""});
    if (p.status == 0) {
        v.seconds = 0;
        for (const char* at = p.out.c_str(); *at;) {
            const double t = strtod(at, &end);
            if (end == at) {
                ++at;
                continue;
            }
            v.seconds += t;
            at = end;
        }
    }
    return v;
}

// Every frame of the first video stream as ffmpeg decodes it, rgb24 of
// `width` x `height`; empty when it cannot.
inline std::vector<std::string> decodeFrames(const std::string& path, int width, int height) {
    ChildSpec spec{"ffmpeg",
                   {"-v", "error", "-i", path, "-map", "0:v:0", "-fps_mode", "passthrough", "-f", "rawvideo",
                    "-pix_fmt", "rgb24", "pipe:1"},
                   {},
                   ""};
    const ChildResult r = runChild(spec);
    const size_t size = static_cast<size_t>(width) * height * 3;
    std::vector<std::string> frames;
    if (r.status != 0 || r.out.size() % size != 0)
        return frames;
    for (size_t at = 0; at < r.out.size(); at += size)
        frames.push_back(r.out.substr(at, size));
    return frames;
}

// A program started in the background with its own environment, stopped with
// SIGTERM when the object goes; what it said on standard error is kept.
class Background {
public:
    explicit Background(const ChildSpec& spec) : dir_("globe-background") {
        const std::string errName = dir_ / "err";
        pid_ = fork();
        if (pid_ == 0) {
            const int null = open("/dev/null", O_RDWR);
            const int err = open(errName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(null, 0);
            dup2(null, 1);
            dup2(err, 2);
            execChild(spec);
        }
    }
    ~Background() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    // Its standard error so far, and whether it has ended.
    std::string err() const { return slurp(dir_ / "err"); }
    bool ended() {
        if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_)
            pid_ = -1;
        return pid_ <= 0;
    }

private:
    TempDir dir_;
    pid_t pid_ = -1;
};

// An image read from the X server (a 24-bit screen's), as RGB888; empty for
// none. The XImage is freed.
inline Image takeImage(XImage* xi) {
    Image img;
    if (!xi)
        return img;
    img.width = xi->width;
    img.height = xi->height;
    img.rgb.resize(static_cast<size_t>(img.width) * img.height * 3);
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
            const unsigned long p = XGetPixel(xi, x, y);
            uint8_t* c = &img.rgb[(static_cast<size_t>(y) * img.width + x) * 3];
            c[0] = static_cast<uint8_t>((p & xi->red_mask) >> 16);
            c[1] = static_cast<uint8_t>((p & xi->green_mask) >> 8);
            c[2] = static_cast<uint8_t>(p & xi->blue_mask);
        }
    XDestroyImage(xi);
    return img;
}

// The top-level windows' titles on `display`, and a picture of the one whose
// title contains `part`, with the frame the window manager drew round it.
class WindowGrab {
public:
    explicit WindowGrab(const std::string& display) : x_(XOpenDisplay(display.c_str())) {
        // Windows come and go while the tree is walked: a request about one
        // that has just gone fails, and is no reason to stop the test.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    ~WindowGrab() {
        if (x_)
            XCloseDisplay(x_);
    }
    bool ok() const { return x_ != nullptr; }

    // Waits up to `ms` for a window whose title contains `part`; its title, or "".
    std::string waitForTitle(const std::string& part, int ms) {
        for (int waited = 0; waited < ms; waited += 50) {
            Window w = 0;
            const std::string t = find(DefaultRootWindow(x_), part, w);
            if (!t.empty()) {
                window_ = w;
                return t;
            }
            usleep(50000);
        }
        return {};
    }

    // The window found last with its frame, as RGB888; empty when it is gone.
    Image picture() {
        Image img;
        if (!window_)
            return img;
        // The frame: the window's ancestor just below the root.
        Window w = window_, root = 0, parent = 0, *children = nullptr;
        unsigned n = 0;
        for (;;) {
            if (!XQueryTree(x_, w, &root, &parent, &children, &n))
                return img;
            if (children)
                XFree(children);
            if (parent == root)
                break;
            w = parent;
        }
        XWindowAttributes a;
        if (!XGetWindowAttributes(x_, w, &a))
            return img;
        return takeImage(XGetImage(x_, root, a.x, a.y, a.width + 2 * a.border_width,
                                   a.height + 2 * a.border_width, AllPlanes, ZPixmap));
    }

private:
    // The window's title as SDL sets it: _NET_WM_NAME, in UTF-8.
    std::string title(Window w) {
        const Atom netName = XInternAtom(x_, "_NET_WM_NAME", False);
        const Atom utf8 = XInternAtom(x_, "UTF8_STRING", False);
        Atom type;
        int format;
        unsigned long items, after;
        unsigned char* data = nullptr;
        std::string t;
        if (XGetWindowProperty(x_, w, netName, 0, 1024, False, utf8, &type, &format, &items, &after, &data) ==
                Success &&
            data && format == 8)
            t.assign(reinterpret_cast<const char*>(data), items);
        if (data)
            XFree(data);
        return t;
    }

    std::string find(Window w, const std::string& part, Window& found) {
        const std::string t0 = title(w);
        if (!t0.empty() && t0.find(part) != std::string::npos) {
            found = w;
            return t0;
        }
        Window root = 0, parent = 0, *children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(x_, w, &root, &parent, &children, &n))
            return {};
        std::string t;
        for (unsigned i = 0; i < n && t.empty(); ++i)
            t = find(children[i], part, found);
        if (children)
            XFree(children);
        return t;
    }

    Display* x_;
    Window window_ = 0;
};

inline bool writePng(const std::string& path, const Image& img) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(img.width);
    png.height = static_cast<png_uint_32>(img.height);
    png.format = PNG_FORMAT_RGB;
    return png_image_write_to_file(&png, path.c_str(), 0, img.rgb.data(), 0, nullptr) != 0;
}
