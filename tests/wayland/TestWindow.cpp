// A plain xdg-shell window for the compositors the tests run: a given
// app_id and title over a solid colour, nothing else. Terminals are not
// usable everywhere (foot divides by the output's physical size, which a
// virtual output reports as -1 mm).
//
// Usage: kavio-test-window APP_ID TITLE
// Each line on standard input is a new title; end of input closes the window.

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "xdg-shell-client-protocol.h"

namespace {

// Globals bound in onGlobal, the surface objects made in main, the size taken from the last
// configure (640x400 until then), and closed, set by the compositor's close event to end the loop.
struct Window {
    wl_compositor* compositor = nullptr;
    wl_shm* shm = nullptr;
    xdg_wm_base* wmBase = nullptr;
    wl_surface* surface = nullptr;
    xdg_surface* xdgSurface = nullptr;
    xdg_toplevel* toplevel = nullptr;
    int width = 640, height = 400;
    bool closed = false;
};

// Makes a new one-colour buffer per configure: 640x400 gives stride 2560 and 1,024,000 bytes; any
// memfd or mmap failure ends the program with status 1.
void draw(Window& w) {
    const int stride = w.width * 4;
    const size_t size = static_cast<size_t>(stride) * static_cast<size_t>(w.height);
    int fd = memfd_create("kavio-test-window", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
        std::perror("kavio-test-window: memfd");
        std::exit(1);
    }
    void* pixels = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (pixels == MAP_FAILED) {
        std::perror("kavio-test-window: mmap");
        std::exit(1);
    }
    auto* p = static_cast<uint32_t*>(pixels);
    for (size_t i = 0; i < size / 4; ++i) p[i] = 0xff3070b0;
    // The pixels live in the memfd, so the local mapping can go before the pool is made from the
    // fd.
    munmap(pixels, size);
    wl_shm_pool* pool = wl_shm_create_pool(w.shm, fd, static_cast<int32_t>(size));
    wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, w.width, w.height, stride, WL_SHM_FORMAT_XRGB8888);
    // The buffer outlives its pool and the fd, so both are released at once.
    wl_shm_pool_destroy(pool);
    close(fd);
    // Each buffer destroys itself once the compositor releases it, as draw makes a new one every
    // time.
    static const wl_buffer_listener release = {[](void*, wl_buffer* b) { wl_buffer_destroy(b); }};
    wl_buffer_add_listener(buffer, &release, nullptr);
    wl_surface_attach(w.surface, buffer, 0, 0);
    wl_surface_damage(w.surface, 0, 0, w.width, w.height);
    wl_surface_commit(w.surface);
}

// Answers the compositor's pings so the window is not taken as unresponsive.
const xdg_wm_base_listener kWmBase = {[](void*, xdg_wm_base* b, uint32_t serial) { xdg_wm_base_pong(b, serial); }};

// The configure is acked before draw commits, since xdg-shell requires an ack before a buffer is
// attached in response.
const xdg_surface_listener kXdgSurface = {[](void* data, xdg_surface* s, uint32_t serial) {
    xdg_surface_ack_configure(s, serial);
    draw(*static_cast<Window*>(data));
}};

const xdg_toplevel_listener kToplevel = {
    [](void* data, xdg_toplevel*, int32_t width, int32_t height, wl_array*) {
        auto* w = static_cast<Window*>(data);
        // A 0 width or height leaves the choice to the client, so the previous size is kept.
        if (width > 0 && height > 0) {
            w->width = width;
            w->height = height;
        }
    },
    [](void* data, xdg_toplevel*) { static_cast<Window*>(data)->closed = true; },
    [](void*, xdg_toplevel*, int32_t, int32_t) {},
    [](void*, xdg_toplevel*, wl_array*) {},
};

// Binds wl_compositor at version 4 and wl_shm and xdg_wm_base at version 1; other globals are
// ignored.
void onGlobal(void* data, wl_registry* r, uint32_t name, const char* interface, uint32_t) {
    auto* w = static_cast<Window*>(data);
    if (std::strcmp(interface, wl_compositor_interface.name) == 0)
        w->compositor = static_cast<wl_compositor*>(wl_registry_bind(r, name, &wl_compositor_interface, 4));
    else if (std::strcmp(interface, wl_shm_interface.name) == 0)
        w->shm = static_cast<wl_shm*>(wl_registry_bind(r, name, &wl_shm_interface, 1));
    else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0)
        w->wmBase = static_cast<xdg_wm_base*>(wl_registry_bind(r, name, &xdg_wm_base_interface, 1));
}

const wl_registry_listener kRegistry = {onGlobal, [](void*, wl_registry*, uint32_t) {}};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: kavio-test-window APP_ID TITLE\n");
        return 2;
    }
    wl_display* display = wl_display_connect(nullptr);
    if (!display) {
        std::fprintf(stderr, "kavio-test-window: no Wayland display\n");
        return 1;
    }
    Window w;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &kRegistry, &w);
    // One roundtrip delivers the initial globals, so the check below sees all that the compositor
    // offers.
    wl_display_roundtrip(display);
    if (!w.compositor || !w.shm || !w.wmBase) {
        std::fprintf(stderr, "kavio-test-window: the compositor lacks wl_compositor, wl_shm or xdg_wm_base\n");
        return 1;
    }
    xdg_wm_base_add_listener(w.wmBase, &kWmBase, nullptr);
    w.surface = wl_compositor_create_surface(w.compositor);
    w.xdgSurface = xdg_wm_base_get_xdg_surface(w.wmBase, w.surface);
    xdg_surface_add_listener(w.xdgSurface, &kXdgSurface, &w);
    w.toplevel = xdg_surface_get_toplevel(w.xdgSurface);
    xdg_toplevel_add_listener(w.toplevel, &kToplevel, &w);
    xdg_toplevel_set_app_id(w.toplevel, argv[1]);
    xdg_toplevel_set_title(w.toplevel, argv[2]);
    // A commit with no buffer asks for the first configure, whose handler then draws.
    wl_surface_commit(w.surface);

    std::string pending;
    bool input = true;
    while (!w.closed) {
        // Requests queued by the handlers are flushed before the unbounded poll, or the compositor
        // would never see them.
        wl_display_flush(display);
        pollfd fds[2] = {{wl_display_get_fd(display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        // A failed poll, such as one interrupted by a signal, is simply retried.
        if (poll(fds, input ? 2 : 1, -1) < 0) continue;
        if (fds[0].revents & POLLIN) {
            if (wl_display_dispatch(display) < 0) return 1;
        } else if (fds[0].revents & (POLLERR | POLLHUP)) {
            return 1;
        }
        // End of input reads 0 and breaks out, so the window closes with status 0; lines are
        // applied only once complete, a partial one waits in pending.
        if (input && (fds[1].revents & (POLLIN | POLLHUP))) {
            char buf[256];
            ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
            if (n <= 0) break;
            pending.append(buf, static_cast<size_t>(n));
            for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
                xdg_toplevel_set_title(w.toplevel, pending.substr(0, nl).c_str());
        }
    }
    wl_display_disconnect(display);
    return 0;
}
