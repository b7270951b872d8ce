#pragma once
// DatabaseManager owns the one SQLite file of the history: where it lives,
// the pool of connections (one writer, several readers, WAL), the schema
// migrations, and read/write access for the stores.
//
// Thread-safe: any thread may call any operation. Reads run on reader
// connections beside the single writer and see a consistent snapshot.
// The shared instance lives for the whole process.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kavio/database/DatabaseError.h"
#include "kavio/database/SQLite.h"

namespace kavio {

inline constexpr const char* kDatabaseReadyNotification = "databaseReady";

// One writer connection and up to `maxReaders` reader connections on a file.
class DatabasePool {
public:
    DatabasePool(std::string path, int maxReaders);
    ~DatabasePool();

    void read(const std::function<void(Database&)>& block);
    void write(const std::function<void(Database&)>& block);
    void writeWithoutTransaction(const std::function<void(Database&)>& block);

private:
    std::unique_ptr<Database> openConnection(bool writer);
    std::string path_;
    int maxReaders_;
    std::mutex writerMutex_;
    std::unique_ptr<Database> writer_;
    std::mutex readersMutex_;
    std::condition_variable readersCv_;
    std::vector<std::unique_ptr<Database>> idleReaders_;
    int readerCount_ = 0;
};

class NotificationCenter;

class DatabaseManager {
public:
    // `notifications`, when given, hears "databaseReady" after each open.
    explicit DatabaseManager(std::filesystem::path dbPath, NotificationCenter* notifications = nullptr);

    bool isOpen() const;
    // Creates the directory, opens the pool and migrates. Opening twice is
    // harmless. Throws fs::filesystem_error when the directory cannot be
    // made, DatabaseError::failedToOpen when the file cannot be opened as a
    // database (the file is left untouched), DatabaseError::migrationFailed
    // (the migrations before the failing one stay applied and the manager
    // stays closed, so the next open() tries the rest again).
    void open();
    void close();

    template <class F>
    auto read(F&& block) -> std::invoke_result_t<F&, Database&> {
        return run(&DatabasePool::read, std::forward<F>(block));
    }
    // The block runs inside one write transaction, committed when it returns
    // and rolled back when it throws.
    template <class F>
    auto write(F&& block) -> std::invoke_result_t<F&, Database&> {
        return run(&DatabasePool::write, std::forward<F>(block));
    }

    const std::filesystem::path& databasePath() const { return dbPath_; }
    uint64_t databaseFileSize() const;  // 0 when unknown
    void vacuum();
    bool checkIntegrity();

    // Identifiers recorded in the database, in the order they were applied.
    std::vector<std::string> appliedMigrations();
    // Identifiers the last open() applied.
    std::vector<std::string> migrationsAppliedByLastOpen() const;

    // Registered migration identifiers, in order.
    static std::vector<std::string> migrationIdentifiers();

private:
    std::shared_ptr<DatabasePool> pool() const;

    template <class F>
    auto run(void (DatabasePool::*method)(const std::function<void(Database&)>&), F&& block)
        -> std::invoke_result_t<F&, Database&> {
        using R = std::invoke_result_t<F&, Database&>;
        auto p = pool();
        if constexpr (std::is_void_v<R>) {
            ((*p).*method)([&](Database& db) { block(db); });
        } else {
            std::optional<R> result;
            ((*p).*method)([&](Database& db) { result.emplace(block(db)); });
            return std::move(*result);
        }
    }

    std::filesystem::path dbPath_;
    NotificationCenter* notifications_ = nullptr;
    mutable std::mutex mutex_;
    std::shared_ptr<DatabasePool> pool_;
    std::vector<std::string> lastApplied_;
};

}  // namespace kavio
