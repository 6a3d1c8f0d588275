#pragma once
// The dpkg side of the verifier, and the command gate all kinds share: the
// readers of `dpkg -S` output and of md5sums lists (pure, for tests and
// fuzzing), the owner cache with batched lookups, and the kept md5sums lists.
#include <array>
#include <chrono>
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platforms/linux/package/aged_cache.hpp"
#include "platforms/linux/package/checks.hpp"
#include "platforms/linux/package_manager.hpp"

namespace linux_survey::package_manager::detail {

// The owner lines of a `dpkg -S` output, by path: a line "<owners>: <path>"
// (cut at its first ": ") with an absolute path, whose owners are names
// joined by ", ", each non-empty and free of blanks and tabs (a name may
// carry ":<arch>"). Every other line (diversions, messages) is passed over.
// Owners keep their order; a path named on several lines collects them all.
std::map<std::string, std::vector<std::string>> parse_dpkg_owner_lines(std::string_view output);

// One md5sums line: the digest is its first word, the path the rest of the
// line after the blanks that follow it. Absent when either is empty.
struct Md5sumsLine {
    std::string_view digest;
    std::string_view path;
};
std::optional<Md5sumsLine> parse_md5sums_line(std::string_view line);

// A parsed md5sums list, indexed by path (bytes, as listed: no leading '/').
class Md5sumsList {
public:
    explicit Md5sumsList(std::string bytes);
    Md5sumsList(const Md5sumsList&) = delete;
    Md5sumsList& operator=(const Md5sumsList&) = delete;

    // True when a line for `relative` lists a digest equal to one of `hashes`.
    bool matches(std::string_view relative, std::span<const std::string> hashes) const;
    std::size_t lines() const { return index_.size(); }
    // Roughly the memory held.
    std::uint64_t cost_bytes() const;

private:
    std::string bytes_;
    std::unordered_multimap<std::string_view, std::string_view> index_;  // path -> digest
};

// Runs the verifier's commands with their deadline; after a time-out it runs
// none until the back-off has passed.
class CommandGate {
public:
    using Clock = VerifierSettings::Clock;

    CommandGate(const support::HostRoot& root, const VerifierSettings& settings);

    Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }
    bool closed() const { return closed_until_ && now() < *closed_until_; }
    // The standard output of `argv`, or why there is none (CannotRun while closed).
    [[nodiscard]] std::expected<std::string, CommandTrouble> run(const std::vector<std::string>& argv);
    // Records the trouble of a command run elsewhere (a time-out closes the gate).
    void note(CommandTrouble trouble);

    const support::HostRoot& root() const { return root_; }
    const support::CommandDeadline& deadline() const { return deadline_; }

private:
    support::HostRoot root_;
    support::CommandDeadline deadline_;
    std::chrono::seconds backoff_;
    VerifierSettings::ClockFn clock_;
    std::optional<Clock::time_point> closed_until_;
};

// What dpkg said about one path.
struct OwnerAnswer {
    enum class Kind : std::uint8_t {
        Owners,       // an owner line named it
        NoOwnerLine,  // dpkg answered, but not about this path
        Unusable,     // the output was not UTF-8
    };
    Kind kind = Kind::NoOwnerLine;
    std::vector<std::string> owners;
};

// The kept md5sums lists, least recently used dropped first past the bound.
class Md5sumsCache {
public:
    explicit Md5sumsCache(std::uint64_t bound_bytes) : bound_(bound_bytes) {}
    // The list in `file` (a host path under the root); a kept one while the
    // file's device, inode, size and modification time stay the same.
    [[nodiscard]] std::expected<std::shared_ptr<const Md5sumsList>, support::IoError> get(
        const std::filesystem::path& file);
    std::uint64_t held_bytes() const { return held_; }
    std::size_t size() const { return by_file_.size(); }

private:
    // Device, inode, size and modification time (seconds, nanoseconds).
    using Identity = std::array<std::int64_t, 5>;
    struct Kept {
        std::string file;
        Identity identity;
        std::shared_ptr<const Md5sumsList> list;
    };
    static Identity identity_of(const struct stat& st);
    void forget(std::list<Kept>::iterator it);

    std::uint64_t bound_;
    std::uint64_t held_ = 0;
    std::list<Kept> lru_;  // most recently used first
    std::unordered_map<std::string, std::list<Kept>::iterator> by_file_;
};

class DebLookup {
public:
    DebLookup(CommandGate& gate, const VerifierSettings& settings);

    CheckOutcome check(const std::string& path, std::span<const std::string> hashes);
    void prefetch(std::span<const std::string> paths);

    std::size_t owner_answers() const { return owners_.size(); }

private:
    // A fresh owner answer for `path`, asking dpkg for it alone when none is kept.
    [[nodiscard]] std::expected<OwnerAnswer, CommandTrouble> owners_of(const std::string& path);
    const OwnerAnswer* fresh_owner(const std::string& path) const;
    // `dpkg -S` for many paths, in calls of bounded size; false on trouble.
    bool ask_in_batches(const std::vector<std::string>& paths);
    // The other spelling of `path` on a merged-/usr host, when both name one file.
    std::optional<std::string> other_spelling(const std::string& path) const;
    std::optional<PackageMatch> search_lists(const std::vector<std::string>& owners, const std::string& path,
                                             std::span<const std::string> hashes);

    CommandGate& gate_;
    std::chrono::seconds owner_max_age_;
    AgedCache<OwnerAnswer> owners_;
    Md5sumsCache lists_;
};

}  // namespace linux_survey::package_manager::detail
