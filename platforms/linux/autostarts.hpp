#pragma once
// Autostart entries from the commands cron starts: the first word of each
// crontab command resolved to a program path, the rest as its parameters.
// Logs under the target "linux_survey::autostarts".
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_types/survey/autostart.hpp"
#include "crontab_parser/crontab_parser.hpp"
#include "support/host.hpp"

namespace linux_survey::autostarts {

using agent_types::survey::autostart::AutostartEntry;

// The first word of a command and the rest after it (leading white space
// skipped; "" when nothing is left). A backslash takes the next character
// as it is, inside quotes too (single quotes included); a quoted part
// becomes the whole word (unquoted text before it is dropped) and ends it;
// Unicode white space ends the word. Nothing for a trailing backslash or an
// unclosed quote.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> split_first_word(std::string_view command);

// The process's working directory; nothing when it cannot be determined.
[[nodiscard]] std::optional<std::filesystem::path> process_working_directory();

// The program a first word names. A word with '/' is itself when absolute;
// when relative, `working_directory` joined with it if that is an acceptable
// program (support::is_acceptable_program), else the word. A bare name is
// the first acceptable file of the root's search path, else the word. A
// word holding a NUL is never looked up: it stays as written.
[[nodiscard]] std::filesystem::path resolve_program(const std::string& word,
                                                    const std::optional<std::filesystem::path>& working_directory,
                                                    const support::HostRoot& root = support::HostRoot::real());

// Autostart entries (kind "Crontab") of crontab entries, one at a time;
// commands whose first word cannot be read are passed over. Keeps a
// reference to `root`, which must outlive it.
class CrontabAutostarts {
public:
    CrontabAutostarts(std::vector<crontab_parser::CrontabEntry> entries,
                      std::optional<std::filesystem::path> working_directory, const support::HostRoot& root);
    std::optional<AutostartEntry> next();

private:
    std::vector<crontab_parser::CrontabEntry> entries_;
    std::size_t index_ = 0;
    std::optional<std::filesystem::path> working_directory_;
    const support::HostRoot* root_;
};

[[nodiscard]] CrontabAutostarts crontab_autostarts(
    std::vector<crontab_parser::CrontabEntry> entries,
    std::optional<std::filesystem::path> working_directory = process_working_directory(),
    const support::HostRoot& root = support::HostRoot::real());

// The autostart step's input: the user crontabs' entries, then the system
// crontab's, as autostart entries.
[[nodiscard]] std::vector<AutostartEntry> collect_autostart_entries(
    std::optional<std::filesystem::path> working_directory = process_working_directory(),
    const support::HostRoot& root = support::HostRoot::real());

}  // namespace linux_survey::autostarts
