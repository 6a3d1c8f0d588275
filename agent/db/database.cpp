/*
 * Opens the agent's SQLite database and brings its schema up to date. open_database checks or
 * creates the file, fills the connection pool, loads the stored state over one connection, runs
 * the outstanding migration scripts and saves the state back. The outcome of the load steers the
 * rest: the database is refused, started from a fresh state, continued from the stored one, or
 * handed back without migration. The path check has to come before the pool opens the file, and
 * the save after the scripts.
 */
#include "agent/db/database.hpp"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "agent_types/db/state.hpp"
#include "platforms/linux/host_sampler.hpp"
#include "support/io_error.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace agent::db {

namespace {

constexpr std::string_view LOG_TARGET = "agent::db";

using agent_types::db::Connection;
using agent_types::db::StoreError;
using agent_types::db::state::State;
using SteadyClock = std::chrono::steady_clock;

// Logs the refusal and returns the same error, so callers need not log it again.
std::expected<Database, DbError> refuse(const std::filesystem::path& path, std::string reason) {
    DbError e = DbError::unusable(path.string(), std::move(reason));
    support::log::error(LOG_TARGET, "{}", e.display());
    return std::unexpected(std::move(e));
}

// Checks the path without opening it and creates a missing file (0600).
std::optional<std::string> prepare_file(const std::filesystem::path& path) {
    // Another process can create the file between lstat and open, or remove it again, so the pair
    // is tried up to three times.
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct stat st {};
        // lstat does not follow links, so a symbolic link is refused even when it points to a
        // regular file.
        if (::lstat(path.c_str(), &st) == 0) {
            if (!S_ISREG(st.st_mode)) return std::string("not a regular file");
            return std::nullopt;
        }
        int err = errno;
        if (err != ENOENT) return support::IoError::from_errno(err).display();
        // O_EXCL makes creation fail with EEXIST if the name has appeared meanwhile, so an
        // existing file is never taken for a new one. The empty file left behind is valid to
        // SQLite as a new database.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return std::nullopt;
        }
        err = errno;
        if (err != EEXIST) return support::IoError::from_errno(err).display();
        // Created by someone else in between: examine it again.
    }
    // Reached only when the name was absent for lstat yet present for open in all three rounds.
    return std::string("not a regular file");
}

// Only Failed is retried. Missing and Unreadable continue with a fresh state, Foreign and Corrupt
// refuse the database.
enum class LoadOutcome { Loaded, Missing, Unreadable, Failed, Foreign, Corrupt };

struct LoadResult {
    LoadOutcome outcome;
    State state;
    // Empty for Loaded and Foreign; the other outcomes set it, and open_database dereferences it
    // unchecked for Corrupt, Failed and Unreadable.
    std::optional<StoreError> error;
};

// The first schema read and the State load.
LoadResult load_initial_state(Connection& conn) {
    auto stmt = conn.prepare("SELECT name FROM sqlite_master WHERE type = 'table'");
    if (!stmt) {
        if (stmt.error().is_corruption()) return {LoadOutcome::Corrupt, {}, StoreError(stmt.error())};
        return {LoadOutcome::Failed, {}, StoreError(stmt.error())};
    }
    bool any_table = false;
    bool has_state = false;
    for (;;) {
        auto row = stmt->step();
        if (!row) {
            if (row.error().is_corruption()) return {LoadOutcome::Corrupt, {}, StoreError(row.error())};
            return {LoadOutcome::Failed, {}, StoreError(row.error())};
        }
        if (!*row) break;
        any_table = true;
        auto name = stmt->column_text(0);
        if (name && *name == "state") has_state = true;
    }
    // Tables without one named "state" mean the file belongs to something else, so no script may
    // touch it. No tables at all means a new database.
    if (any_table && !has_state) return {LoadOutcome::Foreign, {}, std::nullopt};
    if (!has_state) return {LoadOutcome::Missing, {}, StoreError(agent_types::db::SqliteError::no_rows())};
    auto loaded = State::load_with(conn);
    if (loaded) return {LoadOutcome::Loaded, std::move(*loaded), std::nullopt};
    const StoreError& e = loaded.error();
    if (e.is_no_rows()) return {LoadOutcome::Missing, {}, e};
    if (e.json_read() != nullptr) return {LoadOutcome::Unreadable, {}, e};
    // The row exists but its column holds another type than expected, so retrying cannot help; it
    // is treated like JSON that does not parse.
    if (const auto* s = e.sqlite(); s != nullptr && s->kind() == agent_types::db::SqliteError::Kind::InvalidColumnType)
        return {LoadOutcome::Unreadable, {}, e};
    return {LoadOutcome::Failed, {}, e};
}

// Runs the scripts from index schema_version onwards and updates the state in memory only; the
// caller saves it. At version 3 with 5 scripts, indexes 3 and 4 run and the version ends at 5. A
// version at or above the count runs nothing and is kept.
void run_scripts(Connection& conn, State& state) {
    std::int64_t version = state.schema_version;
    const auto count = static_cast<std::int64_t>(MIGRATIONS.size());
    if (version < 0) {
        support::log::warn(LOG_TARGET, "Invalid schema version {}, applying all updates", version);
        version = 0;
    } else {
        std::string suffix = version < count ? fmt::format(", there are {} updates to apply", count - version) : "";
        support::log::info(LOG_TARGET, "Detected schema version {}{}", version, suffix);
    }
    // Moves the value to its newer field even when no script is due; an existing
    // last_rts_process_id is overwritten only if last_rts_id is set.
    if (state.last_rts_id) state.last_rts_process_id = state.last_rts_id;
    state.last_rts_id.reset();
    for (std::int64_t i = version; i < count; ++i) {
        support::log::info(LOG_TARGET, "Updating db to version {}", i + 1);
        std::string_view script = MIGRATIONS[static_cast<std::size_t>(i)];
        std::size_t start = 0;
        while (start <= script.size()) {
            // The split is purely textual, so a script must not contain a semicolon inside a
            // literal, a comment or a trigger body.
            std::size_t end = script.find(';', start);
            if (end == std::string_view::npos) end = script.size();
            std::string_view piece = support::trim(script.substr(start, end - start));
            // After the last piece end equals the script's size, so start passes it and the loop
            // ends.
            start = end + 1;
            if (piece.empty()) continue;
            if (auto r = conn.execute(piece); !r) {
                support::log::error(LOG_TARGET, "Error updating to schema #{}: {}", i + 1, r.error().display());
            }
        }
        state.schema_version = i + 1;
    }
}

}  // namespace

std::expected<Database, DbError> open_database(DatabaseOptions options) {
    const std::filesystem::path& given = options.database_path;
    // Tested on the path as given, because absolute() would put the working directory in front and
    // hide the prefix.
    if (given.native().starts_with("file:")) return refuse(given, "not a regular file");
    std::error_code ec;
    std::filesystem::path path = std::filesystem::absolute(given, ec);
    if (ec) path = given;
    std::filesystem::path log_dir = options.log_directory.empty() ? options.log_directory
                                                                  : std::filesystem::absolute(options.log_directory, ec);
    if (ec) log_dir = options.log_directory;

    // 1. Metrics; the sampler is refreshed once.
    auto sampler = std::move(options.sampler);
    if (!sampler) sampler = std::make_unique<linux_survey::ProcHostSampler>();
    sampler->refresh();
    Database db;
    db.metrics = SharedMetrics(agent_types::db::MetricsConfig{path, log_dir}, std::move(sampler));
    db.lock = std::make_shared<std::mutex>();

    // 2. The path: a regular file, or created by us.
    if (auto reason = prepare_file(path)) return refuse(given, *reason);

    // 3. The pool, filled.
    const auto timeout = options.pool.connection_timeout;
    db.pool = agent_types::db::Pool::create(path, options.pool);
    if (auto filled = db.pool->wait_filled(timeout); !filled) return refuse(given, filled.error().display());

    // 4-5. The opening connection, the first schema read and the State row.
    auto conn = db.pool->get();
    if (!conn) return refuse(given, conn.error().display());
    Connection& c = **conn;
    // The deadline starts only now, so the time spent filling the pool does not shorten the
    // retries. With a timeout of one second there are at most about ten, 100 ms apart.
    const auto deadline = SteadyClock::now() + timeout;
    LoadResult loaded = load_initial_state(c);
    while (loaded.outcome == LoadOutcome::Failed && SteadyClock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        loaded = load_initial_state(c);
    }
    switch (loaded.outcome) {
        case LoadOutcome::Corrupt:
            return refuse(given, loaded.error->display());
        case LoadOutcome::Foreign:
            return refuse(given, "not a database of this agent (it has tables but no state table)");
        case LoadOutcome::Failed:
            support::log::error(LOG_TARGET, "Could not read state, database left as it is: {}", loaded.error->display());
            // The caller still gets a working pool, but no script has run and nothing was saved,
            // so the stored state stays as it was.
            return db;
        case LoadOutcome::Unreadable:
            support::log::error(LOG_TARGET, "The stored state cannot be read, kept as _state.unreadable: {}",
                                loaded.error->display());
            [[fallthrough]];
        case LoadOutcome::Missing:
            support::log::debug(LOG_TARGET, "Could not get initial state, initializing database");
            loaded.state = State{};
            break;
        case LoadOutcome::Loaded:
            break;
    }

    // 6-8. The scripts.
    State state = loaded.state;
    run_scripts(c, state);

    // 9. Keep an unreadable row beside, then save.
    if (loaded.outcome == LoadOutcome::Unreadable) {
        // Has to run before save_with, while the '_state' row still holds the unreadable data. A
        // copy kept from an earlier start is replaced.
        auto copied = c.execute(
            "INSERT INTO state (key, data) SELECT '_state.unreadable', data FROM state WHERE key = '_state' "
            "ON CONFLICT(key) DO UPDATE SET data = excluded.data");
        if (!copied) {
            support::log::error(LOG_TARGET, "Could not keep the unreadable state, database left as it is: {}",
                                copied.error().display());
            // Returning here skips the save, which keeps the only copy of the unreadable row.
            return db;
        }
    }
    if (auto saved = state.save_with(c); !saved) support::log::error(LOG_TARGET, "{}", saved.error().display());
    return db;
}

// Takes just the two paths from the configuration; the pool settings keep their defaults and the
// sampler is created by the other overload.
std::expected<Database, DbError> open_database(const agent::config::AgentConfig& config) {
    DatabaseOptions options;
    options.database_path = config.database_path();
    options.log_directory = config.log_directory();
    return open_database(std::move(options));
}

}  // namespace agent::db
