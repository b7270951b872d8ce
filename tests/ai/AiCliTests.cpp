// kavio ai status, ask, summarize, categorize, search --category and the AI
// preferences, run as a user would run them against a local model server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "AITestSupport.h"

using namespace kavio;
using namespace kavio::test;

namespace {

// Each test gets a fresh home directory, a fake model server and a database holding one segment
// from 1741000000 to 1741000300. The CLI runs as a separate process and sees the fixture's state
// only through the files under home.
class AiCli : public ::testing::Test {
protected:
    // Passed to every CLI run as KAVIO_HOME, so the database, preferences.json and the Captures
    // folder the CLI reads are the ones the fixture writes here.
    TempDir home;
    FakeModelServer server;
    // Kept open for the whole test so a test can read back, through frames, labels that a CLI run
    // has just stored.
    std::unique_ptr<DatabaseManager> db;
    std::unique_ptr<FrameStore> frames;
    std::unique_ptr<VideoChunkStore> chunks;
    // The single segment every added frame belongs to; its end, 1741000300, is what bounds the
    // last frame's screen time in SummarizeADay.
    VideoChunk chunk;

    // The database must be open before the stores are built over it, and the chunk must be
    // inserted before any frame names its id.
    void SetUp() override {
        db = std::make_unique<DatabaseManager>(home / "kavio.db");
        db->open();
        frames = std::make_unique<FrameStore>(*db);
        chunks = std::make_unique<VideoChunkStore>(*db);
        chunk = makeChunk(1741000000, 1741000300);
        chunks->insert(chunk);
        // Gives the chunk's relative file path a real file under Captures, holding placeholder
        // content.
        writeFile(home / "Captures" / chunk.filePath, "segment");
        // Written last so every CLI run talks to the fake server unless a test overrides the
        // endpoint with setPreference.
        setPreference("aiEndpoint", server.endpoint());
    }

    // Opens preferences.json afresh and writes one key, so any CLI process started afterwards
    // reads the new value.
    void setPreference(const std::string& key, const nlohmann::json& value) {
        Preferences(home / "preferences.json").set(key, value);
    }

    // Inserts straight into the database a frame at offset 0 of the fixture chunk, with a
    // 1920x1080 size; the returned frame lets tests compare ids with the CLI's results.
    Frame add(const std::string& text, const std::string& app, int64_t ts, std::string title = "Window") {
        Frame f = Frame::make(makeUUID(), chunk.id, 0, dateFromEpochSeconds(ts), app, title, std::nullopt, 1, 1920,
                              1080, text, std::nullopt, std::nullopt, std::nullopt, true, std::nullopt);
        frames->insert(f);
        return f;
    }

    CommandResult kavio(const std::string& args) {
        // TZ=UTC makes the CLI parse day arguments and print times in UTC, which the expected
        // timestamps assume; args are pasted unquoted, so tests quote their own arguments.
        return runCommand("TZ=UTC KAVIO_HOME='" + home.path().string() + "' '" KAVIO_CLI_PATH "' " + args);
    }

    nlohmann::json json(const std::string& args) {
        auto r = kavio(args + " --json");
        // The exit status is checked but parsing still runs; if stdout is not JSON, parse throws
        // and the test fails there.
        EXPECT_EQ(r.status, 0) << args << ": " << r.err;
        return nlohmann::json::parse(r.out);
    }

    // One line on standard error; exit status 1 for a failure, 2 for a value
    // the command does not take.
    std::string oneLineError(const CommandResult& r, int status = 1) {
        EXPECT_EQ(r.status, status) << r.out << r.err;
        // Exactly one newline means the message is a single line; an empty standard error counts 0
        // and fails.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        return r.err;
    }
};

// The model's reply for ask: a content search for one keyword in one application, with a month and
// day but no year as the time.
const std::string kParsed =
    R"({"queryType":"contentSearch","keywords":["budget"],"appNames":["LibreOffice Calc"],"timeReference":{"type":"absolute","value":"March 3"},"isTimeQuery":false})";

// 3 March of this year at 10:00 UTC: a month and day always means this year.
int64_t thirdOfMarchThisYear() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::tm march{};
    // The year comes from the current UTC clock, so the expected day follows the year the test
    // runs in; minutes and seconds stay 0 from value-initialization, and timegm reads the fields
    // as UTC to match TZ=UTC.
    march.tm_year = tm.tm_year;
    march.tm_mon = 2;
    march.tm_mday = 3;
    march.tm_hour = 10;
    return static_cast<int64_t>(timegm(&march));
}

}  // namespace

TEST_F(AiCli, StatusAndPreferences) {
    auto j = json("ai status");
    EXPECT_EQ(j["available"], true);
    EXPECT_EQ(j["statusMessage"], "The local language model is ready");
    EXPECT_EQ(j["model"], "qwen2.5-3b-instruct-q4_k_m.gguf");
    EXPECT_EQ(j["endpoint"], server.endpoint());
    // 600 seconds is the default; the config get below reads the same value before it is changed.
    EXPECT_EQ(j["requestTimeoutSeconds"], 600);
    EXPECT_EQ(j["statistics"]["totalOperations"], 0);
    auto text = kavio("ai status");
    EXPECT_EQ(text.status, 0);
    // The plain-text form pads each label so the values line up in one column.
    EXPECT_NE(text.out.find("Status:          The local language model is ready"), std::string::npos) << text.out;

    // Preferences: typed values are checked; the endpoint must be this machine.
    auto bad = kavio("config set aiEndpoint http://192.168.1.20:8080");
    // Status 2 marks a value the command does not take, as opposed to status 1 for a failure.
    EXPECT_NE(oneLineError(bad, 2).find("not a loopback address"), std::string::npos) << bad.err;
    EXPECT_NE(oneLineError(kavio("config set aiEnabled maybe"), 2).find("aiEnabled must be true or false"),
              std::string::npos);
    EXPECT_EQ(kavio("config get aiRequestTimeoutSeconds").out, "600\n");
    EXPECT_EQ(kavio("config set aiRequestTimeoutSeconds 90").status, 0);
    EXPECT_EQ(kavio("config get aiRequestTimeoutSeconds").out, "90\n");
    EXPECT_EQ(kavio("config get aiEnabled").out, "true\n");

    // Switched off: the status says so, exit status 1, and no traffic at all.
    const size_t before = server.requestCount();
    EXPECT_EQ(kavio("config set aiEnabled false").status, 0);
    auto off = kavio("ai status --json");
    // Unavailable status still prints its JSON on stdout but exits with status 1.
    EXPECT_EQ(off.status, 1);
    auto o = nlohmann::json::parse(off.out);
    EXPECT_EQ(o["available"], false);
    EXPECT_EQ(o["reason"], "AI features are switched off");
    EXPECT_EQ(o["statusMessage"], "AI features are switched off");
    EXPECT_EQ(server.requestCount(), before);
}

TEST_F(AiCli, AskShowsWhatItUnderstoodAndTheFrames) {
    // Three frames share the text: only the first matches both the application and the day; the
    // second has another application, and the third is one day (86400 s) earlier.
    auto hit = add("Q3 budget totals", "LibreOffice Calc", thirdOfMarchThisYear());
    add("Q3 budget totals", "Firefox", thirdOfMarchThisYear());
    add("Q3 budget totals", "LibreOffice Calc", thirdOfMarchThisYear() - 86400);
    // The fake server answers the CLI's chat request with kParsed, as though the model had read
    // the question that way.
    server.answerChat({200, llamaChat(kParsed)});
    auto j = json("ask the budget sheet from March 3rd");
    EXPECT_EQ(j["totalCount"], 1);
    ASSERT_EQ(j["results"].size(), 1u);
    EXPECT_EQ(j["results"][0]["frame"]["id"], hit.id);
    // The search runs on the model's keywords, not on the words of the question.
    EXPECT_EQ(j["query"]["text"], "budget");
    EXPECT_EQ(j["query"]["filters"]["appNames"], nlohmann::json::array({"LibreOffice Calc"}));
    EXPECT_EQ(j["parsedQuery"]["originalQuery"], "the budget sheet from March 3rd");
    EXPECT_EQ(j["parsedQuery"]["parsed"]["keywords"], nlohmann::json::array({"budget"}));
    // The range covers one whole day with an inclusive end: to minus from is 86399 seconds, the
    // day's last second.
    EXPECT_EQ(j["parsedQuery"]["dateRange"]["to"].get<double>() - j["parsedQuery"]["dateRange"]["from"].get<double>(),
              86399);
    // The last chat request's first message is the prompt, and it must quote the user's question
    // verbatim.
    auto sent = server.chatRequests().back().json();
    EXPECT_NE(sent["messages"][0]["content"].get<std::string>().find("Query: \"the budget sheet from March 3rd\""),
              std::string::npos);

    auto text = kavio("ask the budget sheet from March 3rd --limit 5");
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("Understood (Content Search): keywords \"budget\"; applications LibreOffice Calc; from "),
              std::string::npos)
        << text.out;
    // The plain-text form names the understood filters and lists each hit by its frame id.
    EXPECT_NE(text.out.find("frame " + hit.id), std::string::npos) << text.out;
}

TEST_F(AiCli, SemanticAskCombinesAlternativesWithTypedWords) {
    auto budget = add("quarterly budget totals", "LibreOffice Calc", 1741000010);
    auto report = add("annual report totals", "Writer", 1741000030);
    // The keyword holds embedded double quotes and a closing parenthesis, to test how it is
    // escaped into the search query.
    server.answerChat({200, llamaChat(R"J({"keywords":["budget \"draft\")"],"concepts":["report"],"appNames":[],
        "timeReference":null,"timeOfDay":null,"activityHint":null,"isTimeQuery":false})J")});
    // The keyword is one phrase, budget draft, which no frame holds; "report" finds the report.
    auto j = json("ask --semantic money plans");
    ASSERT_EQ(j["results"].size(), 1u);
    EXPECT_EQ(j["results"][0]["frame"]["id"], report.id);
    // Each term becomes a quoted prefix phrase, with inner double quotes doubled and the
    // parenthesis not kept, and the terms are joined by OR.
    EXPECT_EQ(j["semanticAnalysis"]["enhancedQuery"], "\"budget \"\"draft\"\"\"* OR \"report\"*");
    // Words given with --with must match as well: the report frame lacks "quarterly", and the
    // budget frame matches neither "budget draft" nor "report", so nothing is found.
    auto both = json("ask --semantic money plans --with quarterly");
    EXPECT_EQ(both["totalCount"], 0);
    // With the plain keyword "budget", the budget frame matches both an alternative and the typed
    // word "quarterly".
    server.answerChat({200, llamaChat(R"({"keywords":["budget"],"concepts":["report"],"appNames":[],
        "timeReference":null,"timeOfDay":null,"activityHint":null,"isTimeQuery":false})")});
    auto narrowed = json("ask --semantic money plans --with quarterly");
    ASSERT_EQ(narrowed["results"].size(), 1u);
    EXPECT_EQ(narrowed["results"][0]["frame"]["id"], budget.id);
}

TEST_F(AiCli, WithoutTheModelEachCommandSaysWhyInOneLine) {
    setPreference("aiEnabled", false);
    add("budget", "Gedit", 1741000010);
    // The second argument holds an apostrophe: the suggested plain search puts each word in single
    // quotes and writes the apostrophe as '\'' for the shell.
    auto ask = kavio("ask \"the budget sheet\" \"it's\" --json");
    std::string line = oneLineError(ask);
    EXPECT_NE(line.find("The local language model is unavailable: AI features are switched off (AI is switched off: "
                        "aiEnabled is false); the plain search of the question's words is: kavio search 'the budget "
                        "sheet' 'it'\\''s'\n"),
              std::string::npos)
        << line;
    // Even with --json, nothing goes to stdout when the model cannot be used.
    EXPECT_TRUE(ask.out.empty());
    EXPECT_NE(oneLineError(kavio("summarize --json")).find("The local language model is unavailable"), std::string::npos);
    // A server that is not there.
    setPreference("aiEnabled", true);
    // A loopback address whose port 1 the test expects to have no listener, so the command fails
    // at connecting.
    setPreference("aiEndpoint", "http://127.0.0.1:1");
    EXPECT_NE(oneLineError(kavio("summarize --day 2025-03-03")).find("The local model server is unavailable (nothing answers"),
              std::string::npos);
    setPreference("aiEndpoint", "http://10.1.2.3:8080");
    // The address is refused before any connection; the fake server stays untouched for every
    // command in this test.
    EXPECT_NE(oneLineError(kavio("ask where")).find("The model server's address is not allowed"), std::string::npos);
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(AiCli, SummarizeADay) {
    // Two code frames two seconds apart, then the chat frame two seconds later, which stays on
    // screen until the segment ends.
    add("code", "Code", 1741000010, "main.cpp");
    add("code", "Code", 1741000012, "main.cpp");
    add("chat", "Slack", 1741000014, "general");
    server.answerChat({200, ollamaChat(R"({"overview":"You coded and chatted.","activities":[{"description":"Coding",
        "duration":"4s","apps":["Code"]}],"timeBreakdown":[],"highlights":["Short day"]})")});
    auto j = json("summarize --day 2025-03-03");
    EXPECT_EQ(j["captureCount"], 3);
    EXPECT_EQ(j["summary"]["overview"], "You coded and chatted.");
    EXPECT_EQ(j["timeRange"]["from"], 1740960000);
    // The requested day in UTC: from 1740960000 to 1740960000 + 86399 = 1741046399.
    EXPECT_EQ(j["timeRange"]["to"], 1741046399);
    // The chat was on screen from its frame until the segment ended at
    // 1741000300; the two code frames two seconds each.
    EXPECT_EQ(j["screenSeconds"], 290);
    ASSERT_EQ(j["applications"].size(), 2u);
    EXPECT_EQ(j["applications"][0]["name"], "Slack");
    // The chat frame's 286 of the 290 seconds is reported as 98; the second entry holds the code
    // frames' 4 seconds.
    EXPECT_EQ(j["applications"][0]["percentage"], 98);
    EXPECT_EQ(j["applications"][1]["seconds"], 4);
    // No frame carries an activity category, so there is nothing to break down by category.
    EXPECT_EQ(j["categories"].size(), 0u);
    auto sent = server.chatRequests().back().json()["messages"][0]["content"].get<std::string>();
    EXPECT_NE(sent.find("Time period: Mar 3, 2025 at 12:00 AM - 11:59 PM\nTotal frames: 3\n"), std::string::npos);

    auto text = kavio("summarize --day 2025-03-03");
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("You coded and chatted."), std::string::npos);
    // 290 seconds are shown as whole minutes, 4m.
    EXPECT_NE(text.out.find(": 3 frames, 4m on screen\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("Time per application"), std::string::npos);

    // A day still to come is refused before anything is read or asked.
    const size_t before = server.chatRequests().size();
    EXPECT_NE(oneLineError(kavio("summarize --day 2999-01-01")).find("Invalid filter: the period starts at"),
              std::string::npos);
    EXPECT_EQ(server.chatRequests().size(), before);
    // --hours cannot be combined with --day; any non-zero status passes.
    EXPECT_NE(kavio("summarize --day 2025-03-03 --hours 3").status, 0);
}

TEST_F(AiCli, CategorizeByTableWithoutModelThenByModel) {
    // "code" and "Slack" are keys the table knows; the third application is not in it and needs
    // the model.
    auto code = add("x", "code", 1741000010);        // a Linux id the table knows
    auto slack = add("x", "Slack", 1741000020);
    auto editor = add("x", "Gedit", 1741000030);
    setPreference("aiEnabled", false);
    auto r = kavio("categorize --json");
    // Exit status 1 because one frame needs the model, yet the JSON counts are printed and the
    // table's labels are stored, as the fetches below show.
    EXPECT_EQ(r.status, 1);
    auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["labelledByApplication"], 2);
    EXPECT_EQ(j["needModel"], 1);
    EXPECT_NE(r.err.find("1 frames of other applications need the model: The local language model is unavailable"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(frames->fetch(code.id)->activityCategory, "coding");
    EXPECT_EQ(frames->fetch(slack.id)->activityCategory, "communication");
    EXPECT_FALSE(frames->fetch(editor.id)->activityCategory);
    EXPECT_EQ(server.requestCount(), 0u);

    setPreference("aiEnabled", true);
    server.answerChat({200, llamaChat(R"({"category":"documents","confidence":0.9,"subcategory":null})")});
    // Only the one unlabelled frame is examined; the two labelled by the table in the earlier run
    // are not asked about again.
    auto k = json("categorize --from 2025-03-03 --to 2025-03-03");
    EXPECT_EQ(k["examined"], 1);
    EXPECT_EQ(k["labelledByModel"], 1);
    EXPECT_EQ(frames->fetch(editor.id)->activityCategory, "documents");
    EXPECT_EQ(server.chatRequests().size(), 1u);

    // And the labels filter searches.
    auto s = json("search x --category coding");
    ASSERT_EQ(s["results"].size(), 1u);
    EXPECT_EQ(s["results"][0]["frame"]["id"], code.id);
    EXPECT_EQ(s["query"]["filters"]["activityCategory"], "coding");
    // Category names are matched exactly: a capitalized name is refused with status 2 and the list
    // of allowed names.
    EXPECT_NE(oneLineError(kavio("search x --category Coding"), 2).find("is not one of meeting, coding"),
              std::string::npos);
}

// The real program's log (standard error standing in for the journal, at
// its level) holds no screen text, model answer or segment path when the
// model answers in prose; the user is told the answer was not JSON.
TEST_F(AiCli, LogKeepsScreenTextAndPathsToDebug) {
    add("Q3 Salary review Dana Whitfield 92,000", "Gedit", 1741000010, "Salary review.ods - LibreOffice Calc");
    server.answerChat({200, llamaChat("Sure! The screen shows Salary review for Dana Whitfield.")});
    // KAVIO_LOG_STDERR sends the log to standard error, and KAVIO_LOG_LEVEL sets how much of it is
    // written for that run.
    auto logged = [&](const char* level, const std::string& args) {
        return runCommand("TZ=UTC KAVIO_LOG_STDERR=1 KAVIO_LOG_LEVEL=" + std::string(level) + " KAVIO_HOME='" +
                          home.path().string() + "' '" KAVIO_CLI_PATH "' " + args);
    };
    for (const char* args : {"categorize --from 2025-03-03 --to 2025-03-03", "search salary", "ask salary review"}) {
        auto r = logged("info", args);
        // Neither the screen text nor the window title may appear at info level.
        EXPECT_EQ(r.err.find("Salary"), std::string::npos) << args << ": " << r.err;
        EXPECT_EQ(r.err.find("Dana"), std::string::npos) << args << ": " << r.err;
        EXPECT_EQ(r.err.find(chunk.filePath), std::string::npos) << args << ": " << r.err;
    }
    auto r = logged("info", "categorize --from 2025-03-03 --to 2025-03-03");
    // The info-level log still says why the frame failed, without quoting the answer.
    EXPECT_NE(r.err.find("the model's answer is not JSON"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("error [StoredFrameCategorizer] Frame "), std::string::npos) << r.err;
    // At debug the answer is there, for whoever asks for it.
    EXPECT_NE(logged("debug", "categorize --from 2025-03-03 --to 2025-03-03").err.find("Sure! The screen shows Salary"),
              std::string::npos);
}
