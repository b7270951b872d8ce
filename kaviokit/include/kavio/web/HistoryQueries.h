#pragma once
// The history as the command line and the web timeline read it: search,
// frames by time, one frame with its neighbours, segments, exclusions and
// the recording and storage status, each answered as the JSON both print
// (kavio/web/HistoryJson.h). Exclusions are the only thing it changes.
//
// Works on one Runtime, whose database must be open. Thread-safe: every
// operation goes through the runtime's thread-safe parts.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "kavio/common/Date.h"
#include "kavio/common/Image.h"
#include "kavio/models/Capture.h"
#include "kavio/models/Frame.h"
#include "kavio/search/SearchQuery.h"

namespace kavio {

class Runtime;
class TimelineStore;

class HistoryQueries {
public:
    enum class ExclusionTarget { app, domain };

    explicit HistoryQueries(Runtime& runtime);
    ~HistoryQueries();

    // kavio search --json: fuzzy, or with `exact` without look-alike
    // characters. Throws SearchError for a query the search refuses.
    nlohmann::json search(const SearchQuery& query, bool exact);
    // The range of kavio frames and /api/frames from WHEN texts
    // (kavio/common/WhenText.h): a missing end is the start or the end of
    // the other end's day, both missing are today. Throws
    // std::invalid_argument naming the field with `prefix` before it.
    static std::pair<Date, Date> frameRange(const std::string& from, const std::string& to, const std::string& prefix);
    // kavio frames --json: {"from", "to", "frames": [timeline frames]}, in
    // time order; at most `limit` frames when given.
    nlohmann::json frames(Date from, Date to, std::optional<int64_t> limit = std::nullopt);
    // kavio frames ID --json: {"frame": every column, "pictureAvailable",
    // "previousId", "nextId"} (neighbours on the same display); nothing
    // when no frame has that id.
    std::optional<nlohmann::json> frame(const std::string& id);
    // kavio chunks --json: {"chunks": [...]}, segments overlapping [from, to], newest first.
    nlohmann::json chunks(Date from, Date to);
    // kavio exclusions --json: {"apps": [{"applicationId", "bundleIdentifier", "isDefault", "name",
    // "matches"}], "domains": [...]}: the password managers, then the stored
    // exclusions by value; domains sorted. "bundleIdentifier" is the old
    // name of "applicationId", kept for scripts that read it.
    nlohmann::json exclusions();
    // kavio status --json: {"recording": {"active", "pid", "service"},
    // "frameCount",
    // "segmentCount", "storage": {"root", "usage", "available", "perDay":
    // [{"day", "bytes", "segments"}]}, "settings": {"retentionPeriod",
    // "storageCap", "retentionDays", "capBytes", "error"}, "exclusions"}.
    // "active" and "pid": a kavio record holds this history; "service":
    // whether the capture service runs on the session bus (null when the
    // bus cannot be asked).
    nlohmann::json status();

    // Adds or lifts an exclusion as a person types it (see applicationId
    // and domainName). Returns a note for the person when the request
    // changes nothing (already excluded, not excluded, a password manager
    // stays excluded).
    // Throws std::invalid_argument for text that is no id or domain.
    std::optional<std::string> exclude(ExclusionTarget target, const std::string& typed);
    std::optional<std::string> include(ExclusionTarget target, const std::string& typed);

    // Linux ids as typed ("keepassxc") become the identifiers capture
    // reports ("org.keepassxc.KeePassXC"), a desktop id loses ".desktop";
    // other names stay as typed. Throws std::invalid_argument when empty.
    static std::string applicationId(const std::string& typed);
    // A bare host name in the form capture compares (a pasted address is
    // reduced to its host, "Bücher.de" becomes "xn--bcher-kva.de"). Throws
    // std::invalid_argument for anything else.
    static std::string domainName(const std::string& typed);

    // A frame's row, and whether its segment is finished and on disk (so
    // its picture can be made).
    std::optional<Frame> fetchFrame(const std::string& id);
    bool pictureAvailable(const Frame& frame);

    // The capture service's window stills of [from, to] for a timeline:
    // {"from", "to", "stills": [timeline stills]}, in time order; at most
    // `limit` (the newest) when given.
    nlohmann::json stills(Date from, Date to, std::optional<int64_t> limit = std::nullopt);
    // One still: {"still": every column, "pictureAvailable"}; nothing when
    // no still has that id.
    std::optional<nlohmann::json> still(const std::string& id);
    std::optional<Capture> fetchStill(const std::string& id);
    // A still's picture, fitted into `maxSide` x `maxSide` when given;
    // nothing when its file cannot be read.
    std::optional<Image> stillPicture(const Capture& still, std::optional<int> maxSide = std::nullopt);

private:
    Runtime& runtime_;
    std::unique_ptr<TimelineStore> timeline_;
};

}  // namespace kavio
