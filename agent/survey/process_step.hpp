#pragma once
// The process items of the survey, one listed process at a time.
#include <optional>
#include <variant>
#include <vector>

#include "agent_types/survey/hash_cache.hpp"
#include "agent_types/survey/process.hpp"
#include "platforms/linux/package_manager.hpp"
#include "platforms/linux/processes.hpp"
#include "support/host.hpp"

namespace agent::survey {

// The item of one listed process; nothing when it has no path. Its parent
// path, when absent, is that of the first listed process with its parent
// pid, else the text of /proc/<ppid>/exe; its process name, when absent, the
// file name of its path when that is UTF-8. With `no_intense_io` the item
// holds the process fields alone (managed absent); otherwise the digests
// (through `cache`), file times, identifiers, signature data and, with a
// verifier, the package answer. Never fails: unreadable files keep their
// error in the digest block.
std::optional<agent_types::survey::process::SurveyProcess> build_survey_process(
    linux_survey::processes::HostProcess process, const std::vector<linux_survey::processes::HostProcess>& listed,
    bool no_intense_io, agent_types::survey::HashCache& cache, const std::optional<std::monostate>& signature_checker,
    linux_survey::package_manager::PackageVerifier* verifier, const support::HostRoot& root);

}  // namespace agent::survey
