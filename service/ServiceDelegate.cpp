/*
 * Puts the capture controller on the bus behind a check of each caller's uid. Every handler first
 * calls admit, which finds the sender's uid in clients_ or asks the bus once, and answers
 * AccessDenied to any uid but the service's own. An admitted call hands its Result to the
 * controller's reply callback, which answers later from another thread through send. A
 * NameOwnerChanged match drops the entry of a client that left.
 */
#include "ServiceDelegate.h"

#include <unistd.h>

#include "CaptureService.h"
#include "CaptureStatusVariant.h"
#include "kavio/common/Log.h"
#include "kavio/protocols/CaptureServiceProtocol.h"

namespace kavio {
namespace {

void say(const std::string& text) { Logger("com.kavio.CaptureService", "ServiceDelegate").info(text); }

constexpr Logger kLog("com.kavio.CaptureService", "ServiceDelegate");

// A reply that may be answered from any thread, once.
template <class... R>
auto shared(sdbus::Result<R...>&& result) {
    // The Result is moved onto the heap so the reply callback can hold it by shared_ptr and answer
    // it after the handler has returned.
    return std::make_shared<sdbus::Result<R...>>(std::move(result));
}

// A reply that cannot be sent (the client left) is nobody's loss.
template <class F>
void send(F&& f) {
    // An sdbus::Error from sending is logged at debug level and dropped, so a failed reply never
    // escapes into the controller's thread.
    try {
        f();
    } catch (const sdbus::Error& e) {
        kLog.debug("Reply not sent: %s", e.what());
    }
}

}  // namespace

ServiceDelegate::ServiceDelegate(sdbus::IConnection& connection, CaptureService& service)
    : AdaptorInterfaces(connection, CaptureServiceProtocol::objectPath), service_(service), uid_(::geteuid()) {
    // A client that leaves the bus: its entry goes, capture stays.
    connection.addMatch(
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged'",
        [this](sdbus::Message& message) {
            std::string name, oldOwner, newOwner;
            try {
                message >> name >> oldOwner >> newOwner;
            } catch (const sdbus::Error&) {
                // A signal whose body does not read as three strings is ignored.
                return;
            }
            // An empty new owner means the name was released, and a leading ':' marks a unique
            // connection name, so changes of well-known names are skipped.
            if (newOwner.empty() && !name.empty() && name[0] == ':') clientLeft(name);
        },
        sdbus::floating_slot);
    registerAdaptor();
}

ServiceDelegate::~ServiceDelegate() { unregisterAdaptor(); }

template <class... R>
bool ServiceDelegate::admit(sdbus::Result<R...>& result) {
    // With no message being processed, the sender stays empty and no uid is found, so the call is
    // refused below.
    const sdbus::Message* call = getObject().getCurrentlyProcessedMessage();
    std::string sender = call ? call->getSender() : std::string();
    auto known = clients_.find(sender);
    std::optional<uid_t> uid;
    if (known != clients_.end()) {
        uid = known->second;
    } else {
        try {
            // If the bus gives no credentials, uid stays empty and the call is refused; nothing is
            // cached, so the next call from this sender asks again.
            uid = call ? std::optional<uid_t>(call->getCredsUid()) : std::nullopt;
        } catch (const sdbus::Error& e) {
            kLog.error("No credentials for %s: %s", sender.c_str(), e.what());
        }
        // Clients of another uid are cached too, so a refused client is asked for its uid only
        // once; the request is logged once per client, and the acceptance only for our uid.
        if (uid && !sender.empty()) {
            say("Received connection request");
            clients_[sender] = *uid;
            if (*uid == uid_) say("Accepted new connection");
        }
    }
    if (uid && *uid == uid_) return true;
    kLog.info("Refused a call from %s (uid %ld)", sender.c_str(), uid ? static_cast<long>(*uid) : -1L);
    send([&] {
        result.returnError(sdbus::Error(CaptureServiceProtocol::accessDeniedError,
                                        "Only the user who runs the capture service may use it"));
    });
    return false;
}

void ServiceDelegate::clientLeft(const std::string& uniqueName) {
    auto it = clients_.find(uniqueName);
    if (it == clients_.end()) return;
    // Only a client of our uid was accepted, so only its departure is logged.
    const bool accepted = it->second == uid_;
    clients_.erase(it);
    if (accepted) say("Connection invalidated");
}

void ServiceDelegate::StartCapture(sdbus::Result<bool, std::string, int64_t, std::string>&& result) {
    if (!admit(result)) return;
    auto reply = shared(std::move(result));
    service_.startCapture([reply](bool success, const std::optional<CaptureService::ErrorInfo>& error) {
        send([&] {
            // Without an error, the fixed four-value reply is filled with an empty domain, code 0
            // and an empty message.
            if (error) reply->returnResults(success, error->domain, error->code, error->message);
            else reply->returnResults(success, std::string(), int64_t{0}, std::string());
        });
    });
}

void ServiceDelegate::StopCapture(sdbus::Result<bool>&& result) {
    if (!admit(result)) return;
    auto reply = shared(std::move(result));
    service_.stopCapture([reply](bool success) { send([&] { reply->returnResults(success); }); });
}

void ServiceDelegate::PauseCapture(sdbus::Result<bool>&& result) {
    if (!admit(result)) return;
    auto reply = shared(std::move(result));
    service_.pauseCapture([reply](bool success) { send([&] { reply->returnResults(success); }); });
}

void ServiceDelegate::ResumeCapture(sdbus::Result<bool>&& result) {
    if (!admit(result)) return;
    auto reply = shared(std::move(result));
    service_.resumeCapture([reply](bool success) { send([&] { reply->returnResults(success); }); });
}

void ServiceDelegate::GetStatus(sdbus::Result<std::map<std::string, sdbus::Variant>>&& result) {
    if (!admit(result)) return;
    auto reply = shared(std::move(result));
    service_.getStatus(
        [reply](const CaptureStatus& status) { send([&] { reply->returnResults(bus::encodeCaptureStatus(status)); }); });
}

void ServiceDelegate::SetCaptureInterval(sdbus::Result<bool>&& result, double interval) {
    if (!admit(result)) return;
    auto reply = shared(std::move(result));
    // The interval is passed on as received; whether it is accepted is for the controller to
    // report through success.
    service_.setCaptureInterval(interval, [reply](bool success) { send([&] { reply->returnResults(success); }); });
}

}  // namespace kavio
