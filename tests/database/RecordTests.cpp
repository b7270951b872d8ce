// Frame, VideoChunk and VisibleWindow values and their encodings.
#include <gtest/gtest.h>

#include <unordered_set>

#include "TestSupport.h"

using namespace kavio;
using namespace kavio::test;

// Make stores whole epoch seconds, so 1741132800.75 becomes timestamp 1741132800, and date() gives
// back that whole second. createdAt is set when the frame is made, so it must fall between the two
// readings of now() taken around the call.
TEST(Records, InitializersTruncateDatesAndFillCreatedAt) {
    Date t = dateFromEpochSeconds(1741132800.75);
    int64_t before = epochSeconds(now());
    Frame f = Frame::make("F", "C", 48000, t, "Safari", "Title", "https://a.example/x", 7, 2560, 1440, std::nullopt,
                          std::nullopt, std::nullopt, std::nullopt, false, std::nullopt);
    EXPECT_EQ(f.timestamp, 1741132800);
    EXPECT_EQ(f.date(), dateFromEpochSeconds(int64_t{1741132800}));
    EXPECT_GE(f.createdAt, before);
    EXPECT_LE(f.createdAt, epochSeconds(now()));

    // Before 1970, truncation is toward zero, not down.
    Frame old = Frame::make("G", "C", 0, dateFromEpochSeconds(-1.5), std::nullopt, std::nullopt, std::nullopt, 1, 1,
                            1, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, std::nullopt);
    // The date -1.5 gives -1 here, where rounding down would have given -2.
    EXPECT_EQ(old.timestamp, -1);

    // With no end date the end timestamp copies the start, so a chunk still being written reports
    // a duration of 0 instead of a negative or missing value.
    VideoChunk open = VideoChunk::make("C", "2025/03/05/1741132800500-1.mov", t, std::nullopt, 1, 0, 0);
    EXPECT_EQ(open.endTimestamp, open.startTimestamp);
    EXPECT_EQ(open.duration(), 0.0);
    // The end 1741133100.9 is also cut to whole seconds, so duration is 1741133100 - 1741132800 =
    // 300, with no fractional part from either end.
    VideoChunk done = VideoChunk::make("C", "p", t, dateFromEpochSeconds(1741133100.9), 1, 10, 3);
    EXPECT_EQ(done.duration(), 300.0);
    EXPECT_EQ(done.endDate(), dateFromEpochSeconds(int64_t{1741133100}));
}

TEST(Records, EqualityAndHashCoverEveryField) {
    Frame a = makeFrame("C", 100, "text");
    Frame b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<Frame>{}(a), std::hash<Frame>{}(b));
    b.isFrontmostWindow = true;
    EXPECT_NE(a, b);
    b = a;
    // b now differs from a only in visibleWindows, which makes it distinct from a's value for that
    // field.
    b.visibleWindows = "[]";
    EXPECT_NE(a, b);
    std::unordered_set<Frame> set{a, b};
    EXPECT_EQ(set.size(), 2u);

    VideoChunk c = makeChunk(1), d = c;
    EXPECT_EQ(c, d);
    d.frameCount = 1;
    EXPECT_NE(c, d);
}

// The expected text shows the encoding rules. Keys come in a fixed order with no whitespace. Whole
// numbers have no decimal point (10, 800), while fractions stay (-20.5, 100.25). A "/" in a title
// is written as "\/". An absent bundleIdentifier leaves the key out, not written as null.
TEST(VisibleWindows, EncodingIsCompactEscapesSolidusAndOmitsAbsentBundle) {
    EXPECT_EQ(Frame::encodeVisibleWindows({}), "[]");
    VisibleWindow w{42, {10, -20.5, 800, 600}, "Firefox", std::nullopt, "a/b - Mozilla Firefox", true};
    VisibleWindow v{7, {0, 0, 100.25, 200}, "Code", std::string("com.microsoft.VSCode"), "main.cpp", false};
    auto text = Frame::encodeVisibleWindows({w, v});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "[{\"windowId\":42,\"frame\":{\"x\":10,\"y\":-20.5,\"width\":800,\"height\":600},\"appName\":\"Firefox\","
              "\"windowTitle\":\"a\\/b - Mozilla Firefox\",\"isFrontmost\":true},"
              "{\"windowId\":7,\"frame\":{\"x\":0,\"y\":0,\"width\":100.25,\"height\":200},\"appName\":\"Code\","
              "\"bundleIdentifier\":\"com.microsoft.VSCode\",\"windowTitle\":\"main.cpp\",\"isFrontmost\":false}]");

    // Decoding the encoded text gives back equal windows in the same order, so encoding and
    // decoding round-trip.
    Frame f = makeFrame("C", 1);
    f.visibleWindows = text;
    auto back = f.decodedVisibleWindows();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, (std::vector<VisibleWindow>{w, v}));

    // A title that is not UTF-8 cannot be encoded.
    VisibleWindow bad = w;
    bad.windowTitle = "\xff\xfe";
    // A bad title makes encoding return an empty optional; it does not throw.
    EXPECT_FALSE(Frame::encodeVisibleWindows({bad}));
}

// Each case puts its text on a fresh frame and checks only whether decoding succeeds. An absent
// value fails; it does not count as an empty list. Keys may come in any order, with a plain "/",
// an id written as 5.0, or a null bundle. A negative id, a missing title, a string frame or bytes
// that are not UTF-8 reject the whole list.
TEST(VisibleWindows, DecodingAcceptsOtherWritersAndRejectsGarbage) {
    struct Case {
        const char* name;
        std::optional<std::string> text;
        bool decodes;
    };
    const std::vector<Case> cases = {
        {"absent", std::nullopt, false},
        {"empty list", "[]", true},
        {"reordered keys, plain solidus, fractional id",
         R"([{"isFrontmost":false,"windowTitle":"x/y","appName":"A","frame":{"height":1.0,"width":2,"y":3,"x":4},"windowId":5.0}])",
         true},
        {"null bundle", R"([{"windowId":1,"frame":{"x":0,"y":0,"width":1,"height":1},"appName":"A","bundleIdentifier":null,"windowTitle":"t","isFrontmost":true}])", true},
        {"not json", "hello", false},
        {"object instead of list", R"({"windowId":1})", false},
        {"missing title", R"([{"windowId":1,"frame":{"x":0,"y":0,"width":1,"height":1},"appName":"A","isFrontmost":true}])", false},
        {"negative id", R"([{"windowId":-1,"frame":{"x":0,"y":0,"width":1,"height":1},"appName":"A","windowTitle":"t","isFrontmost":true}])", false},
        {"string frame", R"([{"windowId":1,"frame":"0,0,1,1","appName":"A","windowTitle":"t","isFrontmost":true}])", false},
        {"invalid utf8", std::string("[{\"windowId\":1,\"frame\":{\"x\":0,\"y\":0,\"width\":1,\"height\":1},\"appName\":\"\xff\",\"windowTitle\":\"t\",\"isFrontmost\":true}]"), false},
    };
    for (const auto& c : cases) {
        Frame f = makeFrame("C", 1);
        f.visibleWindows = c.text;
        auto decoded = f.decodedVisibleWindows();
        EXPECT_EQ(decoded.has_value(), c.decodes) << c.name;
        // In these cases every accepted text longer than "[]" holds exactly one window, so this
        // check tells the empty list apart from the single-window inputs.
        if (decoded && c.text && c.text->size() > 2) {
            EXPECT_EQ(decoded->size(), 1u) << c.name;
        }
    }
}

// from keeps the origin exactly as given and makes the extent positive. A width of -300 becomes
// 300, and x stays 100 instead of moving to make up for the sign.
TEST(VisibleWindows, RectFromPlatformKeepsOriginAndPositiveExtent) {
    auto r = VisibleWindow::WindowRect::from(100, 50, -300, 200);
    EXPECT_EQ(r.x, 100);
    EXPECT_EQ(r.y, 50);
    EXPECT_EQ(r.width, 300);
    EXPECT_EQ(r.height, 200);
}

// The chunk is inserted first so the frame's videoChunkId points at a stored row. Both records
// must read back equal to what was written. A false isFrontmostWindow is stored as the integer 0.
TEST(Records, DatabaseRoundTripAndStrictDecoding) {
    TestDatabase t;
    auto chunk = makeChunk(1000, 1300, 3, "2025/03/05/1000000-3.mov");
    t.chunks->insert(chunk);
    Frame f = Frame::make(makeUUID(), chunk.id, 1500, dateFromEpochSeconds(int64_t{1001}), std::nullopt, "T",
                          std::nullopt, 3, 800, 600, "text", "coding", int64_t{99}, std::string("{{0,0},{1,1}}"),
                          false, std::string("[]"));
    t.frames->insert(f);
    EXPECT_EQ(t.frames->fetch(f.id), f);
    EXPECT_EQ(t.chunks->fetch(chunk.id), chunk);
    auto stored = t.manager->read([&](Database& d) {
        return d.scalarInt64("SELECT isFrontmostWindow FROM frames WHERE id = ?", f.id);
    });
    EXPECT_EQ(stored, 0);

    // A row with NULL in a required column cannot be read as a Frame.
    // Decoding a row shaped by `select`: the error text, or "decoded".
    auto decode = [&](const std::string& select) {
        return t.manager->read([&](Database& d) {
            Statement st(d.handle(), select);
            EXPECT_TRUE(st.step());
            try {
                Frame::fromRow(st.row());
                return std::string("decoded");
            } catch (const DatabaseError& e) {
                return std::string(e.what());
            }
        });
    };
    EXPECT_EQ(decode("SELECT id, videoChunkId, NULL AS timestampOffsetMs, timestamp, displayId, width, height, "
                     "isFrontmostWindow, createdAt FROM frames"),
              "Invalid data: NULL in non-optional column timestampOffsetMs");
    // Only id and videoChunkId are selected, so the error names timestampOffsetMs as the missing
    // column.
    auto missing = decode("SELECT id, videoChunkId FROM frames");
    EXPECT_EQ(missing, "Invalid data: missing column timestampOffsetMs");
}
