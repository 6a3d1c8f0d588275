/*
 * Parses the host's account files into the maps of a shared state and answers from them which uid,
 * name, groups and sudo rights belong together. A refresh takes the files in turn, compares each
 * one's time on disk with the stored time and runs its loader only when needed. A loader builds
 * its result aside and swaps it in at the end, so a failed read leaves the earlier content in
 * place. The administrator check refreshes first; the other lookups answer from what was last
 * loaded, so a caller who needs current data has to refresh before them.
 */
#include "user_resolver/user_resolver.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "support/text.hpp"

namespace user_resolver {

namespace {

// Keeps empty pieces, so n separators give n + 1 parts: "a,,b" gives "a", "" and "b", and an empty
// text gives one empty part. The loaders count fields by this and skip empty members themselves.
// The parts are views into `text` and must not outlive it.
std::vector<std::string_view> split_char(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t pos = text.find(sep, start);
        if (pos == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

// Length of the valid UTF-8 sequence at `pos` and its code point, or 0.
std::size_t valid_sequence(std::string_view s, std::size_t pos, char32_t& cp) {
    // Plain char may be signed, and bytes from 0x80 up would then compare as negative numbers.
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(pos);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    std::size_t len;
    char32_t min;
    // The lead byte gives the length and the top bits of the code point. C0 and C1 could only
    // start overlong forms and F5 upwards would pass U+10FFFF, so they are refused here, as are
    // stray continuation bytes.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2, min = 0x80, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3, min = 0x800, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4, min = 0x10000, cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid; without this check the loop would read
    // past it.
    if (pos + len > s.size()) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        if ((b(pos + i) & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: C3 A9 starts with 3 and becomes (3 << 6) | 0x29 =
        // 0xE9, which is é.
        cp = (cp << 6) | (b(pos + i) & 0x3F);
    }
    // Refuses values that a shorter sequence could hold, such as E0 80 80 with its value 0 below
    // 0x800, as well as surrogates and values beyond the Unicode range.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// Splits at runs of Unicode White_Space; bytes that are not valid UTF-8 count
// as word characters, so a line need not be valid as a whole.
std::vector<std::string_view> split_whitespace_bytes(std::string_view s) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    // npos means that no word is open, which lets a run of spaces end a word once and add no empty
    // ones.
    std::size_t word_start = std::string_view::npos;
    while (pos < s.size()) {
        char32_t cp = 0;
        std::size_t len = valid_sequence(s, pos, cp);
        bool space = len != 0 && support::is_unicode_whitespace(cp);
        // An invalid byte is stepped over singly and stays in the word, so the loop always moves
        // on.
        if (len == 0) len = 1;
        if (space) {
            if (word_start != std::string_view::npos) words.push_back(s.substr(word_start, pos - word_start));
            word_start = std::string_view::npos;
        } else if (word_start == std::string_view::npos) {
            word_start = pos;
        }
        pos += len;
    }
    if (word_start != std::string_view::npos) words.push_back(s.substr(word_start));
    return words;
}

FileTime mtime_of(const struct stat& st) {
    return FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

using Loader = std::expected<void, support::IoError> (*)(const UserResolverState&);

// One file of a refresh. `on_missing`, when given, handles a file that does
// not exist (under the stored-time lock) instead of failing.
[[nodiscard]] std::expected<void, support::BoxedError> refresh_one(const UserResolverState& state, const char* file,
                                                     const SharedCell<std::optional<FileTime>>& stored,
                                                     Loader loader, void (*on_missing)(const UserResolverState&)) {
    // The time is taken before the file is read. If the file changes in between, the stored time
    // is the earlier one and the next refresh loads it again.
    auto st = support::stat_path(state.host_root.path(file));
    if (!st) {
        if (on_missing && st.error().raw_os_error() == ENOENT) {
            std::lock_guard lock(stored.mutex());
            // Without a stored time the file is loaded when it comes back, even if it is then
            // older than before.
            stored.value_unlocked().reset();
            on_missing(state);
            return {};
        }
        return std::unexpected(support::BoxedError(st.error()));
    }
    const FileTime now = mtime_of(*st);
    // Held through the load, so of several threads that find the same change one reads the file
    // and the others then see the new time and skip it.
    std::lock_guard lock(stored.mutex());
    auto& time = stored.value_unlocked();
    if (!time || *time < now) {
        // On failure the stored time is left alone, so the next refresh tries again instead of
        // taking the file as loaded.
        if (auto loaded = loader(state); !loaded) return std::unexpected(support::BoxedError(loaded.error()));
        time = now;
    }
    return {};
}

}  // namespace

std::expected<void, support::IoError> load_passwd(const UserResolverState& state) {
    auto bytes = support::read_host_file(state.host_root.path("/etc/passwd"));
    if (!bytes) return std::unexpected(bytes.error());
    load_passwd_bytes(state, *bytes);
    return {};
}

// Holds the time cell while the maps change, in the same lock order as a refresh. It does not
// compare times: the given bytes replace the maps whatever time was stored.
void adopt_passwd(const UserResolverState& state, const struct stat& st, std::string_view bytes) {
    std::lock_guard lock(state.passwd_mtime.mutex());
    load_passwd_bytes(state, bytes);
    state.passwd_mtime.value_unlocked() = mtime_of(st);
}

void load_passwd_bytes(const UserResolverState& state, std::string_view bytes) {
    UidByName by_name;
    NameByUid by_uid;
    for (std::string_view line : support::split_lines(bytes)) {
        auto fields = split_char(line, ':');
        // A line without a name names no account (an empty name must never resolve).
        if (fields.size() < 7 || fields[0].empty()) continue;
        // Field 0 is the name and field 2 the uid. The others are not used and may hold any bytes.
        if (!support::is_valid_utf8(fields[0]) || !support::is_valid_utf8(fields[2])) continue;
        std::string name(fields[0]);
        std::string uid(fields[2]);
        // The last line for a name or uid wins. With "dup" first at uid 10 and then at 11, the
        // name maps to 11 while both uids map to "dup".
        by_name.insert_or_assign(name, uid);
        by_uid.insert_or_assign(std::move(uid), std::move(name));
    }
    state.uid_by_name.replace(std::move(by_name));
    state.name_by_uid.replace(std::move(by_uid));
}

std::expected<void, support::IoError> load_sudoers(const UserResolverState& state) {
    auto bytes = support::read_host_file(state.host_root.path("/etc/sudoers"));
    if (!bytes) return std::unexpected(bytes.error());
    SudoerSet entries;
    for (std::string_view line : support::split_lines(*bytes)) {
        if (line.empty() || line.front() == '#') continue;
        auto words = split_whitespace_bytes(line);
        // A user rule such as "root ALL=(ALL) ALL" has three words or more; this drops short lines
        // such as "Defaults env_reset".
        if (words.size() < 3) continue;
        std::string_view first = words[0];
        if (!support::is_valid_utf8(first)) continue;
        // The lower-case test sorts out keywords such as "Defaults:alice" or "User_Alias"; a user
        // name with capitals is left out as well. Group entries keep their case.
        if (first.front() == '%' || support::to_lower(first) == first) entries.emplace(first);
    }
    state.sudoers.replace(std::move(entries));
    return {};
}

std::expected<void, support::IoError> load_groups(const UserResolverState& state) {
    auto bytes = support::read_host_file(state.host_root.path("/etc/group"));
    if (!bytes) return std::unexpected(bytes.error());
    GroupsByUser groups;
    for (std::string_view line : support::split_lines(*bytes)) {
        auto fields = split_char(line, ':');
        if (fields.size() != 4) continue;
        // A group without a name is no group: a bare "%" in sudoers must not match it.
        if (fields[0].empty()) continue;
        if (!support::is_valid_utf8(fields[0]) || !support::is_valid_utf8(fields[3])) continue;
        // The set absorbs a group that lists a member twice. Entries are made only for real
        // members, so every user in the map has at least one group.
        for (std::string_view member : split_char(fields[3], ',')) {
            // An empty list, "a,,b" or a trailing comma holds no member "".
            if (member.empty()) continue;
            groups[std::string(member)].emplace(fields[0]);
        }
    }
    state.groups_by_user.replace(std::move(groups));
    return {};
}

std::expected<void, support::BoxedError> refresh(const UserResolverState& state) {
    // Hosts without sudo have no /etc/sudoers: nobody is a sudoer there.
    auto no_sudoers = [](const UserResolverState& s) { s.sudoers.replace({}); };
    // The null handler makes a missing passwd or group file an error; only sudoers may be absent.
    // A failure ends the refresh, so the files after it are not looked at.
    if (auto r = refresh_one(state, "/etc/passwd", state.passwd_mtime, &load_passwd, nullptr); !r) return r;
    if (auto r = refresh_one(state, "/etc/sudoers", state.sudoers_mtime, &load_sudoers, no_sudoers); !r) return r;
    return refresh_one(state, "/etc/group", state.group_mtime, &load_groups, nullptr);
}

// The result refers into `groups`, or to one shared empty set, so it is valid only as long as the
// map is and its entry stays.
const GroupSet& groups_of(const GroupsByUser& groups, const std::string& user) {
    static const GroupSet empty;
    auto it = groups.find(user);
    return it == groups.end() ? empty : it->second;
}

std::string_view sudoers_group_name(std::string_view entry) {
    if (entry.empty()) return entry;
    char32_t cp = 0;
    std::size_t len = valid_sequence(entry, 0, cp);
    // An invalid first byte counts as one character, so something is always dropped from an entry
    // that is not empty.
    return entry.substr(len == 0 ? 1 : len);
}

std::expected<bool, support::BoxedError> is_admin(const UserResolverState& state, const std::string& user) {
    if (auto r = refresh(state); !r) return std::unexpected(r.error());
    // No account has an empty name, so it is never an administrator.
    if (user.empty()) return false;
    // The lock stays held because the loop walks the set in place. groups_by_user is locked inside
    // it; code that took the two in the opposite order could deadlock with this.
    std::lock_guard sudoers_lock(state.sudoers.mutex());
    const SudoerSet& sudoers = state.sudoers.value_unlocked();
    if (sudoers.contains(user)) return true;
    for (const std::string& entry : sudoers) {
        if (entry.empty() || entry.front() != '%') continue;
        std::string group(sudoers_group_name(entry));
        // A bare "%" names no group and must not match anything.
        if (group.empty()) continue;
        // For "%wheel" this asks whether wheel is among the groups that list the user. The primary
        // group number in passwd is not considered.
        bool member = state.groups_by_user.with([&](const GroupsByUser& groups) {
            return groups.contains(user) && groups_of(groups, user).contains(group);
        });
        if (member) return true;
    }
    return false;
}

std::optional<std::string> uid_of_name(const UserResolverState& state, const std::string& name) {
    // The return type is spelled out because the two returns differ in type and could not be
    // deduced.
    return state.uid_by_name.with([&](const UidByName& map) -> std::optional<std::string> {
        auto it = map.find(name);
        if (it == map.end()) return std::nullopt;
        return it->second;
    });
}

// Uids are compared as the text found in the file, not as numbers, so "07" does not find "7".
std::optional<std::string> name_of_uid(const UserResolverState& state, const std::string& uid) {
    return state.name_by_uid.with([&](const NameByUid& map) -> std::optional<std::string> {
        auto it = map.find(uid);
        if (it == map.end()) return std::nullopt;
        return it->second;
    });
}

}  // namespace user_resolver
