// The cost of the language-model features outside the model itself.
//
//   ai_bench [--requests N] [--frames N]
//
// 1. Request overhead: a local server (cpp-httplib, in this process) answers
//    every chat completion at once with a fixed body, so what is timed is
//    the schema and body building, the HTTP round trip on loopback and the
//    checking and decoding of the answer. Per output type: median and 95th
//    percentile per request, and the same split into its parts.
// 2. Summary context: a day of N frames (default 14 400: one every 6 s on
//    one display, or two displays every 12 s) stored in a fresh database,
//    with 40 applications, 600 distinct window titles, 9 categories on half
//    the frames and ~1 KB of screen text each. Times the frame store's read
//    of the day and the context building, and prints the prompt's size in
//    bytes and in estimated tokens (one per three bytes, a deliberately high
//    count) against the 4 000-token goal.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavio/ai/ActivityClassification.h"
#include "kavio/ai/ActivitySummarizer.h"
#include "kavio/ai/ActivitySummary.h"
#include "kavio/ai/GenerationSchema.h"
#include "kavio/ai/LanguageModelSession.h"
#include "kavio/ai/ParsedQuery.h"
#include "kavio/ai/QueryAnalysis.h"
#include "kavio/common/Calendar.h"
#include "kavio/database/DatabaseManager.h"
#include "kavio/models/VideoChunk.h"
#include "kavio/stores/FrameStore.h"
#include "kavio/stores/VideoChunkStore.h"

using namespace kavio;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
    double median, p95;
};

Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)]};
}

std::string chatBody(const std::string& content) {
    return nlohmann::json{{"choices",
                           {{{"index", 0},
                             {"finish_reason", "stop"},
                             {"message", {{"role", "assistant"}, {"content", content}}}}}},
                          {"object", "chat.completion"},
                          {"model", "bench"}}
        .dump();
}

template <class T>
void timeRequests(const char* name, const LanguageModelSession& session, const std::string& content, int requests) {
    const auto& schema = T::generationSchema();
    const auto parsedContent = nlohmann::json::parse(content);
    std::vector<double> whole, body, check;
    const std::string prompt(600, 'p');
    for (int i = 0; i < requests + 20; ++i) {
        auto t0 = Steady::now();
        (void)session.respond<T>(prompt);
        auto t1 = Steady::now();
        (void)LanguageModelSession::requestBody("bench", prompt, schema);
        auto t2 = Steady::now();
        schema.validate(parsedContent);
        (void)T::fromGenerated(parsedContent);
        auto t3 = Steady::now();
        if (i < 20) continue;  // warm-up
        whole.push_back(ms(t1 - t0));
        body.push_back(ms(t2 - t1));
        check.push_back(ms(t3 - t2));
    }
    auto w = stats(whole), b = stats(body), c = stats(check);
    std::printf("  %-24s median %.3f ms  p95 %.3f ms   (schema+body %.3f ms, check+decode %.3f ms, rest: HTTP on "
                "loopback and reading the answer)\n",
                name, w.median, w.p95, b.median, c.median);
}

void requestOverhead(int requests) {
    const std::string classification = R"({"category":"coding","confidence":0.8,"subcategory":"code review"})";
    const std::string parsed =
        R"({"queryType":"contentSearch","keywords":["budget","spreadsheet"],"appNames":["LibreOffice Calc"],"timeReference":{"type":"relative","value":"yesterday afternoon"},"isTimeQuery":false})";
    const std::string analysis =
        R"({"keywords":["budget","report"],"concepts":["finance","spreadsheet"],"appNames":[],"timeReference":"yesterday","timeOfDay":"afternoon","activityHint":"documents","isTimeQuery":false})";
    const std::string summary =
        R"({"overview":"A day of coding with a meeting in the afternoon.","activities":[{"description":"Coding in VS Code","duration":"4h 10m","apps":["Visual Studio Code","Terminal"]},{"description":"Team meeting","duration":"45m","apps":["Zoom"]}],"timeBreakdown":[{"category":"Coding","percentage":70,"duration":"4h 10m"},{"category":"Meetings","percentage":12,"duration":"45m"}],"highlights":["Long focused block before lunch"]})";

    httplib::Server server;
    std::string answer;
    std::mutex mutex;
    server.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
        auto name = nlohmann::json::parse(req.body)["response_format"]["json_schema"]["name"].get<std::string>();
        const std::string& content = name == "ActivityClassification" ? classification
                                     : name == "ParsedQuery"          ? parsed
                                     : name == "QueryAnalysis"        ? analysis
                                                                      : summary;
        res.set_content(chatBody(content), "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();

    LanguageModelSession session(*LoopbackEndpoint::parse("http://127.0.0.1:" + std::to_string(port)), "bench",
                                 std::chrono::seconds(600));
    std::printf("Request overhead outside the model (%d requests each, server answers at once; goal: median <= 1 ms)\n",
                requests);
    timeRequests<ActivityClassification>("ActivityClassification", session, classification, requests);
    timeRequests<ParsedQuery>("ParsedQuery", session, parsed, requests);
    timeRequests<QueryAnalysis>("QueryAnalysis", session, analysis, requests);
    timeRequests<ActivitySummary>("ActivitySummary", session, summary, requests);
    server.stop();
    thread.join();
}

void summaryContext(int frameCount) {
    const fs::path dir = fs::temp_directory_path() / ("kavio-ai-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    {
        DatabaseManager db(dir / "kavio.db");
        db.open();
        FrameStore frames(db);
        VideoChunkStore chunks(db);
        const Date dayStart = startOfDay(addingCalendarDays(now(), -1));
        const int64_t start = epochSeconds(dayStart);
        std::mt19937_64 rng(7);
        static const char* kCategories[] = {"meeting",  "coding",        "browsing",      "email", "documents",
                                            "creative", "communication", "entertainment", "other"};
        std::vector<Frame> batch;
        std::string chunkId;
        const int spacing = std::max(1, 86400 / frameCount);
        for (int i = 0; i < frameCount; ++i) {
            if (i % 150 == 0) {
                VideoChunk c = VideoChunk::make(makeUUID(), "bench/" + std::to_string(i) + ".mov",
                                                dateFromEpochSeconds(start + int64_t(i) * spacing), std::nullopt, 1,
                                                1920, 1080);
                chunks.insert(c);
                chunkId = c.id;
            }
            std::string text;
            while (text.size() < 1000) text += "word" + std::to_string(rng() % 5000) + " ";
            Frame f = Frame::make(makeUUID(), chunkId, (i % 150) * 2000, dateFromEpochSeconds(start + int64_t(i) * spacing),
                                  "Application " + std::to_string(rng() % 40),
                                  "Window title number " + std::to_string(rng() % 600) + " - a document.txt",
                                  std::nullopt, 1, 1920, 1080, text,
                                  i % 2 ? std::optional<std::string>(kCategories[rng() % 9]) : std::nullopt,
                                  std::nullopt, std::nullopt, true, std::nullopt);
            batch.push_back(std::move(f));
            if (batch.size() == 1000) {
                frames.insertBatch(batch);
                batch.clear();
            }
        }
        if (!batch.empty()) frames.insertBatch(batch);

        const Date now = kavio::now();
        const DateRange period = ActivitySummarizer::dayPeriod(dayStart, now);
        std::vector<double> fetchMs, buildMs;
        std::string context;
        size_t fetched = 0;
        for (int run = 0; run < 7; ++run) {
            auto t0 = Steady::now();
            auto day = frames.fetch(period.lowerBound, period.upperBound);
            auto t1 = Steady::now();
            // Every frame in one segment still written: time on screen runs to the next frame.
            context = ActivitySummarizer::buildContext(day, ActivitySummarizer::screenTimes(day, {}, period), period);
            auto t2 = Steady::now();
            fetched = day.size();
            fetchMs.push_back(ms(t1 - t0));
            buildMs.push_back(ms(t2 - t1));
        }
        const std::string message =
            LanguageModelSession::messageText(ActivitySummarizer::prompt(context), ActivitySummary::generationSchema());
        const std::string body = LanguageModelSession::requestBody("bench", ActivitySummarizer::prompt(context),
                                                                   ActivitySummary::generationSchema());
        auto f = stats(fetchMs), b = stats(buildMs);
        std::printf("\nSummary context of a day of %zu frames (goal: <= 100 ms, prompt within 4 000 tokens)\n", fetched);
        std::printf("  frame store read of the day   median %.1f ms\n", f.median);
        std::printf("  context building              median %.1f ms (time on screen included)\n", b.median);
        std::printf("  read + building               median %.1f ms\n", f.median + b.median);
        std::printf("  context %zu bytes; user message with schema %zu bytes = %zu estimated tokens; request body "
                    "%zu bytes\n",
                    context.size(), message.size(), ActivitySummarizer::estimatedTokens(message), body.size());
    }
    fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
    int requests = 1000, frameCount = 14400;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--requests")) requests = std::max(1, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--frames")) frameCount = std::max(1, std::atoi(argv[i + 1]));
    }
    requestOverhead(requests);
    summaryContext(frameCount);
    return 0;
}
