// Who may hear the prompts. Loopback ports are open to every user of the
// machine, so the model server must run as this user (or root): a real
// server of another user (a child process as nobody) on 127.0.0.1, on
// 0.0.0.0, on [::1] or on a Unix socket is refused before a byte is sent,
// and the refusal names who runs it; the same servers run by us are used.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "AITestSupport.h"
#include "RawModelServer.h"
#include "kavio/ai/AIAvailabilityChecker.h"
#include "kavio/ai/ActivityClassification.h"

using namespace kavio;
using namespace kavio::test;
using Kind = AIError::Kind;
using Reason = AIError::UnavailabilityReason;
using Listen = RawServerOptions::Listen;

namespace {

constexpr uid_t kNobody = 65534;
const std::string kClassification = R"({"category":"coding","confidence":0.8,"subcategory":null})";

struct OwnerCase {
    const char* name;
    Listen listen;
    bool anotherUser;
    bool socketFileOurs = false;  // another user's server behind a socket file handed to us
};

class ServerOwnerTest : public ::testing::TestWithParam<OwnerCase> {};

// A server as `c` says, in a folder any user may make a socket in; null
// when this machine has no IPv6 loopback.
std::unique_ptr<RawModelServer> serverFor(const OwnerCase& c, const TempDir& dir) {
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    RawServerOptions o;
    o.listen = c.listen;
    o.socketPath = (dir / "llama.sock").string();
    if (c.anotherUser) o.uid = kNobody;
    o.modelsAnswer = httpAnswer(200, llamaModels({"qwen2.5-3b"}));
    o.chatAnswer = httpAnswer(200, llamaChat(kClassification));
    try {
        return std::make_unique<RawModelServer>(o);
    } catch (const std::exception&) {
        if (c.listen == Listen::tcp6) return nullptr;
        throw;
    }
}

}  // namespace

TEST_P(ServerOwnerTest, OnlyAServerOfOursHearsAnything) {
    if (::geteuid() != 0) GTEST_SKIP() << "running a server as another user needs root";
    const auto& c = GetParam();
    TempDir dir;
    auto server = serverFor(c, dir);
    if (!server) GTEST_SKIP() << "no IPv6 loopback here";
    if (c.listen == Listen::unixSocket) {
        if (c.socketFileOurs) ASSERT_EQ(::chown((dir / "llama.sock").c_str(), 0, 0), 0);
        struct stat st {};
        ASSERT_EQ(::stat((dir / "llama.sock").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.anotherUser && !c.socketFileOurs ? kNobody : 0u);
    }
    // A socket file of another user is refused before connecting to it;
    // anywhere else the server sees a connection and not one byte on it.
    const bool connects = c.listen != Listen::unixSocket || c.socketFileOurs;
    auto heard = [&] { return server->nextRequestSize(std::chrono::milliseconds(connects ? 5000 : 500)); };
    TempDir prefsDir;
    Preferences prefs(prefsDir / "preferences.json");
    prefs.set("aiEndpoint", server->endpoint());

    AIAvailabilityChecker checker{SystemLanguageModel(prefs)};
    const ModelAvailability status = checker.availabilityStatus();
    LanguageModelSession session(*LoopbackEndpoint::parse(server->endpoint()), "qwen2.5-3b", std::chrono::seconds(10));
    if (c.anotherUser) {
        EXPECT_EQ(status.unavailableReason, Reason::serverOfAnotherUser) << status.detail;
        EXPECT_NE(status.detail.find("belongs to user nobody (uid 65534), not to you (user root (uid 0))"),
                  std::string::npos)
            << status.detail;
        EXPECT_NE(status.detail.find("nothing was sent to it"), std::string::npos) << status.detail;
        EXPECT_EQ(checker.statusMessage(), "The model server belongs to another user");
        EXPECT_EQ(heard(), connects ? std::optional<uint64_t>(0) : std::nullopt);

        AIError e = expectAIError(
            [&] { (void)session.respond<ActivityClassification>("Window Title: Salary review 2025"); }, Kind::notAvailable);
        EXPECT_EQ(e.reason(), Reason::serverOfAnotherUser);
        EXPECT_EQ(heard(), connects ? std::optional<uint64_t>(0) : std::nullopt);
    } else {
        EXPECT_TRUE(status.isAvailable()) << status.detail;
        EXPECT_EQ(status.model, "qwen2.5-3b");
        auto probe = server->nextRequestSize();
        ASSERT_TRUE(probe);
        EXPECT_GT(*probe, 0u);
        EXPECT_EQ(session.respond<ActivityClassification>("p").category, ActivityCategory::coding);
        auto chat = server->nextRequestSize();
        ASSERT_TRUE(chat);
        EXPECT_GT(*chat, 200u);  // the prompt and its schema
    }
}

INSTANTIATE_TEST_SUITE_P(
    RealServers, ServerOwnerTest,
    ::testing::Values(OwnerCase{"NobodyOnLoopback", Listen::tcp4, true},
                      OwnerCase{"NobodyOnEveryAddress", Listen::tcp4Any, true},
                      OwnerCase{"NobodyOnIPv6Loopback", Listen::tcp6, true},
                      OwnerCase{"NobodyOnUnixSocket", Listen::unixSocket, true},
                      OwnerCase{"NobodyBehindOurSocketFile", Listen::unixSocket, true, true},
                      OwnerCase{"OursOnLoopback", Listen::tcp4, false},
                      OwnerCase{"OursOnIPv6Loopback", Listen::tcp6, false},
                      OwnerCase{"OursOnUnixSocket", Listen::unixSocket, false}),
    [](const auto& info) { return std::string(info.param.name); });

// What a user sees: kavio ai status says not ready and who runs the server;
// a Unix socket of ours can be set and is used.
TEST(ServerOwnerCliTest, StatusNamesWhoRunsTheServer) {
    if (::geteuid() != 0) GTEST_SKIP() << "running a server as another user needs root";
    TempDir home, dir;
    auto kavio = [&](const std::string& args) {
        return runCommand("KAVIO_HOME='" + home.path().string() + "' '" KAVIO_CLI_PATH "' " + args);
    };
    {
        auto theirs = serverFor({"", Listen::tcp4, true}, dir);
        ASSERT_EQ(kavio("config set aiEndpoint " + theirs->endpoint()).status, 0);
        auto r = kavio("ai status");
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("Status:          The model server belongs to another user\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("belongs to user nobody (uid 65534)"), std::string::npos) << r.out;
        auto j = kavio("ai status --json");
        EXPECT_EQ(j.status, 1);
        auto status = nlohmann::json::parse(j.out);
        EXPECT_EQ(status["available"], false);
        EXPECT_EQ(status["reason"], "The model server belongs to another user");
        EXPECT_EQ(theirs->nextRequestSize(), std::optional<uint64_t>(0));
        EXPECT_EQ(theirs->nextRequestSize(), std::optional<uint64_t>(0));
    }
    auto ours = serverFor({"", Listen::unixSocket, false}, dir);
    EXPECT_NE(kavio("config set aiEndpoint unix:llama.sock").status, 0);  // a relative path
    ASSERT_EQ(kavio("config set aiEndpoint " + ours->endpoint()).status, 0);
    auto r = kavio("ai status");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Status:          The local language model is ready\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Endpoint:        unix:" + (dir / "llama.sock").string() + " (aiEndpoint)"),
              std::string::npos)
        << r.out;
}
