#pragma once
// The package checks of each package-manager kind, shared by the verifier
// (which caches their answers) and its tests. A check never logs and never
// reads an exit status.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent_types/survey/package_lookup.hpp"
#include "compressor/compressor.hpp"
#include "support/command.hpp"
#include "support/host.hpp"

namespace linux_survey::package_manager::detail {

using agent_types::survey::PackageMatch;

// What a check may use: the host, the time limit of each command it runs and
// the bound on a decompressed package list.
struct CheckContext {
    const support::HostRoot* root = &support::HostRoot::real();
    std::optional<support::CommandDeadline> deadline = support::CommandDeadline{};
    std::uint64_t decompress_limit = compressor::DEFAULT_DECOMPRESS_LIMIT;
};

// Why a check has no trustworthy "no" to give: a command it needed could not
// be started, or ran past its deadline. Such outcomes are not cached.
enum class CommandTrouble : std::uint8_t { None, CannotRun, TimedOut };

struct CheckOutcome {
    std::optional<PackageMatch> match;
    CommandTrouble trouble = CommandTrouble::None;
};

// Only an absolute path without NUL or line feed is ever looked up: a word
// such as "-x" or "--admindir=..." would become an option of the package
// tool, and a relative one makes dpkg search by substring.
inline bool is_lookup_path(std::string_view path) {
    return !path.empty() && path.front() == '/' && path.find('\0') == std::string_view::npos &&
           path.find('\n') == std::string_view::npos;
}

// A package name or version that becomes part of a file name: non-empty, no
// white space (ASCII or otherwise), '/' or NUL, and not "." or "..".
bool is_safe_file_name_part(std::string_view part);

// The troubles of one command run: TimedOut for the runner's TimedOut error,
// CannotRun for any other failure.
inline CommandTrouble trouble_of(const support::IoError& error) {
    return error.kind() == support::IoErrorKind::TimedOut ? CommandTrouble::TimedOut : CommandTrouble::CannotRun;
}

// `rpm -qf <path>`, then `rpm -q --dump <name>`.
CheckOutcome check_rpm(const std::string& path, std::span<const std::string> hashes, const CheckContext& context);
// `pacman -Qo <path>`, then the package's gzip'd mtree.
CheckOutcome check_pacman(const std::string& path, std::span<const std::string> hashes, const CheckContext& context);

}  // namespace linux_survey::package_manager::detail
