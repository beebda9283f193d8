/*
 * Keeps violation records, per-account scan outcomes and a log of automatic deletions in one
 * SQLite database. The constructor prepares the tables and adapts older ones; after that each
 * operation takes lock_, opens a Connection for its own use and runs its statements in one
 * transaction, flagged true where it writes and false where it reads. Times are local text in a
 * fixed-width format, so sorting by text sorts by time and a date prefix selects a day. A scan's
 * row enters through upsert_record, whose returned id update_action needs to store the outcome,
 * and the log written there feeds daily_auto_actions.
 */
#include "violations/engine/violation_record_store.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>

#include "core/store/sqlite_db.h"
#include "violations/engine/violation_settings.h"

namespace qv {

using Json = nlohmann::ordered_json;

namespace {

// Fifteen seconds, given to each Connection. lock_ orders the callers of a single store object, so
// another process or a second store on the same path can still hold the database.
constexpr int BUSY_TIMEOUT_MS = 15000;

// Each statement carries IF NOT EXISTS, so the script can run at every start. The unique index on
// account, work key and risk type is what the ON CONFLICT clause in upsert_record relies on;
// without it that insert is rejected by SQLite.
constexpr const char* SCHEMA =
    "CREATE TABLE IF NOT EXISTS violation_records ("
    " id TEXT PRIMARY KEY,"
    " account_name TEXT NOT NULL,"
    " kuaishou_id TEXT DEFAULT '',"
    " account_group TEXT DEFAULT '',"
    " work_key TEXT NOT NULL,"
    " work_title TEXT DEFAULT '',"
    " publish_time TEXT DEFAULT '',"
    " discovered_at TEXT NOT NULL,"
    " last_seen_at TEXT NOT NULL,"
    " risk_type TEXT NOT NULL,"
    " reason TEXT DEFAULT '',"
    " rule_action TEXT DEFAULT '',"
    " handling_status TEXT DEFAULT '',"
    " action_result TEXT DEFAULT '',"
    " raw_status TEXT DEFAULT '',"
    " work_url TEXT DEFAULT '',"
    " evidence_path TEXT DEFAULT '',"
    " action_at TEXT DEFAULT '');"
    "CREATE UNIQUE INDEX IF NOT EXISTS ux_violation_work_risk ON violation_records (account_name, work_key, risk_type);"
    "CREATE INDEX IF NOT EXISTS ix_violation_discovered ON violation_records (discovered_at DESC);"
    "CREATE INDEX IF NOT EXISTS ix_violation_account ON violation_records (account_name, discovered_at DESC);"
    "CREATE TABLE IF NOT EXISTS violation_account_scans ("
    " account_name TEXT PRIMARY KEY,"
    " last_scan_at TEXT NOT NULL,"
    " result TEXT DEFAULT '',"
    " risk_count INTEGER DEFAULT 0,"
    " error TEXT DEFAULT '');";

// Confirmed automatic deletions, one row each, only ever appended: the daily allowance is measured here, so
// deleting records on the page cannot lower the day's count.
constexpr const char* DELETION_LOG =
    "CREATE TABLE violation_auto_deletions ("
    " account_name TEXT NOT NULL,"
    " work_key TEXT NOT NULL,"
    " risk_type TEXT NOT NULL,"
    " deleted_at TEXT NOT NULL);"
    "CREATE INDEX ix_violation_auto_deletions ON violation_auto_deletions (account_name, deleted_at);"
    "INSERT INTO violation_auto_deletions (account_name, work_key, risk_type, deleted_at)"
    " SELECT account_name, work_key, risk_type, action_at FROM violation_records"
    " WHERE rule_action = '自动删除' AND handling_status = '已删除' AND action_at <> '';";

// The handler passed to the base throws ViolationStoreError, so failures reported through it reach
// callers as that one type.
class Connection : public SqliteDb {
public:
    explicit Connection(const std::filesystem::path& path)
        : SqliteDb(path, BUSY_TIMEOUT_MS, "违规监控数据库", [](const std::string& m) { throw ViolationStoreError(m); }) {}
};

std::string local_text(std::time_t t, const char* format) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

// Gives the column text for a JSON value: a missing key and null both become empty, a string is
// taken without its quotes, and other values are written as JSON, so 3 becomes "3" and true
// becomes "true".
std::string value_text(const Json& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end() || it->is_null()) return "";
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

std::vector<std::string> column_names(SqliteDb& db, const char* table) {
    SqliteStatement st(db, std::string("PRAGMA table_info(") + table + ")");
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.text(1));
    return out;
}

bool table_exists(SqliteDb& db, const char* table) {
    SqliteStatement st(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
    st.bind(1, std::string_view(table));
    return st.step();
}

// Builds the record from the statement's own column names, with each value as text, so it can be
// passed back to upsert_record unchanged.
Json row_record(const SqliteStatement& st) {
    Json r = Json::object();
    for (int i = 0; i < st.column_count(); ++i) r[st.column_name(i)] = st.text(i);
    return r;
}

std::vector<std::string> non_empty(const std::vector<std::string>& values) {
    std::vector<std::string> out;
    for (auto& v : values)
        if (!v.empty()) out.push_back(v);
    return out;
}

std::string select_columns() {
    std::string s;
    for (auto* c : VIOLATION_RECORD_COLUMNS) s += (s.empty() ? "" : ", ") + std::string(c);
    return s;
}

}  // namespace

std::string random_uuid4() {
    // One generator per thread, so callers need no lock.
    static thread_local std::mt19937_64 gen{std::random_device{}() ^ (std::uint64_t(std::random_device{}()) << 32)};
    std::uint64_t hi = gen(), lo = gen();
    // Clears bits 12 to 15 of the high half and sets them to 4, which makes the third group start
    // with "4". The next line fixes the top two bits of the low half to 10, so the fourth group
    // starts with 8, 9, a or b.
    hi = (hi & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;  // version 4
    lo = (lo & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;  // variant 10
    char buf[37];
    std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", unsigned(hi >> 32), unsigned((hi >> 16) & 0xffff),
                  unsigned(hi & 0xffff), unsigned(lo >> 48), static_cast<unsigned long long>(lo & 0xffffffffffffULL));
    return buf;
}

// An empty clock falls back to the system time. Schema, column changes and log creation share one
// transaction, so a failure part way does not leave a half-migrated database.
ViolationRecordStore::ViolationRecordStore(std::filesystem::path path, Clock clock)
    : path_(std::move(path)), clock_(clock ? std::move(clock) : Clock([] { return std::time(nullptr); })) {
    if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path());
    std::lock_guard lock(lock_);
    Connection db(path_);
    db.transaction(true, [&] {
        db.exec(SCHEMA);
        auto columns = column_names(db, "violation_records");
        auto has = [&](const char* c) { return std::find(columns.begin(), columns.end(), c) != columns.end(); };
        // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so an older one gains the
        // column here. This must come before the copy below, which writes to kuaishou_id and fills
        // it just where it is still empty, so repeating it at each start overwrites nothing.
        if (!has("kuaishou_id")) db.exec("ALTER TABLE violation_records ADD COLUMN kuaishou_id TEXT DEFAULT ''");
        if (has("douyin_id"))
            db.exec("UPDATE violation_records SET kuaishou_id = douyin_id"
                    " WHERE COALESCE(kuaishou_id, '') = '' AND COALESCE(douyin_id, '') <> ''");
        // The log script has no IF NOT EXISTS and ends by copying past automatic deletions from
        // the records. Running it solely when the table is absent keeps those from being counted
        // twice.
        if (!table_exists(db, "violation_auto_deletions")) db.exec(DELETION_LOG);
        return 0;
    });
}

std::string ViolationRecordStore::now_text() const { return local_text(clock_(), "%Y-%m-%d %H:%M:%S"); }

// Builds the row in the order of VIOLATION_RECORD_COLUMNS, replacing empty values with defaults
// where a column has one. An empty account name, work key or risk type gets no default and is
// stored as empty text, so the caller must supply these three.
std::string ViolationRecordStore::upsert_record(const Record& record) {
    auto now = now_text();
    std::vector<std::string> row;
    for (auto* c : VIOLATION_RECORD_COLUMNS) {
        std::string v = value_text(record, c);
        std::string_view col = c;
        if (v.empty()) {
            if (col == "id") v = random_uuid4();
            else if (col == "work_title") v = "无作品描述";
            else if (col == "discovered_at" || col == "last_seen_at") v = now;
            else if (col == "rule_action") v = ACTION_RECORD;
            else if (col == "handling_status") v = HANDLING_RECORDED;
        }
        row.push_back(std::move(v));
    }
    std::lock_guard lock(lock_);
    Connection db(path_);
    return db.transaction(true, [&] {
        std::string sql = "INSERT INTO violation_records (" + select_columns() + ") VALUES (";
        // Produces numbered placeholders "?1, ?2, ..." up to "?18", one for each column, in the
        // same order as select_columns.
        for (size_t i = 1; i <= row.size(); ++i) sql += (i > 1 ? ", ?" : "?") + std::to_string(i);
        // On a repeat find, id and discovered_at are left out of the update and so keep their
        // first values. evidence_path and action_at are replaced just when the new text is not
        // empty, so a later scan without evidence does not erase the earlier path.
        sql += ") ON CONFLICT (account_name, work_key, risk_type) DO UPDATE SET"
               " kuaishou_id = excluded.kuaishou_id, account_group = excluded.account_group,"
               " work_title = excluded.work_title, publish_time = excluded.publish_time,"
               " last_seen_at = excluded.last_seen_at, reason = excluded.reason, rule_action = excluded.rule_action,"
               " handling_status = excluded.handling_status, action_result = excluded.action_result,"
               " raw_status = excluded.raw_status, work_url = excluded.work_url,"
               " evidence_path = CASE WHEN excluded.evidence_path <> '' THEN excluded.evidence_path"
               " ELSE violation_records.evidence_path END,"
               " action_at = CASE WHEN excluded.action_at <> '' THEN excluded.action_at"
               " ELSE violation_records.action_at END";
        {
            SqliteStatement st(db, sql);
            for (size_t i = 0; i < row.size(); ++i) st.bind(static_cast<int>(i + 1), row[i]);
            st.step();
        }
        SqliteStatement q(db, "SELECT id FROM violation_records WHERE account_name = ?1 AND work_key = ?2 AND risk_type = ?3");
        // The positions 1, 4 and 9 are account_name, work_key and risk_type in
        // VIOLATION_RECORD_COLUMNS; reordering that array means changing them too. The id is read
        // back because after a conflict the stored one differs from the one generated above.
        q.bind(1, row[1]).bind(2, row[4]).bind(3, row[9]);
        if (!q.step()) db.fail("upsert");
        return q.text(0);
    });
}

// Stores the outcome of handling a record and stamps it with the current time. An empty evidence
// path keeps the stored one, and an unknown id changes no row and raises no error.
void ViolationRecordStore::update_action(const std::string& record_id, const std::string& status,
                                         const std::string& result, const std::string& evidence_path) {
    auto now = now_text();
    std::lock_guard lock(lock_);
    Connection db(path_);
    db.transaction(true, [&] {
        {
            SqliteStatement st(db,
                               "UPDATE violation_records SET handling_status = ?2, action_result = ?3, action_at = ?4,"
                               " evidence_path = CASE WHEN ?5 <> '' THEN ?5 ELSE evidence_path END WHERE id = ?1");
            st.bind(1, record_id).bind(2, status).bind(3, result).bind(4, now).bind(5, evidence_path);
            st.step();
        }
        if (status == HANDLING_DELETED) {
            // A deletion is logged just when the record's rule_action is ACTION_DELETE, so one
            // made under another rule does not use up the daily allowance. Sharing the transaction
            // and the same time with the update keeps record and log in step.
            SqliteStatement log(db,
                                "INSERT INTO violation_auto_deletions (account_name, work_key, risk_type, deleted_at)"
                                " SELECT account_name, work_key, risk_type, ?2 FROM violation_records"
                                " WHERE id = ?1 AND rule_action = ?3");
            log.bind(1, record_id).bind(2, now).bind(3, ACTION_DELETE);
            log.step();
        }
        return 0;
    });
}

void ViolationRecordStore::record_scan(const std::string& account_name, const std::string& result, int risk_count,
                                       const std::string& error) {
    auto now = now_text();
    std::lock_guard lock(lock_);
    Connection db(path_);
    db.transaction(true, [&] {
        // account_name is the primary key, so REPLACE drops the account's previous outcome and one
        // row per account remains.
        SqliteStatement st(db,
                           "INSERT OR REPLACE INTO violation_account_scans (account_name, last_scan_at, result,"
                           " risk_count, error) VALUES (?1, ?2, ?3, ?4, ?5)");
        st.bind(1, account_name).bind(2, now).bind(3, result).bind(4, std::int64_t(risk_count)).bind(5, error);
        st.step();
        return 0;
    });
}

std::map<std::string, ViolationRecordStore::Record> ViolationRecordStore::scan_states() {
    std::lock_guard lock(lock_);
    Connection db(path_);
    return db.transaction(false, [&] {
        SqliteStatement st(db, "SELECT account_name, last_scan_at, result, risk_count, error FROM violation_account_scans");
        std::map<std::string, Record> out;
        while (st.step()) {
            // risk_count stays a number here, unlike the values from row_record, which are all
            // text.
            Record r = {{"account_name", st.text(0)}, {"last_scan_at", st.text(1)}, {"result", st.text(2)},
                        {"risk_count", st.integer(3)}, {"error", st.text(4)}};
            out[st.text(0)] = r;
        }
        return out;
    });
}

std::vector<ViolationRecordStore::Record> ViolationRecordStore::all_records(int limit) {
    std::lock_guard lock(lock_);
    Connection db(path_);
    return db.transaction(false, [&] {
        SqliteStatement st(db, "SELECT " + select_columns() + " FROM violation_records ORDER BY discovered_at DESC LIMIT ?1");
        st.bind(1, std::int64_t(std::max(1, limit)));
        std::vector<Record> out;
        while (st.step()) out.push_back(row_record(st));
        return out;
    });
}

std::optional<ViolationRecordStore::Record> ViolationRecordStore::get_record(const std::string& record_id) {
    std::lock_guard lock(lock_);
    Connection db(path_);
    return db.transaction(false, [&]() -> std::optional<Record> {
        SqliteStatement st(db, "SELECT " + select_columns() + " FROM violation_records WHERE id = ?1");
        st.bind(1, record_id);
        if (!st.step()) return std::nullopt;
        return row_record(st);
    });
}

// Deletes the records whose column matches one of the values and answers how many went. The column
// name is joined into the SQL, so it must come from code, as with the three callers below. Scan
// outcomes and the deletion log are left alone.
int ViolationRecordStore::delete_where(const char* column, const std::vector<std::string>& values) {
    auto kept = non_empty(values);
    if (kept.empty()) return 0;
    std::lock_guard lock(lock_);
    Connection db(path_);
    return db.transaction(true, [&] {
        SqliteStatement st(db, std::string("DELETE FROM violation_records WHERE ") + column +
                                   " IN (SELECT value FROM json_each(?1))");
        // The whole list travels as one JSON array in a single parameter, so its length never
        // meets SQLite's limit on bound variables.
        st.bind(1, nlohmann::json(kept).dump());
        st.step();
        return db.changes();
    });
}

int ViolationRecordStore::delete_records(const std::vector<std::string>& ids) { return delete_where("id", ids); }
int ViolationRecordStore::delete_risk_type(const std::vector<std::string>& types) {
    return delete_where("risk_type", types);
}
int ViolationRecordStore::delete_accounts(const std::vector<std::string>& names) {
    return delete_where("account_name", names);
}

// Matches the first ten characters of deleted_at with today's date, so "2024-05-01 23:59:59"
// counts on 2024-05-01 and no longer counts once the local date changes.
int ViolationRecordStore::daily_auto_actions(const std::string& account_name) {
    auto today = local_text(clock_(), "%Y-%m-%d");
    std::lock_guard lock(lock_);
    Connection db(path_);
    return db.transaction(false, [&] {
        SqliteStatement st(db,
                           "SELECT COUNT(*) FROM violation_auto_deletions WHERE account_name = ?1"
                           " AND substr(deleted_at, 1, length(?2)) = ?2");
        st.bind(1, account_name).bind(2, today);
        st.step();
        return static_cast<int>(st.integer(0));
    });
}

}  // namespace qv
