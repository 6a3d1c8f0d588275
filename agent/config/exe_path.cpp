#include "agent/config/exe_path.hpp"

#include <mutex>

#include "support/host.hpp"

namespace agent::config {

namespace {
std::mutex override_mutex;
std::optional<std::filesystem::path> exe_override;
}  // namespace

std::expected<std::filesystem::path, support::IoError> current_exe() {
    {
        std::lock_guard lock(override_mutex);
        if (exe_override) return *exe_override;
    }
    auto target = support::read_link(std::filesystem::path(SELF_EXE_LINK));
    if (!target) return std::unexpected(target.error());
    return std::filesystem::path(*target);
}

std::expected<std::filesystem::path, support::IoError> beside_exe(const std::filesystem::path& name) {
    auto exe = current_exe();
    if (!exe) return std::unexpected(exe.error());
    return exe->parent_path() / name;
}

void override_current_exe(std::optional<std::filesystem::path> path) {
    std::lock_guard lock(override_mutex);
    exe_override = std::move(path);
}

}  // namespace agent::config
