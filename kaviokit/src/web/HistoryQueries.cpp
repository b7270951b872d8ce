#include "kavio/web/HistoryQueries.h"

#include <cctype>
#include <map>
#include <set>
#include <stdexcept>

#include "kavio/apps/ApplicationAliases.h"
#include "kavio/common/Calendar.h"
#include "kavio/common/Error.h"
#include "kavio/common/HeicImage.h"
#include "kavio/common/WhenText.h"
#include "kavio/common/Preferences.h"
#include "kavio/models/DefaultExclusions.h"
#include "kavio/recorder/RecorderLock.h"
#include "kavio/runtime/Runtime.h"
#include "kavio/search/SearchService.h"
#include "kavio/services/ExclusionManager.h"
#include "kavio/services/StorageCleanupService.h"
#include "kavio/storage/StorageManager.h"
#include "kavio/stores/CaptureStore.h"
#include "kavio/stores/ExclusionStore.h"
#include "kavio/stores/FrameStore.h"
#include "kavio/stores/TimelineStore.h"
#include "kavio/stores/VideoChunkStore.h"
#include "kavio/web/HistoryJson.h"
#include "drivers/dbus/BusProbe.h"

namespace kavio {
namespace {

// The capture service's name on the session bus, owned while it runs.
constexpr const char* kCaptureServiceName = "com.kavio.CaptureService";

}  // namespace

HistoryQueries::HistoryQueries(Runtime& runtime)
    : runtime_(runtime), timeline_(std::make_unique<TimelineStore>(runtime.database())) {}

HistoryQueries::~HistoryQueries() = default;

nlohmann::json HistoryQueries::search(const SearchQuery& query, bool exact) {
    return searchResultsJson(runtime_.searchService().search(query, !exact));
}

std::pair<Date, Date> HistoryQueries::frameRange(const std::string& from, const std::string& to,
                                                const std::string& prefix) {
    Date f = from.empty() ? Date{} : parseWhen(from, false, prefix + "from");
    Date t = to.empty() ? Date{} : parseWhen(to, true, prefix + "to");
    if (from.empty()) f = startOfDay(to.empty() ? now() : t);
    if (to.empty()) t = parseWhen(localDayText(f), true, prefix + "to");
    if (t < f) throw std::invalid_argument(prefix + "to is earlier than " + prefix + "from");
    return {f, t};
}

nlohmann::json HistoryQueries::frames(Date from, Date to, std::optional<int64_t> limit) {
    auto rows = timeline_->fetchFrames(from, to, limit);
    // One look at the disk per segment, not per frame.
    std::map<std::string, bool> available;
    nlohmann::json list = nlohmann::json::array();
    for (const auto& f : rows) {
        auto it = available.find(f.videoChunkId);
        if (it == available.end()) it = available.emplace(f.videoChunkId, pictureAvailable(f)).first;
        list.push_back(timelineFrameJson(f, it->second));
    }
    return {{"from", epochSeconds(from)}, {"to", epochSeconds(to)}, {"frames", std::move(list)}};
}

std::optional<nlohmann::json> HistoryQueries::frame(const std::string& id) {
    // An id in any case, or the unique start of one.
    auto match = runtime_.frameStore().findId(id);
    if (!match.id) return std::nullopt;
    auto f = runtime_.frameStore().fetch(*match.id);
    if (!f) return std::nullopt;
    auto n = timeline_->neighbours(*f);
    auto idJson = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
    return nlohmann::json{{"frame", nlohmann::json(*f)},
                          {"pictureAvailable", pictureAvailable(*f)},
                          {"previousId", idJson(n.previousId)},
                          {"nextId", idJson(n.nextId)}};
}

nlohmann::json HistoryQueries::chunks(Date from, Date to) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& c : runtime_.videoChunkStore().fetch(from, to)) list.push_back(videoChunkJson(c));
    return {{"chunks", std::move(list)}};
}

nlohmann::json HistoryQueries::exclusions() {
    std::set<std::string> domains;
    for (const auto& e : runtime_.exclusionStore().fetchDomainExclusions()) domains.insert(e.value);
    nlohmann::json a = nlohmann::json::array();
    for (const auto& e : runtime_.exclusionManager().appExclusions())
        a.push_back({{"applicationId", e.applicationId},
                     {"bundleIdentifier", e.applicationId},
                     {"isDefault", e.isDefault},
                     {"name", e.name.empty() ? nlohmann::json() : nlohmann::json(e.name)},
                     {"matches", e.matches}});
    return {{"apps", std::move(a)}, {"domains", domains}};
}

nlohmann::json HistoryQueries::status() {
    nlohmann::json recording = {{"active", false}, {"pid", nullptr}};
    if (auto pid = RecorderLock::holder(runtime_.options().dataDirectory)) {
        recording["active"] = true;
        if (*pid > 0) recording["pid"] = *pid;
    }
    // Asking whether the name is owned does not start the service (which
    // activation would).
    auto service = platform::nameHasOwner(platform::Bus::session, kCaptureServiceName, std::chrono::milliseconds(500));
    recording["service"] = service ? nlohmann::json(*service) : nlohmann::json();

    auto& storage = runtime_.storage();
    nlohmann::json perDay = nlohmann::json::array();
    for (const auto& d : timeline_->storagePerDay())
        perDay.push_back({{"day", d.day}, {"bytes", d.bytes}, {"segments", d.segments}});

    // The settings as cleanup reads them; a file it cannot use is reported,
    // not shown as the defaults.
    nlohmann::json settings = {{"retentionPeriod", "sixMonths"},
                               {"storageCap", 50},
                               {"retentionDays", nullptr},
                               {"capBytes", nullptr},
                               {"error", nullptr}};
    try {
        auto& prefs = runtime_.preferences();
        if (auto v = prefs.readValue(kRetentionPeriodKey)) settings["retentionPeriod"] = *v;
        if (auto v = prefs.readValue(kStorageCapKey)) settings["storageCap"] = *v;
        auto s = runtime_.cleanupService().settings();
        if (s.retentionDays) settings["retentionDays"] = *s.retentionDays;
        settings["capBytes"] = s.capBytes;
    } catch (const std::exception& e) {
        settings["error"] = e.what();
    }

    return {{"recording", recording},
            {"frameCount", runtime_.frameStore().count()},
            {"segmentCount", runtime_.videoChunkStore().count()},
            {"storage",
             {{"root", storage.storageBaseURL().string()},
              {"usage", storage.calculateStorageUsage()},
              {"available", storage.availableDiskSpace()},
              {"perDay", std::move(perDay)}}},
            {"settings", std::move(settings)},
            {"exclusions", exclusions()}};
}

std::string HistoryQueries::applicationId(const std::string& typed) {
    if (typed.empty()) throw std::invalid_argument("the application id is empty");
    // A desktop id is stored as capture reports it, without its ending.
    std::string id = typed;
    if (id.size() > 8 && id.ends_with(".desktop")) id.resize(id.size() - 8);
    return canonicalLinuxApplicationId(id);
}

std::string HistoryQueries::domainName(const std::string& typed) {
    if (auto host = ExclusionManager::hostOfURL(typed)) return *host;
    bool ok = !typed.empty() && typed.front() != '.' && typed.back() != '.';
    for (unsigned char c : typed) ok = ok && (std::isalnum(c) || c == '.' || c == '-' || c == '_' || c >= 0x80);
    if (!ok) throw std::invalid_argument("not a domain name: '" + typed + "' (for example: example.com)");
    return ExclusionManager::canonicalDomain(typed);
}

std::optional<std::string> HistoryQueries::exclude(ExclusionTarget target, const std::string& typed) {
    auto& manager = runtime_.exclusionManager();
    if (target == ExclusionTarget::domain) {
        const std::string domain = domainName(typed);
        if (manager.addDomainExclusion(domain)) return std::nullopt;
        return domain + " is already excluded";
    }
    const std::string id = applicationId(typed);
    if (manager.addAppExclusion(id)) return std::nullopt;
    if (ExclusionManager::isDefaultExclusion(id))
        return typed + " is already excluded: password managers are always excluded";
    return typed + " is already excluded";
}

std::optional<std::string> HistoryQueries::include(ExclusionTarget target, const std::string& typed) {
    auto& manager = runtime_.exclusionManager();
    if (target == ExclusionTarget::domain) {
        const std::string domain = domainName(typed);
        if (manager.removeDomainExclusion(domain)) return std::nullopt;
        return domain + " is not excluded";
    }
    const std::string id = applicationId(typed);
    const auto lifted = manager.removeAppExclusion(id);
    if (ExclusionManager::isDefaultExclusion(id)) return id + " stays excluded: password managers are always excluded";
    if (lifted.empty()) return typed + " is not excluded";
    return std::nullopt;
}

std::optional<Frame> HistoryQueries::fetchFrame(const std::string& id) { return runtime_.frameStore().fetch(id); }

bool HistoryQueries::pictureAvailable(const Frame& frame) {
    auto chunk = runtime_.videoChunkStore().fetch(frame.videoChunkId);
    if (!chunk) return false;
    // A segment still being written is read from its temporary file.
    auto& storage = runtime_.storage();
    const auto path = storage.fullPath(chunk->filePath);
    return storage.captureExistsAt(path) || storage.captureExistsAt(StorageManager::tempPathForVideoChunk(path));
}

nlohmann::json HistoryQueries::stills(Date from, Date to, std::optional<int64_t> limit) {
    auto rows = runtime_.captureStore().fetch(from, to, std::nullopt, limit);
    auto& storage = runtime_.storage();
    nlohmann::json list = nlohmann::json::array();
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
        list.push_back(timelineStillJson(*it, storage.captureExistsAt(storage.fullPath(it->filePath))));
    return {{"from", epochSeconds(from)}, {"to", epochSeconds(to)}, {"stills", std::move(list)}};
}

std::optional<nlohmann::json> HistoryQueries::still(const std::string& id) {
    auto c = fetchStill(id);
    if (!c) return std::nullopt;
    auto& storage = runtime_.storage();
    return nlohmann::json{{"still", nlohmann::json(*c)},
                          {"pictureAvailable", storage.captureExistsAt(storage.fullPath(c->filePath))}};
}

std::optional<Capture> HistoryQueries::fetchStill(const std::string& id) { return runtime_.captureStore().fetch(id); }

std::optional<Image> HistoryQueries::stillPicture(const Capture& still, std::optional<int> maxSide) {
    Image full;
    try {
        full = decodeHEIC(runtime_.storage().readCapture(still.filePath));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!maxSide || (full.width <= *maxSide && full.height <= *maxSide)) return full;
    // Each pixel of the smaller picture is the mean of the pixels it covers.
    const double scale = std::min(double(*maxSide) / full.width, double(*maxSide) / full.height);
    Image small(std::max(1, int(full.width * scale)), std::max(1, int(full.height * scale)));
    for (int y = 0; y < small.height; ++y) {
        const int y0 = y * full.height / small.height, y1 = std::max(y0 + 1, (y + 1) * full.height / small.height);
        for (int x = 0; x < small.width; ++x) {
            const int x0 = x * full.width / small.width, x1 = std::max(x0 + 1, (x + 1) * full.width / small.width);
            uint32_t sum[4] = {0, 0, 0, 0};
            for (int yy = y0; yy < y1; ++yy)
                for (int xx = x0; xx < x1; ++xx)
                    for (int c = 0; c < 4; ++c) sum[c] += full.row(yy)[xx * 4 + c];
            const uint32_t n = static_cast<uint32_t>((y1 - y0) * (x1 - x0));
            for (int c = 0; c < 4; ++c) small.row(y)[x * 4 + c] = static_cast<uint8_t>(sum[c] / n);
        }
    }
    return small;
}

}  // namespace kavio
