#pragma once
// Package verification: does the host's package manager (dpkg, rpm or pacman)
// vouch for a file with these digests?
//
// `detect_package_manager` picks the kind once; the `PackageVerifier` it
// returns answers per file and keeps its answers, keyed by the path and the
// digests asked with, so a file replaced under a known path is checked again.
// Only an absolute path without NUL or line feed is ever looked up.
//
// Commands run with a time limit. One that runs past it, or cannot be
// started, gives no answer and nothing is kept; after a time-out the verifier
// runs no package command for a while (answers that need one are then "none",
// and not kept either), since a package database lock can hold every command
// for minutes.
//
// dpkg: `dpkg -S` names the owners of the exact path ("pkg1, pkg2:arch: <path>";
// diversion and other lines are passed over), each owner's md5sums list is
// searched in turn ("<pkg>:<arch>.md5sums", else "<pkg>.md5sums"), and on a
// merged-/usr host a path dpkg does not know is tried in its other spelling
// (/usr/bin/ls as /bin/ls) when both name one file. `prefetch` asks dpkg for
// many paths per call; parsed md5sums lists are kept, bounded in bytes.
//
// One thread uses a verifier at a time; its commands run one after another.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "agent_types/survey/enums.hpp"
#include "agent_types/survey/hash_cache.hpp"
#include "agent_types/survey/package_lookup.hpp"
#include "compressor/compressor.hpp"
#include "support/command.hpp"
#include "support/host.hpp"

namespace linux_survey::package_manager {

using agent_types::survey::PackageManager;
using agent_types::survey::PackageMatch;

struct VerifierSettings {
    using Clock = std::chrono::steady_clock;
    using ClockFn = std::function<Clock::time_point()>;

    // Each package command (and each `which` of the detection): SIGTERM
    // after the limit, SIGKILL after the grace.
    support::CommandDeadline deadline{};
    // No package command runs for this long after one timed out.
    std::chrono::seconds backoff{300};
    // dpkg's owner answers are asked again once this old.
    std::chrono::seconds owner_max_age{3600};
    // Bound on the parsed md5sums lists kept (least recently used go first).
    std::uint64_t md5sums_cache_bytes = 32ull << 20;
    // Entry caps of the answer and owner caches.
    std::size_t cache_capacity = agent_types::survey::HashCache::kDefaultCapacity;
    // Bound on a decompressed pacman file list.
    std::uint64_t decompress_limit = compressor::DEFAULT_DECOMPRESS_LIMIT;
    // Monotonic time; the steady clock when empty.
    ClockFn clock;
};

// The md5sums bound of the real-time threads' verifiers, which live as long
// as the process beside everything else the agent holds.
inline constexpr std::uint64_t REALTIME_MD5SUMS_CACHE_BYTES = 2ull << 20;

// One kept answer: when its check started, and what it gave.
struct PackageCacheEntry {
    VerifierSettings::Clock::time_point checked;
    std::optional<PackageMatch> result;
};

class PackageVerifier final : public agent_types::survey::PackageLookup {
public:
    // Once the answer cache holds more than this many entries, those checked
    // `kMaxAge` ago or earlier are dropped.
    static constexpr std::size_t kSweepThreshold = 1024;
    static constexpr std::chrono::seconds kMaxAge{3600};
    // The most argument bytes one batched `dpkg -S` carries.
    static constexpr std::size_t kBatchArgumentBytes = 128u << 10;

    explicit PackageVerifier(PackageManager kind, VerifierSettings settings = {},
                             const support::HostRoot& root = support::HostRoot::real());
    ~PackageVerifier() override;
    PackageVerifier(const PackageVerifier&) = delete;
    PackageVerifier& operator=(const PackageVerifier&) = delete;

    PackageManager kind() const;

    std::optional<PackageMatch> verify(const std::string& path, std::span<const std::string> hashes) override;
    void prefetch(std::span<const std::string> paths) override;

    // The kept answer for this path and these digests, if any.
    std::optional<PackageCacheEntry> cached(const std::string& path, std::span<const std::string> hashes) const;
    std::size_t cache_size() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Runs `which dpkg`, `which rpm` and `which pacman` (a later hit wins; when
// `which` cannot be started, the three names are searched on the root's
// search path instead) and logs the kind found. Never fails.
std::unique_ptr<PackageVerifier> detect_package_manager(VerifierSettings settings = {},
                                                        const support::HostRoot& root = support::HostRoot::real());

// `verifier.verify(path, hashes)`.
std::optional<PackageMatch> verify_package_file(PackageVerifier& verifier, const std::string& path,
                                                std::span<const std::string> hashes);

}  // namespace linux_survey::package_manager
