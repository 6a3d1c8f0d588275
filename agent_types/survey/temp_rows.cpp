/*
 * Carries survey rows through the temp tables for users, events and memory findings: rows the
 * permanent table already holds are pruned, the rest merged into it, and cursors read the temp
 * rows back. Prune has to come before merge, because merge copies every temp row without a
 * duplicate check, and a prune after it would match the rows just copied. User and memory rows are
 * inserted through a statement the caller prepares from insert_temp_sql. Each step returns the
 * first store error it meets, and none opens a transaction of its own. For memory findings there
 * is also a text cut that drops the image from a row's JSON before it is parsed.
 */
#include "agent_types/survey/temp_rows.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent_types/survey/readers.hpp"
#include "support/json_writer.hpp"
#include "support/log.hpp"

namespace agent_types::survey {

namespace {

// A failed connection already carries the store's error type and is passed on as it is; an execute
// error is wrapped first.
db::StoreResult<void> run(const db::DbHandle& handle, std::string_view sql) {
    auto conn = handle.connection();
    if (!conn) return std::unexpected(conn.error());
    if (auto r = (*conn)->execute(sql); !r) return std::unexpected(db::StoreError(r.error()));
    return {};
}

// Brings the results of binds and executes to one type, dropping any value, so that the insert
// functions can return the first failure directly.
template <class R>
db::StoreResult<void> check(const R& r) {
    if (!r) return std::unexpected(db::StoreError(r.error()));
    return {};
}

// The column list must name five columns with timestamp first: SQLite fills that one with the
// current UTC time, and the other four take ?1 to ?4 in the order listed. Table and columns are
// pasted in as text, so they must be fixed names from the code.
std::string insert_sql(std::string_view table, std::string_view columns) {
    return "INSERT INTO " + std::string(table) + " (" + std::string(columns) +
           ")\n            VALUES(datetime('now'), ?1, ?2, ?3, ?4)";
}

}  // namespace

namespace user {

namespace {
constexpr std::string_view LOG_TARGET = "agent_types::survey::user";
}

std::string insert_temp_sql() { return insert_sql("user_temp", "timestamp, accountid, name, uid, data"); }

// The bind numbers follow the column order in insert_temp_sql: accountid, name, uid, data. The
// JSON is made first, so a user that cannot be written leaves the statement untouched, and all
// four parameters are bound on each call, so no value is left over from the row before.
db::StoreResult<void> insert_temp_user(const UserItem& user, db::Statement& statement) {
    auto data = support::to_json_text(user.to_value());
    if (!data) return std::unexpected(db::StoreError(data.error()));
    if (auto r = check(statement.bind_text(1, user.accountId)); !r) return r;
    if (auto r = check(statement.bind_text(2, std::string_view(user.name))); !r) return r;
    if (auto r = check(statement.bind_text(3, user.uid)); !r) return r;
    if (auto r = check(statement.bind_text(4, std::string_view(*data))); !r) return r;
    return check(statement.execute());
}

// A row counts as held when uid, accountid and name all agree. In SQL a comparison with NULL is
// never true, so a row with NULL in one of them stays.
db::StoreResult<void> prune_temp_users(const db::DbHandle& handle) {
    support::log::trace(LOG_TARGET, "Pruning users");
    return run(handle,
               "DELETE FROM user_temp WHERE EXISTS (\n"
               "                    SELECT * FROM user WHERE\n"
               "                    user_temp.uid=user.uid\n"
               "                    AND user_temp.accountid=user.accountid\n"
               "                    AND user_temp.name=user.name\n"
               "                )");
}

// The JSON in data is not carried over; the permanent row keeps the temp row's timestamp, not the
// time of the merge.
db::StoreResult<void> merge_temp_users(const db::DbHandle& handle) {
    support::log::trace(LOG_TARGET, "Merging users");
    return run(handle,
               "INSERT INTO user\n"
               "                (timestamp, accountid, name, uid)\n"
               "                SELECT timestamp, accountid, name, uid FROM user_temp");
}

UserTempCursor::UserTempCursor(db::DbHandle handle, std::int64_t start)
    : RowCursor(std::move(handle), {"user_temp", LOG_TARGET, "Cannot fetch next user: ", false}, &read_user, start) {}

}  // namespace user

namespace event {

namespace {
constexpr std::string_view LOG_TARGET = "agent_types::survey::event";
}

// Account, type and time of the event together decide whether it is already held; the timestamp of
// the row itself plays no part.
db::StoreResult<void> prune_temp_events(const db::DbHandle& handle) {
    support::log::trace(LOG_TARGET, "Pruning events");
    return run(handle,
               "DELETE FROM event_temp WHERE EXISTS (\n"
               "                    SELECT * FROM event WHERE\n"
               "                    event_temp.eventtime=event.eventtime\n"
               "                    AND event_temp.accountid=event.accountid\n"
               "                    AND event_temp.eventtype=event.eventtype\n"
               "                )");
}

db::StoreResult<void> merge_temp_events(const db::DbHandle& handle) {
    support::log::trace(LOG_TARGET, "Merging events");
    return run(handle,
               "INSERT INTO event\n"
               "                (timestamp, eventtime, accountid, eventtype)\n"
               "                SELECT timestamp, eventtime,accountid,eventtype FROM event_temp");
}

EventTempCursor::EventTempCursor(db::DbHandle handle, std::int64_t start)
    : RowCursor(std::move(handle), {"event_temp", LOG_TARGET, "Cannot fetch next event: ", false}, &read_event, start) {}

}  // namespace event

namespace memscan {

namespace {
constexpr std::string_view LOG_TARGET = "agent_types::survey::memscan";
}

std::string insert_temp_sql() { return insert_sql("memscan_temp", "timestamp, sha256, starttime, pid, data"); }

// Here the order is sha256, starttime, pid, data, unlike the column order in merge_temp_memscans,
// so the bind numbers must be checked against insert_temp_sql.
db::StoreResult<void> insert_temp_memscan(const SurveyMemScan& finding, db::Statement& statement) {
    auto data = support::to_json_text(finding.to_value());
    if (!data) return std::unexpected(db::StoreError(data.error()));
    if (auto r = check(statement.bind_text(1, std::string_view(finding.hashes.sha256))); !r) return r;
    if (auto r = check(statement.bind_time(2, finding.started)); !r) return r;
    if (auto r = check(statement.bind_int64(3, finding.pid)); !r) return r;
    if (auto r = check(statement.bind_text(4, std::string_view(*data))); !r) return r;
    return check(statement.execute());
}

db::StoreResult<void> prune_temp_memscans(const db::DbHandle& handle) {
    support::log::trace(LOG_TARGET, "Pruning memscans");
    return run(handle,
               "DELETE FROM memscan_temp WHERE EXISTS (\n"
               "                    SELECT * FROM memscan WHERE\n"
               "                    memscan_temp.sha256=memscan.sha256\n"
               "                    AND memscan_temp.starttime=memscan.starttime\n"
               "                    AND memscan_temp.pid=memscan.pid\n"
               "                )");
}

// The image text is taken out of the JSON into a column of its own. SQLite's json_extract raises
// an error on malformed JSON, so a single such row fails the whole statement;
// delete_unreadable_temp_memscans removes those rows.
db::StoreResult<void> merge_temp_memscans(const db::DbHandle& handle) {
    support::log::trace(LOG_TARGET, "Merging memscan");
    return run(handle,
               "INSERT INTO memscan\n"
               "                (timestamp, starttime, sha256, pid, bytes)\n"
               "                SELECT timestamp, starttime, sha256, pid, json_extract(data, '$.bytes') FROM memscan_temp");
}

// An empty list returns before a connection is asked for. One prepared statement serves all hashes
// and deletes each row with that hash; a repeated hash finds nothing the second time. The first
// error stops the loop, and the deletes before it are not undone here.
db::StoreResult<void> delete_temp_memscans(const db::DbHandle& handle, const std::vector<std::string>& sha256s) {
    if (sha256s.empty()) return {};
    auto conn = handle.connection();
    if (!conn) return std::unexpected(conn.error());
    auto stmt = (*conn)->prepare("DELETE FROM memscan_temp WHERE sha256 = ?1");
    if (!stmt) return std::unexpected(db::StoreError(stmt.error()));
    for (const std::string& sha256 : sha256s) {
        if (auto r = check(stmt->bind_text(1, std::string_view(sha256))); !r) return r;
        if (auto r = check(stmt->execute()); !r) return r;
    }
    return {};
}

db::StoreResult<void> delete_all_temp_memscans(const db::DbHandle& handle) {
    return run(handle, "DELETE FROM memscan_temp");
}

db::StoreResult<void> delete_unreadable_temp_memscans(const db::DbHandle& handle) {
    // NULL data counts as unreadable too: the cursor skips such a row.
    return run(handle, "DELETE FROM memscan_temp WHERE json_valid(data) IS NOT 1");
}

MemScanTempCursor::MemScanTempCursor(db::DbHandle handle, std::int64_t start)
    : RowCursor(std::move(handle), {"memscan_temp", LOG_TARGET, "Cannot fetch next memscan: ", false}, &read_memscan,
                start) {}

namespace {

// No text is long enough for this to be a real index, so it can also stand for "no comma seen yet"
// in data_without_image.
constexpr std::size_t kNoEnd = std::string_view::npos;

// Skips the four characters JSON allows as blanks. The result may equal the text's size, so
// callers check it before they index.
std::size_t skip_space(std::string_view text, std::size_t at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    return at;
}

// Past the string whose opening quote is at `at`; kNoEnd when it never closes.
std::size_t skip_string(std::string_view text, std::size_t at) {
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            // Steps over the escaped character, so an escaped quote does not close the string. In
            // "a\"b" the backslash at 2 skips the quote at 3, and the quote at 5 gives 6.
            ++i;
        } else if (text[i] == '"') {
            return i + 1;
        }
    }
    return kNoEnd;
}

// The ',' or closing bracket that ends the value starting at `at`, on the
// value's own level; kNoEnd when there is none.
std::size_t end_of_value(std::string_view text, std::size_t at) {
    std::size_t depth = 0;
    for (std::size_t i = at; i < text.size();) {
        const char c = text[i];
        if (c == '"') {
            // Strings are passed over whole, so commas and brackets inside them do not count.
            i = skip_string(text, i);
            if (i == kNoEnd) return kNoEnd;
            continue;
        }
        if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            // At depth 0 the bracket belongs to the enclosing object or array and ends the value.
            // The test must precede the decrement, which would wrap the unsigned depth.
            if (depth == 0) return i;
            --depth;
        } else if (c == ',' && depth == 0) {
            return i;
        }
        ++i;
    }
    return kNoEnd;
}

// Checks the alphabet only, not length or padding. That is enough for the cut: such text holds no
// escape or control character, so it is a valid JSON string and removing it cannot hide a parse
// error. Empty text passes.
bool is_base64_text(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
               c == '=';
    });
}

}  // namespace

// Only the top-level members are looked at. The cut takes the member with
// the separator on one side of it, and nothing but valid JSON tokens, so the
// rest parses (or fails) as it would have. Anything unusual (a key written
// with escapes, which could spell "bytes", the key twice, a value that is not
// plain Base64) gives nothing, and the row is read whole.
std::optional<std::string> data_without_image(std::string_view data) {
    std::size_t at = skip_space(data, 0);
    if (at >= data.size() || data[at] != '{') return std::nullopt;
    // Half-open range of bytes to drop, set when the "bytes" member is found; the loop still runs
    // on to the object's end to catch a second one.
    std::optional<std::pair<std::size_t, std::size_t>> cut;
    std::size_t previous_comma = kNoEnd;
    for (at = at + 1;;) {
        const std::size_t key = skip_space(data, at);
        if (key >= data.size() || data[key] != '"') return std::nullopt;
        const std::size_t key_end = skip_string(data, key);
        if (key_end == kNoEnd) return std::nullopt;
        // The quotes are part of this text, hence the quoted form in the comparison below.
        const std::string_view key_text = data.substr(key, key_end - key);
        if (key_text.find('\\') != std::string_view::npos) return std::nullopt;
        const std::size_t colon = skip_space(data, key_end);
        if (colon >= data.size() || data[colon] != ':') return std::nullopt;
        const std::size_t value = skip_space(data, colon + 1);
        std::size_t separator = kNoEnd;
        if (key_text == "\"bytes\"") {
            if (cut || value >= data.size() || data[value] != '"') return std::nullopt;
            const std::size_t value_end = skip_string(data, value);
            // value_end lies past the closing quote, so the 2 takes off both quotes: "QUI=" from 9
            // to 15 leaves 4 characters to check.
            if (value_end == kNoEnd || !is_base64_text(data.substr(value + 1, value_end - value - 2)))
                return std::nullopt;
            separator = skip_space(data, value_end);
            if (separator >= data.size()) return std::nullopt;
            // {"bytes":"QUI=","pid":7} cuts 1 to 16 and {"pid":7,"bytes":"QUI="} cuts 8 to 23;
            // both leave {"pid":7}. Taking exactly one comma keeps the remaining members correctly
            // separated.
            if (data[separator] == ',') {
                cut.emplace(key, skip_space(data, separator + 1));  // the member and the comma after it
            } else if (previous_comma != kNoEnd) {
                cut.emplace(previous_comma, value_end);  // the last member and the comma before it
            } else {
                cut.emplace(key, value_end);  // the only member
            }
        } else {
            separator = end_of_value(data, value);
            if (separator == kNoEnd) return std::nullopt;
        }
        // Text after the closing brace is not examined but is copied along, so the parser still
        // sees anything that follows.
        if (data[separator] == '}') break;
        if (data[separator] != ',') return std::nullopt;
        previous_comma = separator;
        at = separator + 1;
    }
    if (!cut) return std::nullopt;
    std::string shorter;
    shorter.reserve(data.size() - (cut->second - cut->first));
    shorter.append(data.substr(0, cut->first));
    shorter.append(data.substr(cut->second));
    return shorter;
}

// Reads the same table with the same reader as MemScanTempCursor, but passes data_without_image
// along, so that lines, which do not need the image, are spared parsing it.
MemScanTempLineCursor::MemScanTempLineCursor(db::DbHandle handle, std::int64_t start)
    : RowCursor(std::move(handle),
                {"memscan_temp", LOG_TARGET, "Cannot fetch next memscan: ", false, &data_without_image}, &read_memscan,
                start) {}

}  // namespace memscan

}  // namespace agent_types::survey

