#pragma once
// The ordered, named schema migrations and their runner.

#include <functional>
#include <string>
#include <vector>

#include "kavio/database/SQLite.h"

namespace kavio {

struct Migration {
    std::string identifier;
    std::function<void(Database&)> run;
};

const std::vector<Migration>& migrations();
// Runs every migration not yet recorded, in order, each in its own
// transaction; returns the identifiers applied. Throws on the first failure
// (earlier ones stay applied).
std::vector<std::string> runMigrations(Database& db);
std::vector<std::string> recordedMigrations(Database& db);

inline constexpr const char* kMigrationsTable = "schema_migrations";

}  // namespace kavio
