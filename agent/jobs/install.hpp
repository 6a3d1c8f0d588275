#pragma once
// The pieces of the install job (agent::jobs::install::run in execute.hpp):
// the hand-over of the temporary run's database to the installation, and the
// removal of the temporary run's own files afterwards.
#include <expected>
#include <filesystem>
#include <string_view>

#include "agent/config/agent_config.hpp"
#include "support/error.hpp"

namespace agent::jobs::install {

// The folder of the installation directory that takes the database copy.
inline constexpr std::string_view DATABASE_FOLDER = "agent";

// Copies the database at `database` into the folder `target_dir` under the
// database's own file name, as a consistent snapshot even while other
// connections write: SQLite's online backup from a read-only connection of
// its own into a new temporary file in `target_dir` (created exclusively,
// mode 0600, never through a link), then synced, renamed over the target
// and the folder synced. A file or link at the target is replaced, never
// followed; a directory there fails the rename. Neither `database` nor
// `target_dir` may be a link. A path without a file name, or a target that
// is the database itself, is refused with its reason. Any failure removes
// the temporary file and leaves the target as it was.
[[nodiscard]] std::expected<void, support::BoxedError> copy_database(const std::filesystem::path& database,
                                                                     const std::filesystem::path& target_dir);

// Whether the existing folder at `path` may take the copy: a directory (not
// a link) that passes the install directory's test. The refusal says why.
[[nodiscard]] std::expected<void, support::BoxedError> check_database_folder(const std::filesystem::path& path);

// Unlinks the database and its "-journal", "-wal" and "-shm" files. Links are
// unlinked, never followed; a directory under one of the names stays, with a
// WARN. Other failures are logged as ERROR "Error self deleting: {}".
void remove_database_files(const std::filesystem::path& database);

// Whether `path` is `directory` or lies inside it, both taken canonical (the
// final component of `path` is not resolved: a link is judged where it
// stands). A directory that does not exist holds nothing.
[[nodiscard]] bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& directory);

// Removes what the temporary run leaves: the agent's log files in its log
// directory, its database files, then its executable with the "logs" beside
// it (`agent::self_delete::self_delete`). Anything whose canonical path lies
// inside `install_dir` (a host path) stays, with a WARN: a run started from
// the installation directory would otherwise remove the service it has just
// installed.
void clean_up(const config::AgentConfig& config, const std::filesystem::path& install_dir);

}  // namespace agent::jobs::install
