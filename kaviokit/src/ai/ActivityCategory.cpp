/*
 * Maps each ActivityCategory to its wire text, display name, icon name and colour through one
 * table indexed by the enum value, and converts categories to and from JSON strings. Parsing text
 * scans every category for an exact match, so unknown text gives nullopt rather than a default.
 */
#include "kavio/ai/ActivityCategory.h"

#include <nlohmann/json.hpp>

namespace kavio {
namespace {

struct Attributes {
    const char* text;
    const char* displayName;
    const char* iconName;
    const char* colorHex;
};

const Attributes& attributes(ActivityCategory c) {
    // Rows are indexed by the enum's integer value, so their order must follow the enumerator
    // order of ActivityCategory. A new category needs a row in the matching position.
    static constexpr Attributes kTable[] = {
        {"meeting", "Meetings", "video.fill", "#FF6B6B"},
        {"coding", "Coding", "chevron.left.forwardslash.chevron.right", "#4ECDC4"},
        {"browsing", "Browsing", "globe", "#45B7D1"},
        {"email", "Email", "envelope.fill", "#96CEB4"},
        {"documents", "Documents", "doc.text.fill", "#FFEAA7"},
        {"creative", "Creative", "paintbrush.fill", "#DDA0DD"},
        {"communication", "Communication", "bubble.left.and.bubble.right.fill", "#98D8C8"},
        {"entertainment", "Entertainment", "play.circle.fill", "#F7DC6F"},
        {"other", "Other", "questionmark.circle.fill", "#BDC3C7"},
    };
    return kTable[static_cast<size_t>(c)];
}

}  // namespace

std::string text(ActivityCategory c) { return attributes(c).text; }
std::string displayName(ActivityCategory c) { return attributes(c).displayName; }
std::string iconName(ActivityCategory c) { return attributes(c).iconName; }
std::string colorHex(ActivityCategory c) { return attributes(c).colorHex; }

// Exact, case-sensitive match on the text column: 'Coding' does not match, 'coding' does.
std::optional<ActivityCategory> activityCategory(std::string_view t) {
    for (ActivityCategory c : kAllActivityCategories)
        if (attributes(c).text == t) return c;
    return std::nullopt;
}

void to_json(nlohmann::json& j, ActivityCategory c) { j = text(c); }

// Accepts only a JSON string that names a category. A number, null or unknown name raises nlohmann
// type_error 302, with the offending JSON dumped into the message.
void from_json(const nlohmann::json& j, ActivityCategory& c) {
    auto found = j.is_string() ? activityCategory(j.get_ref<const std::string&>()) : std::nullopt;
    if (!found) throw nlohmann::json::type_error::create(302, "Unexpected rawValue " + j.dump(), &j);
    c = *found;
}

}  // namespace kavio
