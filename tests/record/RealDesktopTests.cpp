// What kavio record keeps of real application windows on the test desktop
// (xterm, Chromium, Firefox, a GTK editor, KeePassXC, Debian's wallpapers,
// two monitors): every window judged as if it were in front, the refused
// ones painted over wherever they show and the others kept; each display's
// rows named by its own frontmost window; and the words of real windows
// found again by search.
#include <fstream>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "DesktopCorpus.h"
#include "RealApps.h"
#include "RecordFixtures.h"
#include "X11TestDesktop.h"
#include "kavio/capture/Redaction.h"
#include "kavio/common/ImageIO.h"

namespace kavio::test {
namespace {

using namespace std::chrono_literals;

struct Display {
    int64_t id = 0;
    CaptureRect frame;
};

class RealDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        KAVIO_REQUIRE_X();
        if (!RealApps::installed("xterm") || !RealApps::installed("xdotool") || !RealApps::installed("xwininfo"))
            GTEST_SKIP() << "xterm, xdotool or xwininfo is missing (scripts/install-deps)";
    }

    // The displays as the recorder sees them, left to right.
    std::vector<Display> displays() const {
        std::vector<Display> out;
        auto r = history.kavio("displays --json");
        if (r.status != 0) return out;
        for (const auto& d : nlohmann::json::parse(r.out))
            out.push_back({d["id"], CaptureRect{d["frame"]["x"], d["frame"]["y"], d["width"], d["height"]}});
        std::sort(out.begin(), out.end(), [](const Display& a, const Display& b) { return a.frame.x < b.frame.x; });
        return out;
    }

    // Records for `seconds`, then recognises what the recorder left unread.
    void record(int seconds) {
        ActiveUser user;
        auto r = history.kavio("record --interval 1 --for " + std::to_string(seconds) + "s --json");
        ASSERT_EQ(r.status, 0) << r.err;
        last = r.out;
        auto t = history.kavio("recognize --json");
        ASSERT_EQ(t.status, 0) << t.err;
        ASSERT_EQ(nlohmann::json::parse(t.out)["left"], 0) << t.out;
    }
    // The last status event of the recording.
    nlohmann::json lastStatus() const {
        nlohmann::json status;
        std::istringstream lines(last);
        for (std::string line; std::getline(lines, line);) {
            auto e = nlohmann::json::parse(line, nullptr, false);
            if (!e.is_discarded() && e.value("event", "") == "status") status = e;
        }
        return status;
    }

    // The words of `w` that an exact search does not find.
    std::vector<std::string> unfound(const std::vector<std::string>& words) const {
        std::vector<std::string> out;
        for (const auto& word : words) {
            auto r = history.kavio("search " + shellQuoted(word) + " --exact --json");
            if (r.status != 0 || nlohmann::json::parse(r.out)["results"].empty()) out.push_back(word);
        }
        if (!out.empty()) keepPictures();
        return out;
    }
    // With KAVIO_TEST_KEEP=DIR, a test that misses words leaves each stored
    // picture and its recognised text there to look at.
    void keepPictures() const {
        const char* keep = std::getenv("KAVIO_TEST_KEEP");
        if (!keep) return;
        for (const auto& r : history.sql("SELECT id, extractedText FROM frames")) {
            const std::string id = r["id"];
            if (auto picture = history.framePicture(id)) writeImageFile(*picture, fs::path(keep) / (id + ".png"));
            std::ofstream(fs::path(keep) / (id + ".txt")) << (r["extractedText"].is_null() ? "" : r["extractedText"].get<std::string>());
        }
    }
    // Rows whose text, names or window list hold `part`.
    int64_t rowsMentioning(const std::string& part) const {
        const std::string like = "'%" + part + "%'";
        return history.sql("SELECT COUNT(*) AS n FROM frames WHERE extractedText LIKE " + like +
                           " OR appName LIKE " + like + " OR windowTitle LIKE " + like +
                           " OR visibleWindows LIKE " + like)[0]["n"];
    }

    struct Row {
        std::string id;
        int64_t displayId = 0;
        std::optional<std::string> appName, windowTitle;
    };
    std::vector<Row> rows() const {
        std::vector<Row> out;
        for (const auto& r : history.sql("SELECT id, displayId, appName, windowTitle FROM frames ORDER BY timestamp")) {
            Row row{r["id"], r["displayId"], {}, {}};
            if (!r["appName"].is_null()) row.appName = r["appName"];
            if (!r["windowTitle"].is_null()) row.windowTitle = r["windowTitle"];
            out.push_back(row);
        }
        return out;
    }

    // Every stored picture of `display` shows `area` (root coordinates,
    // `inset` pixels in from its edges) in one flat colour.
    void expectPaintedOver(const Display& display, const CaptureRect& area, int inset = 6) const {
        int checked = 0;
        for (const auto& row : rows()) {
            if (row.displayId != display.id) continue;
            std::string error;
            auto picture = history.framePicture(row.id, &error);
            ASSERT_TRUE(picture) << error;
            const int x0 = std::max(area.x - display.frame.x + inset, 0);
            const int y0 = std::max(area.y - display.frame.y + inset, 0);
            const int x1 = std::min(area.x - display.frame.x + area.width - inset, picture->width);
            const int y1 = std::min(area.y - display.frame.y + area.height - inset, picture->height);
            ASSERT_LT(x0, x1);
            ASSERT_LT(y0, y1);
            int off = 0;
            for (int y = y0; y < y1; ++y)
                for (int x = x0; x < x1; ++x) {
                    const uint8_t* p = picture->pixels.data() + (static_cast<size_t>(y) * picture->width + x) * 4;
                    // Mid grey, within what the video's colour conversion moves it.
                    if (std::abs(p[0] - 128) > 10 || std::abs(p[1] - 128) > 10 || std::abs(p[2] - 128) > 10) ++off;
                }
            EXPECT_EQ(off, 0) << "frame " << row.id << ": " << off << " pixels of the painted area show something ("
                              << x0 << "," << y0 << " to " << x1 << "," << y1 << ")";
            if (off > 0 && std::getenv("KAVIO_TEST_KEEP"))
                writeImageFile(*picture, fs::path(std::getenv("KAVIO_TEST_KEEP")) / (row.id + ".png"));
            ++checked;
        }
        EXPECT_GT(checked, 0) << "no picture of display " << display.id << " was stored";
    }

    // Pixels of a stored picture of `display` that have the colour of
    // `rgb` (each channel within 40).
    int64_t pixelsOfColour(const Display& display, uint32_t rgb) const {
        int64_t n = 0;
        for (const auto& row : rows()) {
            if (row.displayId != display.id) continue;
            auto picture = history.framePicture(row.id);
            if (!picture) continue;
            const int r = (rgb >> 16) & 0xff, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
            for (size_t i = 0; i + 3 < picture->pixels.size(); i += 4) {
                const uint8_t* p = picture->pixels.data() + i;
                if (std::abs(p[2] - r) < 40 && std::abs(p[1] - g) < 40 && std::abs(p[0] - b) < 40) ++n;
            }
        }
        return n;
    }

    // The application id the recorder reads for the window titled `title`.
    std::string applicationIdOf(const std::string& title) const {
        auto r = history.kavio("windows --json");
        if (r.status != 0) return {};
        for (const auto& w : nlohmann::json::parse(r.out))
            if (w["title"].get<std::string>().find(title) != std::string::npos && w["bundleIdentifier"].is_string())
                return w["bundleIdentifier"];
        return {};
    }

    PrivateHistory history;
    RealApps apps;
    std::string last;
};

// --- the words of real windows ----------------------------------------------------------

TEST_F(RealDesktop, TheWordsOfRealWindowsAreFoundBySearch) {
    SecondMonitor monitor;
    std::vector<CorpusDisplay> shown;
    for (const auto& d : displays()) shown.push_back({d.frame});
    auto corpus = openDesktopCorpus(apps, shown);
    ASSERT_GE(corpus.size(), 5u) << "too few of the corpus's applications could be opened";
    // Chromium's private state cannot be read without accessibility: its
    // page is kept by the user's choice.
    ASSERT_EQ(history.kavio("config set unverifiedBrowserWindows store").status, 0);
    record(8);

    size_t words = 0, found = 0;
    for (const auto& c : corpus) {
        SCOPED_TRACE(c.window.kind + " (" + c.theme + "): " + c.window.title);
        auto missing = unfound(c.window.words);
        words += c.window.words.size();
        found += c.window.words.size() - missing.size();
        // The first line right under a title bar, and a dark terminal's text, are read whole.
        if (c.firstLineUnderTitleBar || c.theme == "dark") {
            EXPECT_EQ(missing, std::vector<std::string>{});
        }
        EXPECT_LE(missing.size() * 20, c.window.words.size()) << ::testing::PrintToString(missing);
    }
    EXPECT_GE(static_cast<double>(found), 0.98 * static_cast<double>(words)) << found << " of " << words;
}

// --- a password manager on the second monitor ----------------------------------------

TEST_F(RealDesktop, APasswordManagerOnTheOtherMonitorIsPaintedOverAndTheRestIsKept) {
    if (!RealApps::installed("keepassxc")) GTEST_SKIP() << "keepassxc is not installed (scripts/install-deps)";
    SecondMonitor monitor;
    if (!monitor.available()) GTEST_SKIP() << "needs Xorg's dummy driver for a second monitor";
    auto shown = displays();
    ASSERT_EQ(shown.size(), 2u);
    const auto& left = shown[0];
    const auto& right = shown[1];

    auto vault = apps.keepassxc({right.frame.x + 80, 80, 760, 560});
    ASSERT_TRUE(vault);
    auto beside = apps.xterm("Beside the vault", {.x = right.frame.x + 920, .y = 120, .columns = 30, .rows = 6},
                             {"marigold tandem", "lanternfish"});
    auto front = apps.xterm("In front", {.size = 16, .x = 100, .y = 100, .columns = 50, .rows = 6},
                            {"zebrafalcon ledger quarterly", "orchard velvet"});
    ASSERT_TRUE(beside && front);
    ASSERT_TRUE(RealApps::activate(*front));
    record(8);

    EXPECT_EQ(unfound(front->words), std::vector<std::string>{});
    EXPECT_EQ(unfound(beside->words), std::vector<std::string>{});
    // Nothing of the vault: no row's names, window list or text, no index entry.
    EXPECT_EQ(rowsMentioning("KeePassXC"), 0);
    EXPECT_EQ(unfound({"KeePassXC"}), std::vector<std::string>{"KeePassXC"});
    // Its rectangle, title bar included, is one flat colour in every picture.
    expectPaintedOver(right, vault->outer);
    // The display in front is not touched: its rows name the terminal.
    for (const auto& row : rows())
        if (row.displayId == left.id) {
            EXPECT_EQ(row.windowTitle, "In front");
        }
    EXPECT_GT(lastStatus().value("cyclesRedacted", 0), 0) << lastStatus().dump();
}

// --- a private window and an excluded application half covered -------------------------

TEST_F(RealDesktop, APrivateWindowAndAHalfCoveredExcludedWindowAreBlankTheirNeighboursKept) {
    if (!RealApps::installed("firefox-esr") || !RealApps::installed("mousepad"))
        GTEST_SKIP() << "firefox-esr or mousepad is not installed (scripts/install-deps)";
    auto normal = apps.browser(RealApps::Browser::firefox, "Open notes", {40, 60, 700, 500},
                               {"kestrel harbour", "plainview"});
    ASSERT_TRUE(normal);
    auto secret = apps.browser(RealApps::Browser::firefox, "Hidden notes", {780, 60, 700, 500},
                               {"nightjar cipher", "veiledword"}, true);
    ASSERT_TRUE(secret);
    auto excluded = apps.editor(RealApps::Editor::gtk, "salary.txt", {120, 600, 800, 420},
                                {"quokka payroll", "bonusfigure"});
    ASSERT_TRUE(excluded);
    const std::string editorId = applicationIdOf("salary.txt");
    ASSERT_FALSE(editorId.empty());
    ASSERT_EQ(history.kavio("exclude app " + shellQuoted(editorId)).status, 0);
    // An admitted terminal over the editor's right half.
    auto cover = apps.xterm("Cover", {.size = 14, .x = 560, .y = 640, .columns = 40, .rows = 8},
                            {"heron lattice", "saffronmill"});
    ASSERT_TRUE(cover);
    ASSERT_TRUE(RealApps::activate(*cover));
    record(8);

    EXPECT_EQ(unfound(normal->words), std::vector<std::string>{});
    EXPECT_EQ(unfound(cover->words), std::vector<std::string>{});
    for (const auto& word : secret->words) EXPECT_EQ(rowsMentioning(word), 0) << word;
    for (const auto& word : excluded->words) EXPECT_EQ(rowsMentioning(word), 0) << word;
    EXPECT_EQ(rowsMentioning("Hidden notes"), 0);
    EXPECT_EQ(rowsMentioning("salary"), 0);
    auto main = displays().front();
    expectPaintedOver(main, secret->outer);
    // The editor's part that the terminal does not cover.
    auto cut = subtract(excluded->outer, cover->outer);
    ASSERT_FALSE(cut.empty());
    for (const auto& part : cut)
        if (part.width > 20 && part.height > 20) expectPaintedOver(main, part);
}

// --- an application excluded by the name a person sees ------------------------------------

// xterm's windows are shown as "XTerm", their WM class is XTerm and
// Debian's desktop id debian-xterm: excluded as `xterm` or as `XTerm`, none
// of them is stored,
// while KeePassXC beside them is left out by default and an editor is kept.
class RealDesktopExcludedByName : public RealDesktop, public ::testing::WithParamInterface<const char*> {};

TEST_P(RealDesktopExcludedByName, AnXtermExcludedByItsShownNameIsNeverStored) {
    const fs::path debianEntries = "/usr/share/applications";
    if (!RealApps::installed("keepassxc") || !RealApps::installed("mousepad") ||
        !fs::exists(debianEntries / "debian-xterm.desktop"))
        GTEST_SKIP() << "keepassxc, mousepad or xterm is not installed (scripts/install-deps)";
    // The history's private desktop gets Debian's own entries of the two.
    const fs::path entries = history.home() / "user/system/applications";
    fs::create_directories(entries);
    for (const char* entry : {"debian-xterm.desktop", "org.keepassxc.KeePassXC.desktop"})
        fs::copy_file(debianEntries / entry, entries / entry);
    auto excluded = history.kavio(std::string("exclude app ") + GetParam());
    ASSERT_EQ(excluded.status, 0) << excluded.err;
    auto secret = apps.xterm("Terminal notes", {.size = 14, .x = 60, .y = 60, .columns = 40, .rows = 6},
                             {"gannet ledger", "vellichor"});
    auto vault = apps.keepassxc({700, 60, 600, 420});
    auto kept = apps.editor(RealApps::Editor::gtk, "kept.txt", {60, 560, 700, 300}, {"marmoset quayside"});
    ASSERT_TRUE(secret && vault && kept);
    ASSERT_EQ(applicationIdOf("Terminal notes"), "debian-xterm");
    ASSERT_TRUE(RealApps::activate(*secret));
    record(6);

    EXPECT_EQ(unfound(kept->words), std::vector<std::string>{});
    for (const auto& word : secret->words) EXPECT_EQ(rowsMentioning(word), 0) << word;
    EXPECT_EQ(rowsMentioning("Terminal notes"), 0);
    EXPECT_EQ(rowsMentioning("KeePassXC"), 0);
    const auto main = displays().front();
    expectPaintedOver(main, secret->outer);
    expectPaintedOver(main, vault->outer);
}

INSTANTIATE_TEST_SUITE_P(RealDesktop, RealDesktopExcludedByName, ::testing::Values("xterm", "XTerm"));

// --- Chromium that cannot be vouched for -----------------------------------------------

TEST_F(RealDesktop, ChromiumWithoutAccessibilityIsBlankAndTheOtherWindowsAreRecorded) {
    if (!RealApps::installed("chromium")) GTEST_SKIP() << "chromium is not installed (scripts/install-deps)";
    SecondMonitor monitor;
    auto browser = apps.browser(RealApps::Browser::chromium, "Daily digest", {60, 60, 900, 700},
                                {"pelican compass", "umbrellastand"});
    ASSERT_TRUE(browser);
    auto beside = apps.xterm("Beside chromium", {.size = 14, .x = 1000, .y = 100, .columns = 40, .rows = 8},
                             {"walrus meadow", "ironbark"});
    ASSERT_TRUE(beside);
    std::optional<ShownWindow> other;
    if (monitor.available())
        other = apps.xterm("Other monitor", {.size = 14, .x = 2000, .y = 100, .columns = 40, .rows = 8},
                           {"juniper flotilla", "copperline"});
    ASSERT_TRUE(RealApps::activate(*browser));
    record(8);

    EXPECT_EQ(unfound(beside->words), std::vector<std::string>{});
    if (other) {
        EXPECT_EQ(unfound(other->words), std::vector<std::string>{});
    }
    for (const auto& word : browser->words) EXPECT_EQ(rowsMentioning(word), 0) << word;
    expectPaintedOver(displays().front(), browser->outer);
    EXPECT_EQ(lastStatus().value("cyclesUnverified", -1), 0) << "the cycles stored the other windows";
}

// --- each display's own window ------------------------------------------------------------

TEST_F(RealDesktop, EachDisplaysRowsNameItsOwnFrontmostWindow) {
    SecondMonitor monitor;
    if (!monitor.available()) GTEST_SKIP() << "needs Xorg's dummy driver for a second monitor";
    auto shown = displays();
    ASSERT_EQ(shown.size(), 2u);
    auto first = apps.xterm("First display", {.size = 14, .x = 200, .y = 150, .columns = 40, .rows = 6},
                            {"albatross quill"});
    auto second = apps.xterm("Second display", {.size = 14, .x = shown[1].frame.x + 200, .y = 150, .columns = 40,
                                                .rows = 6},
                             {"bramble oxbow"});
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(RealApps::activate(*first));
    record(6);

    int firstRows = 0, secondRows = 0;
    for (const auto& row : rows()) {
        if (row.displayId == shown[0].id) {
            ++firstRows;
            EXPECT_EQ(row.windowTitle, "First display");
        } else if (row.displayId == shown[1].id) {
            ++secondRows;
            EXPECT_EQ(row.windowTitle, "Second display") << "the focused window named the other display's row";
        }
    }
    EXPECT_GT(firstRows, 0);
    EXPECT_GT(secondRows, 0);
    auto list = history.sql("SELECT visibleWindows FROM frames WHERE displayId = " + std::to_string(shown[1].id));
    for (const auto& r : list)
        EXPECT_EQ(r["visibleWindows"].get<std::string>().find("First display"), std::string::npos)
            << "the window list names a window of the other display";
}

// --- a window that keeps moving --------------------------------------------------------------

TEST_F(RealDesktop, AnExcludedWindowThatKeepsMovingIsNeverStoredHalfJudged) {
    const uint32_t magenta = 0xff00ff;
    // A terminal of a class of its own (an application of its own), excluded.
    auto secret = apps.xterm("Moving secret", {.background = "#ff00ff", .foreground = "#000000",
                                               .windowClass = "KavioSecretTerm", .x = 100, .y = 100, .columns = 30,
                                               .rows = 6},
                             {"sealed"});
    auto kept = apps.xterm("Kept", {.size = 14, .x = 900, .y = 500, .columns = 40, .rows = 6}, {"tortoise anvil"});
    ASSERT_TRUE(secret && kept);
    const std::string id = applicationIdOf("Moving secret");
    ASSERT_FALSE(id.empty());
    ASSERT_NE(id, applicationIdOf("Kept"));
    ASSERT_EQ(history.kavio("exclude app " + shellQuoted(id)).status, 0);
    ASSERT_TRUE(RealApps::activate(*kept));

    std::atomic<bool> moving{true};
    std::thread mover([&] {
        ShownWindow w = *secret;
        for (int i = 0; moving; ++i) {
            RealApps::move(w, 100 + (i % 2) * 600, 100 + (i % 3) * 150);
            std::this_thread::sleep_for(30ms);
        }
    });
    ActiveUser user;
    auto r = history.kavio("record --interval 1 --for 12s --json");
    moving = false;
    mover.join();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(pixelsOfColour(displays().front(), magenta), 0) << "a picture showed the excluded window";
}

// --- a line typed into a terminal ---------------------------------------------------------

// Read from what changed, a line right beside a window's frame is read as the
// whole picture reads it: the frame is not taken for a first letter.
TEST_F(RealDesktop, ALineTypedIntoARealTerminalIsReadFromWhatChanged) {
    auto term = apps.xterm("Typing", {.size = 14, .x = 1000, .y = 100, .columns = 40, .rows = 8}, {"ironbark"});
    ASSERT_TRUE(term);
    ASSERT_TRUE(RealApps::activate(*term));
    const fs::path before = history.home() / "before.png", after = history.home() / "after.png";
    ASSERT_EQ(history.kavio("snapshot -o " + shellQuoted(before.string())).status, 0);
    // The terminal echoes what is typed at the sleeping shell.
    ASSERT_EQ(runCommand("xdotool type --delay 20 'walrus meadow'").status, 0);
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(history.kavio("snapshot -o " + shellQuoted(after.string())).status, 0);
    auto r = history.kavio("ocr --json --previous " + shellQuoted(before.string()) + " " + shellQuoted(after.string()));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = nlohmann::json::parse(r.out)["text"];
    EXPECT_NE(text.find("walrus meadow"), std::string::npos) << text;
    EXPECT_NE(text.find("ironbark"), std::string::npos) << text;
}

}  // namespace
}  // namespace kavio::test
