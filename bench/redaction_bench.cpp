// What judging every window and painting over the refused ones costs a
// capture cycle at 1080p.
//
//   redaction_bench [--cycles N]
//
// A desktop of twelve windows (three of them of excluded applications,
// partly under admitted windows in front) on a 1920x1080 picture: each
// cycle judges every window with the real exclusion rules (a database
// file), works out where the refused windows show, and paints there; the
// painting is timed on a fresh picture each cycle, as a new picture from
// the stream is. Median and p95 per cycle, and each part apart.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kavio/capture/Redaction.h"
#include "kavio/capture/WindowAdmission.h"
#include "kavio/database/DatabaseManager.h"
#include "kavio/services/ExclusionManager.h"
#include "kavio/stores/ExclusionStore.h"

using namespace kavio;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double ms(Steady::time_point a, Steady::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

struct Window {
    std::string app, title;
    CaptureRect bounds;
};

}  // namespace

int main(int argc, char** argv) {
    int cycles = 2000;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--cycles") && i + 1 < argc) cycles = std::atoi(argv[++i]);
        else {
            std::fprintf(stderr, "usage: redaction_bench [--cycles N]\n");
            return 2;
        }
    }
    char tmpl[] = "/tmp/kavio-redaction-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path dir = tmpl;
    {
        DatabaseManager db(dir / "kavio.db");
        db.open();
        ExclusionStore store(db);
        ExclusionManager manager(store);
        manager.loadExclusions();
        manager.addAppExclusion("org.gnome.Evolution");
        manager.addAppExclusion("com.slack.Slack");
        WindowAdmission admission(manager, nullptr, nullptr);

        // Front to back; the password manager and the two excluded
        // applications are each partly under an admitted window.
        const std::vector<Window> desktop = {
            {"org.gnome.Terminal", "build", {100, 80, 900, 520}},
            {"org.keepassxc.KeePassXC", "Passwords - KeePassXC", {700, 300, 800, 600}},
            {"org.gnome.TextEditor", "notes.txt", {1200, 100, 600, 500}},
            {"org.gnome.Evolution", "Inbox - Evolution", {300, 500, 900, 500}},
            {"org.gnome.Nautilus", "Home", {40, 40, 500, 400}},
            {"com.slack.Slack", "Slack", {1000, 600, 800, 450}},
            {"org.gnome.Calculator", "Calculator", {1500, 700, 360, 500}},
            {"org.gnome.Settings", "Settings", {200, 200, 700, 600}},
            {"org.gnome.Maps", "Maps", {900, 50, 900, 700}},
            {"org.gnome.clocks", "Clocks", {50, 700, 500, 350}},
            {"org.gnome.Weather", "Weather", {600, 100, 500, 400}},
            {"org.gnome.Music", "Music", {0, 0, 1920, 1080}},
        };
        const CaptureRect display{0, 0, 1920, 1080};
        std::vector<std::unique_ptr<PixelBuffer>> pictures;
        for (int i = 0; i < 2; ++i) pictures.push_back(std::make_unique<PixelBuffer>(1920, 1080));

        std::vector<double> judge, areas, paint, whole;
        size_t painted = 0, refused = 0, count = 0;
        for (int c = 0; c < cycles; ++c) {
            const auto t0 = Steady::now();
            std::vector<JudgedWindow> judged;
            for (const auto& w : desktop)
                judged.push_back({w.bounds, admission.check(w.app, 0, w.title).admitted()});
            const auto t1 = Steady::now();
            auto where = refusedAreas(judged, display);
            const auto t2 = Steady::now();
            // A new picture every cycle: nothing of the last painting is reused.
            auto& picture = *pictures[c % 2];
            paintOver(picture, where);
            const auto t3 = Steady::now();
            judge.push_back(ms(t0, t1));
            areas.push_back(ms(t1, t2));
            paint.push_back(ms(t2, t3));
            whole.push_back(ms(t0, t3));
            refused = std::count_if(judged.begin(), judged.end(), [](const JudgedWindow& j) { return !j.admitted; });
            painted = 0;
            count = where.size();
            for (const auto& a : where) painted += static_cast<size_t>(a.width) * a.height;
        }
        std::printf("redaction at 1920x1080, %d cycles: %zu windows, %zu refused, %zu areas, %.1f%% of the picture painted\n",
                    cycles, desktop.size(), refused, count,
                    100.0 * static_cast<double>(painted) / (1920.0 * 1080.0));
        std::printf("  %-34s %8s %8s\n", "", "median", "p95");
        std::printf("  %-34s %7.3f ms %7.3f ms\n", "judging 12 windows", percentile(judge, 0.5), percentile(judge, 0.95));
        std::printf("  %-34s %7.3f ms %7.3f ms\n", "where the refused ones show", percentile(areas, 0.5),
                    percentile(areas, 0.95));
        std::printf("  %-34s %7.3f ms %7.3f ms\n", "painting over", percentile(paint, 0.5), percentile(paint, 0.95));
        std::printf("  %-34s %7.3f ms %7.3f ms\n", "a cycle's redaction in all", percentile(whole, 0.5),
                    percentile(whole, 0.95));
    }
    fs::remove_all(dir);
    return 0;
}
