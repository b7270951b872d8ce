// kavio exclude app|domain, kavio include app|domain, kavio exclusions [test]
#include <algorithm>
#include <cctype>
#include <memory>
#include <set>
#include <stdexcept>

#include "Command.h"
#include "kavio/apps/ApplicationAliases.h"
#include "kavio/apps/BrowserURLExtractor.h"
#include "kavio/apps/BrowserVerification.h"
#include "kavio/capture/WindowInfoExtractor.h"
#include "kavio/common/Preferences.h"
#include "kavio/common/Error.h"
#include "kavio/common/Log.h"
#include "kavio/models/DefaultExclusions.h"
#include "kavio/services/ExclusionManager.h"
#include "kavio/stores/ExclusionStore.h"
#include "kavio/runtime/Runtime.h"
#include "kavio/web/HistoryQueries.h"

namespace kavio::cli {
namespace {

// Users type Linux application ids ("keepassxc"); capture reports the
// identifiers of the alias table ("org.keepassxc.KeePassXC"), so those are
// what is stored and tested.
std::string applicationId(const std::string& typed) { return HistoryQueries::applicationId(typed); }

// A bare host name; a pasted address is reduced to its host.
std::string domainName(const std::string& typed) { return HistoryQueries::domainName(typed); }

// Joins a JSON array of strings with commas: ["a", "b"] gives "a, b", and an empty array gives an
// empty string.
std::string joined(const nlohmann::json& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n.get<std::string>();
    return out;
}

// Prints the rules that HistoryQueries returns; the text form expects app entries with
// applicationId, isDefault and matches, and domains as plain strings.
void listExclusions(bool json) {
    openDatabase();
    const nlohmann::json list = HistoryQueries(runtime()).exclusions();
    if (json) {
        printJson(list);
        return;
    }
    std::cout << "Applications:\n";
    for (const auto& a : list["apps"]) {
        std::cout << "  " << a["applicationId"].get<std::string>() << (a["isDefault"].get<bool>() ? "  (default)" : "")
                  << "\n";
        std::cout << "    matches: " << joined(a["matches"]) << "\n";
    }
    std::cout << "Domains:\n";
    // Only domains get a (none) line; an empty application list leaves its heading on its own.
    if (list["domains"].empty()) std::cout << "  (none)\n";
    for (const auto& d : list["domains"]) std::cout << "  " << d.get<std::string>() << "\n";
}

}  // namespace

void addExclusionCommands(CLI::App& app) {
    // One positional value shared by all four app and domain subcommands, kept alive by the
    // callbacks that capture it.
    auto value = std::make_shared<std::string>();

    auto* exclude = app.add_subcommand("exclude", "Never store an application or a web domain");
    exclude->require_subcommand(1);
    exclude->add_subcommand("app", "Exclude an application by any name it is known by (XTerm, xterm, debian-xterm.desktop)")
        ->callback([value] {
            openDatabase();
            // The typed name is turned into the stored application id first, so both the duplicate
            // test and the stored value use that id.
            const std::string id = applicationId(*value);
            auto& manager = runtime().exclusionManager();
            // A false result is reported, not raised: the command still exits 0, and a default
            // exclusion gets a note that password managers are always excluded.
            if (!manager.addAppExclusion(id)) {
                std::cout << *value << " is already excluded"
                          << (ExclusionManager::isDefaultExclusion(id) ? ": password managers are always excluded" : "")
                          << std::endl;
                return;
            }
            // namesMatched lists the names the id covers, so the user sees what the typed name
            // expanded to.
            std::cout << "Added app exclusion: " << id << "\n"
                      << "  matches: " << joined(manager.namesMatched(id)) << std::endl;
        })
        ->add_option("NAME", *value, "the name shown, desktop id, WM class or application id (case ignored)")
        ->required();
    exclude->add_subcommand("domain", "Exclude a web domain and its subdomains")
        ->callback([value] {
            openDatabase();
            const std::string domain = domainName(*value);
            // A domain that is already excluded is only reported; as with exclude app, the command
            // does not fail.
            if (runtime().exclusionManager().addDomainExclusion(domain))
                std::cout << "Added domain exclusion: " << domain << std::endl;
            else
                std::cout << domain << " is already excluded" << std::endl;
        })
        ->add_option("DOMAIN", *value, "domain such as example.com")
        ->required();

    auto* include = app.add_subcommand("include", "Lift an exclusion of an application or a web domain");
    include->require_subcommand(1);
    include->add_subcommand("app", "Store an excluded application again (password managers stay excluded)")
        ->callback([value] {
            openDatabase();
            std::string id = applicationId(*value);
            auto& manager = runtime().exclusionManager();
            // Each removed rule is printed, and the flush comes before any throw so those lines
            // show before the error.
            const auto lifted = manager.removeAppExclusion(id);
            for (const auto& v : lifted) std::cout << "Removed app exclusion: " << v << "\n";
            std::cout << std::flush;
            const bool stays = ExclusionManager::isDefaultExclusion(id);
            // Removing nothing is a failure; for a default exclusion the message explains that it
            // stays, otherwise it points to kavio exclusions.
            if (lifted.empty())
                throw std::runtime_error(stays ? id + " stays excluded: password managers are always excluded"
                                               : *value + " is not excluded (kavio exclusions lists what is)");
            // Rules were removed but the id is a default exclusion, so the user is told it still
            // stays excluded.
            if (stays) std::cout << id << " stays excluded: password managers are always excluded" << std::endl;
        })
        ->add_option("NAME", *value, "a name the exclusion matches")
        ->required();
    include->add_subcommand("domain", "Store an excluded web domain again")
        ->callback([value] {
            openDatabase();
            const std::string domain = domainName(*value);
            // Unlike exclude domain, a domain that is not excluded makes the command fail.
            if (!runtime().exclusionManager().removeDomainExclusion(domain))
                throw std::runtime_error(domain + " is not excluded (kavio exclusions lists what is)");
            std::cout << "Removed domain exclusion: " << domain << std::endl;
        })
        ->add_option("DOMAIN", *value, "domain such as example.com")
        ->required();

    auto json = std::make_shared<bool>(false);
    auto* exclusions = app.add_subcommand("exclusions", "List the excluded applications and domains");
    exclusions->add_flag("--json", *json, "Print JSON");

    // Options of exclusions test; each optional stays empty unless its option is given, and that
    // emptiness decides live mode below.
    struct TestArgs {
        std::optional<std::string> app, title, url;
        bool json = false;
    };
    auto args = std::make_shared<TestArgs>();
    auto* test = exclusions->add_subcommand("test", "Would a window (without --app, --title or --url: the one in front now) be excluded, and by which rule?");
    test->add_option("--app", args->app, "a name of the application (shown name, desktop id, WM class)");
    test->add_option("--title", args->title, "window title");
    test->add_option("--url", args->url, "page address");
    test->add_flag("--json", args->json, "Print JSON");
    test->callback([args] {
        openDatabase();
        auto& manager = runtime().exclusionManager();
        // Without the user's own rules a verdict would be a guess.
        if (!manager.loadExclusions())
            throw std::runtime_error("the exclusion rules could not be loaded: " +
                                     manager.loadError().value_or("unknown error"));
        // Without a window described, the one in front now is tested, with
        // its address and private state read as a capture cycle reads them.
        const bool live = !args->app && !args->title && !args->url;
        // A given title and url are used as typed; only the application name is normalised.
        std::optional<std::string> app, title = args->title, url = args->url;
        std::optional<BrowserPage> page;
        std::string appName;
        if (args->app) app = applicationId(*args->app);
        if (live) {
            // With nothing in front, app, title and url all stay empty and the rules are tested
            // against an empty window.
            if (auto info = WindowInfoExtractor::getFrontmostWindowInfo(*runtime().captureSource())) {
                appName = info->appName;
                app = info->applicationId;
                title = info->windowTitle;
                // A page is read only with an application id, and its address replaces the URL;
                // without a page the url is empty.
                if (app) page = BrowserURLExtractor::readPage(*app, info->processIdentifier, info->windowTitle);
                url = page ? page->url : std::nullopt;
            }
        }
        // Unknown privacy counts as not private.
        const bool privateByAccessibility = page && page->isPrivate.value_or(false);
        auto rule = manager.matchingRule(app, title, url, privateByAccessibility);
        std::optional<BrowserVerification::Unverified> verdict;
        // Browser verification runs only when no rule matched and a page was read; a page is read
        // only in live mode, so a described window never gets an unverified verdict.
        if (!rule && page) verdict = BrowserVerification::check(app, *page, manager.hasDomainExclusions());
        const auto policy =
            BrowserVerification::policy(runtime().preferences().readValue(BrowserVerification::preferenceKey));
        // Excluded either by a rule or because the stored policy does not let this unverified
        // window be stored.
        const bool skipped = rule.has_value() || !BrowserVerification::mayStore(verdict, policy);
        std::optional<std::string> unverified;
        if (verdict) unverified = verdict->reason;
        const bool isPrivate = privateByAccessibility || BrowserURLExtractor::isPrivateWindow(app, title);
        // A matching rule wins over an unverified verdict; with neither, the empty text becomes
        // null in the JSON.
        std::string ruleText = rule ? text(*rule) : unverified ? "unverified" : "";
        if (args->json) {
            // ordered_json keeps the keys in the order they are set.
            nlohmann::ordered_json out = {{"excluded", skipped},
                                          {"rule", ruleText.empty() ? nlohmann::json() : nlohmann::json(ruleText)}};
            if (live) {
                out["appName"] = appName;
                out["applicationId"] = app ? nlohmann::json(*app) : nlohmann::json();
                out["bundleIdentifier"] = out["applicationId"];  // its old name, for scripts
                out["windowTitle"] = title ? nlohmann::json(*title) : nlohmann::json();
            }
            out["url"] = url ? nlohmann::json(*url) : nlohmann::json();
            // Live mode asks the page whether its address could be read; otherwise the address
            // counts as readable whenever --url was given.
            out["urlReadable"] = live ? page && page->urlReadable() : url.has_value();
            out["isPrivate"] = isPrivate;
            out["privateKnown"] = !page || page->isPrivate.has_value();
            // The verdict's reason and the policy that decided it are shown only when there was a
            // verdict.
            if (unverified) {
                out["unverified"] = *unverified;
                out["unverifiedBrowserWindows"] = BrowserVerification::text(policy);
            }
            if (page && !page->problem.empty()) out["problem"] = page->problem;
            std::cout << out.dump(2) << std::endl;
            return;
        }
        if (live) std::cout << "window: " << (appName.empty() ? "-" : appName) << "  address: " << url.value_or("-")
                            << (isPrivate ? "  (private)" : "") << std::endl;
        // Text verdict: a rule first, then an unverified verdict that was stored or skipped by
        // policy, otherwise not excluded.
        if (rule) std::cout << "excluded (" << text(*rule) << ")" << std::endl;
        else if (unverified)
            std::cout << (skipped ? "excluded (unverified: " : "stored though unverified (") << *unverified << ")"
                      << std::endl;
        else std::cout << "not excluded" << std::endl;
    });
    // The list is printed only when test was not parsed, so exclusions test does not also print
    // the whole list.
    exclusions->callback([exclusions, test, json] {
        if (test->parsed()) return;
        listExclusions(*json);
    });
}

}  // namespace kavio::cli
