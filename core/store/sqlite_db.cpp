/*
 * Opens a SQLite connection in write-ahead mode and runs SQL on it, turning SQLite error codes
 * into the owning store's exceptions. A connection is ready once its constructor returns; a
 * statement then prepares its SQL, takes its bound values, is stepped, and has its columns read
 * while step() returns true. Failures pass through the store's handler with the database's label
 * and, once it is open, its file. A statement keeps a reference to its connection, so the
 * connection must outlive its use.
 */
#include "core/store/sqlite_db.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace qv {

namespace {
// The database file a connection works on, for messages: an operator must be able to tell which file failed.
std::string file_of(sqlite3* db) {
    // SQLite gives no name, or an empty one, for a temporary or in-memory database; "?" stands in
    // for both and for a missing connection.
    const char* name = db ? sqlite3_db_filename(db, "main") : nullptr;
    return name && *name ? name : "?";
}
}  // namespace

SqliteDb::SqliteDb(const std::filesystem::path& path, int busy_timeout_ms, std::string label, SqliteFailure fail)
    : label_(std::move(label)), fail_(std::move(fail)) {
    // NOMUTEX leaves out SQLite's lock on the connection, so two threads must not use one SqliteDb
    // at the same time.
    int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still leaves a handle, which holds the error text and has to be
        // closed. The message is therefore built first.
        std::string message =
            label_ + "无法打开：" + path.string() + "（" + (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc)) + "）";
        sqlite3_close(db_);
        db_ = nullptr;
        fail_(message);
    }
    sqlite3_busy_timeout(db_, busy_timeout_ms);
    try {
        switch_to_wal(busy_timeout_ms);
        exec(("PRAGMA busy_timeout=" + std::to_string(busy_timeout_ms)).c_str());
    } catch (...) {
        // No destructor runs for an object whose constructor throws, so the connection is closed
        // here.
        sqlite3_close_v2(db_);
        throw;
    }
}

SqliteDb::~SqliteDb() { sqlite3_close_v2(db_); }

int SqliteDb::try_exec(const char* sql, std::string& error) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
    error = rc == SQLITE_OK ? std::string() : err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    return rc;
}

void SqliteDb::exec(const char* sql) {
    std::string error;
    if (try_exec(sql, error) != SQLITE_OK) fail_(label_ + "“" + file_of(db_) + "”操作失败：" + error);
}

// Switching a new database to WAL needs an exclusive lock, and SQLite reports a busy database at once instead
// of calling the busy handler; when many processes open a fresh database together, all but one would fail. The
// switch is retried, with short pauses, for as long as the busy time-out allows.
void SqliteDb::switch_to_wal(int busy_timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms);
    auto pause = std::chrono::milliseconds(2);
    for (;;) {
        std::string error;
        int rc = try_exec("PRAGMA journal_mode=WAL", error);
        if (rc == SQLITE_OK) return;
        // The low byte is the primary code: the extended code 261 becomes 5, SQLITE_BUSY.
        const int primary = rc & 0xff;
        // The deadline is checked after an attempt, so even a time-out of 0 gets one try. The
        // pauses run 2, 4, 8, 16, 32, then 50 ms.
        if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) || std::chrono::steady_clock::now() >= deadline)
            fail_(label_ + "“" + file_of(db_) + "”操作失败：" + error);
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

int SqliteDb::changes() const { return sqlite3_changes(db_); }
std::int64_t SqliteDb::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

void SqliteDb::fail(std::string_view what) const {
    fail_(label_ + "“" + file_of(db_) + "”操作失败（" + std::string(what) + "）：" + sqlite3_errmsg(db_));
    throw std::logic_error("SqliteFailure returned");  // the handler must throw
}

// The result is ignored on purpose: SQLite may have ended the transaction itself, and a failed
// rollback must not hide the error that transaction() is passing on.
void SqliteDb::rollback() { sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); }

SqliteStatement::SqliteStatement(const SqliteDb& db, const std::string& sql) : db_(db) {
    if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) db.fail("prepare");
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt_); }

SqliteStatement& SqliteStatement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's string may go away before
    // step(). Parameters count from 1, columns from 0.
    if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
        db_.fail("bind");
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) db_.fail("bind");
    return *this;
}

bool SqliteStatement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    db_.fail("step");
}

std::string SqliteStatement::text(int col) const {
    // The text is fetched before its length, because fetching may convert the value. NULL comes
    // back as empty text.
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
}

std::int64_t SqliteStatement::integer(int col) const { return sqlite3_column_int64(stmt_, col); }
int SqliteStatement::column_count() const { return sqlite3_column_count(stmt_); }
std::string SqliteStatement::column_name(int col) const {
    auto p = sqlite3_column_name(stmt_, col);
    return p ? p : "";
}

}  // namespace qv
