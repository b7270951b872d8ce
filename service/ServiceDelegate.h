#pragma once
// The capture service's object on the session bus
// (/com/kavio/CaptureService, interface com.kavio.CaptureService1, made by
// sdbus-c++-xml2cpp from kaviokit/dbus/com.kavio.CaptureService1.xml). Every
// client is served by the one controller, so all see one capture state.
//
// Only the user who runs the service may call it: a caller of another uid
// gets org.freedesktop.DBus.Error.AccessDenied. The uid of each client is
// asked from the bus once (unique names are never reused) and forgotten
// when the client leaves the bus, which is said as "Connection invalidated";
// capture goes on.
//
// Method handlers run on the connection's event loop thread and only hand
// the work to the controller; replies are sent from the controller's
// threads when the work is done.

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>

#include <sdbus-c++/sdbus-c++.h>

#include "CaptureService1Adaptor.h"

namespace kavio {

class CaptureService;

class ServiceDelegate : public sdbus::AdaptorInterfaces<com::kavio::CaptureService1_adaptor> {
public:
    // Exports the object on `connection`; the connection's name is the
    // caller's to request.
    ServiceDelegate(sdbus::IConnection& connection, CaptureService& service);
    ~ServiceDelegate();

private:
    void StartCapture(sdbus::Result<bool, std::string, int64_t, std::string>&& result) override;
    void StopCapture(sdbus::Result<bool>&& result) override;
    void PauseCapture(sdbus::Result<bool>&& result) override;
    void ResumeCapture(sdbus::Result<bool>&& result) override;
    void GetStatus(sdbus::Result<std::map<std::string, sdbus::Variant>>&& result) override;
    void SetCaptureInterval(sdbus::Result<bool>&& result, double interval) override;

    // True when the current call's sender runs as our user; otherwise the
    // call is answered with AccessDenied here.
    template <class... R>
    bool admit(sdbus::Result<R...>& result);
    void clientLeft(const std::string& uniqueName);

    CaptureService& service_;
    const uid_t uid_;
    // Event loop thread only: each client's uid by its unique name.
    std::map<std::string, uid_t> clients_;
};

}  // namespace kavio
