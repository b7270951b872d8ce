/*
 * Builds a desktop test corpus: openDesktopCorpus sets wallpapers when they are installed, then
 * opens terminals, editors and browsers across one or two displays, each filled by lines() with
 * words drawn from a shuffled fixed vocabulary, and returns every window that opened with its
 * kind, theme and title-bar flag. tokens splits text into lower-case alphanumeric words, so a test
 * can compare what it reads against those lines. lines() keeps its pool and position in statics
 * shared by all calls, so the words a window gets depend on every earlier call.
 */
#include "DesktopCorpus.h"

#include <algorithm>
#include <cctype>
#include <random>
#include <sstream>

namespace kavio::test {
namespace {

// Ordinary English words, as screens show them; each window gets its own.
const char* const kVocabulary[] = {
    "ledger",    "quarterly", "harbour",   "meadow",    "lantern",   "compass",   "orchard",   "velvet",
    "granite",   "willow",    "thunder",   "saddle",    "beacon",    "pepper",    "kettle",    "marble",
    "canyon",    "falcon",    "ribbon",    "scarlet",   "timber",    "vessel",    "walnut",    "anchor",
    "bramble",   "cobalt",    "dolphin",   "ember",     "fjord",     "glacier",   "hazel",     "indigo",
    "juniper",   "kernel",    "lagoon",    "mosaic",    "nectar",    "opal",      "parsley",   "quarry",
    "raven",     "summit",    "tundra",    "umber",     "violet",    "whistle",   "yonder",    "zephyr",
    "budget",    "invoice",   "meeting",   "schedule",  "report",    "summary",   "contract",  "payment",
    "planner",   "timeline",  "forecast",  "revenue",   "customer",  "delivery",  "warehouse", "supplier",
    "function",  "variable",  "compile",   "library",   "pointer",   "iterator",  "template",  "thread",
    "service",   "request",   "response",  "database",  "migration", "schema",    "cluster",   "gateway",
    "article",   "journal",   "chapter",   "headline",  "editor",    "column",    "caption",   "footnote",
    "garden",    "window",    "mountain",  "river",     "forest",    "island",    "valley",    "desert",
    "morning",   "evening",   "weekend",   "holiday",   "birthday",  "concert",   "museum",    "theatre",
    "breakfast", "dinner",    "recipe",    "kitchen",   "bakery",    "market",    "station",   "airport",
    "printer",   "monitor",   "keyboard",  "speaker",   "battery",   "charger",   "cable",     "adapter",
    "copper",    "silver",    "crimson",   "emerald",   "amber",     "ivory",     "saffron",   "azure",
    // Names, compounds and identifiers, which no dictionary helps with.
    "zebrafalcon", "ironbark",  "marigold",  "lanternfish", "quillmarsh", "tandem",   "oxbow",     "pelicandra",
    "kavio2026",   "rowanfell", "tidewater", "brackenhill", "nightjar",   "sunderby", "ketchwood", "marrowgate",
    "fenwick",     "glenholt",  "ashcombe",  "corvane",     "dunmere",    "elsworth", "farrowby",  "greyling",
};

// Returns count lines of perLine space-separated words; the pool, its position next and the
// fixed-seed shuffler are statics, so a second openDesktopCorpus in one process continues from
// where the first stopped even though its rng is seeded with 7 again.
std::vector<std::string> lines(std::mt19937& rng, size_t count, size_t perLine) {
    static std::vector<std::string> pool(std::begin(kVocabulary), std::end(kVocabulary));
    static size_t next = 0;
    static std::mt19937 shuffler(20261214);
    // With next at 0 on entry, as on the first call, the pool is shuffled by the fixed-seed
    // shuffler, so the words are not taken in the vocabulary's order.
    if (next == 0) std::shuffle(pool.begin(), pool.end(), shuffler);
    std::vector<std::string> out;
    for (size_t l = 0; l < count; ++l) {
        std::string line;
        for (size_t w = 0; w < perLine; ++w) {
            // Each word once in the whole corpus, so a found word names its window.
            line += (w ? " " : "") + pool[next % pool.size()];
            // After the last of the 152 words, next wraps to 0 and the pool is reshuffled with the
            // caller's rng before the next word is taken.
            if (++next == pool.size()) {
                next = 0;
                std::shuffle(pool.begin(), pool.end(), rng);
            }
        }
        out.push_back(line);
    }
    return out;
}

}  // namespace

// Each byte passes through unsigned char before isalnum and tolower, which take unsigned char
// values or EOF; every other byte ends the current word, so "Foo-bar, 42!" gives foo, bar and 42;
// flush skips empty words, so runs of separators or an empty text add nothing, and the final flush
// keeps a word that runs to the end.
std::vector<std::string> tokens(const std::string& text) {
    std::vector<std::string> out;
    std::string word;
    auto flush = [&] {
        if (!word.empty()) out.push_back(word);
        word.clear();
    };
    for (unsigned char c : text) {
        if (std::isalnum(c)) word += static_cast<char>(std::tolower(c));
        else flush();
    }
    flush();
    return out;
}

// rng is reseeded with 7 on each call; displays.at(0) throws std::out_of_range on an empty list,
// and with one display b equals a, so the windows meant for the second display open at the same
// offsets on the first.
std::vector<CorpusWindow> openDesktopCorpus(RealApps& apps, const std::vector<CorpusDisplay>& displays) {
    std::mt19937 rng(7);
    std::vector<CorpusWindow> out;
    const CaptureRect a = displays.at(0).frame;
    const CaptureRect b = displays.size() > 1 ? displays[1].frame : a;
    std::vector<RealApps::Wallpaper> papers = {{a, "homeworld"}};
    // The second wallpaper is added only with two displays, and none is set unless RealApps
    // reports them installed.
    if (displays.size() > 1) papers.push_back({b, "softwaves"});
    if (RealApps::wallpapersInstalled()) apps.setWallpapers(papers);

    // add keeps a window only when the opener returned one, so a missing application just shortens
    // the result; each add is its own statement, so the lines calls, and the words they take from
    // the pool, run in the order written.
    auto add = [&](std::optional<ShownWindow> w, const std::string& kind, const std::string& theme, bool firstLine) {
        if (w) out.push_back({std::move(*w), kind, theme, firstLine});
    };
    // The first line right under the title bar, light, on the dark wallpaper.
    add(apps.xterm("Terminal one", {.font = "Monospace", .size = 16, .x = a.x + 40, .y = a.y + 40, .columns = 52,
                                    .rows = 6},
                   lines(rng, 4, 4)),
        "terminal", "light", true);
    // Dark theme beside light windows.
    add(apps.xterm("Terminal two", {.font = "Monospace", .size = 12, .background = "#1e1e1e",
                                    .foreground = "#d4d4d4", .x = a.x + 40, .y = a.y + 330, .columns = 60, .rows = 8},
                   lines(rng, 6, 5)),
        "terminal", "dark", true);
    // Opened below the first two at the same x, and its first line is not marked as under the
    // title bar.
    add(apps.xterm("Terminal three", {.font = "DejaVu Sans Mono", .size = 11, .background = "#002b36",
                                      .foreground = "#93a1a1", .x = a.x + 40, .y = a.y + 640, .columns = 64,
                                      .rows = 8},
                   lines(rng, 6, 6)),
        "terminal", "coloured", false);
    add(apps.xterm("Terminal four", {.font = "Liberation Mono", .size = 14, .x = a.x + 700, .y = a.y + 40,
                                     .columns = 48, .rows = 6},
                   lines(rng, 4, 4)),
        "terminal", "light", false);
    add(apps.editor(RealApps::Editor::gtk, "corpus-notes.txt", {a.x + 700, a.y + 330, 620, 320}, lines(rng, 6, 5)),
        "editor", "light", false);
    add(apps.browser(RealApps::Browser::chromium, "Corpus page one", {a.x + 1340, a.y + 40, 560, 620},
                     lines(rng, 7, 4)),
        "browser", "light", false);
    // This window and those after it are placed relative to b, the second display's frame, or the
    // first's when only one display is given.
    add(apps.xterm("Terminal five", {.font = "Monospace", .size = 10, .background = "#282a36",
                                     .foreground = "#f8f8f2", .x = b.x + 40, .y = b.y + 40, .columns = 70, .rows = 9},
                   lines(rng, 7, 6)),
        "terminal", "dark", true);
    add(apps.editor(RealApps::Editor::qt, "corpus-draft.txt", {b.x + 40, b.y + 340, 600, 320}, lines(rng, 6, 5)),
        "editor", "light", false);
    add(apps.browser(RealApps::Browser::firefox, "Corpus page two", {b.x + 660, b.y + 340, 580, 620},
                     lines(rng, 7, 4)),
        "browser", "light", false);
    // Windows appear in the order they were opened, without those that could not be.
    return out;
}

}  // namespace kavio::test
