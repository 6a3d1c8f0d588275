/*
 * Chooses the host's package manager and answers, through a cache, whether it vouches for a file.
 * PackageVerifier::verify looks in the answer cache first, and on a miss State::check hands the
 * question to the dpkg, rpm or pacman check. Those share one command gate, so a time-out in one
 * call holds back commands in later ones. An answer enters the cache only when its check met no
 * trouble. detect_package_manager runs `which` outside that gate, before the verifier exists.
 */
#include <utility>

#include "platforms/linux/package/aged_cache.hpp"
#include "platforms/linux/package/checks.hpp"
#include "platforms/linux/package/deb.hpp"
#include "platforms/linux/package_manager.hpp"
#include "support/log.hpp"

namespace linux_survey::package_manager {

namespace {

constexpr std::string_view TARGET = "linux_survey::package_manager";

// The answer cache key: the path and the digests asked with, each preceded by
// its length so no two lists give one key.
std::string answer_key(const std::string& path, std::span<const std::string> hashes) {
    // Path "/a" with digests "ab" and "c" gives "2:/a2:ab1:c"; with "a" and "bc" it gives
    // "2:/a1:a2:bc". The order of the digests counts too: the same set in another order is a
    // separate entry.
    std::string key = std::to_string(path.size());
    key += ':';
    key += path;
    for (const auto& hash : hashes) {
        key += std::to_string(hash.size());
        key += ':';
        key += hash;
    }
    return key;
}

}  // namespace

// Members are built in the order they are declared, and `gate`, `answers` and `deb` all read
// `settings`, so it must stay above them; `settings_` has been moved from by then. `deb` also
// holds a reference to `gate`, so `gate` must come before it and a State must not be copied or
// moved.
struct PackageVerifier::State {
    State(PackageManager kind_, VerifierSettings settings_, const support::HostRoot& root)
        : kind(kind_),
          settings(std::move(settings_)),
          gate(root, settings),
          answers(settings.cache_capacity),
          deb(gate, settings) {}

    // The context points at the root held by the gate, so it must not outlive this State.
    detail::CheckContext context() const {
        return detail::CheckContext{&gate.root(), gate.deadline(), settings.decompress_limit};
    }

    detail::CheckOutcome check(const std::string& path, std::span<const std::string> hashes) {
        switch (kind) {
            case PackageManager::Deb:
                return deb.check(path, hashes);
            case PackageManager::Rpm:
            case PackageManager::Pacman: {
                // Every rpm or pacman answer needs a command.
                if (gate.closed()) return {std::nullopt, detail::CommandTrouble::CannotRun};
                const auto ctx = context();
                auto outcome = kind == PackageManager::Rpm ? detail::check_rpm(path, hashes, ctx)
                                                           : detail::check_pacman(path, hashes, ctx);
                // The rpm and pacman checks run their commands without the gate, so it learns of a
                // time-out only here. Without this call it would never close for them.
                gate.note(outcome.trouble);
                return outcome;
            }
            case PackageManager::None:
                break;
        }
        return {};
    }

    PackageManager kind;
    VerifierSettings settings;
    detail::CommandGate gate;
    detail::AgedCache<std::optional<PackageMatch>> answers;
    detail::DebLookup deb;
};

PackageVerifier::PackageVerifier(PackageManager kind, VerifierSettings settings, const support::HostRoot& root)
    : state_(std::make_unique<State>(kind, std::move(settings), root)) {}

PackageVerifier::~PackageVerifier() = default;

PackageManager PackageVerifier::kind() const { return state_->kind; }

std::optional<PackageMatch> PackageVerifier::verify(const std::string& path, std::span<const std::string> hashes) {
    State& s = *state_;
    if (s.kind == PackageManager::None || !detail::is_lookup_path(path)) return std::nullopt;
    const std::string key = answer_key(path, hashes);
    // A null pointer means the question was never kept; a kept value may itself be empty, meaning
    // no package vouched, and is returned without asking again.
    if (const auto* kept = s.answers.find(key)) return kept->value;

    // Taken before the check, so a slow command's running time counts towards the answer's age.
    const auto started = s.gate.now();
    detail::CheckOutcome outcome = s.check(path, hashes);
    // Without a trustworthy answer nothing is kept, so the file is asked
    // about again once the command can run.
    if (outcome.trouble != detail::CommandTrouble::None) return std::nullopt;
    s.answers.put(key, outcome.match, started);
    // The sweep costs nothing until the cache passes the threshold, and runs only after a new
    // answer has been put in.
    if (s.answers.size() > kSweepThreshold) s.answers.drop_made_until(s.gate.now() - kMaxAge);
    return outcome.match;
}

// Does nothing for rpm and pacman, whose checks ask about one path at a time.
void PackageVerifier::prefetch(std::span<const std::string> paths) {
    if (state_->kind == PackageManager::Deb) state_->deb.prefetch(paths);
}

// Only looks: it runs no command and stores nothing. A path that verify refuses has no entry, so
// it gives none here as well.
std::optional<PackageCacheEntry> PackageVerifier::cached(const std::string& path,
                                                         std::span<const std::string> hashes) const {
    const auto* kept = state_->answers.find(answer_key(path, hashes));
    if (kept == nullptr) return std::nullopt;
    return PackageCacheEntry{kept->made, kept->value};
}

std::size_t PackageVerifier::cache_size() const { return state_->answers.size(); }

std::unique_ptr<PackageVerifier> detect_package_manager(VerifierSettings settings, const support::HostRoot& root) {
    constexpr std::pair<const char*, PackageManager> candidates[] = {
        {"dpkg", PackageManager::Deb}, {"rpm", PackageManager::Rpm}, {"pacman", PackageManager::Pacman}};
    PackageManager kind = PackageManager::None;
    for (const auto& [program, candidate] : candidates) {
        bool found = false;
        auto out = support::run_command({"which", program}, root, support::DEFAULT_OUTPUT_LIMIT, settings.deadline);
        if (out) {
            // `which` ran, so its output decides: empty means the program was not found, and no
            // search of our own follows.
            found = !out->out.empty();
        } else if (out.error().kind() != support::IoErrorKind::TimedOut) {
            // No `which` (minimal images lack it): search the same path ourselves.
            found = support::find_program(program, root.effective_search_path()).has_value();
        }
        // The loop goes on after a hit, so a host with both dpkg and rpm ends up as Rpm.
        if (found) kind = candidate;
    }
    if (kind == PackageManager::None) {
        support::log::info(TARGET, "Did not find a supported package manager!");
    } else {
        support::log::info(TARGET, "Found package manager: {}", agent_types::survey::display_text(kind));
    }
    // `settings` is moved only here, since each pass of the loop reads its deadline.
    return std::make_unique<PackageVerifier>(kind, std::move(settings), root);
}

std::optional<PackageMatch> verify_package_file(PackageVerifier& verifier, const std::string& path,
                                                std::span<const std::string> hashes) {
    return verifier.verify(path, hashes);
}

}  // namespace linux_survey::package_manager
