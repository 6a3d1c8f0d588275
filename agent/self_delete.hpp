#pragma once
// Removal of the agent's own files when it is done with this host.
#include <filesystem>

namespace agent::self_delete {

// Removes `path`: a directory with everything in it, anything else as a file.
// Links are removed, never followed, and no other file system mounted inside
// is entered (it stays, and so do the directories holding it). A failure is
// logged as ERROR "Error self deleting: <error>" (target agent::self_delete);
// the removal goes on with the other entries, and nothing is returned.
void remove_path(const std::filesystem::path& path);

// Removes the agent's own log files from `path` (its "logs" directory): the
// agent-*.log files, then the directory when it is empty. A link standing for
// the directory is unlinked and never followed; other entries stay and are
// named in one WARN. Failures are logged as `remove_path` logs them.
void remove_logs_path(const std::filesystem::path& path);

// Removes the running executable (only while its path still names the running
// image), then the "logs" directory beside it. Failures are logged as
// "Error self deleting: {}" and do not stop the other removal.
void self_delete();

}  // namespace agent::self_delete
