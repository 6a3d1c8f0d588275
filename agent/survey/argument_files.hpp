#pragma once
// Files named on the command lines of script hosts: every argument word of an
// entry whose program is a script host (python3.11, bash, perl, ...) that
// names an existing file other than a directory becomes an artifact
// candidate. One member per kind of source; none fails or logs.
//
// Relative words never depend on the agent's own working directory: a
// process's words resolve against the process's working directory (no
// candidate when that cannot be read), an autostart's and an artifact's
// against "/", where cron and the service start their commands. A
// candidate's path is the absolute result. The candidates of one entry come
// in ascending path order; a path named twice by one entry gives one.
#include <vector>

#include "agent_types/survey/artifact.hpp"
#include "agent_types/survey/autostart.hpp"
#include "agent_types/survey/process.hpp"
#include "support/host.hpp"

namespace agent::survey::argument_file_entries {

using agent_types::survey::artifact::ArtifactEntry;

// "Process Argument": the words are the items of /proc/<pid>/cmdline as the
// process was started; when that cannot be read, the shell words of its
// `commandLine`. executedOn and eventTime are the process's start.
std::vector<ArtifactEntry> processes(const std::vector<agent_types::survey::process::HostProcess>& listed,
                                     const support::HostRoot& root);

// "AutoStart Parameter": the shell words of each entry's `params`; eventTime
// is the entry's. Candidates whose path is blank are dropped.
std::vector<ArtifactEntry> autostarts(const std::vector<agent_types::survey::autostart::AutostartEntry>& entries,
                                      const support::HostRoot& root);

// "Artifact Parameter": the shell words of each entry's `params`; eventTime
// is the entry's. Candidates without a path are dropped.
std::vector<ArtifactEntry> artifacts(const std::vector<ArtifactEntry>& entries, const support::HostRoot& root);

}  // namespace agent::survey::argument_file_entries
