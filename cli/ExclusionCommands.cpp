// kavio exclude app|domain, kavio include app|domain, kavio exclusions [test]
#include <algorithm>
#include <cctype>
#include <memory>
#include <set>
#include <stdexcept>

#include "Command.h"
#include "kavio/apps/ApplicationAliases.h"
#include "kavio/apps/BrowserURLExtractor.h"
#include "kavio/common/Error.h"
#include "kavio/common/Log.h"
#include "kavio/models/DefaultExclusions.h"
#include "kavio/services/ExclusionManager.h"
#include "kavio/stores/ExclusionStore.h"

namespace kavio::cli {
namespace {

// Users type Linux application ids ("keepassxc"); capture reports the
// identifiers of the alias table ("org.keepassxc.KeePassXC"), so those are
// what is stored and tested.
std::string applicationId(const std::string& typed) {
    if (typed.empty()) throw Error("com.kavio.cli", 2, "the application id is empty");
    return canonicalBundleIdentifier(typed);
}

// A bare host name; a pasted address is reduced to its host.
std::string domainName(const std::string& typed) {
    if (auto host = ExclusionManager::hostOfURL(typed)) return *host;
    bool ok = !typed.empty() && typed.front() != '.' && typed.back() != '.';
    for (unsigned char c : typed) ok = ok && (std::isalnum(c) || c == '.' || c == '-' || c == '_' || c >= 0x80);
    if (!ok) throw Error("com.kavio.cli", 2, "not a domain name: '" + typed + "' (for example: example.com)");
    // Stored as capture compares it: "Bücher.de" as xn--bcher-kva.de.
    return ExclusionManager::canonicalDomain(typed);
}

void listExclusions(bool json) {
    openDatabase();
    auto& store = ExclusionStore::shared();
    std::set<std::string> apps, domains;
    for (const auto& id : DefaultExclusions::defaultExcludedApps()) apps.insert(id);
    for (const auto& e : store.fetchAppExclusions()) apps.insert(e.value);
    for (const auto& e : store.fetchDomainExclusions()) domains.insert(e.value);
    if (json) {
        nlohmann::json a = nlohmann::json::array();
        for (const auto& id : apps)
            a.push_back({{"bundleIdentifier", id}, {"isDefault", DefaultExclusions::isDefaultExcluded(id)}});
        printJson({{"apps", a}, {"domains", domains}});
        return;
    }
    std::cout << "Applications:\n";
    for (const auto& id : apps)
        std::cout << "  " << id << (DefaultExclusions::isDefaultExcluded(id) ? "  (default)" : "") << "\n";
    std::cout << "Domains:\n";
    if (domains.empty()) std::cout << "  (none)\n";
    for (const auto& d : domains) std::cout << "  " << d << "\n";
}

}  // namespace

void addExclusionCommands(CLI::App& app) {
    auto value = std::make_shared<std::string>();

    auto* exclude = app.add_subcommand("exclude", "Never store an application or a web domain");
    exclude->require_subcommand(1);
    exclude->add_subcommand("app", "Exclude an application (Linux id such as keepassxc, or bundle identifier)")
        ->callback([value] {
            openDatabase();
            ExclusionManager::shared().addAppExclusion(applicationId(*value));
        })
        ->add_option("ID", *value, "application id")
        ->required();
    exclude->add_subcommand("domain", "Exclude a web domain and its subdomains")
        ->callback([value] {
            openDatabase();
            ExclusionManager::shared().addDomainExclusion(domainName(*value));
        })
        ->add_option("DOMAIN", *value, "domain such as example.com")
        ->required();

    auto* include = app.add_subcommand("include", "Lift an exclusion of an application or a web domain");
    include->require_subcommand(1);
    include->add_subcommand("app", "Store an excluded application again (password managers stay excluded)")
        ->callback([value] {
            openDatabase();
            std::string id = applicationId(*value);
            auto& manager = ExclusionManager::shared();
            manager.removeAppExclusion(id);
            if (ExclusionManager::isDefaultExclusion(id))
                std::cout << id << " stays excluded: password managers are always excluded" << std::endl;
        })
        ->add_option("ID", *value, "application id")
        ->required();
    include->add_subcommand("domain", "Store an excluded web domain again")
        ->callback([value] {
            openDatabase();
            ExclusionManager::shared().removeDomainExclusion(domainName(*value));
        })
        ->add_option("DOMAIN", *value, "domain such as example.com")
        ->required();

    auto json = std::make_shared<bool>(false);
    auto* exclusions = app.add_subcommand("exclusions", "List the excluded applications and domains");
    exclusions->add_flag("--json", *json, "Print JSON");

    struct TestArgs {
        std::optional<std::string> app, title, url;
        bool json = false;
    };
    auto args = std::make_shared<TestArgs>();
    auto* test = exclusions->add_subcommand("test", "Would a window be excluded, and by which rule?");
    test->add_option("--app", args->app, "application id");
    test->add_option("--title", args->title, "window title");
    test->add_option("--url", args->url, "page address");
    test->add_flag("--json", args->json, "Print JSON");
    test->callback([args] {
        // Only the verdict goes to standard output, and a failure is one
        // line on standard error: the library's own lines are not shown.
        setPrintSink([](const std::string&) {});
        openDatabase();
        auto& manager = ExclusionManager::shared();
        // Without the user's own rules a verdict would be a guess.
        if (!manager.loadExclusions())
            throw std::runtime_error("the exclusion rules could not be loaded: " +
                                     manager.loadError().value_or("unknown error"));
        std::optional<std::string> app;
        if (args->app) app = applicationId(*args->app);
        auto rule = manager.matchingRule(app, args->title, args->url);
        if (args->json) {
            nlohmann::ordered_json out = {{"excluded", rule.has_value()},
                                          {"rule", rule ? nlohmann::json(text(*rule)) : nlohmann::json()}};
            std::cout << out.dump(2) << std::endl;
            return;
        }
        std::cout << (rule ? std::string("excluded (") + text(*rule) + ")" : std::string("not excluded")) << std::endl;
    });
    exclusions->callback([exclusions, test, json] {
        if (test->parsed()) return;
        useJsonOutput(*json);
        listExclusions(*json);
    });
}

}  // namespace kavio::cli
