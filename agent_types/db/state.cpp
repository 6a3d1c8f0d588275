/*
 * Turns the agent's state into one JSON text and back, and keeps that text in a single database
 * row. Loading passes through load, load_with, from_json_text and from_value in that order; saving
 * through save, save_with and to_json. The _with forms work on a connection the caller keeps,
 * while load and save take over a pooled one. Failures of the SQLite and JSON steps reach the
 * caller as a StoreError holding the original error.
 */
#include "agent_types/db/state.hpp"

#include <array>

#include "support/json_writer.hpp"
#include "support/log.hpp"

namespace agent_types::db::state {

namespace {

constexpr std::string_view LOG_TARGET = "agent_types::db::state";

// The position in this table is the index that from_value's callback switches on, so entries and
// cases must be reordered together. The flag marks a required key.
constexpr std::array<json::FieldSpec, 6> FIELDS{{
    {"lastRtsId", false},
    {"lastRtsProcessId", false},
    {"lastRtsMemscanId", false},
    {"schemaVersion", true},
    {"lastVacuum", false},
    {"configFileRevision", false},
}};

// The upsert relies on a unique key column. The key text is spelled out here and in load_with's
// query, so both must change together.
constexpr std::string_view SAVE_SQL =
    "insert into state (key, data)\n"
    "        values('_state', $1)\n"
    "        on conflict(key) do update\n"
    "        set data = excluded.data";

}  // namespace

std::expected<std::string, support::JsonWriteError> State::to_json() const {
    std::string out;
    out.reserve(128);
    support::JsonWriter w(out);
    auto opt_int = [&](std::string_view key, const std::optional<std::int64_t>& v) {
        w.key(key);
        if (v) w.sint(*v); else w.null();
    };
    w.begin_object();
    opt_int("lastRtsProcessId", last_rts_process_id);
    opt_int("lastRtsMemscanId", last_rts_memscan_id);
    w.key("schemaVersion").sint(schema_version);
    w.field("lastVacuum", last_vacuum);
    w.field("configFileRevision", config_file_revision);
    w.end_object();
    // The writer calls above are not checked one by one; an error surfaces here, and no partial
    // text is returned.
    if (auto ok = w.finish(); !ok) return std::unexpected(ok.error());
    return out;
}

std::expected<State, json::ReadError> State::from_value(const json::Value& value) {
    State s;
    // A new State starts both ids at 0. Clearing them first makes a missing key read as absent:
    // {"schemaVersion":8} gives no process id rather than 0.
    s.last_rts_process_id.reset();
    s.last_rts_memscan_id.reset();
    auto r = json::read_struct(value, "struct State", FIELDS, true,
                               [&](std::size_t index, const json::Value& v) -> std::expected<void, json::ReadError> {
                                   auto set = [](auto& field, auto result) -> std::expected<void, json::ReadError> {
                                       if (!result) return std::unexpected(result.error());
                                       field = std::move(*result);
                                       return {};
                                   };
                                   switch (index) {
                                       // The old key keeps its own field and is not copied into
                                       // last_rts_process_id. As to_json leaves it out, a load
                                       // followed by a save drops it from the row.
                                       case 0: return set(s.last_rts_id, json::read_optional(v, json::read_i64));
                                       case 1: return set(s.last_rts_process_id, json::read_optional(v, json::read_i64));
                                       case 2: return set(s.last_rts_memscan_id, json::read_optional(v, json::read_i64));
                                       case 3: return set(s.schema_version, json::read_i64(v));
                                       case 4: return set(s.last_vacuum, json::read_optional(v, json::read_time));
                                       default: return set(s.config_file_revision, json::read_optional(v, json::read_u64));
                                   }
                               });
    if (!r) return std::unexpected(r.error());
    return s;
}

std::expected<State, json::ReadError> State::from_json_text(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return std::unexpected(v.error());
    return from_value(*v);
}

StoreResult<State> State::load_with(Connection& conn) {
    auto stmt = conn.prepare("select data from state where key = '_state'");
    if (!stmt) return std::unexpected(StoreError(stmt.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(StoreError(row.error()));
    // An empty result is a successful step without a row, so it gets its own error, which
    // StoreError::is_no_rows recognises.
    if (!*row) {
        support::log::warn(LOG_TARGET, "No state in the database");
        return std::unexpected(StoreError(SqliteError::no_rows()));
    }
    auto text = stmt->column_text(0);
    if (!text) return std::unexpected(StoreError(text.error()));
    auto s = from_json_text(*text);
    if (!s) return std::unexpected(StoreError(s.error()));
    return std::move(*s);
}

StoreResult<State> State::load(PooledConnection conn) { return load_with(*conn); }

StoreResult<void> State::save_with(Connection& conn) const {
    // Serialising comes first, so a writer error leaves the stored row untouched.
    auto text = to_json();
    if (!text) return std::unexpected(StoreError(text.error()));
    auto stmt = conn.prepare(SAVE_SQL);
    if (!stmt) return std::unexpected(StoreError(stmt.error()));
    if (auto b = stmt->bind_text(1, std::string_view(*text)); !b) return std::unexpected(StoreError(b.error()));
    if (auto r = stmt->execute(); !r) return std::unexpected(StoreError(r.error()));
    return {};
}

StoreResult<void> State::save(PooledConnection conn) const { return save_with(*conn); }

}  // namespace agent_types::db::state
