#pragma once
// One SQLite connection for one store operation, as every database of the system uses it: opened per call,
// write-ahead log, a busy wait, one transaction (writes take the write lock up front with BEGIN IMMEDIATE so
// that two writers never dead-lock upgrading a read), closed on every path. Values travel as bound parameters.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace qv {

// Raises the owning store's own error type with a finished message.
using SqliteFailure = std::function<void(const std::string& message)>;

class SqliteDb {
public:
    // label names the database in messages ("发布记录数据库"); fail must throw.
    SqliteDb(const std::filesystem::path& path, int busy_timeout_ms, std::string label, SqliteFailure fail);
    ~SqliteDb();
    SqliteDb(const SqliteDb&) = delete;
    SqliteDb& operator=(const SqliteDb&) = delete;

    sqlite3* get() const { return db_; }
    void exec(const char* sql);
    int changes() const;
    std::int64_t last_insert_rowid() const;
    [[noreturn]] void fail(std::string_view what) const;

    // Runs `body` inside one transaction: committed when it returns, rolled back when it throws.
    template <typename F>
    auto transaction(bool write, F&& body) {
        exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
        try {
            auto result = body();
            exec("COMMIT");
            return result;
        } catch (...) {
            rollback();
            throw;
        }
    }

private:
    void rollback();
    int try_exec(const char* sql, std::string& error);
    void switch_to_wal(int busy_timeout_ms);
    sqlite3* db_ = nullptr;
    std::string label_;
    SqliteFailure fail_;
};

class SqliteStatement {
public:
    SqliteStatement(const SqliteDb& db, const std::string& sql);
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    SqliteStatement& bind(int index, std::string_view text);
    SqliteStatement& bind(int index, std::int64_t value);
    // True while a row is available.
    bool step();
    std::string text(int col) const;
    std::int64_t integer(int col) const;
    int column_count() const;
    std::string column_name(int col) const;

private:
    const SqliteDb& db_;
    sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace qv
