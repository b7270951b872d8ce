/*
 * Describes an exclusion, a rule of type app or domain with a value, an id and a creation time,
 * and converts it between the "exclusions" table, JSON and memory. The type is stored as text
 * written by Schema::text and read back by parseType, which rejects any other text. The app and
 * domain factories give a fresh UUID and the current time; domain lowercases its value, while app
 * keeps the identifier exactly as given. The hash mixes all four fields.
 */
#include "kavio/models/Exclusion.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "kavio/database/DatabaseError.h"
#include "kavio/database/RecordTable.h"

namespace kavio {
namespace {

// Throws DatabaseError::invalidData for unknown text, so a bad row or JSON value fails the whole
// decode instead of falling back to some type.
Schema::ExclusionType parseType(const std::string& text) {
    if (text == Schema::text(Schema::ExclusionType::app)) return Schema::ExclusionType::app;
    if (text == Schema::text(Schema::ExclusionType::domain)) return Schema::ExclusionType::domain;
    throw DatabaseError::invalidData("Invalid exclusion type: " + text);
}

// The type column goes through text in both directions: Schema::text writes it and parseType reads
// it.
constexpr RecordTable kTable{"exclusions",
                             Column{"id", &Exclusion::id},
                             TextColumn<Exclusion, Schema::ExclusionType>{"type", &Exclusion::type, &Schema::text, &parseType},
                             Column{"value", &Exclusion::value},
                             Column{"createdAt", &Exclusion::createdAt}};

}  // namespace

const std::array<const char*, 4> Exclusion::Columns = kTable.names();

// Lowercases each byte with tolower through unsigned char; bytes that tolower does not map are
// kept as they are.
std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

Exclusion::Exclusion(std::string id, Schema::ExclusionType type, std::string value, Date creationDate)
    : id(std::move(id)), type(type), value(std::move(value)), createdAt(epochSeconds(creationDate)) {}

Exclusion Exclusion::app(const std::string& applicationId) {
    return Exclusion(makeUUID(), Schema::ExclusionType::app, applicationId, now());
}

Exclusion Exclusion::domain(const std::string& domain) {
    // Only domains are lowercased, so "Example.COM" is stored as "example.com", while app ids keep
    // their case.
    return Exclusion(makeUUID(), Schema::ExclusionType::domain, lowercased(domain), now());
}

const std::string& Exclusion::insertSQL() {
    static const std::string sql = kTable.insertSQL();
    return sql;
}

void Exclusion::bindColumns(Statement& st, int i) const { kTable.bind(*this, st, i); }

Exclusion Exclusion::fromRow(const Row& r) { return kTable.decode(r); }

void to_json(nlohmann::json& j, const Exclusion& e) {
    j = nlohmann::json::object();
    // Every column is written as is, type included, through its conversion to JSON.
    kTable.visit(e, [&](const char* name, const auto& value) { j[name] = value; });
}

// All four keys are required: at throws when one is missing, get throws on a wrong JSON kind, and
// parseType throws on an unknown type.
void from_json(const nlohmann::json& j, Exclusion& e) {
    e.id = j.at("id").get<std::string>();
    e.type = parseType(j.at("type").get<std::string>());
    e.value = j.at("value").get<std::string>();
    e.createdAt = j.at("createdAt").get<int64_t>();
}

}  // namespace kavio

// Mixes id, value and createdAt in that order, then XORs in the numeric type; exclusions equal in
// all four fields always hash alike.
size_t std::hash<kavio::Exclusion>::operator()(const kavio::Exclusion& e) const noexcept {
    size_t h = std::hash<std::string>{}(e.id);
    h ^= std::hash<std::string>{}(e.value) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<int64_t>{}(e.createdAt) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h ^ static_cast<size_t>(e.type);
}
