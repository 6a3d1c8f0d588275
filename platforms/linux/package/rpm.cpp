/*
 * Matches a file against the rpm database with two commands: check_rpm first asks which package
 * owns the path, then dumps that package's file list and looks for the path with one of the
 * digests. rpm_package_name guards the step between them, since the first command's output becomes
 * an argument of the second.
 */
#include <algorithm>
#include <vector>

#include "platforms/linux/package/checks.hpp"
#include "platforms/linux/package/rpm_pacman.hpp"
#include "support/text.hpp"

namespace linux_survey::package_manager::detail {

std::optional<std::string> rpm_package_name(std::string_view output) {
    if (!support::is_valid_utf8(output)) return std::nullopt;
    const std::string_view name = support::trim(output);
    if (!is_safe_file_name_part(name) || name.front() == '-') return std::nullopt;
    return std::string(name);
}

bool rpm_dump_digest_matches(std::string_view dump, std::string_view path, std::span<const std::string> hashes) {
    // A path that is not UTF-8 never starts a line of UTF-8 text; checking it
    // also keeps the code point after it on a character boundary.
    if (!support::is_valid_utf8(dump) || !support::is_valid_utf8(path)) return false;
    while (!dump.empty()) {
        const std::size_t eol = dump.find('\n');
        const std::string_view line = dump.substr(0, eol);
        dump = eol == std::string_view::npos ? std::string_view{} : dump.substr(eol + 1);
        // The length test guarantees at least one byte after the path, which the next step reads.
        if (line.size() <= path.size() || !line.starts_with(path)) continue;
        std::size_t after = path.size();
        // Keeps "/usr/bin/ls" from taking the line of "/usr/bin/lsblk".
        if (!support::is_unicode_whitespace(support::next_code_point(line, after))) continue;
        const std::vector<std::string_view> tokens = support::split_whitespace(line);
        if (tokens.size() < 9) continue;
        // A plain line has 11 tokens, so the digest is at index 3; a path with one blank makes 12,
        // and it is at index 4.
        const std::string_view digest = tokens[tokens.size() - 8];
        if (std::ranges::find(hashes, digest) != hashes.end()) return true;
    }
    return false;
}

// Each command gets the whole deadline, so one check may take up to twice that. Trouble in either
// ends the check without a match.
CheckOutcome check_rpm(const std::string& path, std::span<const std::string> hashes, const CheckContext& context) {
    if (!is_lookup_path(path)) return {};
    auto owner = package_tool_output({"rpm", "-qf", path}, context);
    if (!owner) return {std::nullopt, owner.error()};
    const std::optional<std::string> name = rpm_package_name(*owner);
    if (!name) return {};
    auto dump = package_tool_output({"rpm", "-q", "--dump", *name}, context);
    if (!dump) return {std::nullopt, dump.error()};
    if (!rpm_dump_digest_matches(*dump, path, hashes)) return {};
    return {PackageMatch{{*name, agent_types::survey::PackageManager::Rpm}, true}, CommandTrouble::None};
}

}  // namespace linux_survey::package_manager::detail
