/*
 * Turns passwd lines into survey items with a privilege level, as a pull pipeline: UserItems asks
 * PasswdEntries, which asks FileLines, for one line at a time. Sudoers, groups and shells are
 * loaded whole beforehand, because an account is checked against them as it passes. The line
 * readers decide which fields must be valid UTF-8 and report bad lines through count_invalid();
 * FileLines logs the sum when its lines run out. A caller that stops before next() gives nullopt
 * therefore gets no such warning. A file that cannot be read leaves its list empty, and the run
 * goes on.
 */
#include "platforms/linux/users.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "support/log.hpp"
#include "support/text.hpp"

namespace linux_survey::users {

namespace {

constexpr std::string_view TARGET = "linux_survey::users";

// The fields of `line` split at `sep` when there are exactly N of them.
template <std::size_t N>
std::optional<std::array<std::string_view, N>> exact_fields(std::string_view line, char sep) {
    // The fields are views into `line` and live no longer than its bytes. The loop needs N - 1
    // separators: "short:x:28" asked for 4 fields finds two colons and gives nothing at i = 2.
    std::array<std::string_view, N> fields;
    std::size_t start = 0;
    for (std::size_t i = 0; i + 1 < N; ++i) {
        const std::size_t end = line.find(sep, start);
        if (end == std::string_view::npos) return std::nullopt;
        fields[i] = line.substr(start, end - start);
        start = end + 1;
    }
    fields[N - 1] = line.substr(start);
    // The last field takes the whole rest, so a separator left in it means too many fields:
    // "long:x:29:carol:extra" ends in "carol:extra" and is refused.
    if (fields[N - 1].find(sep) != std::string_view::npos) return std::nullopt;
    return fields;
}

// The file's bytes, or nothing after WARN "<what>: <error>".
std::optional<std::string> read_or_warn(const support::HostRoot& root, const char* file, std::string_view what) {
    auto bytes = support::read_host_file(root.path(file));
    if (!bytes) {
        support::log::warn(TARGET, "{}: {}", what, bytes.error().display());
        return std::nullopt;
    }
    return std::move(*bytes);
}

bool is_sudoer(const std::string& name, const SudoerList& sudoers, const GroupMembership& groups) {
    // A rule for the name itself settles it without a look at the groups. This also serves users
    // who are in no member list and so have no entry in `groups`.
    if (std::find(sudoers.begin(), sudoers.end(), name) != sudoers.end()) return true;
    const auto member_of = groups.find(name);
    if (member_of == groups.end()) return false;
    return std::any_of(sudoers.begin(), sudoers.end(), [&](const std::string& entry) {
        // "%sudo" is looked up as "sudo", by exact and case-sensitive comparison.
        return entry.starts_with('%') && member_of->second.contains(entry.substr(1));
    });
}

}  // namespace

// bytes_ must be filled before lines_, which holds views into it. The order of declaration in the
// class ensures this, so the two members must not be swapped.
FileLines::FileLines(std::string bytes, std::string_view file)
    : bytes_(std::make_unique<const std::string>(std::move(bytes))), lines_(support::split_lines(*bytes_)), file_(file) {}

std::optional<std::string_view> FileLines::next() {
    if (line_ < lines_.size()) return lines_[line_++];
    // The count is set back to 0 as it is read, so a further next() after the end does not log the
    // warning again.
    if (const std::size_t skipped = std::exchange(invalid_, 0); skipped > 0) {
        support::log::warn(TARGET, "Skipped {} lines of {} that are not valid UTF-8", skipped, file_);
    }
    return std::nullopt;
}

PasswdEntries::PasswdEntries(std::string bytes) : lines_(std::move(bytes), "/etc/passwd") {}

std::optional<PasswdEntry> PasswdEntries::next() {
    while (auto line = lines_.next()) {
        const auto fields = exact_fields<7>(*line, ':');
        // A line without a name names no account.
        if (!fields || (*fields)[0].empty()) continue;
        // password, gid and home are named here but neither checked nor used, so a stray byte in
        // one of them does not cost the account.
        const auto& [name, password, uid, gid, comment, home, shell] = *fields;
        if (!support::is_valid_utf8(name) || !support::is_valid_utf8(uid) || !support::is_valid_utf8(shell)) {
            lines_.count_invalid();
            continue;
        }
        // The fields are copied into strings because the views end with the reader's buffer, while
        // an entry may outlive it.
        return PasswdEntry{std::string(name), std::string(uid), support::utf8_lossy(comment), std::string(shell)};
    }
    return std::nullopt;
}

PasswdEntries passwd_entries_next(std::string passwd_bytes) { return PasswdEntries(std::move(passwd_bytes)); }

ShellLines::ShellLines(std::string bytes) : lines_(std::move(bytes), "/etc/shells") {}

std::optional<std::string> ShellLines::next() {
    while (auto line = lines_.next()) {
        // Tested before the encoding, so a comment line with stray bytes is passed over without
        // being counted.
        if (!line->starts_with('/')) continue;
        if (!support::is_valid_utf8(*line)) {
            lines_.count_invalid();
            continue;
        }
        return std::string(*line);
    }
    return std::nullopt;
}

ShellLines shell_lines_next(std::string shells_bytes) { return ShellLines(std::move(shells_bytes)); }

UserItems::UserItems(PasswdEntries entries, ShellList shells, SudoerList sudoers, GroupMembership groups)
    : entries_(std::move(entries)), shells_(std::move(shells)), sudoers_(std::move(sudoers)), groups_(std::move(groups)) {}

std::optional<UserItem> UserItems::next() {
    while (auto entry = entries_.next()) {
        if (std::find(shells_.begin(), shells_.end(), entry->shell) == shells_.end()) continue;
        UserItem item = UserItem::create();
        // Must come before the next line, which moves the name out of the entry.
        item.priv = is_sudoer(entry->name, sudoers_, groups_) ? 2 : 1;
        item.name = std::move(entry->name);
        item.comment = std::move(entry->comment);
        item.uid = std::move(entry->uid);
        return item;
    }
    return std::nullopt;
}

UserItems user_items_next(PasswdEntries entries, ShellList shells, SudoerList sudoers, GroupMembership groups) {
    return UserItems(std::move(entries), std::move(shells), std::move(sudoers), std::move(groups));
}

SudoerList load_sudoer_list(const support::HostRoot& root) {
    auto bytes = read_or_warn(root, "/etc/sudoers", "Unable to load sudoers file");
    if (!bytes) return {};
    SudoerList sudoers;
    FileLines lines(std::move(*bytes), "/etc/sudoers");
    while (auto line = lines.next()) {
        // The empty test has to come first, since front() on an empty view is undefined.
        if (line->empty() || line->front() == '#') continue;
        const auto words = support::split_whitespace(*line);
        // Also guarantees that words[0] exists, as a line of blanks has no words.
        if (words.size() < 3) continue;
        const std::string_view first = words[0];
        if (!support::is_valid_utf8(first)) {
            lines.count_invalid();
            continue;
        }
        // The lower-case test applies to users, not groups: "%Admins" is kept, "Carol" is not.
        if (first.front() == '%' || support::to_lower(first) == first) sudoers.emplace_back(first);
    }
    return sudoers;
}

GroupMembership load_group_membership(const support::HostRoot& root) {
    auto bytes = read_or_warn(root, "/etc/group", "Unable to open group file");
    if (!bytes) return {};
    GroupMembership groups;
    FileLines lines(std::move(*bytes), "/etc/group");
    while (auto line = lines.next()) {
        const auto fields = exact_fields<4>(*line, ':');
        // A group without a name is no group: a bare "%" in sudoers must not match it.
        if (!fields || (*fields)[0].empty()) continue;
        const std::string_view name = (*fields)[0];
        const std::string_view members = (*fields)[3];
        if (!support::is_valid_utf8(name) || !support::is_valid_utf8(members)) {
            lines.count_invalid();
            continue;
        }
        // Walks the list comma by comma. "alice,,bob," gives "alice" from 0, "" from 6, "bob" from
        // 7 and "" from 11, where start equals the length; substr() still allows that, and the
        // missing comma ends the loop.
        for (std::size_t start = 0;;) {
            const std::size_t comma = members.find(',', start);
            const std::string_view member =
                members.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
            // An empty list, "a,,b" or a trailing comma holds no member "".
            if (!member.empty()) groups[std::string(member)].emplace(name);
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
    }
    return groups;
}

ShellList load_shell_list(const support::HostRoot& root) {
    auto bytes = read_or_warn(root, "/etc/shells", "Unable to open shells file");
    if (!bytes) return {};
    ShellList shells;
    auto lines = shell_lines_next(std::move(*bytes));
    while (auto shell = lines.next()) shells.push_back(std::move(*shell));
    return shells;
}

PasswdEntries load_passwd_entries(const support::HostRoot& root) {
    auto bytes = support::read_host_file(root.path("/etc/passwd"));
    return passwd_entries_next(bytes ? std::move(*bytes) : std::string());
}

std::vector<UserItem> collect_user_items(const support::HostRoot& root) {
    support::log::info(TARGET, "Enumerating users accounts...");
    SudoerList sudoers = load_sudoer_list(root);
    GroupMembership groups = load_group_membership(root);
    ShellList shells = load_shell_list(root);
    std::vector<UserItem> items;
    // The passwd warning is logged while this sequence is drained, so it follows those of the
    // three other files.
    auto sequence = user_items_next(load_passwd_entries(root), std::move(shells), std::move(sudoers), std::move(groups));
    while (auto item = sequence.next()) items.push_back(std::move(*item));
    return items;
}

}  // namespace linux_survey::users
