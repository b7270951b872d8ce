// Cost of ExclusionManager::shouldExclude with many excluded domains.
//
//   exclusion_bench [--domains N] [--calls N]
//
// N excluded domains (default 1 000) are stored in a real database file and
// loaded; then shouldExclude is timed for windows that pass every rule and
// for windows excluded by each rule.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "kavio/common/Log.h"
#include "kavio/database/DatabaseManager.h"
#include "kavio/models/Exclusion.h"
#include "kavio/services/ExclusionManager.h"
#include "kavio/stores/ExclusionStore.h"

using namespace kavio;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

// Writes the excluded domains into a new database, loads them into an ExclusionManager, checks
// each case's verdict once, then times repeated calls per case; exits 2 on an unknown argument and
// 1 on a wrong verdict or a failed temporary directory.
int main(int argc, char** argv) {
    int domains = 1000, calls = 200000;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--domains" && i + 1 < argc) domains = std::atoi(argv[++i]);
        else if (a == "--calls" && i + 1 < argc) calls = std::atoi(argv[++i]);
        else {
            std::fprintf(stderr, "usage: exclusion_bench [--domains N] [--calls N]\n");
            return 2;
        }
    }
    char tmpl[] = "/tmp/kavio-exclusion-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    fs::path dir = tmpl;
    {
        // The inner scope ends before remove_all below, so the database manager, store and manager
        // are destroyed before their directory is deleted.
        DatabaseManager db(dir / "kavio.db");
        db.open();
        db.write([&](Database& d) {
            for (int i = 0; i < domains; ++i) {
                auto& st = d.cached(Exclusion::insertSQL());
                // i % 37 gives 37 parent names shared among the domains: i = 5 stores
                // "site5.example5.org" and i = 40 stores "site40.example3.org".
                Exclusion::domain("site" + std::to_string(i) + ".example" + std::to_string(i % 37) + ".org")
                    .bindColumns(st);
                st.run();
            }
        });
        ExclusionStore store(db);
        ExclusionManager manager(store);
        // Only a Chrome window whose title contains "Incognito" counts as private; a missing app
        // or title never does.
        manager.setPrivateWindowChecker([](const std::optional<std::string>& app,
                                           const std::optional<std::string>& title) {
            return app && title && *app == "com.google.Chrome" && title->find("Incognito") != std::string::npos;
        });
        // Called after the rows are written and the checker is set, so the manager loads all N
        // domains.
        manager.loadExclusions();

        struct Case {
            const char* name;
            std::optional<std::string> app, title, url;
            bool excluded;
        };
        const Case cases[] = {
            {"passes every rule (deep host)", "org.mozilla.firefox", "Reading",
             "https://a.b.c.d.news.example.net/2024/article?id=7", false},
            {"passes every rule (no URL)", "org.gnome.Terminal", "bash", std::nullopt, false},
            {"app rule", "com.bitwarden.desktop", "Vault", std::nullopt, true},
            {"private-window rule", "com.google.Chrome", "New Tab - Incognito", "https://x.org", true},
            {"domain rule (subdomain)", "org.mozilla.firefox", "Mail",
             "https://mail.site" + std::to_string(domains - 1) + ".example" + std::to_string((domains - 1) % 37) +
                 ".org/inbox",
             true},
        };
        std::printf("shouldExclude with %d excluded domains, %d calls each:\n", domains, calls);
        double worst = 0;
        for (const auto& c : cases) {
            // A wrong verdict stops the run before timing, so no figures are printed for a rule
            // that does not hold.
            if (manager.shouldExclude(c.app, c.title, c.url) != c.excluded) {
                std::fprintf(stderr, "wrong verdict for %s\n", c.name);
                return 1;
            }
            auto t0 = Steady::now();
            int hits = 0;
            // Summing the verdicts keeps the calls from being dropped. The printed count is either
            // calls or 0.
            for (int i = 0; i < calls; ++i) hits += manager.shouldExclude(c.app, c.title, c.url);
            // Mean microseconds per call: 0.4 s over 200 000 calls gives 2 us.
            double us = std::chrono::duration<double, std::micro>(Steady::now() - t0).count() / calls;
            worst = std::max(worst, us);
            std::printf("  %-32s %8.3f us per call (%d excluded)\n", c.name, us, hits);
        }
        // The 20 us goal is only printed beside the slowest case and does not change the exit
        // status.
        std::printf("slowest case: %.3f us per call (goal <= 20 us)\n", worst);
    }
    fs::remove_all(dir);
    return 0;
}
