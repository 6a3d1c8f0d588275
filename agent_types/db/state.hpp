#pragma once
// The agent's state row: key "_state" of the `state` table, one JSON object.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agent_types/db/connection.hpp"
#include "agent_types/db/pool.hpp"
#include "agent_types/db/store_error.hpp"
#include "agent_types/json/reader.hpp"
#include "support/time.hpp"

namespace agent_types::db::state {

inline constexpr std::string_view STATE_TABLE = "state";
inline constexpr std::string_view STATE_KEY = "_state";

struct State {
    // Legacy name of `last_rts_process_id`; read, never written.
    std::optional<std::int64_t> last_rts_id;
    std::optional<std::int64_t> last_rts_process_id = 0;
    std::optional<std::int64_t> last_rts_memscan_id = 0;
    std::int64_t schema_version = 0;
    std::optional<support::UtcTime> last_vacuum;
    std::optional<std::uint64_t> config_file_revision;

    // The written form: exactly five keys, lastRtsId left out.
    // {"lastRtsProcessId":0,"lastRtsMemscanId":0,"schemaVersion":8,"lastVacuum":null,"configFileRevision":null}
    [[nodiscard]] std::expected<std::string, support::JsonWriteError> to_json() const;

    // Reads an object (any subset of the six keys, unknown keys skipped,
    // schemaVersion required) or an array of the six values in order.
    [[nodiscard]] static std::expected<State, json::ReadError> from_json_text(std::string_view text);
    [[nodiscard]] static std::expected<State, json::ReadError> from_value(const json::Value& value);

    // Reads the row with a pooled connection (consumed). No row: WARN
    // "No state in the database" and "Query returned no rows"; a data column
    // that is not text: the column-type error; bad JSON: the reader's error.
    [[nodiscard]] static StoreResult<State> load(PooledConnection conn);
    [[nodiscard]] static StoreResult<State> load_with(Connection& conn);
    // Upserts the row with a pooled connection (consumed).
    [[nodiscard]] StoreResult<void> save(PooledConnection conn) const;
    [[nodiscard]] StoreResult<void> save_with(Connection& conn) const;

    friend bool operator==(const State&, const State&) = default;
};

}  // namespace agent_types::db::state
