#pragma once
// Crontab files: which commands cron starts. User crontabs (five schedule
// fields, then the command) and the system crontab (five fields, a user,
// then the command). Logs under the target "crontab_parser".
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/host.hpp"

namespace crontab_parser {

// One command of a crontab: the host's path of the file (never the root
// prefix) and the command text.
struct CrontabEntry {
    std::filesystem::path path;
    std::string command;

    friend bool operator==(const CrontabEntry&, const CrontabEntry&) = default;
};

// The files of the user crontabs ("/var/spool/cron/crontabs", then
// "/var/spool/cron": their entries that are files, links followed, in
// directory order), listed anew on each call.
std::vector<std::filesystem::path> USER_CRONTABS(const support::HostRoot& root = support::HostRoot::real());
// "/etc/crontab".
const std::vector<std::filesystem::path>& SYSTEM_CRONTABS();

// The entries of one file, in line order; failures give none (logged).
std::vector<CrontabEntry> parse_crontab_file(const std::filesystem::path& path, bool system,
                                             const support::HostRoot& root = support::HostRoot::real());

// The entries of one file's text, one line at a time. Borrows the text.
class CrontabLines {
public:
    CrontabLines(std::string_view text, std::filesystem::path path, bool system);
    std::optional<CrontabEntry> next();

private:
    std::string_view text_;
    std::size_t pos_ = 0;
    bool done_ = false;
    std::filesystem::path path_;
    bool system_;
};
inline CrontabLines next_crontab_entry(std::string_view text, std::filesystem::path path, bool system) {
    return CrontabLines(text, std::move(path), system);
}

// The entries of a list of files, file after file (parsed as each is reached).
class CrontabFiles {
public:
    CrontabFiles(std::vector<std::filesystem::path> files, bool system, const support::HostRoot& root);
    std::optional<CrontabEntry> next();

private:
    std::vector<std::filesystem::path> files_;
    std::size_t file_ = 0;
    std::vector<CrontabEntry> current_;
    std::size_t entry_ = 0;
    bool system_;
    const support::HostRoot* root_;
};
// Every user crontab's entries (the list is made when this is called).
CrontabFiles user_entries_next(const support::HostRoot& root = support::HostRoot::real());
// The system crontab's entries.
CrontabFiles system_entries_next(const support::HostRoot& root = support::HostRoot::real());

// The entries of several lists, the first list's, then the second's, ...
class AllEntries {
public:
    explicit AllEntries(std::vector<std::vector<CrontabEntry>> lists) : lists_(std::move(lists)) {}
    std::optional<CrontabEntry> next();

private:
    std::vector<std::vector<CrontabEntry>> lists_;
    std::size_t list_ = 0;
    std::size_t entry_ = 0;
};
inline AllEntries all_entries_next(std::vector<std::vector<CrontabEntry>> lists) { return AllEntries(std::move(lists)); }

}  // namespace crontab_parser
