/*
 * Turns crontab entries into autostart records by splitting each command into a first word and a
 * rest, then resolving that word to a program path. collect_autostart_entries drains the user and
 * system crontab sources, joins them and feeds the result to a CrontabAutostarts, whose next()
 * does the split and the lookup for one entry at a time. Splitting works on code points but copies
 * the original bytes, so text is not re-encoded on the way. The host root and the working
 * directory are passed down to the lookup, so the same inputs can be resolved against another
 * root.
 */
#include "platforms/linux/autostarts.hpp"

#include <system_error>

#include "support/command.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace linux_survey::autostarts {

namespace {

constexpr std::string_view TARGET = "linux_survey::autostarts";

// Appends the code point at `pos` (its bytes as they are) and advances.
void take_code_point(std::string_view text, std::size_t& pos, std::string& out) {
    // next_code_point moves `pos`, so the start is kept to copy the bytes it passed over; an
    // escaped multi-byte character stays whole.
    const std::size_t from = pos;
    (void)support::next_code_point(text, pos);
    out.append(text.substr(from, pos - from));
}

std::string rest_after(std::string_view command, std::size_t pos) {
    return std::string(support::trim_start(command.substr(pos)));
}

}  // namespace

// For `a"b c" d`, `a` is collected first, then the quoted part replaces it: the result is `b c`
// with the rest `d`. An empty command gives two empty strings, not nothing, and a command that
// starts with white space gives an empty word.
std::optional<std::pair<std::string, std::string>> split_first_word(std::string_view command) {
    std::string word;
    std::size_t pos = 0;
    while (pos < command.size()) {
        const std::size_t here = pos;
        const char32_t c = support::next_code_point(command, pos);
        if (c == U'\\') {
            if (pos >= command.size()) return std::nullopt;
            take_code_point(command, pos, word);
        } else if (c == U'"' || c == U'\'') {
            std::string quoted;
            while (true) {
                if (pos >= command.size()) return std::nullopt;
                const std::size_t at = pos;
                const char32_t q = support::next_code_point(command, pos);
                // Only the quote that opened the part closes it, so `"it's"` yields `it's`.
                if (q == c) break;
                if (q == U'\\') {
                    if (pos >= command.size()) return std::nullopt;
                    take_code_point(command, pos, quoted);
                } else {
                    quoted.append(command.substr(at, pos - at));
                }
            }
            // `pos` is already past the closing quote, so text glued to it goes to the rest:
            // `"a"b` gives `a` and `b`.
            return std::pair{std::move(quoted), rest_after(command, pos)};
        } else if (support::is_unicode_whitespace(c)) {
            return std::pair{std::move(word), rest_after(command, pos)};
        } else {
            word.append(command.substr(here, pos - here));
        }
    }
    return std::pair{std::move(word), std::string()};
}

std::optional<std::filesystem::path> process_working_directory() {
    // The error_code overload reports a failure, such as a deleted directory, through `ec` instead
    // of throwing.
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return std::nullopt;
    return cwd;
}

std::filesystem::path resolve_program(const std::string& word,
                                      const std::optional<std::filesystem::path>& working_directory,
                                      const support::HostRoot& root) {
    // A word holding a NUL is never acceptable (the search and the
    // acceptability test refuse it), so it stays as written.
    if (word.find('/') != std::string::npos) {
        // An absolute word is the answer whether or not it is acceptable.
        if (word.front() == '/' || !working_directory) return word;
        // The word is known to be relative here, which matters because joining an absolute path
        // would replace the directory. With /srv, `bin/job` becomes /srv/bin/job.
        std::filesystem::path candidate = *working_directory / word;
        return support::is_acceptable_program(candidate.native()) ? candidate : std::filesystem::path(word);
    }
    if (auto found = support::find_program(word, root.effective_search_path())) return *found;
    return word;
}

CrontabAutostarts::CrontabAutostarts(std::vector<crontab_parser::CrontabEntry> entries,
                                     std::optional<std::filesystem::path> working_directory,
                                     const support::HostRoot& root)
    : entries_(std::move(entries)), working_directory_(std::move(working_directory)), root_(&root) {}

std::optional<AutostartEntry> CrontabAutostarts::next() {
    while (index_ < entries_.size()) {
        // The index moves on before the split, so an entry that is skipped is not tried again, and
        // calls after the last entry keep returning nothing.
        const crontab_parser::CrontabEntry& crontab = entries_[index_++];
        auto split = split_first_word(crontab.command);
        if (!split) continue;
        AutostartEntry entry = agent_types::survey::autostart::new_autostart_record();
        // A path that is not valid UTF-8 leaves `place` as new_autostart_record set it; the entry
        // itself is still reported.
        if (support::is_valid_utf8(crontab.path.native())) entry.place = crontab.path.native();
        entry.path = resolve_program(split->first, working_directory_, *root_);
        entry.params = std::move(split->second);
        entry.kind = "Crontab";
        return entry;
    }
    return std::nullopt;
}

CrontabAutostarts crontab_autostarts(std::vector<crontab_parser::CrontabEntry> entries,
                                     std::optional<std::filesystem::path> working_directory,
                                     const support::HostRoot& root) {
    return CrontabAutostarts(std::move(entries), std::move(working_directory), root);
}

std::vector<AutostartEntry> collect_autostart_entries(std::optional<std::filesystem::path> working_directory,
                                                      const support::HostRoot& root) {
    support::log::info(TARGET, "Enumerating autostarts...");
    std::vector<crontab_parser::CrontabEntry> user;
    auto users = crontab_parser::user_entries_next(root);
    while (auto e = users.next()) user.push_back(std::move(*e));
    std::vector<crontab_parser::CrontabEntry> system;
    auto systems = crontab_parser::system_entries_next(root);
    while (auto e = systems.next()) system.push_back(std::move(*e));

    std::vector<crontab_parser::CrontabEntry> joined;
    auto all = crontab_parser::all_entries_next({std::move(user), std::move(system)});
    while (auto e = all.next()) joined.push_back(std::move(*e));

    std::vector<AutostartEntry> out;
    // This object keeps a pointer to `root`, which is fine here because it is drained before the
    // function returns.
    auto autostarts = crontab_autostarts(std::move(joined), std::move(working_directory), root);
    while (auto entry = autostarts.next()) out.push_back(std::move(*entry));
    return out;
}

}  // namespace linux_survey::autostarts
