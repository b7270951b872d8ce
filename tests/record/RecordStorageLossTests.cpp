// kavio record when its history's disk fails under it: the kernel takes the
// file system read-only, so neither segments nor rows can be written. The
// recorder says so at once, stops cleanly once nothing could be kept for a
// while, and everything stored before the failure is still there.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <set>

#include "RecordFixtures.h"
#include "TestMachine.h"

namespace kavio::test {
namespace {

using namespace std::chrono_literals;

bool isStorageWarning(const nlohmann::json& e) { return e.value("kind", "") == "storageFailing"; }

TEST(RecordStorageLost, ADiskGoneReadOnlyIsToldAtOnceStopsTheRecorderAndKeepsWhatWasStored) {
    KAVIO_REQUIRE_X();
    FailingDisk disk("400M");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount an ext4 loop disk here (needs root and loop devices): " << disk.error();
    fs::create_directories(disk.path() / "home");
    PrivateHistory history(disk.path() / "home");

    ActiveUser user;
    std::vector<Image> pictures;
    for (const char* colour : {"#F4F4F4", "#FFD27F", "#9FD3FF", "#C8F2B0"})
        pictures.push_back(renderText(900, 500, {"Disk going away"}, colour));
    CyclingWindow window({.title = "Changing", .x = 100, .y = 100}, std::move(pictures), 300ms);

    Recorder recorder(history, {"--interval", "1", "--json"});
    // Read beside the writer, which may hold its lock a moment.
    std::vector<RowFacts> stored;
    auto storedSoFar = [&] {
        try {
            stored = history.rows();
        } catch (const std::exception&) {
        }
        return stored.size() >= 3;
    };
    ASSERT_TRUE(waitUntil(storedSoFar, 30s)) << recorder.err();
    const int64_t failedAt = nowMs();
    ASSERT_TRUE(disk.goReadOnly()) << disk.error();

    // Told with the first lost picture, with the reason, in the event stream and the status.
    auto warning = recorder.waitForEvent("warning", 20s, isStorageWarning);
    ASSERT_TRUE(warning) << recorder.out() << recorder.err();
    const auto message = warning->at("message").get<std::string>();
    EXPECT_NE(message.find("could not be stored"), std::string::npos) << message;
    // With what failed and why.
    EXPECT_TRUE(message.find("(video: ") != std::string::npos || message.find("(database: ") != std::string::npos)
        << message;
    auto status = recorder.waitForEvent("status", 20s, [](const nlohmann::json& e) {
        return e.contains("warnings") && e["warnings"].dump().find("could not be stored") != std::string::npos;
    });
    ASSERT_TRUE(status) << recorder.out();
    EXPECT_GT(status->at("storageFailures").get<int64_t>(), 0);

    // It does not go on looking busy: a clean stop, one line on stderr, exit 1.
    const int exitStatus = recorder.wait(90s);
    ASSERT_NE(exitStatus, -1) << "the recorder still runs on a read-only disk:\n" << recorder.out();
    EXPECT_EQ(exitStatus, 1);
    auto err = recorder.err();
    auto lastLine = err.substr(err.rfind('\n', err.size() - 2) + 1);
    EXPECT_TRUE(lastLine.starts_with("kavio: No picture could be stored for ")) << err;
    auto errors = recorder.events("error");
    ASSERT_EQ(errors.size(), 1u) << recorder.out();
    const auto warnings = recorder.events("warning");
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(), isStorageWarning), 1) << "told once while it holds";

    // The disk back (a reboot, a repaired file system): every row stored
    // before the failure is there, and so are their pictures, but for the
    // last moments the encoder still held when the disk failed (as with a
    // recorder killed with SIGKILL).
    ASSERT_TRUE(disk.remount()) << disk.error();
    auto repair = history.kavio("storage repair --json");
    ASSERT_EQ(repair.status, 0) << repair.out << repair.err;
    auto check = history.kavio("db check");
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    std::set<std::string> after;
    for (const auto& r : history.rows()) after.insert(r.id);
    for (const auto& r : stored) {
        EXPECT_TRUE(after.count(r.id)) << "row " << r.id << " was lost";
        if (r.captureMs > failedAt - 2000) continue;
        std::string why;
        EXPECT_TRUE(history.framePicture(r.id, &why)) << r.id << ": " << why;
    }
}

}  // namespace
}  // namespace kavio::test
