/*
 * Describes the structured answer the model must give for a classification and reads it back: a
 * category chosen from the category texts, a confidence bounded to 0.0 to 1.0, and an optional
 * subcategory. Also writes a classification, and one tagged with a capture id and time, to JSON.
 */
#include "kavio/ai/ActivityClassification.h"

#include <nlohmann/json.hpp>

#include "kavio/ai/GenerationSchema.h"

namespace kavio {

const GenerationSchema& ActivityClassification::generationSchema() {
    // Built once on first use. The choice list comes from kAllActivityCategories, so it follows
    // the enum without being edited by hand.
    static const GenerationSchema schema = [] {
        std::vector<std::string> categories;
        for (ActivityCategory c : kAllActivityCategories) categories.push_back(text(c));
        using S = GenerationSchema;
        return S::object(
            "ActivityClassification",
            {{"category", "The main category that best describes this activity",
              S::choice("ActivityCategory", categories)},
             {"confidence", "How confident the classification is, from 0.0 (uncertain) to 1.0 (certain)",
              S::number(0.0, 1.0)},
             {"subcategory", "A more specific subcategory if applicable, e.g., 'video editing' for creative",
              S::optional(S::string())}});
    }();
    return schema;
}

// All three keys must be present, since at() throws on a missing key. A null subcategory leaves
// the field unset.
ActivityClassification ActivityClassification::fromGenerated(const nlohmann::json& j) {
    ActivityClassification c;
    c.category = j.at("category").get<ActivityCategory>();
    c.confidence = j.at("confidence").get<double>();
    if (!j.at("subcategory").is_null()) c.subcategory = j.at("subcategory").get<std::string>();
    return c;
}

void to_json(nlohmann::json& j, const ActivityClassification& c) {
    j = {{"category", text(c.category)},
         {"confidence", c.confidence},
         {"subcategory", c.subcategory ? nlohmann::json(*c.subcategory) : nlohmann::json()}};
}

void to_json(nlohmann::json& j, const CaptureClassification& c) {
    // classifiedAt is written as a number of seconds since 1970 rather than as a time string.
    j = {{"captureId", c.captureId},
         {"classification", c.classification},
         {"classifiedAt", secondsSince1970(c.classifiedAt)}};
}

}  // namespace kavio
