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

}  // namespace agent::self_delete
