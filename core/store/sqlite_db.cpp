#include "core/store/sqlite_db.h"

#include <sqlite3.h>

#include <stdexcept>

namespace qv {

SqliteDb::SqliteDb(const std::filesystem::path& path, int busy_timeout_ms, std::string label, SqliteFailure fail)
    : label_(std::move(label)), fail_(std::move(fail)) {
    int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        std::string message =
            label_ + "无法打开：" + path.string() + "（" + (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc)) + "）";
        sqlite3_close(db_);
        db_ = nullptr;
        fail_(message);
    }
    sqlite3_busy_timeout(db_, busy_timeout_ms);
    try {
        exec("PRAGMA journal_mode=WAL");
        exec(("PRAGMA busy_timeout=" + std::to_string(busy_timeout_ms)).c_str());
    } catch (...) {
        sqlite3_close_v2(db_);
        throw;
    }
}

SqliteDb::~SqliteDb() { sqlite3_close_v2(db_); }

void SqliteDb::exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string message = err ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        fail_(label_ + "操作失败：" + message);
    }
}

int SqliteDb::changes() const { return sqlite3_changes(db_); }
std::int64_t SqliteDb::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

void SqliteDb::fail(std::string_view what) const {
    fail_(label_ + "操作失败（" + std::string(what) + "）：" + sqlite3_errmsg(db_));
    throw std::logic_error("SqliteFailure returned");  // the handler must throw
}

void SqliteDb::rollback() { sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); }

SqliteStatement::SqliteStatement(const SqliteDb& db, const std::string& sql) : db_(db) {
    if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) db.fail("prepare");
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt_); }

SqliteStatement& SqliteStatement::bind(int index, std::string_view text) {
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
