/*
 * Measures idle time from a compositor's idle protocol on a private WaylandConnection. connect()
 * binds the seat and an idle manager during the first roundtrip, preferring ext-idle-notify-v1
 * over org_kde_kwin_idle. It then asks for one notification with the caller's timeout, confirms it
 * with a second roundtrip, and starts run() on its own thread to dispatch the idle and resumed
 * events. Those events update idle_ and idleSince_ under mutex_, which idleTime() reads from any
 * thread. broken_ is atomic, so it is checked without the lock. The destructor wakes the thread
 * through an eventfd and joins it before destroying the proxies and then the connection.
 */
#include "backends/wayland/WaylandIdle.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstring>

#include "kavio/capture/CaptureSourceError.h"
#include "backends/wayland/WaylandConnection.h"

namespace kavio::wayland {

namespace {

// The two idle protocols, described here as their XML does (neither
// Debian 12 package of wayland-protocols carries them as C code).
extern const wl_interface kKdeIdleTimeout;
extern const wl_interface kExtIdleNotification;

const wl_interface* kKdeIdleTypes[] = {&kKdeIdleTimeout, &wl_seat_interface, nullptr};
const wl_message kKdeIdleRequests[] = {{"get_idle_timeout", "nou", kKdeIdleTypes}};
const wl_interface kKdeIdle = {"org_kde_kwin_idle", 1, 1, kKdeIdleRequests, 0, nullptr};
const wl_interface* kNoTypes[] = {nullptr, nullptr, nullptr};
const wl_message kKdeTimeoutRequests[] = {{"release", "", kNoTypes}, {"simulate_user_activity", "", kNoTypes}};
// Both notification interfaces send two argument-less events, idle then resumed, in the same
// order, so one listener serves both.
const wl_message kIdleEvents[] = {{"idle", "", kNoTypes}, {"resumed", "", kNoTypes}};
const wl_interface kKdeIdleTimeout = {"org_kde_kwin_idle_timeout", 1, 2, kKdeTimeoutRequests, 2, kIdleEvents};

// Here the new object comes first, then the timeout, then the seat, so the seat's interface sits
// third.
const wl_interface* kExtTypes[] = {&kExtIdleNotification, nullptr, &wl_seat_interface};
const wl_message kExtNotifierRequests[] = {{"destroy", "", kNoTypes}, {"get_idle_notification", "nuo", kExtTypes}};
const wl_interface kExtIdleNotifier = {"ext_idle_notifier_v1", 1, 2, kExtNotifierRequests, 0, nullptr};
const wl_message kExtNotificationRequests[] = {{"destroy", "", kNoTypes}};
const wl_message kExtEvents[] = {{"idled", "", kNoTypes}, {"resumed", "", kNoTypes}};
const wl_interface kExtIdleNotification = {"ext_idle_notification_v1", 1, 1, kExtNotificationRequests, 2, kExtEvents};

// libwayland calls listener members by event index, so the order of these two members must match
// the events above.
struct IdleListener {
    void (*idle)(void*, wl_proxy*);
    void (*resumed)(void*, wl_proxy*);
};
const IdleListener kIdleListener = {
    [](void* d, wl_proxy*) { static_cast<WaylandIdle*>(d)->onIdle(); },
    [](void* d, wl_proxy*) { static_cast<WaylandIdle*>(d)->onResumed(); },
};

// Setting up must not hang on a compositor that stopped answering.
constexpr std::chrono::milliseconds kAnswerTimeout{2000};

}  // namespace

void WaylandIdle::onRegistryGlobal(void* registry, uint32_t name, const char* interface, uint32_t version) {
    auto* r = static_cast<wl_registry*>(registry);
    // Only the first seat is bound, and idle is asked for on that seat alone.
    if (!std::strcmp(interface, "wl_seat") && !seat_) {
        seat_ = wl_registry_bind(r, name, &wl_seat_interface, 1);
    } else if (!std::strcmp(interface, kExtIdleNotifier.name)) {
        // An ext-idle-notify-v1 global replaces a KDE manager that is already bound, whichever
        // global came first. A second ext global is ignored, because the protocol is then no
        // longer the KDE one.
        if (manager_ && protocol_ == kKdeIdle.name) wl_proxy_destroy(static_cast<wl_proxy*>(manager_));
        if (!manager_ || protocol_ == kKdeIdle.name) {
            manager_ = wl_registry_bind(r, name, &kExtIdleNotifier, 1);
            protocol_ = "ext-idle-notify-v1";
        }
    } else if (!std::strcmp(interface, kKdeIdle.name) && !manager_) {
        manager_ = wl_registry_bind(r, name, &kKdeIdle, 1);
        protocol_ = kKdeIdle.name;
    }
}

void WaylandIdle::onIdle() {
    std::lock_guard lk(mutex_);
    // Only the first idle event after input sets idleSince_, so a repeated idle does not restart
    // the count.
    if (!idle_) idleSince_ = std::chrono::steady_clock::now();
    idle_ = true;
}

void WaylandIdle::onResumed() {
    std::lock_guard lk(mutex_);
    idle_ = false;
}

std::unique_ptr<WaylandIdle> WaylandIdle::connect(std::chrono::milliseconds timeout, std::string* why) {
    auto say = [&](const std::string& s) {
        if (why) *why = s;
        return nullptr;
    };
    std::unique_ptr<WaylandIdle> w(new WaylandIdle());
    w->timeout_ = timeout;
    try {
        w->connection_ = std::make_unique<WaylandConnection>(
            [p = w.get()](wl_registry* r, uint32_t name, const char* interface, uint32_t version) {
                p->onRegistryGlobal(r, name, interface, version);
            },
            nullptr);
    } catch (const CaptureSourceError&) {
        return say("no Wayland compositor (WAYLAND_DISPLAY)");
    }
    // The globals arrive in this first roundtrip, so seat_ and manager_ are known only after it.
    if (!w->connection_->roundtrip(kAnswerTimeout)) return say(w->connection_->failure());
    if (!w->seat_ || !w->manager_)
        return say(w->seat_ ? "the compositor offers neither ext-idle-notify-v1 nor org_kde_kwin_idle"
                            : "the compositor has no seat");
    const auto ms = static_cast<uint32_t>(timeout.count());
    wl_proxy* n = nullptr;
    // The KDE manager's opcode 0 takes the seat, then the timeout. The ext notifier's opcode 1 (0
    // is destroy) takes the timeout, then the seat.
    if (w->protocol_ == kKdeIdle.name)
        n = wl_proxy_marshal_constructor(static_cast<wl_proxy*>(w->manager_), 0, &kKdeIdleTimeout, nullptr,
                                         static_cast<wl_proxy*>(w->seat_), ms);
    else
        n = wl_proxy_marshal_constructor(static_cast<wl_proxy*>(w->manager_), 1, &kExtIdleNotification, nullptr, ms,
                                         static_cast<wl_proxy*>(w->seat_));
    if (!n) return say("cannot ask the compositor for idle notifications");
    w->notification_ = n;
    wl_proxy_add_listener(n, reinterpret_cast<void (**)(void)>(const_cast<IdleListener*>(&kIdleListener)), w.get());
    // A second roundtrip shows any protocol error the request raised before the reading thread
    // starts.
    if (!w->connection_->roundtrip(kAnswerTimeout)) return say(w->connection_->failure());
    w->wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // From here on only the thread reads the connection. connect() used it before this point, and
    // the destructor uses it only after the join.
    w->thread_ = std::thread([p = w.get()] { p->run(); });
    return w;
}

WaylandIdle::~WaylandIdle() {
    if (thread_.joinable()) {
        uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
        thread_.join();
    }
    if (wakeFd_ >= 0) ::close(wakeFd_);
    if (notification_) wl_proxy_destroy(static_cast<wl_proxy*>(notification_));
    if (manager_) wl_proxy_destroy(static_cast<wl_proxy*>(manager_));
    if (seat_) wl_proxy_destroy(static_cast<wl_proxy*>(seat_));
    connection_.reset();  // after every proxy made on it
}

void WaylandIdle::run() {
    wl_display* display = connection_->display();
    for (;;) {
        while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
        wl_display_flush(display);
        pollfd fds[2] = {{wl_display_get_fd(display), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        int r = ::poll(fds, 2, -1);
        if (r < 0) {
            wl_display_cancel_read(display);
            continue;
        }
        // The wake descriptor is checked before the display, so shutdown wins even when Wayland
        // events are ready too.
        if (fds[1].revents) {
            wl_display_cancel_read(display);
            return;
        }
        // A read or dispatch error, or a hangup, stops the thread for good. From then on
        // idleTime() is absent.
        if (wl_display_read_events(display) < 0 || wl_display_dispatch_pending(display) < 0 ||
            (fds[0].revents & (POLLHUP | POLLERR))) {
            broken_ = true;
            return;
        }
    }
}

std::optional<std::chrono::milliseconds> WaylandIdle::idleTime() const {
    if (broken_) return std::nullopt;
    std::lock_guard lk(mutex_);
    if (!idle_) return std::chrono::milliseconds(0);
    // The compositor reports idle only timeout_ after the last input. For example, with a 1000 ms
    // timeout and 500 ms since the idle event, the result is 1500 ms.
    return timeout_ + std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - idleSince_);
}

}  // namespace kavio::wayland
