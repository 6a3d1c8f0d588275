// The module collector's maps reader: the input is /proc/1/maps of a fixture
// root; every kept path starts at a '/', holds ".so" and no line feed.
#include <cstdlib>

#include "fuzz/fuzz_target.hpp"
#include "fuzz/host_files.hpp"
#include "platforms/linux/modules.hpp"

ZORV_FUZZ_TARGET(proc_maps)(const std::uint8_t* data, std::size_t size) {
    const auto& files = zorv::fuzz::HostFiles::instance();
    files.write("/proc/1/maps", zorv::fuzz::as_text(data, size));
    auto paths = linux_survey::modules::mapped_module_paths(1, files.root());
    for (const auto& path : paths) {
        if (!path.starts_with('/') || path.find(".so") == std::string::npos || path.find('\n') != std::string::npos)
            std::abort();
    }
    auto entries = linux_survey::modules::module_entries_next(std::move(paths), 1);
    while (auto entry = entries.next()) {
        if (entry->pid != 1 || !entry->path) std::abort();
    }
    return 0;
}
