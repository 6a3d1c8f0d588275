/*
 * Matches a file against pacman's local package database. check_pacman asks pacman for the owner,
 * pacman_owner takes the name and version from the reply, and the two together locate the
 * package's compressed mtree, which mtree_entry_matches then searches for the path and its
 * digests. Nothing is kept between calls. A failed command is passed up as trouble, while a list
 * that cannot be opened or decompressed just gives no match.
 */
#include <array>
#include <vector>

#include "platforms/linux/package/checks.hpp"
#include "platforms/linux/package/rpm_pacman.hpp"
#include "support/text.hpp"

namespace linux_survey::package_manager::detail {

namespace {

bool is_mtree_octal_digit(char c) { return c >= '0' && c <= '7'; }

char mtree_hex_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The digests an mtree entry carries, by length: MD5, SHA-1, SHA-256.
struct MtreeDigests {
    // Runs parallel to `slots`: a value of kLengths[i] characters belongs in slots[i], so both
    // arrays must keep the same order and size.
    static constexpr std::array<std::size_t, 3> kLengths{32, 40, 64};
    std::array<std::string, 3> slots;

    // A value of any other length is dropped. A second value of the same length replaces the
    // first, since the slot is cleared before it is filled.
    void fill(std::string_view value) {
        for (std::size_t i = 0; i < kLengths.size(); ++i) {
            if (value.size() != kLengths[i]) continue;
            slots[i].clear();
            for (char c : value) slots[i] += mtree_hex_lower(c);
        }
    }
    // Slots are lower-cased but `hash` is compared as given, so it must already be lower case. An
    // empty slot cannot match, because the length test lets through only hashes of 32, 40 or 64
    // characters.
    bool vouches_for(const std::string& hash) const {
        for (std::size_t i = 0; i < kLengths.size(); ++i)
            if (hash.size() == kLengths[i] && slots[i] == hash) return true;
        return false;
    }
};

}  // namespace

std::optional<PacmanOwner> pacman_owner(std::string_view output) {
    if (!support::is_valid_utf8(output)) return std::nullopt;
    const std::vector<std::string_view> tokens = support::split_whitespace(output);
    if (tokens.size() < 2) return std::nullopt;
    PacmanOwner owner{std::string(tokens[tokens.size() - 2]), std::string(tokens.back())};
    // Both parts go into a path under the pacman database, so neither is used until it passes as
    // part of a file name.
    if (!is_safe_file_name_part(owner.name) || !is_safe_file_name_part(owner.version)) return std::nullopt;
    return owner;
}

std::string decode_mtree_word(std::string_view word) {
    std::string out;
    out.reserve(word.size());
    for (std::size_t i = 0; i < word.size(); ++i) {
        const char c = word[i];
        // The first digit stops at 3 so that the value fits one byte: \377 is 192 + 56 + 7 = 255,
        // and \040 is 4 << 3 = 32, a blank. The skip of 3 plus the loop's own step passes all four
        // characters.
        if (c == '\\' && i + 3 < word.size() && word[i + 1] >= '0' && word[i + 1] <= '3' &&
            is_mtree_octal_digit(word[i + 2]) && is_mtree_octal_digit(word[i + 3])) {
            out += static_cast<char>(((word[i + 1] - '0') << 6) | ((word[i + 2] - '0') << 3) | (word[i + 3] - '0'));
            i += 3;
        } else if (c == '\\' && i + 1 < word.size() && word[i + 1] == '\\') {
            out += '\\';
            ++i;
        } else {
            out += c;
        }
    }
    return out;
}

bool mtree_entry_matches(std::string_view mtree, std::string_view path, std::span<const std::string> hashes) {
    if (!support::is_valid_utf8(mtree)) return false;
    std::string entry_name(1, '.');
    entry_name.append(path);
    while (!mtree.empty()) {
        const std::size_t eol = mtree.find('\n');
        const std::string_view line = mtree.substr(0, eol);
        // Without a line feed the rest must be emptied by hand: npos + 1 wraps to 0, and the same
        // text would be read again forever.
        mtree = eol == std::string_view::npos ? std::string_view{} : mtree.substr(eol + 1);
        const std::vector<std::string_view> words = support::split_whitespace(line);
        // Words are split before they are decoded, so a blank written as \040 stays inside the
        // path word.
        if (words.empty() || decode_mtree_word(words.front()) != entry_name) continue;
        MtreeDigests digests;
        for (std::string_view word : words) {
            for (std::string_view key : {"md5digest=", "sha1digest=", "sha256digest="}) {
                if (word.starts_with(key)) digests.fill(word.substr(key.size()));
            }
        }
        for (const std::string& hash : hashes)
            if (digests.vouches_for(hash)) return true;
        return false;
    }
    return false;
}

CheckOutcome check_pacman(const std::string& path, std::span<const std::string> hashes, const CheckContext& context) {
    if (!is_lookup_path(path)) return {};
    auto output = package_tool_output({"pacman", "-Qo", path}, context);
    if (!output) return {std::nullopt, output.error()};
    const std::optional<PacmanOwner> owner = pacman_owner(*output);
    if (!owner) return {};
    // Owner "foo" with version "1.2-3" gives /var/lib/pacman/local/foo-1.2-3/mtree.
    auto file = support::open_host_file(
        context.root->path("/var/lib/pacman/local/" + owner->name + "-" + owner->version + "/mtree"));
    if (!file) return {};
    auto mtree = compressor::decompress(*file, context.decompress_limit);
    if (!mtree || !mtree_entry_matches(*mtree, path, hashes)) return {};
    return {PackageMatch{{owner->name, agent_types::survey::PackageManager::Pacman}, true}, CommandTrouble::None};
}

}  // namespace linux_survey::package_manager::detail
