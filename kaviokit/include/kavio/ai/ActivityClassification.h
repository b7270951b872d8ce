#pragma once
// What the model says about one capture (ActivityClassification, a
// generated type) and the result of classifying a capture
// (CaptureClassification). Plain values.

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "kavio/ai/ActivityCategory.h"
#include "kavio/common/Date.h"

namespace kavio {

class GenerationSchema;

struct ActivityClassification {
    ActivityCategory category = ActivityCategory::other;
    double confidence = 0;  // 0.0 (uncertain) ... 1.0 (certain)
    std::optional<std::string> subcategory;

    ActivityClassification() = default;
    ActivityClassification(ActivityCategory category, double confidence, std::optional<std::string> subcategory)
        : category(category), confidence(confidence), subcategory(std::move(subcategory)) {}

    // category (choice of the nine texts), confidence (0 ... 1), subcategory (optional text).
    static const GenerationSchema& generationSchema();
    // From an answer the schema has validated.
    static ActivityClassification fromGenerated(const nlohmann::json& content);

    bool operator==(const ActivityClassification&) const = default;
};

struct CaptureClassification {
    std::string captureId;
    ActivityClassification classification;
    Date classifiedAt;

    bool operator==(const CaptureClassification&) const = default;
};

void to_json(nlohmann::json& j, const ActivityClassification& c);
void to_json(nlohmann::json& j, const CaptureClassification& c);

}  // namespace kavio
