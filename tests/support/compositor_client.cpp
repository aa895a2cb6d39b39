// SPDX-License-Identifier: MIT
#include "compositor_client.hpp"

#include <cairo.h>
#include <fcntl.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "platform/backend/Drawing.hpp"
#include "x86_64/Curtain.hpp"

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

void pump() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// Runs the main loop for this long.
void pumpFor(double seconds) {
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        pump();
        g_usleep(5000);
    }
}

Frame reference(const platform::Screen& screen, double remain, double hold) {
    Frame f{screen.frame, {}};
    // The size the desktop gives text (GDK_DPI_SCALE), which the curtain on
    // screen follows.
    GdkScreen* display = gdk_screen_get_default();
    double dpi = display ? gdk_screen_get_resolution(display) : -1;
    std::optional<platform::BitmapContext> bitmap = platform::BitmapContext::create(
        static_cast<int64_t>(screen.frame.width), static_cast<int64_t>(screen.frame.height));
    if (!bitmap) return f;
    CurtainLook::draw(bitmap->context(), screen.frame.width, screen.frame.height, remain, hold, dpi > 0 ? dpi / 96 : 1);
    cairo_surface_t* s = cairo_get_target(bitmap->context().backend().cr);
    cairo_surface_flush(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    int stride = cairo_image_surface_get_stride(s);
    int w = int(screen.frame.width), h = int(screen.frame.height);
    f.rgb.resize(size_t(w) * size_t(h));
    for (int y = 0; y < h; ++y) {
        const uint32_t* row = reinterpret_cast<const uint32_t*>(data + ptrdiff_t(y) * stride);
        for (int x = 0; x < w; ++x) f.rgb[size_t(y) * size_t(w) + size_t(x)] = row[x] & 0xFFFFFF;
    }
    return f;
}

std::string difference(const std::optional<PngImage>& shot, const Frame& want) {
    if (!shot) return "no screenshot";
    int w = int(want.screen.width), h = int(want.screen.height), x0 = int(want.screen.x), y0 = int(want.screen.y);
    if (shot->width() < x0 + w || shot->height() < y0 + h) return "the screenshot does not reach the screen";
    size_t count = 0;
    int fx = 0, fy = 0;
    uint32_t got = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            Rgba p = shot->at(x0 + x, y0 + y);
            uint32_t rgb = uint32_t(p.r) << 16 | uint32_t(p.g) << 8 | uint32_t(p.b);
            if (rgb != want.rgb[size_t(y) * size_t(w) + size_t(x)] && count++ == 0) fx = x, fy = y, got = rgb;
        }
    }
    if (count == 0) return "";
    char text[160];
    std::snprintf(text, sizeof text, "%zu pixels differ; the first at (%d, %d) is %06x, the frame has %06x", count, fx, fy,
                  got, want.rgb[size_t(fy) * size_t(w) + size_t(fx)]);
    return text;
}

PipedChild::PipedChild(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    fcntl(stdout_, F_SETFL, O_NONBLOCK);
}

PipedChild::~PipedChild() {
    if (stdin_ >= 0) close(stdin_);
    if (stdout_ >= 0) close(stdout_);
    if (pid_ > 0) {
        int status;
        for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i) g_usleep(10000);
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
}

bool PipedChild::write(const std::string& text) {
    return stdin_ >= 0 && ::write(stdin_, text.data(), text.size()) == ssize_t(text.size());
}

std::vector<std::string> PipedChild::lines() {
    std::vector<std::string> out;
    char buf[512];
    ssize_t n;
    while (stdout_ >= 0 && (n = read(stdout_, buf, sizeof buf)) > 0) {
        pending_.append(buf, size_t(n));
        for (size_t nl; (nl = pending_.find('\n')) != std::string::npos; pending_.erase(0, nl + 1))
            out.push_back(pending_.substr(0, nl));
    }
    return out;
}

PersonWindow::PersonWindow(bool fullscreen) : child_({PERSON_WINDOW, fullscreen ? "fullscreen" : "normal"}) {}

const std::string& PersonWindow::focus() {
    for (const std::string& line : child_.lines()) {
        focus_ = line;
        history_ += focus_ + " ";
    }
    return focus_;
}

const std::string& PersonWindow::history() {
    focus();
    return history_;
}

bool PersonWindow::await(const std::string& want) {
    auto end = Clock::now() + std::chrono::duration<double>(patience);
    while (Clock::now() < end) {
        pumpFor(0.05);
        if (focus() != want) continue;
        pumpFor(1);
        if (focus() == want) return true;
    }
    return false;
}
