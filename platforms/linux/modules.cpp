/*
 * Turns the text of a process's maps file into a set of distinct shared-object paths, then into
 * entries handed out one at a time. mapped_module_paths reads the file and passes its text on; the
 * resulting set can be given to ModuleEntries, which empties it as it goes. An unreadable file
 * gives an empty set, so a caller cannot tell it from a process without modules.
 */
#include "platforms/linux/modules.hpp"

#include <string>
#include <utility>

#include "support/log.hpp"

namespace linux_survey::modules {

namespace {

constexpr std::string_view TARGET = "linux_survey::modules";

}  // namespace

std::optional<std::string_view> module_path_of_line(std::string_view line) {
    const std::size_t slash = line.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view path = line.substr(slash);
    if (path.find(".so") == std::string_view::npos) return std::nullopt;
    return path;
}

ModulePaths module_paths_of_maps(std::string_view maps) {
    ModulePaths paths;
    while (!maps.empty()) {
        const std::size_t eol = maps.find('\n');
        if (auto path = module_path_of_line(maps.substr(0, eol))) paths.emplace(*path);
        // A last line without a line feed has been handled by now, and npos + 1 would wrap to 0
        // and remove nothing.
        if (eol == std::string_view::npos) break;
        maps.remove_prefix(eol + 1);
    }
    return paths;
}

ModulePaths mapped_module_paths(std::uint32_t pid, const support::HostRoot& root) {
    support::log::trace(TARGET, "Enumerating modules for {}...", pid);
    auto maps = support::read_host_file(root.path("/proc/" + std::to_string(pid) + "/maps"));
    if (!maps) {
        support::log::debug("linux_survey", "Unable to list modules for {}: {}", pid, maps.error().display());
        return {};
    }
    return module_paths_of_maps(*maps);
}

ModuleEntries::ModuleEntries(ModulePaths paths, std::uint32_t pid)
    : paths_(std::move(paths)), pid_(pid) {}

std::optional<ModuleEntry> ModuleEntries::next() {
    if (paths_.empty()) return std::nullopt;
    // Set elements are const in place; taking the node out lets its string be moved instead of
    // copied.
    auto node = paths_.extract(paths_.begin());
    ModuleEntry entry = agent_types::survey::new_record_with_time();
    entry.path = std::filesystem::path(std::move(node.value()));
    entry.pid = pid_;
    return entry;
}

ModuleEntries module_entries_next(ModulePaths paths, std::uint32_t pid) {
    return ModuleEntries(std::move(paths), pid);
}

}  // namespace linux_survey::modules
