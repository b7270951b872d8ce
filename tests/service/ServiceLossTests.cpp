// The capture service when what it relies on goes away under it: its session
// bus, its X server, its disk. Each time it says so (a status warning while
// it can still be asked, a line of its own output), stops capture cleanly
// instead of aborting or looking busy, and every still stored before is kept.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "ServiceFixtures.h"
#include "TestMachine.h"
#include "X11TestDesktop.h"

namespace kavio::test {
namespace {

using namespace std::chrono_literals;

std::set<std::string> stillIds(const ServiceBus& bus) {
    std::set<std::string> ids;
    for (const auto& s : stillsOf(bus)) ids.insert(s.at("id").get<std::string>());
    return ids;
}

// Nothing in the service's output says it died rather than ended.
void expectNoAbort(const std::string& output) {
    for (const char* sign : {"terminate called", "Aborted", "Segmentation fault", "core dumped"})
        EXPECT_EQ(output.find(sign), std::string::npos) << sign << " in:\n" << output;
}

// A window whose colour changes every half second, so every cycle has a new still to store.
class ChangingWindow {
public:
    ChangingWindow() {
        window_ = client_.open({.title = "Changing", .x = 60, .y = 60, .width = 320, .height = 240, .color = 0x204080});
        client_.sync();
        thread_ = std::thread([this] {
            for (uint32_t n = 1; !stop_; ++n) {
                client_.setColor(window_, 0x204080 + (n * 0x0a1f03 & 0xffffff));
                client_.sync();
                std::this_thread::sleep_for(500ms);
            }
        });
    }
    ~ChangingWindow() {
        stop_ = true;
        thread_.join();
    }

private:
    XTestClient client_;
    xcb_window_t window_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(ServiceLoss, ItsBusKilledStopsCaptureEndsTheServiceAndKeepsItsStills) {
    KAVIO_REQUIRE_X();
    TempDir home;
    ServiceBus bus(home.path());
    ChangingWindow window;
    {
        ServiceClient client(bus);
        ASSERT_TRUE(client.setCaptureInterval(1));
        ASSERT_TRUE(std::get<0>(client.startCapture()));
        ASSERT_TRUE(eventually([&] { return stillsOf(bus).size() >= 2; }));
        // Healthy: no warnings entry at all.
        auto entries = statusEntries(bus.busctl("GetStatus").out);
        EXPECT_FALSE(entries.count("warnings")) << bus.busctl("GetStatus").out;
    }
    const auto pid = bus.servicePid();
    ASSERT_TRUE(pid);
    bus.killBus();

    ASSERT_TRUE(eventually([&] { return processGone(*pid); }, 30s))
        << "the service goes on without its bus:\n" << bus.serviceOutput();
    const auto output = bus.serviceOutput();
    expectNoAbort(output);
    EXPECT_NE(output.find("lost the session bus"), std::string::npos) << output;
    // Capture stopped the way a stop does: what was in flight is stored.
    EXPECT_NE(output.find("[CaptureService] Capture stopped"), std::string::npos) << output;

    // Every still it reported is in the history, file and record.
    const auto stills = stillsOf(bus);
    EXPECT_GE(stills.size(), 2u);
    for (const auto& s : stills)
        EXPECT_TRUE(fs::exists(home.path() / "Captures" / s.at("filePath").get<std::string>())) << s.dump();
    auto check = bus.kavio("db check");
    EXPECT_EQ(check.status, 0) << check.out << check.err;
}

TEST(ServiceLoss, ItsXServerKilledStopsCaptureWithTheReasonInItsStatus) {
    PrivateXServer x;
    if (!x.started()) GTEST_SKIP() << "Xvfb cannot start here";
    TempDir home;
    ServiceBus bus(home.path(), {{"DISPLAY", x.display()}});
    ServiceClient client(bus);
    ASSERT_TRUE(client.setCaptureInterval(1));
    auto [started, domain, code, message] = client.startCapture();
    ASSERT_TRUE(started) << message;
    ASSERT_TRUE(bus.waitForOutput("Found 0 capturable windows")) << bus.serviceOutput();

    x.kill();
    CaptureStatus status;
    ASSERT_TRUE(eventually([&] {
        status = client.status();
        return !status.isCapturing;
    })) << "still capturing without an X server:\n" << bus.serviceOutput();
    ASSERT_TRUE(status.warnings.count("captureStopped")) << bus.serviceOutput();
    EXPECT_TRUE(status.warnings.at("captureStopped").starts_with("The X display went away"))
        << status.warnings.at("captureStopped");
    // As `kavio service status` tells it.
    auto told = bus.kavio("service status");
    EXPECT_EQ(told.status, 0) << told.err;
    EXPECT_NE(told.out.find("warning: The X display went away"), std::string::npos) << told.out;

    // It goes on answering; a new start says why it cannot capture.
    auto [again, againDomain, againCode, againMessage] = client.startCapture();
    EXPECT_FALSE(again);
    EXPECT_FALSE(againMessage.empty());
    EXPECT_TRUE(bus.stopService());
    expectNoAbort(bus.serviceOutput());
}

TEST(ServiceLoss, ItsDiskGoneReadOnlyIsWarnedOfThenCaptureStopsAndTheStillsBeforeAreKept) {
    KAVIO_REQUIRE_X();
    FailingDisk disk("400M");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount an ext4 loop disk here (needs root and loop devices): " << disk.error();
    const fs::path home = disk.path() / "home";
    fs::create_directories(home);
    fs::permissions(home, fs::perms::owner_all, fs::perm_options::replace);
    ServiceBus bus(home);
    ChangingWindow window;
    ServiceClient client(bus);
    ASSERT_TRUE(client.setCaptureInterval(1));
    ASSERT_TRUE(std::get<0>(client.startCapture()));
    std::set<std::string> before;
    ASSERT_TRUE(eventually([&] {
        before = stillIds(bus);
        return before.size() >= 3;
    }));
    ASSERT_TRUE(disk.goReadOnly()) << disk.error();

    // Told at once, with what failed.
    CaptureStatus status;
    ASSERT_TRUE(eventually([&] {
        status = client.status();
        return status.warnings.count("storageFailing") || status.warnings.count("captureStopped");
    })) << bus.serviceOutput();
    if (status.warnings.count("storageFailing")) {
        EXPECT_NE(status.warnings.at("storageFailing").find("could not be stored"), std::string::npos)
            << status.warnings.at("storageFailing");
    }

    // And capture does not go on looking busy.
    ASSERT_TRUE(eventually([&] {
        status = client.status();
        return !status.isCapturing;
    }, 90s)) << bus.serviceOutput();
    ASSERT_TRUE(status.warnings.count("captureStopped")) << bus.serviceOutput();
    EXPECT_TRUE(status.warnings.at("captureStopped").starts_with("No picture could be stored for "))
        << status.warnings.at("captureStopped");
    EXPECT_TRUE(bus.stopService());
    expectNoAbort(bus.serviceOutput());

    // The disk back: every still stored before the failure is there.
    ASSERT_TRUE(disk.remount()) << disk.error();
    auto repair = bus.kavio("storage repair --json");
    ASSERT_EQ(repair.status, 0) << repair.out << repair.err;
    const auto after = stillIds(bus);
    for (const auto& id : before) EXPECT_TRUE(after.count(id)) << "still " << id << " was lost";
    for (const auto& s : stillsOf(bus))
        EXPECT_TRUE(fs::exists(home / "Captures" / s.at("filePath").get<std::string>())) << s.dump();
}

}  // namespace
}  // namespace kavio::test
