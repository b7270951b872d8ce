// The values the capture service is built from: CaptureStatus and its bus
// form, the still record, the window hashes, HEIC files, the stills table.
#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "CaptureStatusVariant.h"
#include "database/Migrations.h"
#include "ServiceFixtures.h"
#include "kavio/capture/CaptureConfiguration.h"
#include "kavio/capture/FrameDeduplicator.h"
#include "kavio/common/HeicImage.h"
#include "kavio/common/ImageIO.h"
#include "kavio/database/DatabaseManager.h"
#include "kavio/stores/CaptureStore.h"

using namespace kavio;
using namespace kavio::test;

namespace {

Image filled(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
    Image img(w, h);
    for (size_t i = 0; i < img.pixels.size(); i += 4) {
        img.pixels[i] = b;
        img.pixels[i + 1] = g;
        img.pixels[i + 2] = r;
        img.pixels[i + 3] = 255;
    }
    return img;
}

// Paints the cell (row, column) of an 8 x 8 grid over the image.
void paintCell(Image& img, int row, int column, uint8_t grey) {
    for (int y = row * img.height / 8; y < (row + 1) * img.height / 8; ++y)
        for (int x = column * img.width / 8; x < (column + 1) * img.width / 8; ++x) {
            uint8_t* p = img.row(y) + x * 4;
            p[0] = p[1] = p[2] = grey;
        }
}

// Paints `w` x `h` pixels at `x`, `y` black: a word or a cursor.
void paintBlock(Image& img, int x, int y, int w, int h) {
    for (int row = y; row < y + h; ++row)
        for (int col = x; col < x + w; ++col) {
            uint8_t* p = img.row(row) + col * 4;
            p[0] = p[1] = p[2] = 0;
        }
}

}  // namespace

// MARK: CaptureStatus

TEST(CaptureStatusValue, DescriptionNamesStateCapturesAndDisplays) {
    struct Case {
        CaptureStatus status;
        const char* text;
    };
    const Case cases[] = {
        {CaptureStatus(), "CaptureStatus(stopped, captures: 0, displays: 0)"},
        {CaptureStatus(true, false, 12, std::nullopt, 2.0, 2, 0, std::nullopt),
         "CaptureStatus(capturing, captures: 12, displays: 2)"},
        {CaptureStatus(true, true, 3, std::nullopt, 2.0, 1, 0, std::string("user")),
         "CaptureStatus(paused, captures: 3, displays: 1)"},
        // Paused without capturing is stopped.
        {CaptureStatus(false, true, 0, std::nullopt, 2.0, 1, 0, std::nullopt),
         "CaptureStatus(stopped, captures: 0, displays: 1)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.status.description(), c.text);
    const CaptureStatus d;
    EXPECT_FALSE(d.isCapturing);
    EXPECT_EQ(d.captureCount, 0);
    EXPECT_EQ(d.captureInterval, 2.0);
    EXPECT_FALSE(d.lastCaptureTime);
    EXPECT_FALSE(d.pauseReason);
}

TEST(CaptureStatusValue, BusFormLeavesAbsentValuesOutAndReadsMissingKeysAsDefaults) {
    namespace K = CaptureServiceProtocol::Keys;
    CaptureStatus none(true, false, 7, std::nullopt, 0.5, 2, 123456789012, std::nullopt);
    auto map = bus::encodeCaptureStatus(none);
    EXPECT_EQ(map.size(), 6u);
    EXPECT_FALSE(map.count(K::lastCaptureTime));
    EXPECT_FALSE(map.count(K::pauseReason));
    EXPECT_EQ(map.at(K::captureInterval).peekValueType(), "d");
    EXPECT_EQ(map.at(K::captureCount).peekValueType(), "x");
    EXPECT_EQ(map.at(K::storageUsedBytes).peekValueType(), "x");
    EXPECT_EQ(bus::decodeCaptureStatus(map), none);
    EXPECT_EQ(bus::decodeCaptureStatus(map).captureInterval, 0.5);

    CaptureStatus all(true, true, 1, dateFromEpochSeconds(1741132800.25), 3.0, 1, 10, std::string("screenLocked"));
    map = bus::encodeCaptureStatus(all);
    EXPECT_EQ(map.size(), 8u);
    EXPECT_EQ(map.at(K::lastCaptureTime).peekValueType(), "d");
    EXPECT_EQ(map.at(K::lastCaptureTime).get<double>(), 1741132800.25);
    EXPECT_EQ(map.at(K::pauseReason).get<std::string>(), "screenLocked");
    EXPECT_EQ(bus::decodeCaptureStatus(map), all);

    // Nothing at all, and keys of another type, read as the defaults.
    EXPECT_EQ(bus::decodeCaptureStatus({}), CaptureStatus());
    bus::StatusMap odd;
    odd[K::captureCount] = sdbus::Variant(std::string("many"));
    odd[K::isCapturing] = sdbus::Variant(int32_t{1});
    odd[K::pauseReason] = sdbus::Variant(2.0);
    EXPECT_EQ(bus::decodeCaptureStatus(odd), CaptureStatus());
}

// MARK: Capture records

TEST(CaptureRecord, WindowFrameIsShortestDecimalsWithAFractionInKeyOrder) {
    struct Case {
        double x, y, w, h;
        const char* text;
    };
    const Case cases[] = {
        {100, 20.5, 800, 600, R"({"x":100.0,"y":20.5,"width":800.0,"height":600.0})"},
        {-1920, 0, 1280.25, 1024, R"({"x":-1920.0,"y":0.0,"width":1280.25,"height":1024.0})"},
        {0.1, 1e21, 3, 4, R"({"x":0.1,"y":1e+21,"width":3.0,"height":4.0})"},
    };
    for (const auto& c : cases) {
        const std::string text = Capture::encodeWindowFrame(c.x, c.y, c.w, c.h);
        EXPECT_EQ(text, c.text);
        auto j = nlohmann::json::parse(text);
        EXPECT_EQ(j.at("width").get<double>(), c.w);
    }
}

TEST(CaptureRecord, StillsTableRoundTripsEveryFieldAndRefusesASecondRecordForOneFile) {
    TestDatabase db;
    CaptureStore store(*db.manager);
    auto names = db.manager->read([](Database& d) { return d.columnNames("stills"); });
    EXPECT_EQ(names, std::vector<std::string>(Capture::Columns.begin(), Capture::Columns.end()));

    Capture window = Capture::make("A", dateFromEpochSeconds(1741132800.9), std::string("Firefox"),
                                   std::string("Kavio — a title"), std::nullopt, 1, "Stills/2025/03/05/a.heic", 800,
                                   600, 4096, false, std::nullopt, std::nullopt, int64_t{0x1a00007},
                                   Capture::encodeWindowFrame(1, 2, 800, 600), true, std::string("SESSION"));
    Capture display = Capture::make("B", dateFromEpochSeconds(int64_t{1741132801}), std::nullopt, std::nullopt,
                                    std::string("https://example.org/"), 42, "Stills/2025/03/05/b.heic", 1920, 1080, 1,
                                    false, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, std::nullopt);
    EXPECT_EQ(window.timestamp, 1741132800);  // whole seconds, truncated
    store.insert(window);
    store.insert(display);
    EXPECT_EQ(store.fetch("A"), window);
    EXPECT_EQ(store.fetch("B"), display);
    EXPECT_EQ(store.count(), 2);
    EXPECT_EQ(store.totalFileSize(), 4097);

    Capture twin = display;
    twin.id = "C";
    try {
        store.insert(twin);
        ADD_FAILURE() << "a second record for one file was stored";
    } catch (const SQLiteError& e) {
        EXPECT_TRUE(e.isConstraintViolation()) << e.what();
    }
    EXPECT_EQ(store.count(), 2);

    // Newest first, by application, by time.
    auto all = store.fetch(std::nullopt, std::nullopt);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].id, "B");
    EXPECT_EQ(store.fetch(std::nullopt, std::nullopt, std::string("Firefox")).size(), 1u);
    EXPECT_EQ(store.fetch(dateFromEpochSeconds(int64_t{1741132801}), std::nullopt).size(), 1u);
    EXPECT_EQ(store.fetchOldest(1).at(0).id, "A");
    EXPECT_EQ(store.fetchBefore(dateFromEpochSeconds(int64_t{1741132801})).size(), 1u);
}

TEST(CaptureRecord, StillsTableIsAddedAfterTheSevenOthersToAnExistingHistory) {
    TempDir dir;
    {
        // A history of the version before: every migration up to the text backlog.
        Database d((dir / "kavio.db").string(), OpenMode::readWrite);
        d.execute(std::string("CREATE TABLE ") + kMigrationsTable + " (identifier TEXT NOT NULL PRIMARY KEY)");
        for (const auto& m : migrations()) {
            if (m.identifier == "v8_still_captures") break;
            m.run(d);
            d.execute(std::string("INSERT INTO ") + kMigrationsTable + " (identifier) VALUES (?)", m.identifier);
        }
        d.execute("INSERT INTO video_chunks (id, filePath, startTimestamp, endTimestamp, displayId, createdAt) "
                  "VALUES ('K', 'a.mov', 1, 2, 1, 3)");
    }
    DatabaseManager db(dir / "kavio.db");
    db.open();
    EXPECT_EQ(db.migrationsAppliedByLastOpen(), (std::vector<std::string>{"v8_still_captures", "v9_still_text"}));
    auto ids = db.appliedMigrations();
    ASSERT_EQ(ids.size(), 9u);
    EXPECT_EQ(ids[6], "v7_text_backlog");
    EXPECT_EQ(ids[7], "v8_still_captures");
    EXPECT_EQ(db.read([](Database& d) { return d.scalarInt64("SELECT COUNT(*) FROM video_chunks"); }), 1);
    EXPECT_TRUE(db.read([](Database& d) { return d.tableExists("stills"); }));
}

// MARK: window hashes

TEST(WindowHashes, HashIsTheMeanOfEachCellOfTheWholeImage) {
    // Left half black, right half white: every row reads 0 0 0 0 255 255 255 255.
    Image img = filled(160, 80, 0, 0, 0);
    for (int y = 0; y < 80; ++y)
        for (int x = 80; x < 160; ++x) std::fill_n(img.row(y) + x * 4, 3, uint8_t{255});
    auto hash = FrameDeduplicator::computeImageHash(img);
    ASSERT_EQ(hash.size(), 64u);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(hash[i], (i % 8) < 4 ? 0 : 255) << i;

    // Each cell is averaged, not sampled: a cell half 90 and half 30 reads 60,
    // and (red + green + blue) / 3 of 30, 60, 90 also reads 60.
    Image stripes = filled(16, 16, 30, 60, 90);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; x += 2) std::fill_n(stripes.row(y) + x * 4, 3, uint8_t{90});
    for (uint8_t v : FrameDeduplicator::computeImageHash(stripes)) EXPECT_EQ(v, 75);

    // Smaller than the grid, empty, or short of pixels: no read past the end.
    EXPECT_EQ(FrameDeduplicator::computeImageHash(filled(3, 2, 9, 9, 9)), FrameDeduplicator::Hash(64, 9));
    EXPECT_EQ(FrameDeduplicator::computeImageHash(Image()), FrameDeduplicator::Hash(64, 0));
    Image shortOfPixels(100, 100);
    shortOfPixels.pixels.resize(10);
    EXPECT_EQ(FrameDeduplicator::computeImageHash(shortOfPixels), FrameDeduplicator::Hash(64, 0));
}

TEST(WindowHashes, AWindowIsStoredWhenNewChangedResizedOrForgotten) {
    FrameDeduplicator d(0.08f, 10);
    const Image base = filled(400, 320, 200, 200, 200);
    Image cursor = base, word = base, enoughCells = base, faint = base;
    paintBlock(cursor, 8, 8, 8, 40);                              // 5 cells of 8 x 8 pixels: a cursor
    paintBlock(word, 8, 8, 80, 8);                                // 10 such cells, 2 of the 64 means: a word
    for (int c = 0; c < 6; ++c) paintCell(enoughCells, 1, c, 0);  // 6 of the 64 means: at least 8%
    for (int r = 0; r < 8; ++r) paintCell(faint, r, 0, 195);      // a difference of 5, under the threshold

    struct Step {
        const char* what;
        std::function<bool()> call;
        bool stored;
    };
    const std::vector<Step> steps = {
        {"first sight", [&] { return d.shouldCaptureWindow(base, 7); }, true},
        {"unchanged", [&] { return d.shouldCaptureWindow(base, 7); }, false},
        {"another window, same picture", [&] { return d.shouldCaptureWindow(base, 8); }, true},
        {"a cursor appeared", [&] { return d.shouldCaptureWindow(cursor, 7); }, false},
        {"a word appeared", [&] { return d.shouldCaptureWindow(word, 7); }, true},
        {"six of the means changed", [&] { return d.shouldCaptureWindow(enoughCells, 7); }, true},
        {"resized, same look", [&] { return d.shouldCaptureWindow(filled(401, 320, 200, 200, 200), 8); }, true},
        {"resized and then unchanged", [&] { return d.shouldCaptureWindow(filled(401, 320, 200, 200, 200), 8); }, false},
        {"pruned away", [&] {
             d.pruneStaleWindowHashes({7});
             return d.shouldCaptureWindow(filled(401, 320, 200, 200, 200), 8);
         }, true},
        {"kept by the prune", [&] { return d.shouldCaptureWindow(enoughCells, 7); }, false},
        {"forgotten", [&] {
             d.forgetWindow(7);
             return d.shouldCaptureWindow(enoughCells, 7);
         }, true},
        {"reset", [&] {
             d.reset();
             return d.shouldCaptureWindow(enoughCells, 7);
         }, true},
    };
    for (const auto& s : steps) EXPECT_EQ(s.call(), s.stored) << s.what;
    // A difference of 5 in every cell of a column is no change (threshold 10).
    FrameDeduplicator e(0.08f, 10);
    EXPECT_TRUE(e.shouldCaptureWindow(base, 1));
    EXPECT_FALSE(e.shouldCaptureWindow(faint, 1));
    EXPECT_EQ(e.statistics().captured, 1);
    EXPECT_EQ(e.statistics().skipped, 1);
}

// MARK: HEIC stills

TEST(HeicStills, EncodesHevcAtItsSizeAndDecodesBack) {
    TempDir dir;
    struct Case {
        int width, height;
    };
    for (Case c : {Case{320, 240}, Case{301, 177}, Case{100, 100}}) {
        Image img = filled(c.width, c.height, 30, 120, 210);
        paintCell(img, 2, 3, 250);
        const std::string data = encodeHEIC(img, 0.55f);
        EXPECT_TRUE(isHEICData(data));
        const fs::path file = dir / ("still-" + std::to_string(c.width) + ".heic");
        writeFile(file, data);
        auto facts = heifInfo(file);
        ASSERT_TRUE(facts) << "heif-info cannot read " << file;
        EXPECT_EQ(facts->width, c.width);
        EXPECT_EQ(facts->height, c.height);
        EXPECT_EQ(facts->itemType, "hvc1");

        Image back = decodeHEIC(data);
        ASSERT_EQ(back.width, c.width);
        ASSERT_EQ(back.height, c.height);
        // Lossy, but the colour is the colour.
        const uint8_t* p = back.row(c.height - 1) + (c.width - 1) * 4;
        EXPECT_NEAR(p[0], 210, 12);
        EXPECT_NEAR(p[1], 120, 12);
        EXPECT_NEAR(p[2], 30, 12);
        EXPECT_EQ(p[3], 255);
    }
    // A lower quality stores fewer bytes of a detailed picture.
    Image detailed(256, 256);
    for (size_t i = 0; i < detailed.pixels.size(); ++i) detailed.pixels[i] = static_cast<uint8_t>((i * 7919) % 251);
    EXPECT_LT(encodeHEIC(detailed, 0.2f).size(), encodeHEIC(detailed, 0.9f).size());
}

TEST(HeicStills, RefusesBadInputWithAnError) {
    EXPECT_THROW(encodeHEIC(Image(), 0.55f), ImageIOError);
    Image tooWide(kMaxImageDimension + 1, 1);
    EXPECT_THROW(encodeHEIC(tooWide, 0.55f), ImageIOError);
    Image shortOfPixels(64, 64);
    shortOfPixels.pixels.resize(100);
    EXPECT_THROW(encodeHEIC(shortOfPixels, 0.55f), ImageIOError);
    EXPECT_NO_THROW(encodeHEIC(filled(16, 16, 1, 2, 3), std::nanf("")));

    EXPECT_THROW(decodeHEIC(""), ImageIOError);
    EXPECT_THROW(decodeHEIC(encodeImage(filled(8, 8, 1, 2, 3), ImageFileFormat::png)), ImageIOError);
    std::string cut = encodeHEIC(filled(64, 64, 9, 9, 9), 0.55f);
    cut.resize(cut.size() / 2);
    EXPECT_THROW(decodeHEIC(cut), ImageIOError);
}

TEST(StillConfiguration, TheServicesConfigurationIsWindowModeAtOneFramePerSecond) {
    struct Case {
        double asked, interval;
    };
    for (Case c : {Case{0.5, 1.0}, Case{2.0, 2.0}, Case{61.0, 60.0}, Case{std::nan(""), 1.0}}) {
        auto s = CaptureConfiguration::stills(c.asked);
        EXPECT_EQ(s.captureInterval, c.interval);
        EXPECT_EQ(s.captureMode, CaptureMode::window);
        EXPECT_FLOAT_EQ(s.heicQuality, 0.55f);
        EXPECT_EQ(s.windowCaptureScale, 1.0);
        CaptureDisplay d;
        d.width = 1280;
        d.height = 1024;
        auto stream = s.makeStreamConfiguration(d);
        EXPECT_EQ(stream.minimumFrameInterval.seconds(), 1.0);
        EXPECT_EQ(stream.queueDepth, 3);
    }
    // The video engine's configuration keeps ten frames per second.
    CaptureDisplay d;
    EXPECT_EQ(CaptureConfiguration().makeStreamConfiguration(d).minimumFrameInterval.seconds(), 0.1);
    EXPECT_EQ(toString(CaptureMode::window), "window");
}
