/*
 * Stores two SQLite tables, the outcomes of task rows and the journal of submit clicks, both keyed
 * by task path, account name and row index. Each operation passes its SQL as a body to
 * in_transaction, which takes the store's mutex, opens a new connection and runs one transaction.
 * An intent is written by open_intent before a click and read back with latest_intent. It is
 * closed by add together with the row's record, or by resolve_intents without one. The highest id
 * is the newest entry wherever a query asks for the latest.
 */
#include "publishing/publish_records.h"

#include <algorithm>
#include <ctime>
#include <functional>

#include "core/store/sqlite_db.h"
#include "publishing/row_text.h"

namespace qv {

namespace {
// Milliseconds a connection waits for a lock held by another connection. Callers sharing one store
// already queue on its mutex, so the wait matters against other processes and other store objects.
constexpr int BUSY_TIMEOUT_MS = 20000;

// The whole script runs at each construction, and IF NOT EXISTS leaves an existing table as it is,
// so a column added here does not reach a database that already has the table. AUTOINCREMENT does
// not hand out the id of a deleted record again, so MAX(id) stays a valid test for the newest and
// an intent's record_id cannot come to name a different record.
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
    "CREATE INDEX IF NOT EXISTS idx_publish_records_status ON publish_records (status, created_at DESC);"
    "CREATE TABLE IF NOT EXISTS publish_intents ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " task_path TEXT NOT NULL,"
    " account_name TEXT NOT NULL,"
    " row_index INTEGER NOT NULL,"
    " media_path TEXT NOT NULL,"
    " title TEXT NOT NULL DEFAULT '',"
    " submitted_ms INTEGER NOT NULL,"
    " state TEXT NOT NULL,"
    " record_id INTEGER NOT NULL DEFAULT 0,"
    " created_at TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_publish_intents_row ON publish_intents (task_path, account_name, row_index, id DESC);";

// Shared by add and resolve_intents. The state test leaves intents that are already closed with
// the state and record id they got at that time.
constexpr const char* RESOLVE_OPEN_INTENTS =
    "UPDATE publish_intents SET state = ?1, record_id = ?2 WHERE task_path = ?3 AND account_name = ?4 AND "
    "row_index = ?5 AND state = 'open'";

// The order is a contract with read_record, which reads by position 0 to 11; change both together.
constexpr const char* COLUMNS =
    "id, task_name, task_path, account_name, row_index, media_path, publish_type, status, failure_stage, "
    "failure_reason, failure_advice, created_at";

// One connection for one operation: closed on every path.
class Connection : public SqliteDb {
public:
    // The handler passed to the base class turns its error messages into PublishRecordError, so
    // callers have one type to catch.
    explicit Connection(const std::filesystem::path& path)
        : SqliteDb(path, BUSY_TIMEOUT_MS, "发布记录数据库", [](const std::string& m) { throw PublishRecordError(m); }) {
        // A commit is on the disk when it returns: the journal must survive a power loss right after it.
        exec("PRAGMA synchronous=FULL");
    }
};

// One operation: the store's lock, its own connection, one transaction around `body(db)`.
template <typename F>
auto in_transaction(std::recursive_mutex& mutex, const std::filesystem::path& path, bool write, F&& body) {
    // Declared before the connection and so released after it: the next caller in this process
    // starts only when this connection is closed.
    std::lock_guard lock(mutex);
    Connection db(path);
    return db.transaction(write, [&] { return body(db); });
}

// The statement must stand on a row, that is, its last step returned true.
PublishRecord read_record(const SqliteStatement& st) {
    PublishRecord r;
    r.id = st.integer(0);
    r.task_name = st.text(1);
    r.task_path = st.text(2);
    r.account_name = st.text(3);
    r.row_index = st.integer(4);
    r.media_path = st.text(5);
    r.publish_type = st.text(6);
    r.status = st.text(7);
    r.failure_stage = st.text(8);
    r.failure_reason = st.text(9);
    r.failure_advice = st.text(10);
    r.created_at = st.text(11);
    return r;
}

// Takes a bound statement that has not been stepped; a row stepped onto earlier would be missing
// from the result. No rows give an empty vector.
std::vector<PublishRecord> all_records(SqliteStatement& st) {
    std::vector<PublishRecord> out;
    while (st.step()) out.push_back(read_record(st));
    return out;
}

// The ids 3 and 7 become the text [3,7], which json_each unpacks inside the SQL. One bound
// parameter thus carries a list of any length.
std::string ids_json(const std::vector<std::int64_t>& ids) { return nlohmann::json(ids).dump(); }

// Lookups compare task_path as plain text, so a path must be brought to the form the records were
// saved in. weakly_canonical also accepts a path whose last parts do not exist. If resolving
// fails, the normalised absolute path is used, and if even that cannot be formed, the text as
// given.
std::string resolved_path_text(const std::filesystem::path& path) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    if (ec) return path.string();
    auto resolved = std::filesystem::weakly_canonical(absolute, ec);
    return ec ? absolute.lexically_normal().string() : resolved.string();
}
}  // namespace

// ordered_json keeps the keys in the order written here; the plain json type would sort them.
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

// localtime_r fills the caller's own struct, so threads do not share a static buffer. The
// fixed-width, year-first form lets created_at be ordered as text.
std::string local_timestamp_now() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

PublishRecordStore::PublishRecordStore(std::filesystem::path db_path) : db_path_(std::move(db_path)) {
    // A bare file name has no parent, and asking for an empty directory name would be an error.
    if (db_path_.has_parent_path()) std::filesystem::create_directories(db_path_.parent_path());
    in_transaction(mutex_, db_path_, true, [](Connection& db) {
        db.exec(SCHEMA);
        return 0;
    });
}

// Insert and update share one transaction, so no other connection sees the record while its intent
// is still open.
std::int64_t PublishRecordStore::add(const PublishRecord& r, std::optional<std::string_view> resolve_intent) {
    return in_transaction(mutex_, db_path_, true, [&](Connection& db) {
        SqliteStatement st(db,
                     "INSERT INTO publish_records (task_name, task_path, account_name, row_index, media_path, "
                     "publish_type, status, failure_stage, failure_reason, failure_advice, created_at) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        st.bind(1, r.task_name).bind(2, r.task_path).bind(3, r.account_name).bind(4, r.row_index);
        st.bind(5, r.media_path).bind(6, r.publish_type).bind(7, r.status).bind(8, r.failure_stage);
        st.bind(9, r.failure_reason).bind(10, r.failure_advice);
        st.bind(11, r.created_at.empty() ? local_timestamp_now() : r.created_at);
        st.step();
        // Read straight after the insert, as the value belongs to the connection's latest insert;
        // the update below does not change it.
        auto id = db.last_insert_rowid();
        // A row without an open intent is fine: the update then changes nothing and the record is
        // kept.
        if (resolve_intent) {
            SqliteStatement up(db, RESOLVE_OPEN_INTENTS);
            up.bind(1, *resolve_intent).bind(2, id).bind(3, r.task_path).bind(4, r.account_name).bind(5, r.row_index);
            up.step();
        }
        return id;
    });
}

// The search and the insert run in one write transaction, so two callers cannot both find nothing
// and leave the row with two open intents.
std::int64_t PublishRecordStore::open_intent(const SubmissionIntent& in) {
    return in_transaction(mutex_, db_path_, true, [&](Connection& db) -> std::int64_t {
        SqliteStatement find(db,
                             "SELECT id FROM publish_intents WHERE task_path = ?1 AND account_name = ?2 AND "
                             "row_index = ?3 AND state = 'open' ORDER BY id DESC LIMIT 1");
        find.bind(1, in.task_path).bind(2, in.account_name).bind(3, in.row_index);
        if (find.step()) return find.integer(0);
        SqliteStatement st(db,
                           "INSERT INTO publish_intents (task_path, account_name, row_index, media_path, title, "
                           "submitted_ms, state, created_at) VALUES (?, ?, ?, ?, ?, ?, 'open', ?)");
        st.bind(1, in.task_path).bind(2, in.account_name).bind(3, in.row_index).bind(4, in.media_path);
        // Whole milliseconds, cut and not rounded: 12.3456 s is stored as 12345. The stored time
        // is therefore not later than the given one.
        st.bind(5, in.title).bind(6, static_cast<std::int64_t>(in.submitted_at * 1000.0));
        st.bind(7, in.created_at.empty() ? local_timestamp_now() : in.created_at);
        st.step();
        return db.last_insert_rowid();
    });
}

std::optional<SubmissionIntent> PublishRecordStore::latest_intent(std::string_view task_path,
                                                                  std::string_view account_name,
                                                                  std::int64_t row_index) {
    return in_transaction(mutex_, db_path_, false, [&](Connection& db) -> std::optional<SubmissionIntent> {
        SqliteStatement st(db,
                           "SELECT id, task_path, account_name, row_index, media_path, title, submitted_ms, state, "
                           "record_id, created_at FROM publish_intents WHERE task_path = ?1 AND account_name = ?2 "
                           "AND row_index = ?3 ORDER BY id DESC LIMIT 1");
        st.bind(1, task_path).bind(2, account_name).bind(3, row_index);
        if (!st.step()) return std::nullopt;
        SubmissionIntent in;
        in.id = st.integer(0);
        in.task_path = st.text(1);
        in.account_name = st.text(2);
        in.row_index = st.integer(3);
        in.media_path = st.text(4);
        in.title = st.text(5);
        // Back to seconds: 12345 gives 12.345.
        in.submitted_at = static_cast<double>(st.integer(6)) / 1000.0;
        in.state = st.text(7);
        // Zero means that no record closed the intent: it is open, or resolve_intents closed it.
        in.record_id = st.integer(8);
        in.created_at = st.text(9);
        return in;
    });
}

int PublishRecordStore::resolve_intents(std::string_view task_path, std::string_view account_name,
                                        std::int64_t row_index, std::string_view state) {
    return in_transaction(mutex_, db_path_, true, [&](Connection& db) {
        SqliteStatement up(db, RESOLVE_OPEN_INTENTS);
        // No record stands behind this change, hence record id 0.
        up.bind(1, state).bind(2, std::int64_t{0}).bind(3, task_path).bind(4, account_name).bind(5, row_index);
        up.step();
        return db.changes();
    });
}

// Numbered parameters let one bind serve all four LIKE tests, and keep status at ?2 and the limit
// at ?3 when an earlier filter is left out.
std::vector<PublishRecord> PublishRecordStore::list_records(std::string_view keyword, std::string_view status,
                                                            int limit) {
    std::string kw = trim_text(keyword);
    std::string st_text = trim_text(status);
    bool by_status = !st_text.empty() && st_text != "全部状态";
    // 0 and -5 become 1, 50000 becomes 10000. SQLite reads a negative LIMIT as no limit, so the
    // lower bound matters.
    limit = std::clamp(limit, 1, 10000);
    std::string sql = std::string("SELECT ") + COLUMNS + " FROM publish_records WHERE 1=1";
    if (!kw.empty())
        sql += " AND (account_name LIKE ?1 OR task_name LIKE ?1 OR media_path LIKE ?1 OR failure_reason LIKE ?1)";
    if (by_status) sql += " AND status = ?2";
    sql += " ORDER BY id DESC LIMIT ?3";
    return in_transaction(mutex_, db_path_, false, [&](Connection& db) {
        SqliteStatement st(db, sql);
        // The percent signs make it a substring match; SQLite's LIKE ignores the case of ASCII
        // letters.
        if (!kw.empty()) st.bind(1, "%" + kw + "%");
        if (by_status) st.bind(2, st_text);
        st.bind(3, static_cast<std::int64_t>(limit));
        return all_records(st);
    });
}

// If a row failed as record 4 and succeeded as record 9, only record 9 is returned.
std::vector<PublishRecord> PublishRecordStore::latest_for_task(const std::filesystem::path& task_path) {
    std::string path = resolved_path_text(task_path);
    return in_transaction(mutex_, db_path_, false, [&](Connection& db) {
        SqliteStatement st(db, std::string("SELECT ") + COLUMNS +
                                   " FROM publish_records p WHERE task_path = ?1 AND id = (SELECT MAX(id) FROM "
                                   "publish_records q WHERE q.task_path = p.task_path AND q.account_name = "
                                   "p.account_name AND q.row_index = p.row_index) ORDER BY row_index, id");
        st.bind(1, path);
        return all_records(st);
    });
}

// The status is tested outside the subquery, which looks at records of any status. A row that
// failed as record 4 and succeeded as record 9 is therefore left out; with the test inside, record
// 4 would be offered for retry.
std::vector<PublishRecord> PublishRecordStore::retryable_failures(const std::vector<std::int64_t>& record_ids) {
    std::string sql = std::string("SELECT ") + COLUMNS +
                      " FROM publish_records p WHERE status = ?1 AND id = (SELECT MAX(id) FROM publish_records q "
                      "WHERE q.task_path = p.task_path AND q.account_name = p.account_name AND q.row_index = "
                      "p.row_index)";
    if (!record_ids.empty()) sql += " AND id IN (SELECT value FROM json_each(?2))";
    sql += " ORDER BY id";
    return in_transaction(mutex_, db_path_, false, [&](Connection& db) {
        SqliteStatement st(db, sql);
        st.bind(1, PUBLISH_STATUS_FAILED);
        // Bound under the same test that added ?2, since binding a parameter the statement lacks
        // is an error.
        if (!record_ids.empty()) st.bind(2, ids_json(record_ids));
        return all_records(st);
    });
}

// Only records go; the row's intents stay, so an open one still guards against a second post.
// Deleting a row's newest record makes the one before it the latest.
int PublishRecordStore::remove(const std::vector<std::int64_t>& record_ids) {
    if (record_ids.empty()) return 0;
    return in_transaction(mutex_, db_path_, true, [&](Connection& db) {
        SqliteStatement st(db, "DELETE FROM publish_records WHERE id IN (SELECT value FROM json_each(?1))");
        st.bind(1, ids_json(record_ids));
        st.step();
        return db.changes();
    });
}

// The journal table is left alone here too.
int PublishRecordStore::clear() {
    return in_transaction(mutex_, db_path_, true, [&](Connection& db) {
        SqliteStatement st(db, "DELETE FROM publish_records");
        st.step();
        return db.changes();
    });
}

}  // namespace qv
