#pragma once
// The log targets of the job kinds.
#include <string_view>

namespace agent::jobs::log_targets {

inline constexpr std::string_view kJobs = "agent::jobs";
inline constexpr std::string_view kScan = "agent::jobs::scan";
inline constexpr std::string_view kIncrementalScan = "agent::jobs::incremental_scan";
inline constexpr std::string_view kRegister = "agent::jobs::register";
inline constexpr std::string_view kUninstall = "agent::jobs::uninstall";
inline constexpr std::string_view kFileRetrieval = "agent::jobs::file_retrieval";
inline constexpr std::string_view kInstall = "agent::jobs::install";
inline constexpr std::string_view kFetchLogs = "agent::jobs::fetch_logs";
inline constexpr std::string_view kResponse = "agent::jobs::response";
inline constexpr std::string_view kEvergreen = "agent::jobs::evergreen";

}  // namespace agent::jobs::log_targets
