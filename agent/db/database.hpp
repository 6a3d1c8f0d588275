#pragma once
// Opening the local database: the file checks, the connection pool, the
// State row and the schema scripts.
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/config/agent_config.hpp"
#include "agent/db/db_error.hpp"
#include "agent/db/migrations.hpp"
#include "agent_types/db/handle.hpp"
#include "agent_types/db/metrics.hpp"
#include "agent_types/db/pool.hpp"
#include "support/error.hpp"

namespace agent::db {

using agent_types::db::DbHandle;
using agent_types::db::SharedMetrics;

struct DatabaseOptions {
    // The database file; a relative path is resolved against the working
    // directory at opening.
    std::filesystem::path database_path;
    // The log directory, for the heartbeat's size figure.
    std::filesystem::path log_directory;
    agent_types::db::PoolSettings pool;
    // Absent: the /proc sampler of our own process.
    std::unique_ptr<agent_types::db::HostSampler> sampler;
};

// The opener's owner of the pool, the metrics and the state write lock.
class Database {
public:
    SharedMetrics metrics;
    std::shared_ptr<agent_types::db::Pool> pool;
    std::shared_ptr<std::mutex> lock;

    // A new handle sharing the pool, metrics and lock.
    DbHandle handle() const { return DbHandle{pool, metrics, lock}; }
};

// Opens (creating when missing) and migrates the database. Refuses, leaving
// the path as it was, anything that is not a regular file (links included),
// a "file:" name, a file that is not an SQLite database or is damaged in its
// schema, and another program's database (tables but no `state` table); also
// fails when the pool cannot fill in its connection time-out. A State row
// that cannot be read for a reason other than its content leaves the file as
// it is (no script, no save) and still returns the store. Failures are
// `DbError::Unusable` ("Cannot use database {path}: {reason}"), logged at
// ERROR before they are returned.
[[nodiscard]] std::expected<Database, DbError> open_database(DatabaseOptions options);
// The same with the configuration's database path and log directory, the
// pool's standard settings and the /proc sampler of our own process.
[[nodiscard]] std::expected<Database, DbError> open_database(const agent::config::AgentConfig& config);

}  // namespace agent::db
