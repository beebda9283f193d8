#include "publishing/publish_records.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <thread>

#include "publishing/row_text.h"

namespace qv {

namespace {
constexpr int BUSY_TIMEOUT_MS = 20000;

constexpr const char* SCHEMA =
    "CREATE TABLE IF NOT EXISTS publish_records ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " task_name TEXT NOT NULL,"
    " task_path TEXT NOT NULL,"
    " account_name TEXT NOT NULL,"
    " row_index INTEGER NOT NULL,"
    " media_path TEXT NOT NULL,"
    " publish_type TEXT NOT NULL,"
    " status TEXT NOT NULL,"
    " failure_stage TEXT NOT NULL DEFAULT '',"
    " failure_reason TEXT NOT NULL DEFAULT '',"
    " failure_advice TEXT NOT NULL DEFAULT '',"
    " created_at TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_publish_records_latest"
    " ON publish_records (task_path, account_name, row_index, id DESC);"
    "CREATE INDEX IF NOT EXISTS idx_publish_records_status ON publish_records (status, created_at DESC);";

constexpr const char* COLUMNS =
    "id, task_name, task_path, account_name, row_index, media_path, publish_type, status, failure_stage, "
    "failure_reason, failure_advice, created_at";

// The database file a connection works on, for messages: an operator must be able to tell which file failed.
std::string file_of(sqlite3* db) {
    const char* name = db ? sqlite3_db_filename(db, "main") : nullptr;
    return name && *name ? name : "?";
}

[[noreturn]] void fail(sqlite3* db, std::string_view what) {
    std::string message = "发布记录数据库“" + file_of(db) + "”操作失败（" + std::string(what) + "）：" +
                          (db ? sqlite3_errmsg(db) : "无法打开");
    throw PublishRecordError(message);
}

// One connection for one operation: closed on every path.
class Connection {
public:
    explicit Connection(const std::filesystem::path& path) {
        int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
        if (rc != SQLITE_OK) {
            std::string message = "发布记录数据库无法打开：" + path.string() + "（" +
                                  (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc)) + "）";
            sqlite3_close(db_);
            throw PublishRecordError(message);
        }
        sqlite3_busy_timeout(db_, BUSY_TIMEOUT_MS);
        switch_to_wal();
    }
    ~Connection() { sqlite3_close_v2(db_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* get() const { return db_; }

    void exec(const char* sql) {
        if (int rc = try_exec(sql); rc != SQLITE_OK) fail_with(rc);
    }

    // Runs `body` inside one transaction: committed when it returns, rolled back when it throws.
    template <typename F>
    auto transaction(bool write, F&& body) {
        exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
        try {
            auto result = body();
            exec("COMMIT");
            return result;
        } catch (...) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }

private:
    int try_exec(const char* sql) {
        char* err = nullptr;
        int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
        last_error_ = rc == SQLITE_OK ? std::string() : err ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        return rc;
    }

    [[noreturn]] void fail_with(int) {
        throw PublishRecordError("发布记录数据库“" + file_of(db_) + "”操作失败：" + last_error_);
    }

    // Switching a new database to WAL needs an exclusive lock, and SQLite reports a busy database at once
    // instead of calling the busy handler; when many workers open a fresh database together, all but one would
    // fail. The switch is retried, with short pauses, for as long as the busy time-out allows.
    void switch_to_wal() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(BUSY_TIMEOUT_MS);
        auto pause = std::chrono::milliseconds(2);
        for (;;) {
            int rc = try_exec("PRAGMA journal_mode=WAL");
            if (rc == SQLITE_OK) return;
            const int primary = rc & 0xff;
            if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) || std::chrono::steady_clock::now() >= deadline)
                fail_with(rc);
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(50));
        }
    }

    sqlite3* db_ = nullptr;
    std::string last_error_;
};

class Statement {
public:
    Statement(sqlite3* db, const std::string& sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) fail(db, "prepare");
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, std::string_view text) {
        if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
            fail(db_, "bind");
        return *this;
    }
    Statement& bind(int index, std::int64_t value) {
        if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail(db_, "bind");
        return *this;
    }
    // True while a row is available.
    bool step() {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        fail(db_, "step");
    }
    std::string text(int col) const {
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
        return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
    }
    std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }

    PublishRecord record() const {
        PublishRecord r;
        r.id = integer(0);
        r.task_name = text(1);
        r.task_path = text(2);
        r.account_name = text(3);
        r.row_index = integer(4);
        r.media_path = text(5);
        r.publish_type = text(6);
        r.status = text(7);
        r.failure_stage = text(8);
        r.failure_reason = text(9);
        r.failure_advice = text(10);
        r.created_at = text(11);
        return r;
    }

    std::vector<PublishRecord> all_records() {
        std::vector<PublishRecord> out;
        while (step()) out.push_back(record());
        return out;
    }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

std::string ids_json(const std::vector<std::int64_t>& ids) { return nlohmann::json(ids).dump(); }

std::string resolved_path_text(const std::filesystem::path& path) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    if (ec) return path.string();
    auto resolved = std::filesystem::weakly_canonical(absolute, ec);
    return ec ? absolute.lexically_normal().string() : resolved.string();
}
}  // namespace

nlohmann::ordered_json to_json(const PublishRecord& r) {
    return {{"id", r.id},
            {"task_name", r.task_name},
            {"task_path", r.task_path},
            {"account_name", r.account_name},
            {"row_index", r.row_index},
            {"media_path", r.media_path},
            {"publish_type", r.publish_type},
            {"status", r.status},
            {"failure_stage", r.failure_stage},
            {"failure_reason", r.failure_reason},
            {"failure_advice", r.failure_advice},
            {"created_at", r.created_at}};
}

std::string local_timestamp_now() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

PublishRecordStore::PublishRecordStore(std::filesystem::path db_path) : db_path_(std::move(db_path)) {
    if (db_path_.has_parent_path()) std::filesystem::create_directories(db_path_.parent_path());
    Connection db(db_path_);
    db.transaction(true, [&] {
        db.exec(SCHEMA);
        return 0;
    });
}

std::int64_t PublishRecordStore::add(const PublishRecord& r) {
    std::lock_guard lock(mutex_);
    Connection db(db_path_);
    return db.transaction(true, [&] {
        Statement st(db.get(),
                     "INSERT INTO publish_records (task_name, task_path, account_name, row_index, media_path, "
                     "publish_type, status, failure_stage, failure_reason, failure_advice, created_at) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        st.bind(1, r.task_name).bind(2, r.task_path).bind(3, r.account_name).bind(4, r.row_index);
        st.bind(5, r.media_path).bind(6, r.publish_type).bind(7, r.status).bind(8, r.failure_stage);
        st.bind(9, r.failure_reason).bind(10, r.failure_advice);
        st.bind(11, r.created_at.empty() ? local_timestamp_now() : r.created_at);
        st.step();
        return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db.get()));
    });
}

std::vector<PublishRecord> PublishRecordStore::list_records(std::string_view keyword, std::string_view status,
                                                            int limit) {
    std::string kw = trim_text(keyword);
    std::string st_text = trim_text(status);
    bool by_status = !st_text.empty() && st_text != "全部状态";
    limit = std::clamp(limit, 1, 10000);
    std::string sql = std::string("SELECT ") + COLUMNS + " FROM publish_records WHERE 1=1";
    if (!kw.empty())
        sql += " AND (account_name LIKE ?1 OR task_name LIKE ?1 OR media_path LIKE ?1 OR failure_reason LIKE ?1)";
    if (by_status) sql += " AND status = ?2";
    sql += " ORDER BY id DESC LIMIT ?3";
    std::lock_guard lock(mutex_);
    Connection db(db_path_);
    return db.transaction(false, [&] {
        Statement st(db.get(), sql);
        if (!kw.empty()) st.bind(1, "%" + kw + "%");
        if (by_status) st.bind(2, st_text);
        st.bind(3, static_cast<std::int64_t>(limit));
        return st.all_records();
    });
}

std::vector<PublishRecord> PublishRecordStore::latest_for_task(const std::filesystem::path& task_path) {
    std::string path = resolved_path_text(task_path);
    std::lock_guard lock(mutex_);
    Connection db(db_path_);
    return db.transaction(false, [&] {
        Statement st(db.get(), std::string("SELECT ") + COLUMNS +
                                   " FROM publish_records p WHERE task_path = ?1 AND id = (SELECT MAX(id) FROM "
                                   "publish_records q WHERE q.task_path = p.task_path AND q.account_name = "
                                   "p.account_name AND q.row_index = p.row_index) ORDER BY row_index, id");
        st.bind(1, path);
        return st.all_records();
    });
}

std::vector<PublishRecord> PublishRecordStore::retryable_failures(const std::vector<std::int64_t>& record_ids) {
    std::string sql = std::string("SELECT ") + COLUMNS +
                      " FROM publish_records p WHERE status = ?1 AND id = (SELECT MAX(id) FROM publish_records q "
                      "WHERE q.task_path = p.task_path AND q.account_name = p.account_name AND q.row_index = "
                      "p.row_index)";
    if (!record_ids.empty()) sql += " AND id IN (SELECT value FROM json_each(?2))";
    sql += " ORDER BY id";
    std::lock_guard lock(mutex_);
    Connection db(db_path_);
    return db.transaction(false, [&] {
        Statement st(db.get(), sql);
        st.bind(1, PUBLISH_STATUS_FAILED);
        if (!record_ids.empty()) st.bind(2, ids_json(record_ids));
        return st.all_records();
    });
}

int PublishRecordStore::remove(const std::vector<std::int64_t>& record_ids) {
    if (record_ids.empty()) return 0;
    std::lock_guard lock(mutex_);
    Connection db(db_path_);
    return db.transaction(true, [&] {
        Statement st(db.get(), "DELETE FROM publish_records WHERE id IN (SELECT value FROM json_each(?1))");
        st.bind(1, ids_json(record_ids));
        st.step();
        return sqlite3_changes(db.get());
    });
}

int PublishRecordStore::clear() {
    std::lock_guard lock(mutex_);
    Connection db(db_path_);
    return db.transaction(true, [&] {
        Statement st(db.get(), "DELETE FROM publish_records");
        st.step();
        return sqlite3_changes(db.get());
    });
}

}  // namespace qv
