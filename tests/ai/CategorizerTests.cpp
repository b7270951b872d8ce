// Activity categories: the application table (through the Linux alias
// table and desktop entries), the model's path with its prompt, batches,
// counters, and labelling stored frames through the frame store.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "AITestSupport.h"
#include "kavio/ai/ActivityCategorizer.h"
#include "kavio/ai/AppCategoryHints.h"
#include "kavio/ai/StoredFrameCategorizer.h"
#include "kavio/apps/ApplicationAliases.h"
#include "kavio/common/Log.h"

using namespace kavio;
using namespace kavio::test;
using Kind = AIError::Kind;

namespace {

// A model answer with confidence 0.72 and a subcategory; the confidence tells a model answer apart
// from the table's 0.95.
const std::string kCoding = R"({"category":"coding","confidence":0.72,"subcategory":"code review"})";
const std::nullopt_t none = std::nullopt;

// Returns the first message of the index-th chat request, cut before the answer-format
// instructions; if that marker is missing, substr with npos keeps the whole content.
std::string promptSent(const FakeModelServer& server, size_t index = 0) {
    auto chats = server.chatRequests();
    EXPECT_GT(chats.size(), index);
    // at throws if index is out of range, after EXPECT_GT has already reported it.
    std::string content = chats.at(index).json()["messages"][0]["content"];
    return content.substr(0, content.find("\n\nRespond with one JSON object"));
}

}  // namespace

TEST(AppCategoryHintsTest, TableAndLinuxApplications) {
    // The table holds exactly 45 application ids.
    EXPECT_EQ(AppCategoryHints::applicationIdToCategory().size(), 45u);
    EXPECT_EQ(AppCategoryHints::category(std::string("com.apple.dt.Xcode")), ActivityCategory::coding);
    EXPECT_EQ(AppCategoryHints::category(std::string("us.zoom.xos")), ActivityCategory::meeting);
    EXPECT_EQ(AppCategoryHints::category(std::string("com.netflix.Netflix")), ActivityCategory::entertainment);
    // Lookup is by exact id, so a change of case finds nothing.
    EXPECT_FALSE(AppCategoryHints::category(std::string("com.apple.dt.xcode")));  // exact case
    EXPECT_FALSE(AppCategoryHints::category(std::string("com.apple.Safari")));    // browsers are the model's
    EXPECT_FALSE(AppCategoryHints::category(std::nullopt));

    struct Linux {
        const char* id;
        std::optional<ActivityCategory> category;
    };
    // Each Linux id is first mapped by applicationId to a table id, then looked up; ids with no
    // mapping or no table entry give no category.
    for (const auto& l : {Linux{"code", ActivityCategory::coding}, Linux{"org.gnome.Terminal", ActivityCategory::coding},
                          Linux{"konsole", ActivityCategory::coding}, Linux{"Slack", ActivityCategory::communication},
                          Linux{"com.slack.Slack", ActivityCategory::communication},
                          Linux{"thunderbird", ActivityCategory::email},
                          Linux{"libreoffice-calc", ActivityCategory::documents},
                          Linux{"org.gimp.GIMP", ActivityCategory::creative},
                          Linux{"spotify_spotify", ActivityCategory::entertainment},  // a Snap desktop id
                          Linux{"zoom", ActivityCategory::meeting}, Linux{"firefox", std::nullopt},
                          Linux{"vlc", std::nullopt}, Linux{"unknown-app", std::nullopt}}) {
        auto bundle = AppCategoryHints::applicationId(l.id);
        EXPECT_EQ(AppCategoryHints::category(bundle), l.category) << l.id;
    }

    // Playing a role is for categories only: capture and exclusions still
    // tell one terminal from another.
    EXPECT_EQ(canonicalApplicationId("org.gnome.Terminal"), "org.gnome.Terminal");
    EXPECT_EQ(canonicalApplicationId("thunderbird"), "thunderbird");

    // A frame names its application by the desktop entry's Name.
    TempDir apps;
    writeFile(apps / "code.desktop", "[Desktop Entry]\nType=Application\nName=Visual Studio Code\nExec=code\n");
    writeFile(apps / "org.gnome.Console.desktop", "[Desktop Entry]\nType=Application\nName=Console\nExec=kgx\n");
    writeFile(apps / "org.mozilla.firefox.desktop", "[Desktop Entry]\nType=Application\nName=Firefox\nExec=firefox\n");
    const std::vector<fs::path> dirs{apps.path()};
    EXPECT_EQ(AppCategoryHints::applicationIdForAppName("Visual Studio Code", dirs), "com.microsoft.VSCode");
    EXPECT_EQ(AppCategoryHints::applicationIdForAppName("Console", dirs), "com.apple.Terminal");
    // This name is found with no desktop entry for it in dirs.
    EXPECT_EQ(AppCategoryHints::applicationIdForAppName("Slack", dirs), "com.tinyspeck.slackmacgap");
    // A desktop entry exists for the browser, but browsers have no table category, so no id comes
    // back.
    EXPECT_FALSE(AppCategoryHints::applicationIdForAppName("Firefox", dirs));
    EXPECT_FALSE(AppCategoryHints::applicationIdForAppName("visual studio code", dirs));
}

TEST(ActivityCategorizerTest, FastPathNeedsNoModel) {
    FakeModelServer server;
    ActivityCategorizer c(sessionOn(server));
    // A table hit answers with confidence 0.95 and sends no request; it is counted as a fast-path
    // hit.
    auto r = c.categorize("F-1", std::string("Xcode"), std::string("com.apple.dt.Xcode"), none, none);
    EXPECT_EQ(r.captureId, "F-1");
    EXPECT_EQ(r.classification, ActivityClassification(ActivityCategory::coding, 0.95, std::nullopt));
    EXPECT_EQ(server.requestCount(), 0u);
    auto s = c.statistics();
    EXPECT_EQ(s.totalCategorizations, 1);
    EXPECT_EQ(s.fastPathHits, 1);
    EXPECT_EQ(s.aiCategorizations, 0);

    // Without any session the table still answers.
    ActivityCategorizer tableOnly(nullptr);
    EXPECT_EQ(tableOnly.categorize("F-2", none, std::string("us.zoom.xos"), none, none).classification.category,
              ActivityCategory::meeting);
    expectAIError([&] { tableOnly.categorize("F-3", std::string("Gedit"), none, none, none); },
                  Kind::sessionNotInitialized);
    // Both calls count toward the total, including the one that threw.
    EXPECT_EQ(tableOnly.statistics().totalCategorizations, 2);
}

TEST(ActivityCategorizerTest, ModelPathPromptAndResult) {
    FakeModelServer server;
    server.answerChat({200, ollamaChat(kCoding)});
    ActivityCategorizer c(sessionOn(server));
    // Letter case differs from the table's key: the model is asked.
    auto r = c.categorize("F-9", std::string("Xcode"), std::string("com.apple.dt.xcode"), std::string("main.swift"),
                          std::string(1000, 'x'));
    EXPECT_EQ(r.classification, ActivityClassification(ActivityCategory::coding, 0.72, std::string("code review")));
    EXPECT_EQ(promptSent(server),
              "Classify this computer activity into a category based on the following information.\n\n"
              "Application: Xcode\nWindow Title: main.swift\nScreen Content Preview: " +
                  std::string(300, 'x') +
                  "\n\nAvailable categories:\n- meeting: Video calls, screen sharing, conferences\n- coding: "
                  "Programming, development, terminal usage\n- browsing: Web browsing, internet usage\n- email: Email "
                  "reading or composing\n- documents: Document editing, spreadsheets, presentations\n- creative: "
                  "Design, media editing, creative work\n- communication: Chat, messaging, social media\n- "
                  "entertainment: Games, streaming, music\n- other: If none of the above fit\n\nClassify this "
                  "activity.");
    // Absent and empty inputs are left out.
    c.categorize("F-10", std::string(""), none, std::string("Inbox"), none);
    EXPECT_EQ(promptSent(server, 1).rfind(
                  "Classify this computer activity into a category based on the following information.\n\n"
                  "Window Title: Inbox\n\nAvailable categories:",
                  0),
              0u);
    // Nothing to go on: "other" without asking, counted as a model answer.
    auto nothing = c.categorize("F-11", std::string(""), none, none, std::string(""));
    EXPECT_EQ(nothing.classification, ActivityClassification(ActivityCategory::other, 0.3, std::nullopt));
    EXPECT_EQ(server.chatRequests().size(), 2u);
    auto s = c.statistics();
    EXPECT_EQ(s.totalCategorizations, 3);
    EXPECT_EQ(s.aiCategorizations, 3);
    EXPECT_EQ(s.fastPathHits, 0);

    // A failed request counts the attempt and passes the error on.
    server.answerChat({503, kLlamaLoading});
    expectAIError([&] { c.categorize("F-12", std::string("Gedit"), none, none, none); }, Kind::assetsUnavailable);
    s = c.statistics();
    EXPECT_EQ(s.totalCategorizations, 4);
    EXPECT_EQ(s.aiCategorizations, 3);
    // No fast-path hits in 4 calls gives 0%.
    EXPECT_EQ(s.fastPathPercentage(), 0.0);
}

TEST(ActivityCategorizerTest, BatchKeepsGoingPastAFailure) {
    FakeModelServer server;
    int call = 0;
    // Only the second chat request fails; C is answered by the table, so the requests go to A, B
    // and D in that order.
    server.onChat([&](const ReceivedRequest&) {
        return ++call == 2 ? ServerReply{500, kOllamaRunnerDied} : ServerReply{200, llamaChat(kCoding)};
    });
    ActivityCategorizer c(sessionOn(server));
    auto results = c.categorizeBatch({{"A", std::string("Gedit"), none, none, none},
                                      {"B", std::string("Gedit"), none, none, none},
                                      {"C", std::string("Code"), std::string("com.microsoft.VSCode"), none, none},
                                      {"D", std::string("Gedit"), none, none, none}});
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0].captureId, "A");
    EXPECT_EQ(results[0].classification.category, ActivityCategory::coding);
    EXPECT_EQ(results[1].captureId, "B");
    // A failed item becomes "other" at 0.1 with subcategory "classification_failed" instead of
    // ending the batch.
    EXPECT_EQ(results[1].classification,
              ActivityClassification(ActivityCategory::other, 0.1, std::string("classification_failed")));
    EXPECT_EQ(results[2].classification.confidence, 0.95);
    EXPECT_EQ(results[3].classification.confidence, 0.72);
    auto s = c.statistics();
    EXPECT_EQ(s.totalCategorizations, 4);
    EXPECT_EQ(s.fastPathHits, 1);
    EXPECT_EQ(s.aiCategorizations, 2);
    // One table hit out of 4 calls is 25%; the failure counts in the total but not among the model
    // answers.
    EXPECT_EQ(s.fastPathPercentage(), 25.0);
    c.resetStatistics();
    EXPECT_EQ(c.statistics().totalCategorizations, 0);
    EXPECT_EQ(c.statistics().fastPathPercentage(), 0.0);
    // After a reset there are no timings; the percentage is 0 with a total of 0, and the average
    // time reads "<1ms".
    EXPECT_EQ(c.statistics().formattedAverageTime(), "<1ms");
}

// Labelling stored frames: known applications by the table with no server
// at all; the rest by the model, written through the frame store.
class StoredFramesTest : public ::testing::Test {
protected:
    TestDatabase db;
    TempDir apps;
    // Every frame added in these tests belongs to this one segment.
    VideoChunk chunk = makeChunk(1741000000, 1741000300);

    void SetUp() override {
        db.chunks->insert(chunk);
        writeFile(apps / "code.desktop", "[Desktop Entry]\nType=Application\nName=Visual Studio Code\nExec=code\n");
    }
    // Inserts a frame with the given application, or none, and an optional category already set.
    Frame add(int64_t ts, std::optional<std::string> app, std::optional<std::string> category = std::nullopt) {
        Frame f = makeFrame(chunk.id, ts, std::string("text"), std::move(app));
        f.activityCategory = std::move(category);
        db.frames->insert(f);
        return f;
    }
    std::optional<std::string> categoryOf(const Frame& f) { return db.frames->fetch(f.id)->activityCategory; }
    // 1741000000 to 1741090000 takes in every frame these tests add; the latest is at 1741080000.
    DateRange all() const { return {dateFromEpochSeconds(int64_t{1741000000}), dateFromEpochSeconds(int64_t{1741090000})}; }
};

TEST_F(StoredFramesTest, TableLabelsWithoutAnyServer) {
    auto code = add(1741000010, std::string("Visual Studio Code"));
    auto slack = add(1741003700, std::string("Slack"));  // the next hour
    auto editor = add(1741080000, std::string("Gedit"));
    auto labelled = add(1741000020, std::string("Visual Studio Code"), std::string("documents"));

    ActivityCategorizer tableOnly(nullptr);
    // The callback gets each frame with the application id resolved from the desktop entries in
    // apps; with the flag false, as here, no frame is labelled by the model.
    StoredFrameCategorizer run(
        *db.frames,
        [&](const Frame& f, const std::optional<std::string>& bundle) {
            return tableOnly.categorize(f.id, f.appName, bundle, f.windowTitle, f.extractedText);
        },
        false, {apps.path()});
    std::vector<int64_t> seen;
    // The progress callback is called at least once, and its examined counts are recorded.
    auto out = run.run(all(), [&](const StoredFrameCategorizer::Progress& p) { seen.push_back(p.examined); });
    // Three, because the frame that already has a category is not counted.
    EXPECT_EQ(out.progress.examined, 3);
    EXPECT_EQ(out.progress.byTable, 2);
    EXPECT_EQ(out.progress.byModel, 0);
    // The frame the table does not know is counted as left for the model and keeps no category.
    EXPECT_EQ(out.progress.leftForModel, 1);
    EXPECT_FALSE(out.stopped);
    EXPECT_EQ(categoryOf(code), "coding");
    EXPECT_EQ(categoryOf(slack), "communication");
    EXPECT_FALSE(categoryOf(editor));
    EXPECT_EQ(categoryOf(labelled), "documents");  // already labelled: left alone
    EXPECT_FALSE(seen.empty());
    // A completed run reports the range's upper bound as reached.
    EXPECT_EQ(out.progress.reached, all().upperBound);
}

TEST_F(StoredFramesTest, ModelLabelsTheRestAndFailuresStayUnlabelled) {
    FakeModelServer server;
    int call = 0;
    // The second chat request gets a 500; the others answer browsing with confidence 0.6.
    server.onChat([&](const ReceivedRequest&) {
        return ++call == 2 ? ServerReply{500, kLlamaServerError}
                           : ServerReply{200, llamaChat(R"({"category":"browsing","confidence":0.6,"subcategory":null})")};
    });
    auto a = add(1741000010, std::string("Gedit"));
    auto b = add(1741000020, std::string("Gedit"));
    auto code = add(1741000030, std::string("Visual Studio Code"));
    // No application name, so only the model can label this frame.
    auto c = add(1741000040, std::nullopt);
    ActivityCategorizer categorizer(sessionOn(server));
    StoredFrameCategorizer run(
        *db.frames,
        [&](const Frame& f, const std::optional<std::string>& bundle) {
            return categorizer.categorize(f.id, f.appName, bundle, f.windowTitle, f.extractedText);
        },
        true, {apps.path()});
    auto out = run.run(all());
    EXPECT_EQ(out.progress.byTable, 1);
    EXPECT_EQ(out.progress.byModel, 2);
    EXPECT_EQ(out.progress.failed, 1);
    ASSERT_TRUE(out.lastError);
    // A 500 reply maps to generationFailed, and the run goes on to the next frame.
    EXPECT_EQ(out.lastError->kind(), Kind::generationFailed);
    // Oldest first: a was answered, b failed, c answered.
    EXPECT_EQ(categoryOf(a), "browsing");
    EXPECT_FALSE(categoryOf(b));
    EXPECT_EQ(categoryOf(code), "coding");
    EXPECT_EQ(categoryOf(c), "browsing");
    // Three requests: a, b and c; the code frame was labelled by the table.
    EXPECT_EQ(server.chatRequests().size(), 3u);

    // The server gone: the run stops at once and says so.
    server.answerChat({503, kLlamaLoading});
    auto again = run.run(all());
    EXPECT_TRUE(again.stopped);
    EXPECT_EQ(again.progress.failed, 1);
    EXPECT_EQ(again.lastError->kind(), Kind::assetsUnavailable);
    EXPECT_FALSE(categoryOf(b));
}

// Model output, server replies and screen text reach the log at debug
// level only, whatever the server does with the prompt's words: the log
// goes to the journal, which keeps it beyond the history's retention.
TEST_F(StoredFramesTest, ScreenTextStaysOutOfTheLogAboveDebug) {
    struct Case {
        const char* name;
        ServerReply reply;
    };
    // Put into both the screen text and the window title, so any line that quotes either can be
    // spotted by the word "Salary".
    const std::string secret = "Salary review Dana Whitfield";
    // Each case returns that text in another way: as prose, a refusal, an error message, an HTML
    // page, a body that is not JSON, and a category name.
    const Case cases[] = {
        {"ProseAnswer", {200, llamaChat("Sure! The screen shows " + secret + " in a spreadsheet.")}},
        {"Refusal",
         {200, nlohmann::json{{"choices",
                               {{{"index", 0},
                                 {"finish_reason", "stop"},
                                 {"message", {{"role", "assistant"}, {"content", nullptr}, {"refusal", "Not " + secret}}}}}}}
                   .dump()}},
        {"ErrorQuotingThePrompt",
         {500, nlohmann::json{{"error", {{"code", 500}, {"message", "bad prompt: " + secret}, {"type", "server_error"}}}}.dump()}},
        {"HtmlPage", {502, "<html><body>" + secret + "</body></html>"}},
        {"BodyNotJson", {200, "Sure! " + secret}},
        {"CategoryFromTheScreen",
         {200, llamaChat(nlohmann::json{{"category", secret}, {"confidence", 0.5}, {"subcategory", nullptr}}.dump())}},
    };
    FakeModelServer server;
    ActivityCategorizer categorizer(sessionOn(server));
    StoredFrameCategorizer run(
        *db.frames,
        [&](const Frame& f, const std::optional<std::string>& bundle) {
            return categorizer.categorize(f.id, f.appName, bundle, f.windowTitle, f.extractedText);
        },
        true, {apps.path()});

    struct Line {
        LogLevel level;
        std::string text;
    };
    // The mutex guards lines, which both the observer callback and the test's loop touch.
    std::mutex mutex;
    std::vector<Line> lines;
    // Observing from debug up captures lines at every level, so a secret at a higher level would
    // be caught.
    setLogObserver(LogLevel::debug, [&](LogLevel level, const std::string& category, const std::string& message) {
        std::lock_guard lk(mutex);
        lines.push_back({level, category + ": " + message});
    });
    int64_t ts = 1741000010;
    for (const auto& c : cases) {
        {
            std::lock_guard lk(mutex);
            lines.clear();
        }
        server.answerChat(c.reply);
        // ts++ gives each case a new frame one second after the last.
        Frame f = makeFrame(chunk.id, ts++, "Q3 " + secret + " 92,000", std::string("Gedit"));
        f.windowTitle = secret + ".ods - LibreOffice Calc";
        db.frames->insert(f);
        auto out = run.run(all());
        // Every reply in the table makes the frame fail.
        EXPECT_EQ(out.progress.failed, 1) << c.name;
        std::lock_guard lk(mutex);
        bool atDebug = false;
        for (const auto& line : lines) {
            const bool quotes = line.text.find("Salary") != std::string::npos;
            // Any line above debug that quotes the secret fails the case.
            if (line.level != LogLevel::debug) EXPECT_FALSE(quotes) << c.name << ": " << line.text;
            atDebug = atDebug || quotes;
        }
        // The sink does see it, at debug, where it helps to find out why.
        EXPECT_TRUE(atDebug) << c.name;
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const Line& l) { return l.level == LogLevel::error; }))
            << c.name << ": the failure itself is still logged";
        if (std::string(c.name) == "ProseAnswer") {
            ASSERT_TRUE(out.lastError);
            EXPECT_STREQ(out.lastError->what(), "AI generation failed: the model's answer is not JSON");
        }
        db.frames->updateActivityCategory(f.id, "other");  // the next case's frame alone is left
    }
    // Removes the observer so nothing calls the lambda after the locals it holds by reference are
    // gone.
    setLogObserver(LogLevel::none, {});
}
