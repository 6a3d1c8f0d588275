#pragma once
// The agent's version identity: the SHA-256 of its own running image.
#include <filesystem>
#include <string>

namespace agent::jobs {

inline constexpr const char* SELF_EXE = "/proc/self/exe";

// Lowercase hexadecimal SHA-256 of `path` (the running image by default,
// even after a self-update replaced the file on disk); logs TRACE
// "Using agent version {}". On failure logs the error's text at ERROR and
// gives "ERROR".
[[nodiscard]] std::string compute_agent_version(const std::filesystem::path& path = SELF_EXE);

// compute_agent_version() once per process.
[[nodiscard]] const std::string& agent_version();

}  // namespace agent::jobs
