#pragma once
// The agent's version identity: the SHA-256 of its own running image.
#include <filesystem>
#include <string>

#include "support/host.hpp"

namespace agent::jobs {

// Lowercase hexadecimal SHA-256 of the running image, opened through
// `support::open_own_executable` under `root` (even after a self-update
// replaced the file on disk, and under a user-mode emulator, where the image
// is the emulated program); logs TRACE "Using agent version {}". On failure
// logs the error's text at ERROR and gives "ERROR".
[[nodiscard]] std::string compute_agent_version(const support::HostRoot& root = support::HostRoot::real());

// The same for the file at `path`, opened through the host-file reader.
[[nodiscard]] std::string compute_agent_version(const std::filesystem::path& path);

// compute_agent_version() once per process.
[[nodiscard]] const std::string& agent_version();

}  // namespace agent::jobs
