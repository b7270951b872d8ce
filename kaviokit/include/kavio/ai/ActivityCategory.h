#pragma once
// The nine kinds of activity a frame can be labelled with. Their texts are
// what frames store in activityCategory and what the model chooses among.
// Pure functions, any thread.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kavio {

enum class ActivityCategory {
    meeting,
    coding,
    browsing,
    email,
    documents,
    creative,
    communication,
    entertainment,
    other,
};

// Every case, in this order.
inline constexpr std::array<ActivityCategory, 9> kAllActivityCategories = {
    ActivityCategory::meeting,   ActivityCategory::coding,   ActivityCategory::browsing,
    ActivityCategory::email,     ActivityCategory::documents, ActivityCategory::creative,
    ActivityCategory::communication, ActivityCategory::entertainment, ActivityCategory::other,
};

// "meeting", "coding", ... (the stored text).
std::string text(ActivityCategory category);
// The case whose text is exactly `text` (case-sensitive).
std::optional<ActivityCategory> activityCategory(std::string_view text);

std::string displayName(ActivityCategory category);  // "Meetings", "Coding", ...
std::string iconName(ActivityCategory category);     // a symbol image name
std::string colorHex(ActivityCategory category);     // "#RRGGBB"

// Encoded as its text; decoding another text throws nlohmann::json's type_error.
void to_json(nlohmann::json& j, ActivityCategory category);
void from_json(const nlohmann::json& j, ActivityCategory& category);

}  // namespace kavio
