#include "agent/config/exe_path.hpp"

#include <mutex>

#include "support/host.hpp"

namespace agent::config {

namespace {
std::mutex override_mutex;
std::optional<std::filesystem::path> exe_override;
std::optional<FileIdentity> image_override;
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

std::expected<FileIdentity, support::IoError> running_image() {
    {
        std::lock_guard lock(override_mutex);
        if (image_override) return *image_override;
    }
    // The kernel's link leads to the image even after its path was unlinked
    // or replaced. Opened, not stat'ed: under a user-mode emulator stat of
    // the link describes the emulator, while the open file is the program.
    auto image = support::open_own_executable(support::HostRoot::real());
    if (!image) return std::unexpected(image.error());
    return FileIdentity{image->status().st_dev, image->status().st_ino};
}

void override_running_image(std::optional<FileIdentity> identity) {
    std::lock_guard lock(override_mutex);
    image_override = identity;
}

}  // namespace agent::config
