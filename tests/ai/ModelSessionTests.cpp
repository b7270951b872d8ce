// The HTTP edge of the language model against a local server that answers
// as llama-server and Ollama do: what is sent for each output type, how
// real servers' errors become AIError, time-outs, and the check of every
// field of an answer.
#include <gtest/gtest.h>

#include <future>

#include "AITestSupport.h"
#include "RawModelServer.h"
#include "kavio/ai/AIError.h"
#include "kavio/ai/ActivityCategorizer.h"
#include "kavio/ai/ActivityClassification.h"
#include "kavio/ai/ActivitySummary.h"
#include "kavio/ai/GenerationSchema.h"
#include "kavio/ai/ParsedQuery.h"
#include "kavio/ai/QueryAnalysis.h"

using namespace kavio;
using namespace kavio::test;
using nlohmann::json;
using Kind = AIError::Kind;

namespace {

// A valid classification answer; subcategory must be present even when null, as the FieldMissing
// case below shows.
const std::string kClassification = R"({"category":"coding","confidence":0.8,"subcategory":null})";

// The schema a request carries, checked against the declaration it came
// from: keys in declaration order, all required, nothing else allowed.
void expectObjectSchema(const nlohmann::ordered_json& schema, const std::vector<std::string>& names) {
    // ASSERT in a void helper returns only from the helper, so the caller's later checks still
    // run.
    ASSERT_EQ(schema["type"], "object") << schema.dump();
    EXPECT_EQ(schema["additionalProperties"], false);
    std::vector<std::string> keys;
    // ordered_json keeps keys in the order they were sent; plain json would sort them and hide a
    // wrong order.
    for (const auto& [k, v] : schema["properties"].items()) keys.push_back(k);
    EXPECT_EQ(keys, names);
    // Every declared key is required, in declaration order.
    EXPECT_EQ(schema["required"], nlohmann::ordered_json(names));
}

// The body of the request made for one answer of type T.
template <class T>
nlohmann::ordered_json requestFor(FakeModelServer& server, const std::string& content) {
    // Sets a decodable answer first so respond does not throw; the decoded value is discarded
    // because only the request matters here.
    server.answerChat({200, llamaChat(content)});
    // Comparing the chat count before and after the call shows it sent exactly one request; models
    // requests are not counted.
    const size_t before = server.chatRequests().size();
    (void)sessionOn(server)->respond<T>("the prompt");
    auto chats = server.chatRequests();
    EXPECT_EQ(chats.size(), before + 1);
    return nlohmann::ordered_json::parse(chats.back().body);
}

}  // namespace

// The body of a request, for every generated type: one user message with
// the prompt and the schema, and the same schema as strict response_format.
TEST(ModelRequestTest, BodyForEachOutputType) {
    FakeModelServer server;
    // Each case pairs the name expected in json_schema.name with an answer that decodes as that
    // type.
    struct Case {
        std::string type;
        std::string answer;
        std::function<void(FakeModelServer&)> ask;
    };
    const Case cases[] = {
        {"ActivityClassification", kClassification,
         [](FakeModelServer& s) { (void)sessionOn(s)->respond<ActivityClassification>("the prompt"); }},
        {"ParsedQuery",
         R"({"queryType":"contentSearch","keywords":["budget"],"appNames":[],"timeReference":null,"isTimeQuery":false})",
         [](FakeModelServer& s) { (void)sessionOn(s)->respond<ParsedQuery>("the prompt"); }},
        {"QueryAnalysis",
         R"({"keywords":[],"concepts":[],"appNames":[],"timeReference":null,"timeOfDay":null,"activityHint":null,"isTimeQuery":false})",
         [](FakeModelServer& s) { (void)sessionOn(s)->respond<QueryAnalysis>("the prompt"); }},
        {"ActivitySummary", R"({"overview":"o","activities":[],"timeBreakdown":[],"highlights":[]})",
         [](FakeModelServer& s) { (void)sessionOn(s)->respond<ActivitySummary>("the prompt"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        server.answerChat({200, llamaChat(c.answer)});
        const size_t before = server.chatRequests().size();
        c.ask(server);
        auto chats = server.chatRequests();
        ASSERT_EQ(chats.size(), before + 1);
        // Order of keys as sent.
        nlohmann::ordered_json body = nlohmann::ordered_json::parse(chats.back().body);
        // The session's model name, no streaming, and no sampling settings in the body.
        EXPECT_EQ(body["model"], "test-model");
        EXPECT_EQ(body["stream"], false);
        EXPECT_FALSE(body.contains("temperature"));
        EXPECT_FALSE(body.contains("max_tokens"));
        ASSERT_EQ(body["messages"].size(), 1u);
        EXPECT_EQ(body["messages"][0]["role"], "user");
        const auto& rf = body["response_format"];
        EXPECT_EQ(rf["type"], "json_schema");
        EXPECT_EQ(rf["json_schema"]["name"], c.type);
        EXPECT_EQ(rf["json_schema"]["strict"], true);
        const auto& schema = rf["json_schema"]["schema"];
        // Descriptions appear on properties (checked below) but not on the schema's top level.
        EXPECT_FALSE(schema.contains("description"));
        // The prompt comes first; the schema, byte for byte, closes the message.
        const std::string content = body["messages"][0]["content"];
        EXPECT_EQ(content.rfind("the prompt\n\n", 0), 0u) << content;
        // schema.dump() is compact and keeps the sent key order, so this matches only if the
        // message ends with the identical schema text.
        EXPECT_EQ(content.substr(content.size() - schema.dump().size()), schema.dump());
        // The Host header carries the loopback address and the port that the system chose for this
        // server.
        EXPECT_EQ(chats.back().host, "127.0.0.1:" + std::to_string(server.port()));
    }

    // The schemas' shapes.
    auto classification = requestFor<ActivityClassification>(server, kClassification);
    const auto& cs = classification["response_format"]["json_schema"]["schema"];
    expectObjectSchema(cs, {"category", "confidence", "subcategory"});
    EXPECT_EQ(cs["properties"]["category"]["type"], "string");
    // The nine category names form a closed enum, which is why "gaming" and "Coding" are rejected
    // in the error cases.
    EXPECT_EQ(cs["properties"]["category"]["enum"],
              json({"meeting", "coding", "browsing", "email", "documents", "creative", "communication",
                    "entertainment", "other"}));
    EXPECT_EQ(cs["properties"]["category"]["description"], "The main category that best describes this activity");
    EXPECT_EQ(cs["properties"]["confidence"]["type"], "number");
    // The 0 to 1 bounds here match the OutOfRange and NegativeConfidence cases.
    EXPECT_EQ(cs["properties"]["confidence"]["minimum"], 0.0);
    EXPECT_EQ(cs["properties"]["confidence"]["maximum"], 1.0);
    // A nullable field is still listed in required; its value may be a string or null.
    EXPECT_EQ(cs["properties"]["subcategory"]["anyOf"], json::parse(R"([{"type":"string"},{"type":"null"}])"));

    auto parsed = requestFor<ParsedQuery>(
        server, R"({"queryType":"general","keywords":[],"appNames":[],"timeReference":null,"isTimeQuery":false})");
    const auto& ps = parsed["response_format"]["json_schema"]["schema"];
    expectObjectSchema(ps, {"queryType", "keywords", "appNames", "timeReference", "isTimeQuery"});
    EXPECT_EQ(ps["properties"]["keywords"]["type"], "array");
    EXPECT_EQ(ps["properties"]["keywords"]["items"]["type"], "string");
    EXPECT_EQ(ps["properties"]["isTimeQuery"]["type"], "boolean");
    const auto& tr = ps["properties"]["timeReference"];
    // An optional nested type is written inline as an object schema plus a null alternative.
    ASSERT_EQ(tr["anyOf"].size(), 2u);
    expectObjectSchema(tr["anyOf"][0], {"type", "value"});  // the nested type, inline
    EXPECT_EQ(tr["anyOf"][1], json({{"type", "null"}}));
    EXPECT_EQ(tr["description"], "Time reference if the query mentions when, like 'yesterday' or 'this morning'");

    auto analysis = requestFor<QueryAnalysis>(
        server,
        R"({"keywords":[],"concepts":[],"appNames":[],"timeReference":null,"timeOfDay":null,"activityHint":null,"isTimeQuery":true})");
    expectObjectSchema(analysis["response_format"]["json_schema"]["schema"],
                       {"keywords", "concepts", "appNames", "timeReference", "timeOfDay", "activityHint",
                        "isTimeQuery"});

    auto summary = requestFor<ActivitySummary>(
        server, R"({"overview":"o","activities":[],"timeBreakdown":[],"highlights":[]})");
    const auto& ss = summary["response_format"]["json_schema"]["schema"];
    expectObjectSchema(ss, {"overview", "activities", "timeBreakdown", "highlights"});
    // Item schemas of arrays of nested types are full object schemas with all keys required.
    expectObjectSchema(ss["properties"]["activities"]["items"], {"description", "duration", "apps"});
    expectObjectSchema(ss["properties"]["timeBreakdown"]["items"], {"category", "percentage", "duration"});
    // "integer", not "number", which is why 40.5 is rejected in NestedFieldsAreCheckedToo.
    EXPECT_EQ(ss["properties"]["timeBreakdown"]["items"]["properties"]["percentage"]["type"], "integer");
}

TEST(ModelRequestTest, AnswersOfBothServerShapesDecode) {
    FakeModelServer server;
    auto session = sessionOn(server);
    // The loop runs the same answer through both body builders; finish reason "stop" marks a
    // complete answer.
    for (auto* shape : {&llamaChat, &ollamaChat}) {
        server.answerChat({200, (*shape)(R"({"category":"documents","confidence":1,"subcategory":"spreadsheet"})",
                                         "stop")});
        auto c = session->respond<ActivityClassification>("p");
        // The confidence is sent as the integer 1 and compares equal to 1.0 after decoding.
        EXPECT_EQ(c, ActivityClassification(ActivityCategory::documents, 1.0, std::string("spreadsheet")));
    }
    server.answerChat({200, ollamaChat(R"({"overview":"A day of code.","activities":[{"description":"Coding",
        "duration":"2h","apps":["Code","Terminal"]}],"timeBreakdown":[{"category":"Coding","percentage":40.0,
        "duration":"2h"}],"highlights":["Fixed the build"]})")});
    auto s = session->respond<ActivitySummary>("p");
    EXPECT_EQ(s.overview, "A day of code.");
    ASSERT_EQ(s.activities.size(), 1u);
    EXPECT_EQ(s.activities[0].apps, (std::vector<std::string>{"Code", "Terminal"}));
    ASSERT_EQ(s.timeBreakdown.size(), 1u);
    // 40.0 is accepted as the whole number 40, while 40.5 is refused further down.
    EXPECT_EQ(s.timeBreakdown[0].percentage, 40);
    EXPECT_EQ(s.highlights, std::vector<std::string>{"Fixed the build"});
}

// How the errors of real servers reach features: once, as AIError.
struct ErrorCase {
    const char* name;
    ServerReply reply;
    Kind kind;
    const char* messagePart;  // of generationFailed's message
};

class ModelErrorMappingTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ModelErrorMappingTest, MapsToAIError) {
    FakeModelServer server;
    server.answerChat(GetParam().reply);
    // expectAIError takes the expected kind and hands back the caught error for the message check.
    AIError e = expectAIError([&] { (void)sessionOn(server)->respond<ActivityClassification>("p"); }, GetParam().kind);
    if (GetParam().kind == Kind::generationFailed) {
        EXPECT_NE(std::string(e.what()).find(GetParam().messagePart), std::string::npos) << e.what();
    }
}

// The status code alone does not decide the kind: a 404 is assetsUnavailable for a missing model
// but generationFailed for a missing path, and a 500 about context size is contextWindowExceeded
// while other 500s are generationFailed. A 200 answer with finish_reason "length" counts as a
// context overflow even though its JSON is cut off.
INSTANTIATE_TEST_SUITE_P(
    RealServerAnswers, ModelErrorMappingTest,
    ::testing::Values(
        ErrorCase{"LlamaContextSize", {400, kLlamaContext}, Kind::contextWindowExceeded, ""},
        ErrorCase{"LlamaOldContextSize", {500, kLlamaOldContext}, Kind::contextWindowExceeded, ""},
        ErrorCase{"VllmContextLength", {400, kVllmContext}, Kind::contextWindowExceeded, ""},
        ErrorCase{"OpenAIContextCode",
                  {400, R"({"error":{"message":"too long","type":"invalid_request_error","code":"context_length_exceeded"}})"},
                  Kind::contextWindowExceeded, ""},
        ErrorCase{"FinishReasonLengthLlama", {200, llamaChat(R"({"category":"cod)", "length")},
                  Kind::contextWindowExceeded, ""},
        ErrorCase{"FinishReasonLengthOllama", {200, ollamaChat(R"({"category":)", "length")},
                  Kind::contextWindowExceeded, ""},
        ErrorCase{"LlamaLoading", {503, kLlamaLoading}, Kind::assetsUnavailable, ""},
        ErrorCase{"OllamaModelNotFound", {404, kOllamaModelNotFound}, Kind::assetsUnavailable, ""},
        ErrorCase{"VllmModelMissing",
                  {404, R"({"object":"error","message":"The model `x` does not exist.","type":"NotFoundError","param":null,"code":404})"},
                  Kind::assetsUnavailable, ""},
        ErrorCase{"NoSuchEndpoint", {404, R"({"error":{"code":404,"message":"File Not Found","type":"not_found_error"}})"},
                  Kind::generationFailed, "404: File Not Found"},
        ErrorCase{"LlamaServerError", {500, kLlamaServerError}, Kind::generationFailed, "500: Failed to parse grammar"},
        ErrorCase{"OllamaRunnerDied", {500, kOllamaRunnerDied}, Kind::generationFailed, "llama runner process"},
        ErrorCase{"OllamaNativeError", {500, R"({"error":"unexpected EOF"})"}, Kind::generationFailed, "unexpected EOF"},
        ErrorCase{"HtmlErrorPage", {502, "<html><body>Bad Gateway</body></html>"}, Kind::generationFailed, "502"},
        ErrorCase{"Redirect", {302, "", {{"Location", "http://203.0.113.5/v1/chat/completions"}}},
                  Kind::generationFailed, "redirects are not followed"},
        ErrorCase{"BodyNotJson", {200, "OK"}, Kind::generationFailed, "not a JSON object"},
        ErrorCase{"NoChoices", {200, R"({"object":"chat.completion","choices":[]})"}, Kind::generationFailed,
                  "no choices"},
        ErrorCase{"ContentNull",
                  {200, R"({"choices":[{"index":0,"finish_reason":"stop","message":{"role":"assistant","content":null,"refusal":"I cannot"}}]})"},
                  Kind::generationFailed, "the model refused to answer"},
        ErrorCase{"ContentNotJson", {200, llamaChat("Sure! Here is the category: coding")}, Kind::generationFailed,
                  "not JSON"},
        ErrorCase{"FieldMissing", {200, llamaChat(R"({"category":"coding","confidence":0.5})")},
                  Kind::generationFailed, "subcategory is missing"},
        ErrorCase{"WrongType", {200, llamaChat(R"({"category":"coding","confidence":"high","subcategory":null})")},
                  Kind::generationFailed, "confidence should be a number"},
        ErrorCase{"OutOfRange", {200, llamaChat(R"({"category":"coding","confidence":1.7,"subcategory":null})")},
                  Kind::generationFailed, "confidence is 1.7, outside 0 ... 1"},
        ErrorCase{"NegativeConfidence",
                  {200, llamaChat(R"({"category":"coding","confidence":-0.1,"subcategory":null})")},
                  Kind::generationFailed, "outside 0 ... 1"},
        ErrorCase{"UnknownCategory",
                  {200, ollamaChat(R"({"category":"gaming","confidence":0.5,"subcategory":null})")},
                  Kind::generationFailed, "AI generation failed: Unexpected rawValue \"gaming\""},
        ErrorCase{"CategoryInOtherCase",
                  {200, ollamaChat(R"({"category":"Coding","confidence":0.5,"subcategory":null})")},
                  Kind::generationFailed, "Unexpected rawValue \"Coding\""},
        ErrorCase{"ExtraProperty",
                  {200, llamaChat(R"({"category":"coding","confidence":0.5,"subcategory":null,"reason":"x"})")},
                  Kind::generationFailed, "does not declare: \"reason\""},
        ErrorCase{"NotAnObject", {200, llamaChat(R"(["coding"])")}, Kind::generationFailed, "should be an object"}),
    [](const auto& info) { return std::string(info.param.name); });

// Errors inside nested values name the full path, with list indexes counted from zero.
TEST(ModelRequestTest, NestedFieldsAreCheckedToo) {
    FakeModelServer server;
    auto session = sessionOn(server);
    struct Case {
        const char* content;
        const char* message;
    };
    const Case cases[] = {
        {R"({"overview":"o","activities":[{"description":"d","duration":"1h","apps":["a",3]}],"timeBreakdown":[],"highlights":[]})",
         "activities[0].apps[1] should be a text"},
        {R"({"overview":"o","activities":[],"timeBreakdown":[{"category":"c","percentage":40.5,"duration":"1h"}],"highlights":[]})",
         "timeBreakdown[0].percentage should be a whole number"},
        {R"({"overview":"o","activities":[],"timeBreakdown":[{"category":"c","duration":"1h"}],"highlights":[]})",
         "timeBreakdown[0].percentage is missing"},
        {R"({"overview":"o","activities":{},"timeBreakdown":[],"highlights":[]})", "activities should be a list"},
    };
    for (const auto& c : cases) {
        server.answerChat({200, llamaChat(c.content)});
        AIError e = expectAIError([&] { (void)session->respond<ActivitySummary>("p"); }, Kind::generationFailed);
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    // Inside a nested object the path is dotted: timeReference is present but lacks value.
    server.answerChat({200, llamaChat(
        R"({"queryType":"x","keywords":[],"appNames":[],"timeReference":{"type":"relative"},"isTimeQuery":false})")});
    AIError e = expectAIError([&] { (void)session->respond<ParsedQuery>("p"); }, Kind::generationFailed);
    EXPECT_NE(std::string(e.what()).find("timeReference.value is missing"), std::string::npos) << e.what();
}

TEST(ModelRequestTest, NothingListeningIsAssetsUnavailable) {
    int port;
    {
        // The server is destroyed when this block ends, so nothing listens on the port afterwards.
        FakeModelServer gone;
        port = gone.port();
    }
    LanguageModelSession session(*LoopbackEndpoint::parse("http://127.0.0.1:" + std::to_string(port)), "m",
                                 std::chrono::seconds(5));
    // A refused connection gives assetsUnavailable, whereas the deadline cases below give
    // generationFailed.
    expectAIError([&] { (void)session.respond<ActivityClassification>("p"); }, Kind::assetsUnavailable);
}

// A model may think for longer than cpp-httplib's default read wait of 5 s.
TEST(ModelRequestTest, SlowAnswerStillSucceeds) {
    FakeModelServer server;
    ServerReply slow{200, llamaChat(kClassification)};
    // Six seconds is longer than the 5 s default, so the answer arrives only if the session waits
    // longer than that.
    slow.delay = std::chrono::seconds(6);
    server.answerChat(slow);
    auto c = sessionOn(server)->respond<ActivityClassification>("p");
    EXPECT_EQ(c.category, ActivityCategory::coding);
}

TEST(ModelRequestTest, ServerThatNeverAnswersEndsAtTheTimeout) {
    FakeModelServer server;
    ServerReply never;
    never.hang = true;
    // The hanging handler is released when the server is destroyed at the end of the test.
    server.answerChat(never);
    AIError e = expectAIError(
        [&] { (void)sessionOn(server, std::chrono::milliseconds(1500))->respond<ActivityClassification>("p"); },
        Kind::generationFailed);
    // The 1500 ms limit is written as "1.5 s" in the message.
    EXPECT_NE(std::string(e.what()).find("no answer from http://127.0.0.1:" + std::to_string(server.port()) +
                                         " within 1.5 s"),
              std::string::npos)
        << e.what();
}

// aiRequestTimeoutSeconds bounds the whole exchange: a server that spreads
// its answer out a byte at a time, or says nothing after it began, cannot
// hold a request past it.
struct SlowServerCase {
    const char* name;
    RawServerOptions options;
};

class AnswerDeadlineTest : public ::testing::TestWithParam<SlowServerCase> {};

TEST_P(AnswerDeadlineTest, EndsAtTheDeadline) {
    // Held in a unique_ptr so the server can be destroyed early if the call overruns.
    auto server = std::make_unique<RawModelServer>(GetParam().options);
    constexpr auto kTimeout = std::chrono::milliseconds(1500);
    LanguageModelSession session(*LoopbackEndpoint::parse(server->endpoint()), "m", kTimeout);
    const auto started = std::chrono::steady_clock::now();
    // Run on another thread so that a call ignoring its deadline can be abandoned after 15 s
    // rather than blocking the test.
    auto call = std::async(std::launch::async, [&] {
        return expectAIError([&] { (void)session.respond<ActivityClassification>("p"); }, Kind::generationFailed);
    });
    if (call.wait_for(std::chrono::seconds(15)) != std::future_status::ready) {
        ADD_FAILURE() << "still waiting after 15 s";
        server.reset();  // closing the connection ends the call
    }
    AIError e = call.get();
    const auto took = std::chrono::steady_clock::now() - started;
    // The accepted window is 1480 ms to 2200 ms for a 1500 ms deadline.
    EXPECT_GE(took, kTimeout - std::chrono::milliseconds(20));
    EXPECT_LT(took, kTimeout + std::chrono::milliseconds(700));
    // After a reset the server is gone, so port 0 stands in and the text check can only fail.
    EXPECT_NE(std::string(e.what()).find("no answer from http://127.0.0.1:" + std::to_string(server ? server->port() : 0) +
                                         " within 1.5 s"),
              std::string::npos)
        << e.what();
}

namespace {

// Each case sends part of the answer straight away, then the rest at 100 ms per step; with
// holdOpen the connection stays open after the last byte.
RawServerOptions slowly(std::string answer, size_t atOnce, bool holdOpen = false) {
    RawServerOptions o;
    o.chatAnswer = std::move(answer);
    o.sendAtOnce = atOnce;
    o.byteDelay = std::chrono::milliseconds(100);
    o.holdOpen = holdOpen;
    return o;
}

// The status line is followed by 500 header lines of 23 bytes each, 11,500 bytes in total, far
// more than can trickle in before the deadline.
std::string paddedHead() {
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 500; ++i) head += "X-Padding: 0123456789\r\n";
    return head;
}

const std::string kBody = llamaChat(kClassification);
// Content-Length matches kBody exactly, so the answer would decode if it all arrived.
const std::string kHead = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(kBody.size()) + "\r\n\r\n";
const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";

}  // namespace

// 17 is the length of "HTTP/1.1 200 OK\r\n", so only the status line goes at once. kHead.size() +
// 1 sends the head and one body byte. The chunked case sends eleven one-byte chunks spelling
// {"category" plus the closing chunk, about 71 bytes, roughly 7 s at 100 ms a step. With SIZE_MAX
// everything is sent at once and then the connection stays silent.
INSTANTIATE_TEST_SUITE_P(
    SlowServers, AnswerDeadlineTest,
    ::testing::Values(
        SlowServerCase{"HeadOneByteAtATime", slowly(paddedHead() + "\r\n" + kBody, 17)},
        SlowServerCase{"BodyOneByteAtATime", slowly(kHead + kBody, kHead.size() + 1)},
        SlowServerCase{"ChunksOneByteAtATime", slowly(kChunkedHead + "1\r\n{\r\n1\r\n\"\r\n1\r\nc\r\n1\r\na\r\n"
                                                       "1\r\nt\r\n1\r\ne\r\n1\r\ng\r\n1\r\no\r\n1\r\nr\r\n"
                                                       "1\r\ny\r\n1\r\n\"\r\n0\r\n\r\n",
                                                       kChunkedHead.size())},
        SlowServerCase{"SilentAfterTheHead", slowly(kHead, SIZE_MAX, true)},
        SlowServerCase{"SilentFromTheStart", slowly("", SIZE_MAX, true)}),
    [](const auto& info) { return std::string(info.param.name); });

// A server whose queue of connections is full never completes the
// handshake: the deadline holds for connecting too, though it is shorter
// than the connection's own time limit.
TEST(ModelRequestTest, ConnectingEndsAtTheDeadline) {
    // The address is zero-initialized, so port 0 lets the system choose; getsockname then reads
    // the chosen port.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // A backlog of 0 keeps the accept queue as short as possible; nothing ever calls accept.
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);  // fills the queue

    const std::string endpoint = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    LanguageModelSession session(*LoopbackEndpoint::parse(endpoint), "m", std::chrono::milliseconds(1200));
    const auto started = std::chrono::steady_clock::now();
    AIError e = expectAIError([&] { (void)session.respond<ActivityClassification>("p"); }, Kind::generationFailed);
    const auto took = std::chrono::steady_clock::now() - started;
    // 1180 ms to 1700 ms around the 1.2 s deadline; the message below rounds it to "1.2 s".
    EXPECT_GE(took, std::chrono::milliseconds(1180));
    EXPECT_LT(took, std::chrono::milliseconds(1700));
    EXPECT_NE(std::string(e.what()).find("no answer from " + endpoint + " within 1.2 s"), std::string::npos) << e.what();
    ::close(filler);
    ::close(listener);
}

// Screen text is not always UTF-8, and a cut by bytes could split a letter.
TEST(ModelRequestTest, TextIsCutOnCodePointsAndMalformedBytesReplaced) {
    FakeModelServer server;
    server.answerChat({200, llamaChat(kClassification)});
    ActivityCategorizer categorizer(sessionOn(server));
    std::string text;
    // 1000 two-byte letters, 2000 bytes in all.
    for (int i = 0; i < 1000; ++i) text += "\xC3\xA9";  // é, two bytes each
    const std::string title = "bad \xFF\xFE title \xE2\x82";  // stray bytes and a cut-off euro sign
    categorizer.categorize("F", std::string("Editor"), std::nullopt, title, text);

    auto chats = server.chatRequests();
    ASSERT_EQ(chats.size(), 1u);
    json body = json::parse(chats[0].body);  // valid JSON (and UTF-8) although the title was not
    const std::string content = body["messages"][0]["content"];
    std::string expectedPreview;
    // The expected preview is 300 letters, 600 bytes, followed directly by the next section, so
    // the cut falls between letters.
    for (int i = 0; i < 300; ++i) expectedPreview += "\xC3\xA9";
    EXPECT_NE(content.find("Screen Content Preview: " + expectedPreview + "\n\nAvailable categories:"),
              std::string::npos);
    // Each of the four malformed bytes, the two stray ones and the two of the cut-off sign,
    // becomes the three-byte UTF-8 form of U+FFFD.
    EXPECT_NE(content.find("Window Title: bad \xEF\xBF\xBD\xEF\xBF\xBD title \xEF\xBF\xBD\xEF\xBF\xBD\n"),
              std::string::npos)
        << content;
}

// A server that sends without end cannot fill the memory.
TEST(ModelRequestTest, OversizedAnswerIsCutOff) {
    FakeModelServer server;
    // 17 × 1024 × 1024 = 17,825,792 bytes of 'x', more than 16 MB whether a megabyte is counted as
    // 10^6 or 2^20 bytes.
    server.answerChat({200, llamaChat(R"({"category":"coding","confidence":0.5,"subcategory":")" +
                                      std::string(17 * 1024 * 1024, 'x') + "\"}")});
    AIError e = expectAIError([&] { (void)sessionOn(server)->respond<ActivityClassification>("p"); },
                              Kind::generationFailed);
    EXPECT_NE(std::string(e.what()).find("larger than 16 MB"), std::string::npos) << e.what();
}
