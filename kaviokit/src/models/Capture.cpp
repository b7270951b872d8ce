/*
 * Maps a Capture onto the "stills" table through a single RecordTable, so the column names, insert
 * SQL, statement binding, row decoding and JSON output all come from one column list in one order.
 * make fills every field, turns the Dates it gets into epoch seconds with epochSeconds, and sets
 * createdAt to the time of the call. encodeWindowFrame builds the text that callers can store in
 * windowFrame. The insert SQL is built once and then reused.
 */
#include "kavio/models/Capture.h"


#include <nlohmann/json.hpp>

#include "kavio/common/Decimal.h"
#include "kavio/database/RecordTable.h"

namespace kavio {
namespace {

// The order of these entries is the order of Columns, of the values in the insert SQL and of the
// JSON keys, so adding or moving one changes all of them at once; the 18 entries must also agree
// with the size of the array declared for Columns.
constexpr RecordTable kTable{"stills",
                             Column{"id", &Capture::id},
                             Column{"timestamp", &Capture::timestamp},
                             Column{"appName", &Capture::appName},
                             Column{"windowTitle", &Capture::windowTitle},
                             Column{"url", &Capture::url},
                             Column{"displayId", &Capture::displayId},
                             Column{"filePath", &Capture::filePath},
                             Column{"width", &Capture::width},
                             Column{"height", &Capture::height},
                             Column{"fileSize", &Capture::fileSize},
                             Column{"ocrProcessed", &Capture::ocrProcessed},
                             Column{"extractedText", &Capture::extractedText},
                             Column{"activityCategory", &Capture::activityCategory},
                             Column{"windowId", &Capture::windowId},
                             Column{"windowFrame", &Capture::windowFrame},
                             Column{"isFrontmostWindow", &Capture::isFrontmostWindow},
                             Column{"captureSessionId", &Capture::captureSessionId},
                             Column{"createdAt", &Capture::createdAt}};

}  // namespace

const std::array<const char*, 18> Capture::Columns = kTable.names();

Capture Capture::make(std::string id, Date timestamp, std::optional<std::string> appName,
                      std::optional<std::string> windowTitle, std::optional<std::string> url, int64_t displayId,
                      std::string filePath, int64_t width, int64_t height, int64_t fileSize, bool ocrProcessed,
                      std::optional<std::string> extractedText, std::optional<std::string> activityCategory,
                      std::optional<int64_t> windowId, std::optional<std::string> windowFrame,
                      bool isFrontmostWindow, std::optional<std::string> captureSessionId) {
    Capture c;
    c.id = std::move(id);
    // Stored as epoch seconds, the integer form every timestamp field of the record uses.
    c.timestamp = epochSeconds(timestamp);
    c.appName = std::move(appName);
    c.windowTitle = std::move(windowTitle);
    c.url = std::move(url);
    c.displayId = displayId;
    c.filePath = std::move(filePath);
    c.width = width;
    c.height = height;
    c.fileSize = fileSize;
    c.ocrProcessed = ocrProcessed;
    c.extractedText = std::move(extractedText);
    c.activityCategory = std::move(activityCategory);
    c.windowId = windowId;
    c.windowFrame = std::move(windowFrame);
    c.isFrontmostWindow = isFrontmostWindow;
    c.captureSessionId = std::move(captureSessionId);
    // createdAt is the moment make runs, not the capture time, so two calls with the same
    // arguments give records that differ here.
    c.createdAt = epochSeconds(now());
    return c;
}

// Writes the JSON object by hand with no spaces and the keys always in the order x, y, width,
// height, so equal rectangles always give equal text; shortestDecimal supplies the text of each
// number.
std::string Capture::encodeWindowFrame(double x, double y, double width, double height) {
    return "{\"x\":" + shortestDecimal(x) + ",\"y\":" + shortestDecimal(y) + ",\"width\":" + shortestDecimal(width) +
           ",\"height\":" + shortestDecimal(height) + "}";
}

// Built from the table on the first call and kept in a function-local static, which C++
// initialises once even with concurrent callers; later calls return the same string.
const std::string& Capture::insertSQL() {
    static const std::string sql = kTable.insertSQL();
    return sql;
}

// Binds the columns in table order, passing the caller's index i on to the table.
void Capture::bindColumns(Statement& st, int i) const { kTable.bind(*this, st, i); }

Capture Capture::fromRow(const Row& r) { return kTable.decode(r); }

// Each column becomes a key named as in the table, in table order; an empty optional string or
// int64 is written as JSON null, and every other value is converted directly.
void to_json(nlohmann::json& j, const Capture& c) {
    j = nlohmann::json::object();
    kTable.visit(c, [&](const char* name, const auto& value) {
        using T = std::decay_t<decltype(value)>;
        // Decided at compile time, so only these two optional types take the null branch; any
        // other member type goes through the plain assignment.
        if constexpr (std::is_same_v<T, std::optional<std::string>> || std::is_same_v<T, std::optional<int64_t>>)
            j[name] = value ? nlohmann::json(*value) : nlohmann::json();
        else
            j[name] = value;
    });
}

}  // namespace kavio
