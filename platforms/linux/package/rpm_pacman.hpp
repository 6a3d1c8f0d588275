#pragma once
// What the rpm and pacman checks share: one tool run under the check's
// deadline, and the readers of what the tools print and what pacman keeps,
// pure functions so tests and fuzzing reach them without a host. Each reader
// takes raw bytes; input that is not UTF-8 gives nothing.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platforms/linux/package/checks.hpp"

namespace linux_survey::package_manager::detail {

// The standard output of one package-tool run under the check's deadline, or
// why the check cannot trust its absence.
[[nodiscard]] inline std::expected<std::string, CommandTrouble> package_tool_output(
    const std::vector<std::string>& argv, const CheckContext& context) {
    auto run = support::run_command(argv, *context.root, support::DEFAULT_OUTPUT_LIMIT, context.deadline);
    if (!run) return std::unexpected(trouble_of(run.error()));
    return std::move(run->out);
}

// The package `rpm -qf <path>` named: its output trimmed of white space. It
// must be safe as part of a file name (so "file /x is not owned by any
// package", or two owners on two lines, give nothing) and must not start with
// '-', since it becomes an argument of `rpm -q --dump`.
[[nodiscard]] std::optional<std::string> rpm_package_name(std::string_view output);

// Whether the `rpm -q --dump` listing holds a line for `path` whose digest is
// one of `hashes`. A line is "path size mtime digest mode owner group isconfig
// isdoc rdev symlink"; it is the path's when it starts with the path followed
// by white space. Since a path may hold blanks, the digest is the eighth token
// from the end; lines of fewer than 9 tokens are passed over.
[[nodiscard]] bool rpm_dump_digest_matches(std::string_view dump, std::string_view path,
                                           std::span<const std::string> hashes);

// The owner `pacman -Qo <path>` named ("<path> is owned by <name> <version>"):
// the last two white-space separated words, each safe as part of a file name.
struct PacmanOwner {
    std::string name;
    std::string version;

    friend bool operator==(const PacmanOwner&, const PacmanOwner&) = default;
};
[[nodiscard]] std::optional<PacmanOwner> pacman_owner(std::string_view output);

// An mtree path word with its escapes decoded: a backslash and three octal
// digits (at most \377) is that byte, "\\" one backslash; any other backslash
// stays as written.
[[nodiscard]] std::string decode_mtree_word(std::string_view word);

// Whether the package's mtree (decompressed) vouches for `path` with one of
// `hashes`. The entry is the first line whose first word, decoded, is "."
// followed by the path; later lines are never read. Its "md5digest=",
// "sha1digest=" and "sha256digest=" values fill, lower-cased, the slot of
// their length (32, 40 or 64 characters, whatever the key), and each hash is
// compared with the slot of its own length.
[[nodiscard]] bool mtree_entry_matches(std::string_view mtree, std::string_view path,
                                       std::span<const std::string> hashes);

}  // namespace linux_survey::package_manager::detail
