#pragma once
// One user exclusion: an application never to store, or a web domain (with
// its subdomains) never to store. A row of the exclusions table. Plain value.

#include <array>
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "kavio/common/Date.h"
#include "kavio/database/Schema.h"

namespace kavio {

class Row;
class Statement;

struct Exclusion {
    std::string id;  // canonical upper-case UUID
    Schema::ExclusionType type = Schema::ExclusionType::app;
    std::string value;  // application id as given, or lower-case domain
    int64_t createdAt = 0;  // epoch seconds

    static constexpr const char* tableName = "exclusions";
    // Column names in declaration order; they are also the encoding keys.
    static const std::array<const char*, 4> Columns;

    Exclusion() = default;
    // The record initializer: the date is stored as whole seconds, truncated.
    Exclusion(std::string id, Schema::ExclusionType type, std::string value, Date creationDate);

    // A fresh id and the current time; the application id unchanged.
    static Exclusion app(const std::string& applicationId);
    // A fresh id and the current time; the domain lower-cased.
    static Exclusion domain(const std::string& domain);

    Date creationDate() const { return dateFromEpochSeconds(createdAt); }

    // Database encoding: the four columns, bound in Columns order.
    static const std::string& insertSQL();
    void bindColumns(Statement& st, int firstIndex = 1) const;
    // Decoding by column name; a type other than "app" or "domain" throws
    // DatabaseError::invalidData("Invalid exclusion type: <text>").
    static Exclusion fromRow(const Row& row);

    bool operator==(const Exclusion&) const = default;
};

// Keyed encoding with the column names as keys and `type` as its text.
void to_json(nlohmann::json& j, const Exclusion& e);
void from_json(const nlohmann::json& j, Exclusion& e);

// ASCII lower case, as domains are stored.
std::string lowercased(std::string text);

}  // namespace kavio

template <>
struct std::hash<kavio::Exclusion> {
    size_t operator()(const kavio::Exclusion& e) const noexcept;
};
