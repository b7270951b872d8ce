// kavio search and kavio index, run as a user would run them.
#include <gtest/gtest.h>

#include <cctype>

#include <nlohmann/json.hpp>

#include "SearchTestSupport.h"

using namespace kavio;
using namespace kavio::test;

namespace {

// Each test gets a fresh home directory with an opened database, one video chunk and that chunk's
// segment file under Captures. The CLI then runs as a separate process against the same home, so
// it reads what add inserted.
class SearchCli : public ::testing::Test {
protected:
    // Declared before db, frames and chunks, so it is destroyed after them: members are destroyed
    // in reverse order of declaration.
    TempDir home;
    std::unique_ptr<DatabaseManager> db;
    std::unique_ptr<FrameStore> frames;
    std::unique_ptr<VideoChunkStore> chunks;
    // Every frame made by add belongs to this chunk, at offset 0.
    VideoChunk chunk;

    // The order matters: the database is opened before the stores are built on it, and the chunk
    // row exists before any frame refers to its id.
    void SetUp() override {
        db = std::make_unique<DatabaseManager>(home / "kavio.db");
        db->open();
        frames = std::make_unique<FrameStore>(*db);
        chunks = std::make_unique<VideoChunkStore>(*db);
        chunk = makeChunk(1741000000, 1741000300);
        chunks->insert(chunk);
        writeFile(home / "Captures" / chunk.filePath, "segment");
    }

    // Frames are 1920x1080, frontmost, with the given text as extracted text and ts in epoch
    // seconds. The frame is returned so tests can compare ids and fields with the CLI output.
    Frame add(const std::string& text, const std::string& app, int64_t ts,
              std::optional<std::string> url = std::nullopt, std::string title = "Window") {
        Frame f = Frame::make(makeUUID(), chunk.id, 0, dateFromEpochSeconds(ts), app, title, url, 1, 1920, 1080, text,
                              std::nullopt, std::nullopt, std::nullopt, true, std::nullopt);
        frames->insert(f);
        return f;
    }

    // Builds a shell command line. The home and binary paths are single-quoted so spaces in them
    // survive, while args goes in unquoted so the shell splits it. For example, "search 'hello
    // world'" passes one argument and "search hello world" passes two.
    CommandResult kavio(const std::string& args, const std::string& tz = "UTC") {
        return runCommand("TZ=" + tz + " KAVIO_HOME='" + home.path().string() + "' '" KAVIO_CLI_PATH "' " + args);
    }

    // A nonzero exit is recorded but does not stop the test; parsing then throws if stdout is not
    // JSON.
    nlohmann::json json(const std::string& args, const std::string& tz = "UTC") {
        auto r = kavio(args + " --json", tz);
        EXPECT_EQ(r.status, 0) << args << ": " << r.err;
        return nlohmann::json::parse(r.out);
    }
};

}  // namespace

// The journal outlives retention and the private data folder: searched
// words reach it at no level a user would have on (here: standard error).
TEST_F(SearchCli, TheSearchedWordsAreNotLogged) {
    add("quartermaster lighthouse ledger", "Terminal", 1741000010);
    // The first entry is empty, so *level is false and KAVIO_LOG_LEVEL stays unset, which tests
    // the default level.
    for (const char* level : {"", "info", "error"}) {
        std::string env = "KAVIO_LOG_STDERR=1 ";
        if (*level) env += "KAVIO_LOG_LEVEL=" + std::string(level) + " ";
        // kavio() has no way to add environment variables in front, so the command is assembled
        // here. The totalCount check shows the search really ran before the absence of the words
        // on stderr counts.
        auto r = runCommand(env + "TZ=UTC KAVIO_HOME='" + home.path().string() + "' '" KAVIO_CLI_PATH
                                  "' search quartermaster lighthouse --json");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(nlohmann::json::parse(r.out)["totalCount"], 1);
        EXPECT_EQ(r.err.find("quartermaster"), std::string::npos) << level << ": " << r.err;
        EXPECT_EQ(r.err.find("lighthouse"), std::string::npos) << level << ": " << r.err;
    }
}

TEST_F(SearchCli, JsonDocumentAndFuzzyMatching) {
    // The stored text spells the words with digits (1 for l, 0 for o); a plain search still finds
    // it.
    auto confused = add("greeting he11o w0rld on screen", "Terminal", 1741000010);
    add("nothing to see", "Terminal", 1741000020);

    auto j = json("search hello world");
    EXPECT_EQ(j["totalCount"], 1);
    EXPECT_TRUE(j["searchTime"].is_number());
    EXPECT_EQ(j["query"]["text"], "hello world");
    EXPECT_EQ(j["query"]["limit"], 50);
    EXPECT_EQ(j["query"]["offset"], 0);
    EXPECT_TRUE(j["query"]["filters"]["appNames"].is_null());
    ASSERT_EQ(j["results"].size(), 1u);
    const auto& hit = j["results"][0];
    // Seventeen keys plus every name in Frame::Columns: a field added to the JSON frame without
    // updating the count fails here.
    EXPECT_EQ(hit["frame"].size(), 17u);
    for (const char* key : Frame::Columns) EXPECT_TRUE(hit["frame"].contains(key)) << key;
    EXPECT_EQ(hit["frame"]["id"], confused.id);
    EXPECT_EQ(hit["frame"]["timestamp"], 1741000010);
    EXPECT_EQ(hit["frame"]["isFrontmostWindow"], true);
    EXPECT_TRUE(hit["frame"]["activityCategory"].is_null());
    // The snippet marks the stored forms, he11o and w0rld, not the typed ones.
    EXPECT_EQ(hit["snippet"], "greeting <mark>he11o</mark> <mark>w0rld</mark> on screen");
    // FTS5 bm25 scores are negative, and better matches are more negative.
    EXPECT_LT(hit["relevanceScore"].get<double>(), 0);

    // Two words given separately are the same search.
    EXPECT_EQ(json("search hello world")["totalCount"], json("search 'hello world'")["totalCount"]);
    // --exact turns the look-alike forms off.
    EXPECT_EQ(json("search hello --exact")["totalCount"], 0);
    // With --exact only the stored spelling matches.
    EXPECT_EQ(json("search he11o --exact")["totalCount"], 1);
}

// runCommand captures stdout, so the CLI is not writing to a terminal. The window title carries
// ANSI colour escapes that must be stripped before printing.
TEST_F(SearchCli, HumanOutputIsPlainWhenPiped) {
    auto f = add("the quarterly report is due", "Mail", 1741000010, "https://mail.example.com",
                 "Inbox \x1b[31mred\x1b[0m");
    add("another report among a great many other words in one long line", "Mail", 1741000020);
    auto r = kavio("search report --limit 1");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Mail - Inbox"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("https://mail.example.com"), std::string::npos);
    EXPECT_NE(r.out.find("the quarterly report is due"), std::string::npos) << "plain snippet";
    EXPECT_EQ(r.out.find("<mark>"), std::string::npos);
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "no escapes, not even from a window title";
    EXPECT_NE(r.out.find("frame " + f.id), std::string::npos);
    // 1741000010 is ten seconds after 2025-03-03 11:06:40 UTC, shown in local time, which is UTC
    // here.
    EXPECT_NE(r.out.find("2025-03-03 11:06:50"), std::string::npos) << "local time";
    // With --limit 1 and two matches there are two pages; --offset 1 below is the second.
    EXPECT_NE(r.out.find("\n1 shown of 2 matches, page 1 of 2, "), std::string::npos) << r.out;

    r = kavio("search report --limit 1 --offset 1");
    EXPECT_NE(r.out.find("1 shown of 2 matches, page 2 of 2, "), std::string::npos) << r.out;
    r = kavio("search absent");
    EXPECT_EQ(r.status, 0);
    // rfind with position 0 is a starts-with test; an empty result still exits with status 0.
    EXPECT_EQ(r.out.rfind("No matches, ", 0), 0u) << r.out;
}

TEST_F(SearchCli, Filters) {
    auto a = add("ticket one", "Firefox", 1741000000, "https://tracker.example.com/1");  // 2025-03-03 11:06:40 UTC
    auto b = add("ticket two", "Terminal", 1741100000);                                   // 2025-03-04 14:53:20 UTC
    auto c = add("ticket three", "Firefox", 1741200000, "https://mail.example.org");     // 2025-03-05 18:40:00 UTC
    auto count = [&](const std::string& args) { return json("search ticket " + args)["totalCount"].get<int>(); };
    EXPECT_EQ(count(""), 3);
    EXPECT_EQ(count("--app Firefox"), 2);
    EXPECT_EQ(count("--app Firefox --app Terminal"), 3);
    EXPECT_EQ(count("--app firefox"), 2) << "names match in any case";
    // Only a's URL contains example.com; c's is example.org, and b has no URL.
    EXPECT_EQ(count("--domain example.com"), 1);
    EXPECT_EQ(count("--domain example.com --domain EXAMPLE.ORG"), 2);
    // A date alone as --from means midnight of that day, which keeps b (14:53 on the 4th) and c.
    EXPECT_EQ(count("--from 2025-03-04"), 2);
    EXPECT_EQ(count("--to 2025-03-04"), 2) << "a date alone as --to takes the whole day";
    // With both bounds on the 4th, only b is left.
    EXPECT_EQ(count("--from 2025-03-04 --to 2025-03-04"), 1);
    // One second after a's timestamp, so a drops out.
    EXPECT_EQ(count("--from 2025-03-03T11:06:41"), 2);
    // Both bounds on a's exact second keep it, so the range is inclusive at both ends; a space and
    // a T are both accepted between date and time.
    EXPECT_EQ(count("--from '2025-03-03 11:06:40' --to 2025-03-03T11:06:40"), 1);
    // b at 14:53 and c at 18:40 are both kept: the upper hour counts through its last minute.
    EXPECT_EQ(count("--hours 14-18"), 2);
    EXPECT_EQ(count("--today"), 0);
    // a (11:06) is inside 9-17 and c (18:40) is not. With TZ=UTC, the date 2025-03-01 becomes
    // 1740787200, midnight UTC.
    auto j = json("search ticket --app Firefox --hours 9-17 --from 2025-03-01 --limit 5 --offset 0");
    EXPECT_EQ(j["query"]["filters"]["appNames"], nlohmann::json::array({"Firefox"}));
    EXPECT_EQ(j["query"]["filters"]["timeOfDayRange"]["from"], 9);
    EXPECT_EQ(j["query"]["filters"]["timeOfDayRange"]["to"], 17);
    EXPECT_EQ(j["query"]["filters"]["dateRange"]["from"], 1740787200);
    EXPECT_EQ(j["query"]["limit"], 5);
    ASSERT_EQ(j["results"].size(), 1u);
    EXPECT_EQ(j["results"][0]["frame"]["id"], a.id);
    (void)b, (void)c;

    // Unless midnight came between adding and searching: then once more.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::string day = localDayPath(now());
        add("ticket today", "Files", epochSeconds(now()));
        const int found = count("--today");
        if (localDayPath(now()) != day) continue;
        EXPECT_EQ(found, 1);
        break;
    }
}

// Names and ids as people type them: an application in any case (and the
// closest name the history holds when none matches), a frame id in any
// case or by the unique start of it.
TEST_F(SearchCli, NamesAndIdsAsPeopleTypeThem) {
    auto term = add("walrus meadow", "XTerm", 1741000000);
    add("walrus meadow", "Firefox", 1741000100);
    auto count = [&](const std::string& args) { return json("search walrus " + args)["totalCount"].get<int>(); };
    for (const char* name : {"XTerm", "xterm", "XTERM"}) EXPECT_EQ(count(std::string("--app ") + name), 1) << name;

    // xtrm matches no stored name in any case, so nothing is found. The JSON names the closest
    // application in the history instead.
    auto unknown = json("search walrus --app xtrm");
    EXPECT_EQ(unknown["totalCount"], 0);
    EXPECT_EQ(unknown["unknownApps"], nlohmann::json::parse(R"([{"name": "xtrm", "closest": "XTerm"}])"));
    auto text = kavio("search walrus --app xtrm");
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("No application named xtrm in the history; the closest is XTerm"), std::string::npos)
        << text.out;
    // A difference only in case is a match, so the unknownApps key is absent altogether.
    EXPECT_FALSE(json("search walrus --app xterm").contains("unknownApps"));

    std::string lower = term.id;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Four typings of one id: as stored, all lowercase, the first 8 characters lowercased, and the
    // first 13 as stored. Each must resolve to the same frame.
    for (const std::string& typed : {term.id, lower, lower.substr(0, 8), term.id.substr(0, 13)}) {
        auto r = kavio("frames " + typed + " --json");
        ASSERT_EQ(r.status, 0) << typed << ": " << r.err;
        EXPECT_EQ(nlohmann::json::parse(r.out)["frame"]["id"], term.id) << typed;
    }
    // Two ids that start alike, and too short a start.
    for (const char* id : {"ABCDEF01-1111-4000-8000-000000000001", "ABCDEF01-2222-4000-8000-000000000002"})
        frames->insert(Frame::make(id, chunk.id, 0, dateFromEpochSeconds(int64_t{1741000200}), std::string("Files"),
                                   std::string("W"), std::nullopt, 1, 1920, 1080, std::string("x"), std::nullopt,
                                   std::nullopt, std::nullopt, true, std::nullopt));
    // The two inserted ids share their first 8 characters. abcdef01 is therefore ambiguous, while
    // abcdef01-2 is unique to the second; an empty error marks that case as a success. abc is
    // under 8 characters, and 00000000 is long enough but matches nothing. Every refusal exits
    // with status 2.
    const struct {
        std::string typed, error;
    } refused[] = {
        {"abcdef01", "kavio: abcdef01 starts more than one frame id; type more of it\n"},
        {"abcdef01-2", ""},
        {"abc", "kavio: no frame with id abc (type at least 8 characters of an id)\n"},
        {"00000000", "kavio: no frame with id 00000000\n"},
    };
    for (const auto& c : refused) {
        auto r = kavio("frames " + c.typed + " --json");
        if (c.error.empty()) {
            EXPECT_EQ(r.status, 0) << c.typed << ": " << r.err;
            continue;
        }
        EXPECT_EQ(r.status, 2) << c.typed;
        EXPECT_EQ(r.err, c.error);
    }
}

// Best match first by default, or by time either way, across days; the
// JSON says which order it used.
TEST_F(SearchCli, ResultsComeInTheOrderAsked) {
    // old repeats the word three times, so relevance puts it first although it has the earliest
    // timestamp.
    auto old = add("budget budget budget review", "Writer", 1741000000);  // the best match, two days before
    auto middle = add("budget review", "Writer", 1741100000);
    auto latest = add("budget", "Writer", 1741200000);
    auto ids = [&](const std::string& args) {
        std::vector<std::string> out;
        auto j = json("search budget " + args);
        for (const auto& r : j["results"]) out.push_back(r["frame"]["id"]);
        return out;
    };
    EXPECT_EQ(ids("").front(), old.id);
    EXPECT_EQ(ids("--sort relevance"), ids(""));
    EXPECT_EQ(ids("--sort newest"), (std::vector<std::string>{latest.id, middle.id, old.id}));
    EXPECT_EQ(ids("--sort oldest"), (std::vector<std::string>{old.id, middle.id, latest.id}));
    // Paging applies after sorting: newest order is latest, middle, old, and offset 1 with limit 1
    // gives middle.
    EXPECT_EQ(ids("--sort newest --limit 1 --offset 1"), std::vector<std::string>{middle.id});
    EXPECT_EQ(json("search budget --sort newest")["query"]["sort"], "newest");
    EXPECT_EQ(json("search budget")["query"]["sort"], "relevance");
    // An unknown sort value is a usage error, exit status 2, and the message lists the accepted
    // values.
    auto bad = kavio("search budget --sort loudest");
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("\"loudest\" is not relevance, newest or oldest"), std::string::npos) << bad.err;
}

// The hour filter in the machine's time zone: 17:59 kept, 18:00 dropped.
TEST_F(SearchCli, HoursFollowTheLocalTimeZone) {
    // ScopedTimeZone sets the zone that localEpoch and localDateTime use here, and the same zone
    // goes to the CLI as TZ. deleteAll clears the previous zone's frames so the counts stay at
    // three frames.
    for (const char* zone : {"UTC", "Europe/Berlin"}) {
        SCOPED_TRACE(zone);
        ScopedTimeZone tz(zone);
        frames->deleteAll();
        add("clock", "App", localEpoch(2025, 3, 5, 17, 59));
        add("clock", "App", localEpoch(2025, 3, 5, 18, 0));
        add("clock", "App", localEpoch(2025, 3, 5, 9, 0));
        auto j = json("search clock --hours 9-17", zone);
        EXPECT_EQ(j["totalCount"], 2);
        for (const auto& hit : j["results"]) {
            auto local = localDateTime(dateFromEpochSeconds(hit["frame"]["timestamp"].get<int64_t>()));
            EXPECT_TRUE(local.hour == 9 || (local.hour == 17 && local.minute == 59)) << local.hour;
        }
        // 18-18 keeps only the 18:00 frame: a one-hour range.
        EXPECT_EQ(json("search clock --hours 18-18", zone)["totalCount"], 1);
    }
}

// Each case must exit nonzero, print its message (matched as a substring) on stderr and write
// nothing on stdout.
TEST_F(SearchCli, BadArgumentsAreReadableErrors) {
    struct Case {
        const char* args;
        const char* message;
    };
    // 18-9 is reversed and 24 is past the last hour. 2025-02-30 and yesterday are not dates. A
    // --from after --to is rejected by the query layer with its Invalid filter text. --today
    // conflicts with an explicit --from.
    const Case cases[] = {
        {"search x --hours 18-9", "kavio: --hours: \"18-9\" is not a range of hours"},
        {"search x --hours 9-24", "kavio: --hours: \"9-24\" is not a range of hours"},
        {"search x --hours nine", "kavio: --hours: \"nine\""},
        {"search x --from 2025-02-30", "kavio: --from: \"2025-02-30\" is not a date"},
        {"search x --to yesterday", "kavio: --to: \"yesterday\" is not a date"},
        {"search x --from 2025-03-05 --to 2025-03-01", "kavio: Invalid filter: the date range starts at"},
        {"search x --today --from 2025-03-01", "excludes"},
        {"search x --limit 0", "--limit"},
        {"search", "text is required"},
        // An unknown option is not taken for missing text: the message says how to search for it.
        {"search -x", "-x is not an option; text starting with '-' follows '--': kavio search -- -x"},
        {"search budget --colour", "--colour is not an option"},
    };
    for (const auto& c : cases) {
        auto r = kavio(c.args);
        EXPECT_NE(r.status, 0) << c.args;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << ": " << r.err;
        EXPECT_TRUE(r.out.empty()) << c.args << ": " << r.out;
    }
}

TEST_F(SearchCli, SuggestAppsAndIndexRebuild) {
    add("budget sheet", "LibreOffice Calc", 1741000000);
    add("budget mail", "Thunderbird", 1741000100);
    add("other", "Terminal", 1741000200);

    // Lists the applications whose frames match, one per line. The two matching names come back in
    // name order, and the frame that does not match is left out.
    auto r = kavio("search --suggest-apps budget");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "LibreOffice Calc\nThunderbird\n");
    auto j = json("search --suggest-apps budget --limit 1");
    // --limit 1 keeps only the first name. With --suggest-apps, the JSON query field is the text
    // itself rather than an object.
    EXPECT_EQ(j["appNames"], nlohmann::json::array({"LibreOffice Calc"}));
    EXPECT_EQ(j["query"], "budget");

    // Drift the index away from the rows, then rebuild it from them.
    db->write([](Database& d) { d.execute("INSERT INTO frames_fts(frames_fts) VALUES('delete-all')"); });
    EXPECT_EQ(json("search budget")["totalCount"], 0);
    auto rebuilt = json("index rebuild");
    // The rebuild counts every frame row, including the one that does not match budget.
    EXPECT_EQ(rebuilt["frameCount"], 3);
    EXPECT_EQ(json("search budget")["totalCount"], 2);
    r = kavio("index rebuild");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Rebuilt the full-text index of 3 frames in ", 0), 0u) << r.out;
}
