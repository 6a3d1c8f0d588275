#pragma once
// Driver collector: each loaded kernel module listed in /proc/modules becomes
// a `DriverEntry` whose path is the module's file as `modinfo -n` names it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_types/survey/driver.hpp"
#include "support/command.hpp"
#include "support/host.hpp"

namespace linux_survey::drivers {

using agent_types::survey::driver::DriverEntry;

// The module name of one /proc/modules line: its first white-space-separated
// word. Absent for a line without one, and for a name that must not reach
// modinfo's command line (one starting with '-' would be read as an option; a
// NUL byte cannot be passed at all).
std::optional<std::string_view> module_name_of_line(std::string_view line);

// The module file path in modinfo's standard output: its first line without
// the line ending. Absent when the output is not valid UTF-8, has no first
// line, or the first line is empty.
std::optional<std::string> module_path_of_output(std::string_view output);

// Lazy sequence over the lines of a /proc/modules text: each `next()` runs
// `modinfo -n <name>` for the next line that names a module (one child at a
// time, waited for, ended at the deadline) and gives the entry for the first
// one whose file modinfo names; nothing at the end. Lines whose module cannot
// be named are passed over silently.
class DriverEntries {
public:
    DriverEntries(std::string modules_text, support::CommandDeadline deadline, support::HostRoot root);

    std::optional<DriverEntry> next();

private:
    std::string text_;
    std::size_t pos_ = 0;
    support::CommandDeadline deadline_;
    support::HostRoot root_;
};

// The sequence over `modules_text` (the whole of /proc/modules); modinfo is
// found on the root's search path.
DriverEntries driver_entries_next(std::string modules_text, const support::CommandDeadline& deadline,
                                  const support::HostRoot& root = support::HostRoot::real());
DriverEntries driver_entries_next(std::string modules_text,
                                  const support::HostRoot& root = support::HostRoot::real());

// The driver step's input: logs "Enumerating drivers...", reads
// <root>/proc/modules (a read error after the open keeps what was read) and
// collects every entry. When the file cannot be opened, one WARN and no
// entries.
std::vector<DriverEntry> collect_driver_entries(const support::CommandDeadline& deadline,
                                                const support::HostRoot& root = support::HostRoot::real());
std::vector<DriverEntry> collect_driver_entries(const support::HostRoot& root = support::HostRoot::real());

}  // namespace linux_survey::drivers
