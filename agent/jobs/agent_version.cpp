#include "agent/jobs/agent_version.hpp"

#include "multi_hasher/multi_hasher.hpp"
#include "support/log.hpp"

namespace agent::jobs {

namespace {
constexpr std::string_view kTarget = "agent::jobs";
}

std::string compute_agent_version(const std::filesystem::path& path) {
    auto hashes = multi_hasher::hash_file(path);
    if (!hashes) {
        support::log::error(kTarget, "{}", hashes.error().display());
        return "ERROR";
    }
    support::log::trace(kTarget, "Using agent version {}", hashes->sha256);
    return std::move(hashes->sha256);
}

const std::string& agent_version() {
    static const std::string value = compute_agent_version();
    return value;
}

}  // namespace agent::jobs
