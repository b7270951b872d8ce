/*
 * Maps Frame records, tied to a video chunk by videoChunkId and an offset in milliseconds, onto
 * the "frames" table through one RecordTable. That table drives the column names, insert SQL,
 * binding, decoding, JSON output and the hash. Besides its flat fields, a Frame carries
 * visibleWindows, a JSON text listing windows; encodeVisibleWindows writes it and
 * decodedVisibleWindows reads it back strictly, giving nullopt rather than a partial list when any
 * entry is bad. make sets createdAt to the time of the call.
 */
#include "kavio/models/Frame.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "kavio/database/RecordTable.h"

namespace kavio {
namespace {

// Folds the std::hash of v into seed; the shifts make the order matter, so swapping two values
// usually changes the result.
template <class T>
void hashCombine(size_t& seed, const T& v) {
    seed ^= std::hash<T>{}(v) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// Integral doubles are written as integers ("x":100), like the writer
// front ends read; others keep their fraction.
nlohmann::ordered_json number(double v) {
    // Finite whole values below 9.0e15 in magnitude become int64, for example 100.0 becomes 100
    // and -0.0 becomes 0; 12.5, NaN and the infinities stay doubles.
    if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.0e15) return static_cast<int64_t>(v);
    return v;
}

// Accepts any JSON number, integer or floating, and throws for other kinds; at throws when the key
// is missing, and decodedVisibleWindows catches both.
double readNumber(const nlohmann::json& j, const char* key) {
    const auto& v = j.at(key);
    if (!v.is_number()) throw std::runtime_error("not a number");
    return v.get<double>();
}

// Like readNumber but for strings; JSON null is rejected as well.
std::string readString(const nlohmann::json& j, const char* key) {
    const auto& v = j.at(key);
    if (!v.is_string()) throw std::runtime_error("not a string");
    return v.get<std::string>();
}

// The frames table: each column once, with its member.
constexpr RecordTable kTable{"frames",
                             Column{"id", &Frame::id},
                             Column{"videoChunkId", &Frame::videoChunkId},
                             Column{"timestampOffsetMs", &Frame::timestampOffsetMs},
                             Column{"timestamp", &Frame::timestamp},
                             Column{"appName", &Frame::appName},
                             Column{"windowTitle", &Frame::windowTitle},
                             Column{"url", &Frame::url},
                             Column{"displayId", &Frame::displayId},
                             Column{"width", &Frame::width},
                             Column{"height", &Frame::height},
                             Column{"extractedText", &Frame::extractedText},
                             Column{"activityCategory", &Frame::activityCategory},
                             Column{"windowId", &Frame::windowId},
                             Column{"windowFrame", &Frame::windowFrame},
                             Column{"isFrontmostWindow", &Frame::isFrontmostWindow},
                             Column{"visibleWindows", &Frame::visibleWindows},
                             Column{"createdAt", &Frame::createdAt}};

// Converts one member for the JSON output: an optional string or int64 becomes its value or null,
// and anything else converts directly.
template <class T>
nlohmann::json jsonValue(const T& v) {
    if constexpr (std::is_same_v<T, std::optional<std::string>> || std::is_same_v<T, std::optional<int64_t>>)
        return v ? nlohmann::json(*v) : nlohmann::json();
    else
        return nlohmann::json(v);
}

}  // namespace

const std::array<const char*, 17> Frame::Columns = kTable.names();

// Keys follow the table order; visibleWindows is written as its stored string or null, not as a
// parsed array.
void to_json(nlohmann::json& j, const Frame& f) {
    j = nlohmann::json::object();
    kTable.visit(f, [&](const char* name, const auto& value) { j[name] = jsonValue(value); });
}

// Negative sizes become their magnitude while x and y stay, so (10, 20, -30, 40) gives (10, 20,
// 30, 40).
VisibleWindow::WindowRect VisibleWindow::WindowRect::from(double x, double y, double width, double height) {
    return {x, y, std::fabs(width), std::fabs(height)};
}

Frame Frame::make(std::string id, std::string videoChunkId, int64_t timestampOffsetMs, Date timestamp,
                  std::optional<std::string> appName, std::optional<std::string> windowTitle,
                  std::optional<std::string> url, int64_t displayId, int64_t width, int64_t height,
                  std::optional<std::string> extractedText, std::optional<std::string> activityCategory,
                  std::optional<int64_t> windowId, std::optional<std::string> windowFrame,
                  bool isFrontmostWindow, std::optional<std::string> visibleWindows) {
    Frame f;
    f.id = std::move(id);
    f.videoChunkId = std::move(videoChunkId);
    f.timestampOffsetMs = timestampOffsetMs;
    // Dates become epoch seconds; timestampOffsetMs is stored exactly as given.
    f.timestamp = epochSeconds(timestamp);
    f.appName = std::move(appName);
    f.windowTitle = std::move(windowTitle);
    f.url = std::move(url);
    f.displayId = displayId;
    f.width = width;
    f.height = height;
    f.extractedText = std::move(extractedText);
    f.activityCategory = std::move(activityCategory);
    f.windowId = windowId;
    f.windowFrame = std::move(windowFrame);
    f.isFrontmostWindow = isFrontmostWindow;
    f.visibleWindows = std::move(visibleWindows);
    // createdAt is the moment make runs, not the frame's time.
    f.createdAt = epochSeconds(now());
    return f;
}

// Uses ordered_json so that each object's keys appear in the order written: windowId, frame,
// appName, bundleIdentifier, windowTitle, isFrontmost. bundleIdentifier is left out, not written
// as null, when applicationId is empty; an empty window list gives "[]".
std::optional<std::string> Frame::encodeVisibleWindows(const std::vector<VisibleWindow>& windows) {
    try {
        nlohmann::ordered_json arr = nlohmann::ordered_json::array();
        for (const auto& w : windows) {
            nlohmann::ordered_json o;
            o["windowId"] = w.windowId;
            // Whole coordinates are written without a fraction through number, so a frame of 100.0
            // by 50.5 is written as 100 and 50.5.
            o["frame"] = {{"x", number(w.frame.x)},
                          {"y", number(w.frame.y)},
                          {"width", number(w.frame.width)},
                          {"height", number(w.frame.height)}};
            o["appName"] = w.appName;
            if (w.applicationId) o["bundleIdentifier"] = *w.applicationId;
            o["windowTitle"] = w.windowTitle;
            o["isFrontmost"] = w.isFrontmost;
            arr.push_back(std::move(o));
        }
        // Compact output with an indent of -1 and the strict error handler, with non-ASCII
        // characters written unescaped, so invalid UTF-8 throws and the catch below returns
        // nullopt.
        std::string text = arr.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
        // A solidus can only occur inside strings in compact JSON, so every
        // one of them is escaped the way the stored format has it.
        std::string out;
        // Reserved with a little slack, since each solidus grows the output by one character.
        out.reserve(text.size() + 8);
        for (char c : text) {
            if (c == '/') out += "\\/";
            else out += c;
        }
        return out;
    } catch (...) {
        return std::nullopt;  // e.g. a title that is not valid UTF-8
    }
}

// An absent visibleWindows gives nullopt, while "[]" gives an empty list. Malformed JSON, a
// non-array, a non-object entry, a missing key, a wrong kind, or a bad windowId each make the
// whole result nullopt, never a shortened list.
std::optional<std::vector<VisibleWindow>> Frame::decodedVisibleWindows() const {
    if (!visibleWindows) return std::nullopt;
    try {
        auto j = nlohmann::json::parse(*visibleWindows);
        if (!j.is_array()) return std::nullopt;
        std::vector<VisibleWindow> out;
        out.reserve(j.size());
        for (const auto& o : j) {
            if (!o.is_object()) return std::nullopt;
            VisibleWindow w;
            double id = readNumber(o, "windowId");
            // The id is checked as a double before the cast: 42.0 passes, while 42.5, -1 or
            // anything above the uint32_t maximum returns nullopt.
            if (id < 0 || id > std::numeric_limits<uint32_t>::max() || id != std::trunc(id)) return std::nullopt;
            w.windowId = static_cast<uint32_t>(id);
            const auto& fr = o.at("frame");
            if (!fr.is_object()) return std::nullopt;
            // The numbers of the frame are taken as stored, without the fabs that WindowRect::from
            // applies.
            w.frame = {readNumber(fr, "x"), readNumber(fr, "y"), readNumber(fr, "width"), readNumber(fr, "height")};
            w.appName = readString(o, "appName");
            // A missing or null bundleIdentifier both leave applicationId empty; any other
            // non-string value fails the decode.
            if (auto it = o.find("bundleIdentifier"); it != o.end() && !it->is_null()) {
                if (!it->is_string()) return std::nullopt;
                w.applicationId = it->get<std::string>();
            }
            w.windowTitle = readString(o, "windowTitle");
            const auto& front = o.at("isFrontmost");
            if (!front.is_boolean()) return std::nullopt;
            w.isFrontmost = front.get<bool>();
            out.push_back(std::move(w));
        }
        return out;
    } catch (...) {
        return std::nullopt;
    }
}

const std::string& Frame::insertSQL() {
    static const std::string sql = kTable.insertSQL();
    return sql;
}

// Binds the columns in table order, passing the caller's index i on to the table.
void Frame::bindColumns(Statement& st, int i) const { kTable.bind(*this, st, i); }

Frame Frame::fromRow(const Row& r) { return kTable.decode(r); }

}  // namespace kavio

// Hashes every column through the same table visit, in column order, so a column added to kTable
// also enters the hash.
size_t std::hash<kavio::Frame>::operator()(const kavio::Frame& f) const noexcept {
    size_t h = 0;
    kavio::kTable.visit(f, [&](const char*, const auto& value) { kavio::hashCombine(h, value); });
    return h;
}
