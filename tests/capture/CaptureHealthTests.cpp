// The recorder's warnings from its statistics over time: what holds after a
// run of status ticks, and what a pause or a stored frame clears.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "kavio/recorder/CaptureHealth.h"
#include "kavio/recorder/StorageFailures.h"

namespace kavio {
namespace {

struct Tick {
    int atSeconds;
    bool paused = false;
    int64_t frames = 0;
    int64_t duplicates = 0;
    int64_t excluded = 0;
    int64_t unverified = 0;
    int64_t failuresInARow = 0;
    int64_t storageFailuresInARow = 0;
    uint64_t freeBytes = 10'000'000'000;
};

struct HealthCase {
    const char* name;
    std::vector<Tick> ticks;
    std::vector<std::string> kinds;  // after the last tick
};

// Ticks every 30 s from `from` to `to` with the same counts.
std::vector<Tick> steady(int from, int to, Tick t) {
    std::vector<Tick> out;
    for (int s = from; s <= to; s += 30) {
        t.atSeconds = s;
        out.push_back(t);
    }
    return out;
}

std::vector<Tick> operator+(std::vector<Tick> a, const std::vector<Tick>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<HealthCase> cases() {
    std::vector<Tick> growingDuplicates;
    for (int s = 0; s <= 660; s += 30) growingDuplicates.push_back({.atSeconds = s, .frames = 5, .duplicates = s});
    std::vector<Tick> growingFrames;
    for (int s = 0; s <= 1200; s += 30) growingFrames.push_back({.atSeconds = s, .frames = s / 30});
    std::vector<Tick> allExcluded;
    for (int s = 0; s <= 330; s += 30) allExcluded.push_back({.atSeconds = s, .frames = 5, .excluded = s / 2});
    std::vector<Tick> someExcluded;
    for (int s = 0; s <= 330; s += 30)
        someExcluded.push_back({.atSeconds = s, .frames = 5, .duplicates = s, .excluded = s / 2});
    std::vector<Tick> allUnverified;
    for (int s = 0; s <= 330; s += 30) allUnverified.push_back({.atSeconds = s, .frames = 5, .unverified = s / 2});
    return {
        {"HealthyRecorder", growingFrames, {}},
        {"PausedForLong", steady(0, 1800, {.paused = true, .frames = 3}), {}},
        {"NoFrameForElevenMinutes", growingDuplicates, {"noFrames"}},
        {"NoFrameForNineMinutes", steady(0, 540, {.frames = 2}), {}},
        {"ResumedAfterALongPause", steady(0, 1800, {.paused = true}) + steady(1830, 2100, {}), {}},
        {"EveryCycleExcludedForFiveMinutes", allExcluded, {"allExcluded"}},
        {"SomeCyclesExcluded", someExcluded, {}},
        {"EveryCycleAnUnverifiedBrowserWindowForFiveMinutes", allUnverified, {"allExcluded"}},
        {"RecognitionFailsThreeTimesInARow", {{.atSeconds = 0, .frames = 3, .failuresInARow = 3}}, {"recognitionFailing"}},
        {"RecognitionFailedTwice", {{.atSeconds = 0, .frames = 3, .failuresInARow = 2}}, {}},
        {"PicturesCannotBeStored", {{.atSeconds = 0, .frames = 3, .storageFailuresInARow = 1}}, {"storageFailing"}},
        {"StoredAgainAfterFailures",
         {{.atSeconds = 0, .frames = 3, .storageFailuresInARow = 4}, {.atSeconds = 30, .frames = 4}},
         {}},
        {"DiskBelowTwiceTheFloor", {{.atSeconds = 0, .freeBytes = 150'000'000}}, {"lowDiskSpace"}},
        {"DiskAboveTwiceTheFloor", {{.atSeconds = 0, .freeBytes = 250'000'000}}, {}},
    };
}

class CaptureHealthCases : public ::testing::TestWithParam<HealthCase> {};

TEST_P(CaptureHealthCases, WarnsOfWhatHoldsNow) {
    CaptureHealth health;
    const auto start = CaptureHealth::Clock::now();
    std::vector<CaptureHealth::Warning> warnings;
    for (const auto& t : GetParam().ticks) {
        ScreenCaptureEngine::Statistics s;
        s.isCapturing = true;
        s.isPaused = t.paused;
        s.captureCount = t.frames;
        s.duplicatesSkipped = t.duplicates;
        s.excludedCycles = t.excluded;
        s.unverifiedCycles = t.unverified;
        s.recognitionFailuresInARow = t.failuresInARow;
        s.storageFailuresInARow = t.storageFailuresInARow;
        if (t.storageFailuresInARow) s.lastStorageError = "database: disk I/O error";
        warnings = health.update(s, start + std::chrono::seconds(t.atSeconds), t.freeBytes);
    }
    std::vector<std::string> kinds;
    for (const auto& w : warnings) {
        kinds.push_back(w.kind);
        EXPECT_FALSE(w.text.empty());
    }
    EXPECT_EQ(kinds, GetParam().kinds);
}

INSTANTIATE_TEST_SUITE_P(Table, CaptureHealthCases, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Lost pictures: when capture gives up. "s" a failure at that second, "k" a
// picture kept; the stop message, if any, after the last step.
TEST(StorageFailures, CaptureStopsOnlyOnceNothingCouldBeKeptForTheLimit) {
    struct Case {
        const char* steps;  // "s0 s15 s31"
        bool stops;
    };
    const Case cases[] = {
        {"s0 s15 s31", true},       // three in a row over 30 s
        {"s0 s40", false},          // two failures a long way apart
        {"s0 s1 s2 s3 s4", false},  // many, but not for long yet
        {"s0 s15 k20 s31 s45", false},  // a picture kept in between starts the run again
        {"s0 s15 k20 s31 s45 s62", true},
    };
    for (const auto& c : cases) {
        StorageFailures failures(std::chrono::seconds(30));
        const auto start = StorageFailures::Clock::now();
        std::optional<std::string> stop;
        int64_t lost = 0;
        std::istringstream in(c.steps);
        for (std::string step; in >> step;) {
            const auto at = start + std::chrono::seconds(std::stoi(step.substr(1)));
            if (step[0] == 'k') {
                failures.stored();
            } else {
                ++lost;
                stop = failures.failed("database: disk I/O error", at);
            }
        }
        EXPECT_EQ(stop.has_value(), c.stops) << c.steps;
        if (stop) {
            EXPECT_TRUE(stop->starts_with("No picture could be stored for ")) << *stop;
        }
        EXPECT_EQ(failures.total(), lost) << c.steps;
        EXPECT_EQ(failures.lastError(), "database: disk I/O error");
    }
}

}  // namespace
}  // namespace kavio
