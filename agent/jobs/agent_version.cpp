/*
 * Hashes a file with SHA-256 and takes the digest as the agent's version; the two compute
 * functions differ only in how they open the file, and share the hashing, the logging and the
 * failure text.
 */
#include "agent/jobs/agent_version.hpp"

#include "multi_hasher/multi_hasher.hpp"
#include "support/log.hpp"

namespace agent::jobs {

namespace {

constexpr std::string_view kTarget = "agent::jobs";

std::string agent_version_failed(const support::IoError& error) {
    support::log::error(kTarget, "{}", error.display());
    return "ERROR";
}

std::string agent_version_of(std::expected<support::HostFile, support::IoError> file) {
    if (!file) return agent_version_failed(file.error());
    multi_hasher::HostFileSource source(*file);
    auto digest = multi_hasher::single_digest(multi_hasher::DigestKind::Sha256, source);
    if (!digest) return agent_version_failed(digest.error());
    support::log::trace(kTarget, "Using agent version {}", *digest);
    return std::move(*digest);
}

}  // namespace

std::string compute_agent_version(const support::HostRoot& root) {
    return agent_version_of(support::open_own_executable(root));
}

std::string compute_agent_version(const std::filesystem::path& path) {
    return agent_version_of(support::open_host_file(path));
}

const std::string& agent_version() {
    // Initialised once, even when first calls run concurrently, so a first attempt that fails
    // leaves "ERROR" as the version until the process ends.
    static const std::string value = compute_agent_version();
    return value;
}

}  // namespace agent::jobs
