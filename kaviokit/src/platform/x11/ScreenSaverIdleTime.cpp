// Idle time from the XScreenSaver extension (xcb-screensaver).
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "kavio/pacing/UserActivityMonitor.h"
#include "kavio/common/Log.h"

namespace kavio {
namespace {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

struct ConnectionDeleter {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

class X11IdleTimeSource : public UserActivityMonitor::IdleTimeSource {
public:
    explicit X11IdleTimeSource(std::optional<std::string> display) : display_(std::move(display)) {}

    std::optional<std::chrono::milliseconds> idleTime() override {
        std::lock_guard lk(mutex_);
        if (!connect()) return std::nullopt;
        auto cookie = xcb_screensaver_query_info(connection_.get(), root_);
        xcb_generic_error_t* error = nullptr;
        Reply<xcb_screensaver_query_info_reply_t> reply(
            xcb_screensaver_query_info_reply(connection_.get(), cookie, &error));
        Reply<xcb_generic_error_t> errorOwner(error);
        if (!reply) {
            // A broken connection is made again on the next question.
            if (xcb_connection_has_error(connection_.get())) {
                connection_.reset();
                reportOnce("the X server closed the connection");
            }
            return std::nullopt;
        }
        return std::chrono::milliseconds(reply->ms_since_user_input);
    }

private:
    bool connect() {
        if (connection_) return true;
        const char* name = display_ ? display_->c_str() : std::getenv("DISPLAY");
        if (!name || !*name) {
            reportOnce("DISPLAY is not set");
            return false;
        }
        int screenNumber = 0;
        std::unique_ptr<xcb_connection_t, ConnectionDeleter> c(xcb_connect(name, &screenNumber));
        if (xcb_connection_has_error(c.get())) {
            reportOnce(std::string("cannot open display ") + name);
            return false;
        }
        const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c.get(), &xcb_screensaver_id);
        if (!ext || !ext->present) {
            reportOnce(std::string("display ") + name + " has no MIT-SCREEN-SAVER extension");
            return false;
        }
        auto it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
        for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
        if (!it.rem) {
            reportOnce(std::string("display ") + name + " has no screen " + std::to_string(screenNumber));
            return false;
        }
        root_ = it.data->root;
        connection_ = std::move(c);
        return true;
    }

    void reportOnce(const std::string& why) {
        if (reported_) return;
        reported_ = true;
        printLine("[UserActivityMonitor] Idle time unknown (" + why + "); the user counts as active");
    }

    std::mutex mutex_;
    std::optional<std::string> display_;
    std::unique_ptr<xcb_connection_t, ConnectionDeleter> connection_;
    xcb_window_t root_ = 0;
    bool reported_ = false;
};

}  // namespace

std::shared_ptr<UserActivityMonitor::IdleTimeSource> makeX11IdleTimeSource(std::optional<std::string> display) {
    return std::make_shared<X11IdleTimeSource>(std::move(display));
}

}  // namespace kavio
