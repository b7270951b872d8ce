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

// A recorder started on a history it cannot write is refused at once with
// one line that names the file, which is what the user has to mend: first
// a database file nobody may change (immutable, which holds for root too),
// then a whole disk gone read-only.
TEST(RecordStorageLost, ARecorderStartedOnAnUnwritableHistoryIsRefusedNamingTheFile) {
    KAVIO_REQUIRE_X();
    FailingDisk disk("64M");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount an ext4 loop disk here (needs root and loop devices): " << disk.error();
    fs::create_directories(disk.path() / "home");
    PrivateHistory history(disk.path() / "home");
    ASSERT_EQ(history.kavio("db init").status, 0);
    const auto size = fs::file_size(history.database());

    auto refused = [&](const fs::path& named) {
        auto r = history.kavio("record --for 5s");
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(r.err.starts_with("kavio: ")) << r.err;
        EXPECT_NE(r.err.find(named.string()), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(fs::file_size(history.database()), size);
    };
    const std::string database = shellQuoted(history.database().string());
    ASSERT_EQ(runCommand("chattr +i " + database).status, 0);
    refused(history.database());
    ASSERT_EQ(runCommand("chattr -i " + database).status, 0);

    ASSERT_TRUE(disk.goReadOnly()) << disk.error();
    refused(history.home());
}

// A folder below Captures that is a symbolic link (made by hand, say, to put
// a day on another disk) is not written through: cleanup, retention and
// repair never follow links, so what went there would be counted nowhere
// and never removed. The recorder is refused at once, naming the folder.
TEST(RecordStorageLost, AFolderLinkedBelowCapturesIsNotWrittenThrough) {
    KAVIO_REQUIRE_X();
    TempDir home;
    PrivateHistory history(home.path());
    const fs::path outside = home / "elsewhere";
    fs::create_directories(outside);
    const fs::path year = history.captures() / fs::path(localDayPath(now())).begin()->string();
    fs::create_directories(year.parent_path());
    fs::create_directory_symlink(outside, year);

    ActiveUser user;
    auto r = history.kavio("record --for 5s");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(r.err.starts_with("kavio: ")) << r.err;
    EXPECT_NE(r.err.find(year.filename().string() + " is a symbolic link"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(outside)) << "a segment was written through the link";
    EXPECT_TRUE(fs::is_symlink(year));
}

}  // namespace
}  // namespace kavio::test
