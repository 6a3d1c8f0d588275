#pragma once
// Module collector: the shared objects each process maps, from
// /proc/<pid>/maps, become `ModuleEntry` values carrying the path and the pid.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "agent_types/survey/module.hpp"
#include "support/host.hpp"

namespace linux_survey::modules {

using agent_types::survey::module::ModuleEntry;

// The distinct mapped paths of one process, as the bytes the kernel printed
// (paths that are not UTF-8 stay as they are).
using ModulePaths = std::set<std::string>;

// The mapped path of one maps line (without its line feed): the text from the
// first '/' to the end of the line, the kernel's " (deleted)" marker included,
// when it contains ".so" anywhere. Absent otherwise.
std::optional<std::string_view> module_path_of_line(std::string_view line);

// Every distinct module path of a whole maps text.
ModulePaths module_paths_of_maps(std::string_view maps);

// The module paths of process `pid`, from <root>/proc/<pid>/maps read as
// bytes. Logs "Enumerating modules for {}..." at TRACE; when the file cannot
// be read (the process has exited, say) logs "Unable to list modules for {}:
// {}" at DEBUG and gives none.
ModulePaths mapped_module_paths(std::uint32_t pid, const support::HostRoot& root = support::HostRoot::real());

// Lazy sequence over one process's module paths: each `next()` gives the
// entry for the next path (in the set's order) with that pid, made at that
// moment; nothing at the end.
class ModuleEntries {
public:
    ModuleEntries(ModulePaths paths, std::uint32_t pid);

    std::optional<ModuleEntry> next();

private:
    ModulePaths paths_;  // those not yet given
    std::uint32_t pid_;
};

ModuleEntries module_entries_next(ModulePaths paths, std::uint32_t pid);

}  // namespace linux_survey::modules
