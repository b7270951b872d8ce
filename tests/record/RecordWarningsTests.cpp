// kavio record says at once what would make its history worthless while it
// runs: here, text recognition that fails for every picture.
#include <gtest/gtest.h>

#include <signal.h>

#include "RecordFixtures.h"

namespace kavio::test {
namespace {

using namespace std::chrono_literals;

TEST(RecordWarnings, RecognitionThatKeepsFailingIsToldInTheEventStreamAndTheStatus) {
    KAVIO_REQUIRE_X();
    ActiveUser user;
    std::vector<Image> pictures;
    for (const char* colour : {"#F4F4F4", "#FFD27F", "#9FD3FF", "#C8F2B0"})
        pictures.push_back(renderText(900, 500, {"No language data"}, colour));
    CyclingWindow window({.title = "Changing", .x = 100, .y = 100}, std::move(pictures), 300ms);

    PrivateHistory history;
    TempDir empty;  // TESSDATA_PREFIX at a folder without eng.traineddata
    Recorder recorder(history, {"--interval", "1", "--json"}, {{"TESSDATA_PREFIX", empty.path().string()}});
    auto warning = recorder.waitForEvent("warning", 60s, [](const nlohmann::json& e) {
        return e.value("kind", "") == "recognitionFailing";
    });
    ASSERT_TRUE(warning) << recorder.out() << recorder.err();
    EXPECT_NE(warning->at("message").get<std::string>().find("stored without text"), std::string::npos)
        << warning->dump();
    // The next status carries it too.
    auto status = recorder.waitForEvent("status", 30s, [](const nlohmann::json& e) { return e.contains("warnings"); });
    ASSERT_TRUE(status) << recorder.out();
    EXPECT_NE(status->at("warnings").dump().find("text recognition failed"), std::string::npos) << status->dump();
    // Told once while it holds, not every second.
    EXPECT_EQ(recorder.events("warning").size(), 1u);

    recorder.signal(SIGTERM);
    EXPECT_EQ(recorder.wait(), 0) << recorder.err();
    // The frames are kept, without their text.
    EXPECT_FALSE(history.rows().empty());
}

}  // namespace
}  // namespace kavio::test
