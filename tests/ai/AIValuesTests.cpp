// The fixed values of the AI features: error texts, categories, the
// loopback rule for the model server's address, and the settings.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "kavio/ai/AIError.h"
#include "kavio/ai/ActivityCategory.h"
#include "kavio/ai/LanguageModelSettings.h"
#include "kavio/ai/LoopbackEndpoint.h"
#include "kavio/common/Error.h"
#include "kavio/common/Preferences.h"

using namespace kavio;
using namespace kavio::test;

namespace {

using Reason = AIError::UnavailabilityReason;

}  // namespace

// Each case checks the description, that what() returns the same text, the recovery suggestion and
// the common error domain; the unavailable cases differ only in the reason's text after the shared
// prefix, and each reason must map back from its own text.
TEST(AIErrorTest, DescriptionsAndSuggestions) {
    struct Case {
        AIError error;
        const char* description;
        const char* suggestion;
    };
    const Case cases[] = {
        {AIError::notAvailable(Reason::endpointRefused),
         "The local language model is unavailable: The model server's address is not allowed",
         "Set aiEndpoint to a model server on this machine (http://127.0.0.1:PORT or unix:PATH)."},
        {AIError::notAvailable(Reason::switchedOff),
         "The local language model is unavailable: AI features are switched off",
         "Turn the AI features on: kavio config set aiEnabled true"},
        {AIError::notAvailable(Reason::modelNotReady),
         "The local language model is unavailable: The model server is still loading its model",
         "Wait for the model server to finish loading its model and try again."},
        {AIError::notAvailable(Reason::unknown),
         "The local language model is unavailable: The local model server is unavailable",
         "Start a local model server (llama-server or Ollama) at the aiEndpoint address; kavio ai status tells what "
         "answers there."},
        {AIError::notAvailable(Reason::serverOfAnotherUser),
         "The local language model is unavailable: The model server belongs to another user",
         "Run the model server under your own account, or set aiEndpoint to a server of yours "
         "(http://127.0.0.1:PORT or unix:PATH); kavio ai status names who runs the one that answers."},
        {AIError::generationFailed("boom"), "AI generation failed: boom",
         "Try again with a simpler request or check system resources."},
        {AIError::categorizationFailed("F-1", "no text"), "Failed to categorize capture F-1: no text",
         "The capture will be categorized as 'other'."},
        {AIError::sessionNotInitialized(), "AI session has not been initialized",
         "Ensure AIService.initialize() has been called."},
        {AIError::assetsUnavailable(), "The model server has no usable model.",
         "Load a model into the local model server and try again."},
        {AIError::contextWindowExceeded(), "Request exceeded the available context window size",
         "Reduce the amount of content being processed."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.errorDescription(), c.description);
        EXPECT_STREQ(c.error.what(), c.description);
        EXPECT_EQ(c.error.recoverySuggestion(), c.suggestion) << c.description;
        EXPECT_EQ(c.error.domain(), "com.kavio.AIError");
    }
    // Reasons are constructible from their text, and only from it.
    for (Reason r : {Reason::endpointRefused, Reason::switchedOff, Reason::modelNotReady,
                     Reason::unknown, Reason::serverOfAnotherUser})
        EXPECT_EQ(unavailabilityReason(text(r)), r);
    // The lookup is exact: the same text in lower case names no reason.
    EXPECT_EQ(text(Reason::modelNotReady), "The model server is still loading its model");
    EXPECT_FALSE(unavailabilityReason("the model server is still loading its model"));
}

// Rows are in the order of kAllActivityCategories; each category is checked through its text,
// display name, icon and color, and is read back from its text both directly and through JSON.
TEST(ActivityCategoryTest, AttributesInOrderAndTextRoundTrip) {
    struct Row {
        const char* text;
        const char* displayName;
        const char* icon;
        const char* color;
    };
    const Row rows[] = {
        {"meeting", "Meetings", "video.fill", "#FF6B6B"},
        {"coding", "Coding", "chevron.left.forwardslash.chevron.right", "#4ECDC4"},
        {"browsing", "Browsing", "globe", "#45B7D1"},
        {"email", "Email", "envelope.fill", "#96CEB4"},
        {"documents", "Documents", "doc.text.fill", "#FFEAA7"},
        {"creative", "Creative", "paintbrush.fill", "#DDA0DD"},
        {"communication", "Communication", "bubble.left.and.bubble.right.fill", "#98D8C8"},
        {"entertainment", "Entertainment", "play.circle.fill", "#F7DC6F"},
        {"other", "Other", "questionmark.circle.fill", "#BDC3C7"},
    };
    // With fewer categories than rows, the indexed loop below would read past the category list,
    // so a count mismatch stops the test here.
    ASSERT_EQ(kAllActivityCategories.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        ActivityCategory c = kAllActivityCategories[i];
        EXPECT_EQ(text(c), rows[i].text);
        EXPECT_EQ(displayName(c), rows[i].displayName);
        EXPECT_EQ(iconName(c), rows[i].icon);
        EXPECT_EQ(colorHex(c), rows[i].color);
        EXPECT_EQ(activityCategory(rows[i].text), c);
        EXPECT_EQ(nlohmann::json(c), rows[i].text);
        EXPECT_EQ(nlohmann::json(rows[i].text).get<ActivityCategory>(), c);
    }
    // The lookup takes only the text, so the display name "Coding" is not accepted.
    EXPECT_FALSE(activityCategory("Coding"));
    try {
        (void)nlohmann::json("gaming").get<ActivityCategory>();
        FAIL() << "decoded an unknown category";
    } catch (const nlohmann::json::type_error& e) {
        // An unknown category fails JSON decoding with a type_error whose message quotes the
        // rejected value.
        EXPECT_NE(std::string(e.what()).find("Unexpected rawValue \"gaming\""), std::string::npos) << e.what();
    }
}

// Each accepted spelling is normalized: the host to dotted IPv4 or "::1", a missing port to 80,
// and a trailing "/v1" dropped from the base path, so "/llm/v1" keeps "/llm".
TEST(LoopbackEndpointTest, AcceptsLoopbackInAnySpelling) {
    struct Case {
        const char* url;
        const char* host;
        bool ipv6;
        int port;
        const char* basePath;
    };
    // Short, integer, hexadecimal and octal IPv4 forms all resolve to a 127.x.x.x host. The scheme
    // and "localhost" match in any case, even with a trailing dot. An IPv4-mapped IPv6 address
    // becomes plain IPv4, with ipv6 false.
    const Case cases[] = {
        {"http://127.0.0.1:8080", "127.0.0.1", false, 8080, ""},
        {"HTTP://127.0.0.1:8080/", "127.0.0.1", false, 8080, ""},
        {"http://localhost:11434", "127.0.0.1", false, 11434, ""},
        {"http://LocalHost.:11434/v1", "127.0.0.1", false, 11434, ""},
        {"http://127.0.0.1:8080/v1/", "127.0.0.1", false, 8080, ""},
        {"http://127.0.0.1:8080/llm/v1", "127.0.0.1", false, 8080, "/llm"},
        {"http://127.1:8080", "127.0.0.1", false, 8080, ""},
        {"http://127.0.1:8080", "127.0.0.1", false, 8080, ""},
        {"http://127.5.6.7", "127.5.6.7", false, 80, ""},
        {"http://2130706433:9000", "127.0.0.1", false, 9000, ""},
        {"http://0x7f000001:9000", "127.0.0.1", false, 9000, ""},
        {"http://0x7f.1:9000", "127.0.0.1", false, 9000, ""},
        {"http://0177.0.0.01:9000", "127.0.0.1", false, 9000, ""},
        {"http://[::1]:8080", "::1", true, 8080, ""},
        {"http://[0:0:0:0:0:0:0:1]:8080", "::1", true, 8080, ""},
        {"http://[0000::0001]", "::1", true, 80, ""},
        {"http://[::ffff:127.0.0.1]:8080", "127.0.0.1", false, 8080, ""},
        {"http://[::ffff:7f00:2]:8080", "127.0.0.2", false, 8080, ""},
    };
    // ASSERT stops the test at the first refused case, since the checks below dereference the
    // result.
    for (const auto& c : cases) {
        std::string why;
        auto e = LoopbackEndpoint::parse(c.url, &why);
        ASSERT_TRUE(e) << c.url << ": " << why;
        EXPECT_EQ(e->host, c.host) << c.url;
        EXPECT_EQ(e->ipv6, c.ipv6) << c.url;
        EXPECT_EQ(e->port, c.port) << c.url;
        EXPECT_EQ(e->basePath, c.basePath) << c.url;
    }
    EXPECT_EQ(LoopbackEndpoint::parse("http://[::1]:8080")->hostHeader(), "[::1]:8080");
    EXPECT_EQ(LoopbackEndpoint::parse("http://127.1:8080/llm")->url(), "http://127.0.0.1:8080/llm");
}

// Every refusal must also fill why. The refused entries are: non-loopback hosts in any spelling,
// the unspecified address, out-of-range or over-32-bit numbers, scoped and link-local IPv6, names
// other than localhost, user info, schemes other than http, missing, zero, too large or malformed
// ports, and paths with a query, fragment, space or line break.
TEST(LoopbackEndpointTest, RefusesEverythingElse) {
    const char* refused[] = {
        "http://0.0.0.0:8080",               // any address
        "http://0:8080",                     // the same as an integer
        "http://10.1:8080",                  // 10.0.0.1 in short form
        "http://167772161:8080",             // 10.0.0.1 as an integer
        "http://0x0a000001:8080",            // and in hexadecimal
        "http://128.0.0.1:8080",
        "http://192.168.1.20:8080",
        "http://127.0.0.256:8080",           // a part out of range
        "http://127.0.0.1.:8080",
        "http://4294967296:8080",            // past 32 bits
        "http://[::]:8080",
        "http://[::ffff:10.0.0.1]:8080",     // an IPv4-mapped address of another host
        "http://[::ffff:0:0]:8080",
        "http://[::127.0.0.1]:8080",         // IPv4-compatible, not loopback
        "http://[::1%lo]:8080",
        "http://[fe80::1]:8080",
        "http://::1:8080",                   // IPv6 without brackets
        "http://example.com:8080",
        "http://localhost.example.com",
        "http://127.0.0.1.nip.io:8080",      // a name that merely looks like an address
        "http://ip6-localhost:8080",         // names are never resolved
        "http://127.0.0.1@example.com:8080", // user info
        "http://user@127.0.0.1:8080",
        "https://127.0.0.1:8080",
        "ftp://127.0.0.1",
        "127.0.0.1:8080",
        "http://127.0.0.1:0",
        "http://127.0.0.1:65536",
        "http://127.0.0.1:",
        "http://127.0.0.1:80a",
        "http://127.0.0.1:8080/v1?x=1",
        "http://127.0.0.1:8080/#frag",
        "http://127.0.0.1:8080/a b",
        "http://127.0.0.1:8080/\r\nHost: evil",
        "http://",
        "",
    };
    for (const char* url : refused) {
        std::string why;
        EXPECT_FALSE(LoopbackEndpoint::parse(url, &why)) << url;
        EXPECT_FALSE(why.empty()) << url;
    }
}

// A Unix socket is named by its absolute path; requests on it carry
// "localhost" as their host.
TEST(LoopbackEndpointTest, UnixSocketPaths) {
    // A unix: endpoint keeps the path as given, both in socketPath and in url(), with an empty
    // base path.
    std::string why;
    auto e = LoopbackEndpoint::parse("unix:/run/user/1000/llama.sock", &why);
    ASSERT_TRUE(e) << why;
    EXPECT_TRUE(e->isUnixSocket());
    EXPECT_EQ(e->socketPath, "/run/user/1000/llama.sock");
    EXPECT_EQ(e->url(), "unix:/run/user/1000/llama.sock");
    EXPECT_EQ(e->hostHeader(), "localhost");
    EXPECT_EQ(e->basePath, "");
    EXPECT_FALSE(LoopbackEndpoint::parse("http://127.0.0.1:8080")->isUnixSocket());

    // Each refusal's reason must contain the given part. An empty or relative path, or one
    // starting with '@', is refused as not absolute; the last path is 121 bytes, past the 107-byte
    // limit.
    const std::pair<std::string, const char*> refused[] = {
        {"unix:", "absolute path"},
        {"unix:llama.sock", "absolute path"},
        {"unix:@abstract", "absolute path"},
        {"unix:/run/a\nb.sock", "control characters"},
        {"unix:/" + std::string(120, 'x'), "longer than 107 bytes"},
    };
    for (const auto& [url, part] : refused) {
        EXPECT_FALSE(LoopbackEndpoint::parse(url, &why)) << url;
        EXPECT_NE(why.find(part), std::string::npos) << url << ": " << why;
    }
}

TEST(LanguageModelSettingsTest, DefaultsStoredValuesAndTypedValues) {
    TempDir dir;
    // A fresh file in a temporary directory, so nothing stored elsewhere affects the defaults.
    Preferences prefs(dir / "preferences.json");
    auto d = LanguageModelSettings::read(prefs);
    EXPECT_TRUE(d.enabled);
    EXPECT_EQ(d.endpoint, "http://127.0.0.1:8080");
    EXPECT_EQ(d.model, "");
    EXPECT_EQ(d.requestTimeoutSeconds, 600);

    // Stored values of the right type are read back unchanged, a fractional timeout included.
    prefs.set("aiEnabled", false);
    prefs.set("aiEndpoint", "http://[::1]:11434");
    prefs.set("aiModel", "llama3.2:3b");
    prefs.set("aiRequestTimeoutSeconds", 2.5);
    auto s = LanguageModelSettings::read(prefs);
    EXPECT_FALSE(s.enabled);
    EXPECT_EQ(s.endpoint, "http://[::1]:11434");
    EXPECT_EQ(s.model, "llama3.2:3b");
    EXPECT_EQ(s.requestTimeoutSeconds, 2.5);

    // A damaged switch does not turn AI on; a damaged timeout is the default.
    prefs.set("aiEnabled", "yes");
    // A switch of the wrong type reads as off rather than as the default on, while a negative
    // timeout falls back to the 600-second default.
    prefs.set("aiRequestTimeoutSeconds", -3);
    EXPECT_FALSE(LanguageModelSettings::read(prefs).enabled);
    EXPECT_EQ(LanguageModelSettings::read(prefs).requestTimeoutSeconds, 600);

    // parseValue turns command-line text into a typed value for each key, and an accepted endpoint
    // is kept as typed, not normalized. Error is thrown for a non-boolean switch, a non-loopback
    // or unspecified endpoint, and a zero, non-numeric or nan timeout.
    EXPECT_EQ(LanguageModelSettings::parseValue("aiEnabled", "false"), false);
    EXPECT_EQ(LanguageModelSettings::parseValue("aiRequestTimeoutSeconds", "90"), 90);
    EXPECT_EQ(LanguageModelSettings::parseValue("aiRequestTimeoutSeconds", "0.5"), 0.5);
    EXPECT_EQ(LanguageModelSettings::parseValue("aiEndpoint", "http://127.1:8081"), "http://127.1:8081");
    for (auto [key, text] : {std::pair{"aiEnabled", "yes"}, {"aiEndpoint", "http://10.0.0.2:8080"},
                             {"aiEndpoint", "http://0.0.0.0:8080"}, {"aiRequestTimeoutSeconds", "0"},
                             {"aiRequestTimeoutSeconds", "ten"}, {"aiRequestTimeoutSeconds", "nan"}})
        EXPECT_THROW(LanguageModelSettings::parseValue(key, text), Error) << key << " " << text;
}
