#include "kavio/models/Exclusion.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "kavio/database/DatabaseError.h"
#include "kavio/database/SQLite.h"

namespace kavio {
namespace {

Schema::ExclusionType parseType(const std::string& text) {
    if (text == Schema::text(Schema::ExclusionType::app)) return Schema::ExclusionType::app;
    if (text == Schema::text(Schema::ExclusionType::domain)) return Schema::ExclusionType::domain;
    throw DatabaseError::invalidData("Invalid exclusion type: " + text);
}

}  // namespace

std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

Exclusion::Exclusion(std::string id, Schema::ExclusionType type, std::string value, Date creationDate)
    : id(std::move(id)), type(type), value(std::move(value)), createdAt(epochSeconds(creationDate)) {}

Exclusion Exclusion::app(const std::string& bundleIdentifier) {
    return Exclusion(makeUUID(), Schema::ExclusionType::app, bundleIdentifier, now());
}

Exclusion Exclusion::domain(const std::string& domain) {
    return Exclusion(makeUUID(), Schema::ExclusionType::domain, lowercased(domain), now());
}

const std::string& Exclusion::insertSQL() {
    static const std::string sql =
        "INSERT INTO \"exclusions\" (\"id\", \"type\", \"value\", \"createdAt\") VALUES (?, ?, ?, ?)";
    return sql;
}

void Exclusion::bindColumns(Statement& st, int i) const {
    st.bind(i++, id);
    st.bind(i++, Schema::text(type));
    st.bind(i++, value);
    st.bind(i++, createdAt);
}

Exclusion Exclusion::fromRow(const Row& r) {
    Exclusion e;
    e.id = r.text("id");
    e.type = parseType(r.text("type"));
    e.value = r.text("value");
    e.createdAt = r.int64("createdAt");
    return e;
}

void to_json(nlohmann::json& j, const Exclusion& e) {
    j = nlohmann::json{{"id", e.id}, {"type", Schema::text(e.type)}, {"value", e.value}, {"createdAt", e.createdAt}};
}

void from_json(const nlohmann::json& j, Exclusion& e) {
    e.id = j.at("id").get<std::string>();
    e.type = parseType(j.at("type").get<std::string>());
    e.value = j.at("value").get<std::string>();
    e.createdAt = j.at("createdAt").get<int64_t>();
}

}  // namespace kavio

size_t std::hash<kavio::Exclusion>::operator()(const kavio::Exclusion& e) const noexcept {
    size_t h = std::hash<std::string>{}(e.id);
    h ^= std::hash<std::string>{}(e.value) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<int64_t>{}(e.createdAt) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h ^ static_cast<size_t>(e.type);
}
